// The setup dialog (`init`) and the configuration console (`config`): one
// console, with the dialog's questions in front for a first set-up.

#include "config/dialog.h"

#include <openssl/crypto.h>

#include <functional>

#include "common/failure.h"
#include "common/log.h"
#include "common/output.h"
#include "common/quote.h"
#include "common/terminal.h"
#include "config/config_file.h"
#include "config/console.h"
#include "config/record.h"
#include "config/trust_command.h"

namespace ostrel::config {

namespace {

const char* const USAGE =
    "Usage: edit [server|port|password|ssl|datacenter|datastore|respool] <new value>";

std::string ascii_lower(std::string text) {
  // Only A to Z are folded, by arithmetic and without the locale; bytes of multi-byte characters
  // pass through unchanged.
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return text;
}

// Wipes the buffers of a console line and its words once it has been
// handled: an `edit password` line holds a password.
struct LineWiper {
  // Both members are references, so a wiper must be declared after the line and the words it
  // covers. Locals are destroyed in reverse order, so it then runs while the buffers still exist,
  // also when a command returns or throws.
  std::string& line;
  std::vector<std::string>& words;
  ~LineWiper() {
    OPENSSL_cleanse(line.data(), line.size());
    for (auto& w : words) OPENSSL_cleanse(w.data(), w.size());
  }
};

using LineReader = std::function<Secret(std::string_view prompt)>;

Secret read_with_echo(std::string_view prompt) {
  std::string line = terminal::read_line(prompt);
  // The answer moves into a Secret first, and the plain string that received the typed text is
  // wiped before it is freed.
  Secret answer(line);
  OPENSSL_cleanse(line.data(), line.size());
  return answer;
}

// The dialog and the console over the program's record.
class Console {
 public:
  Console(std::optional<ConfigRecord>& record, const ConsoleOps& ops, ServerTrust& server)
      : record_(record), ops_(ops), server_(server) {}

  void setup_dialog();
  void loop();

 private:
  // Asks for one setting; no value when the answer (or the default taken for
  // an empty answer) is the text "null".
  std::optional<Secret> _get_arg(std::string_view name, std::optional<std::string_view> def,
                                 bool required, const LineReader& reader = read_with_echo);
  std::string conf() const { return summary(record_); }
  // The record is taken by value: the exit path passes *record_ itself, and the copy keeps
  // save_config from being handed its own target as the source.
  void _save(ConfigRecord record) { save_config(record_, std::move(record)); }

  void help() const;
  void decrypt();
  // A line of exactly three words: "edit", the field, the value.
  void edit(const std::vector<std::string>& words);
  void test();

  // Refers to the program's own record, not a copy, so edits take effect there at once, before
  // anything is saved.
  std::optional<ConfigRecord>& record_;
  const ConsoleOps& ops_;
  ServerTrust& server_;
};

// Repeats the question only while an answer is empty, required and without a default. For
// "datastore" with the default "datastore1" the prompt is "Enter datastore: [datastore1] ", and an
// empty answer gives "datastore1".
std::optional<Secret> Console::_get_arg(std::string_view name, std::optional<std::string_view> def,
                                        bool required, const LineReader& reader) {
  std::string prompt = "Enter " + std::string(name) + ": ";
  if (def) prompt += "[" + std::string(*def) + "] ";
  Secret answer;
  for (;;) {
    answer = reader(prompt);
    if (!answer.empty() || def || !required) break;
    print_line("Error: " + std::string(name) + " required");
  }
  if (answer.empty() && def) answer.assign(*def);
  // Tested after the default is filled in, so an empty answer for the resource pool, whose default
  // is "null", also gives no value. The comparison is exact: "NULL" stays a text.
  if (answer.view() == "null") return std::nullopt;
  return answer;
}

// Collects the answers in a local record and writes nothing to record_ until _save, so a dialog
// broken off by an exception in a question has not replaced the settings.
void Console::setup_dialog() {
  // Copies the answer into an ordinary string, which is why the password does not go through here;
  // it enters the record only as an envelope.
  auto text_or_null = [](const std::optional<Secret>& v) -> ConfigRecord {
    return v ? ConfigRecord(std::string(v->view())) : ConfigRecord(nullptr);
  };
  log::info("Entered to configuration mode.");
  auto server = _get_arg("serverIP", std::nullopt, true);
  auto user = _get_arg("user", std::nullopt, true);
  auto password = _get_arg("password", std::nullopt, true, terminal::read_secret);
  // "null" is a password like any other here: there must be one to seal.
  std::string envelope = ops_.encrypt_pass(password ? *password : Secret("null"), true, std::nullopt);
  // The clear password is not needed once sealed, so it is dropped before the remaining questions
  // are asked.
  password.reset();
  auto datacenter = _get_arg("datacenter", "ha-datacenter", false);
  auto datastore = _get_arg("datastore", "datastore1", false);
  auto resource_pool = _get_arg("resource pool", "null", false);

  ConfigRecord record = ConfigRecord::object();
  record["server"] = text_or_null(server);
  record["user"] = text_or_null(user);
  record["password"] = envelope;
  // Starts out insecure; only "y", "Y" or an empty answer to the question below turns it to false.
  record["insecure"] = true;
  record["datacenter"] = text_or_null(datacenter);
  record["datastore"] = text_or_null(datastore);
  record["resource_pool"] = text_or_null(resource_pool);

  std::string trusted = ascii_lower(terminal::read_line("Is SSL trusted? [Y/n] "));
  if (trusted == "y" || trusted.empty())
    record["insecure"] = false;
  else
    log::warning("Insecure mode.");

  // Saving comes before the summary and the log-in because both work from the program's record,
  // not from the local one, which is moved away here.
  _save(std::move(record));
  log::info("\n" + conf());
  if (ops_.connect()) {
    log::info("Exited from configuration mode.");
    return;
  }
  log::error("Bad data.");
  // The rejected record is already saved. The console starts with no edits noted, so leaving it at
  // once does not save again.
  loop();
}

void Console::help() const {
  print_line("help - Print that message.");
  print_line("work - Print working configuration.");
  print_line("edit - Edit configuration.");
  print_line("test - Test configuration (connect to the server).");
  print_line("exit - Exit.");
  print_line("trust - Show the server's certificate and pin its key (also: trust PIN, trust off, trust ca FILE).");
}

void Console::decrypt() {
  Secret password = ops_.decrypt_pass(true);
  // Written in pieces, so that no unwiped copy of the password is made.
  print("Your password: ");
  print(password.view());
  print("\n");
}

// Relies on loop for exactly three words. A value therefore cannot contain a blank, but it can be
// empty: "edit port " has two blanks and gives "edit", "port" and "", which stores an empty text.
void Console::edit(const std::vector<std::string>& words) {
  ConfigRecord& record = *record_;
  const std::string& field = words[1];
  const std::string& value = words[2];
  if (field == "server" || field == "port" || field == "user" || field == "datacenter" ||
      field == "datastore") {
    // The value is stored as a text without any check, the port too: "edit port 8443" stores the
    // string "8443", not a number.
    record[field] = value;
  } else if (field == "password") {
    // With false this gives the passphrase that opens the present envelope. The new password is
    // sealed under that same passphrase, so changing the password does not change the passphrase.
    Secret passphrase = ops_.decrypt_pass(false);
    record["password"] = ops_.encrypt_pass(Secret(value), false, passphrase);
  } else if (field == "ssl") {
    // The record keeps the opposite of what is typed: "on" stores insecure = false. Another word
    // leaves the key as it was.
    if (value == "on")
      record["insecure"] = false;
    else if (value == "off")
      record["insecure"] = true;
    else
      print_line("Available values: on, off");
  } else if (field == "respool") {
    // "null" in any letter case becomes a JSON null; another value keeps its own spelling.
    record["resource_pool"] =
        ascii_lower(value) == "null" ? ConfigRecord(nullptr) : ConfigRecord(value);
  } else {
    print_line(USAGE);
  }
}

void Console::test() {
  // Neither failure stops the console; an interrupt or a program end passes.
  try {
    ops_.test_plans();
  } catch (const std::exception& e) {
    log::error_trace(e);
  }
  // A separate try, so that a failed plan test does not keep the log-in from being tried. The
  // result of connect is not looked at here.
  try {
    ops_.connect();
  } catch (const std::exception& e) {
    log::error_trace(e);
  }
}

void Console::loop() {
  log::info("Type help for more information.");
  // Notes that the record in memory may differ from the saved one. Edits reach the file only at
  // "exit", so "test" can try them beforehand.
  bool edited = false;
  for (;;) {
    std::string line = terminal::read_line("> ");
    // There is at least one word even for an empty line, so words[0] below exists.
    std::vector<std::string> words = cut_words(line);
    LineWiper wiper{line, words};
    const std::string& command = words[0];
    // Only the first two words are logged for a password edit, whatever the number of words, so
    // "edit password a b" does not put "a" or "b" in the log.
    if (command == "edit" && words.size() >= 2 && words[1] == "password")
      log::debug("> " + quote_list({words[0], words[1]}));
    else
      log::debug("> " + quote_list(words));
    // Only a line without characters is skipped. A single blank gives two empty words and ends at
    // "Unknown command."
    if (line.empty()) continue;

    if (command == "help") {
      help();
    } else if (command == "decrypt") {
      decrypt();
    } else if (command == "work") {
      print_line(conf());
    } else if (command == "edit") {
      if (words.size() != 3) {
        print_line("Incorrect syntax.");
        print_line(USAGE);
      } else {
        // Set before the field is looked at, so an edit with an unknown field also leads to a save
        // at exit.
        edited = true;
        edit(words);
      }
    } else if (command == "test") {
      test();
    } else if (command == "trust") {
      if (trust_command(words, *record_, server_)) edited = true;
    } else if (command == "exit") {
      if (edited) {
        print_line(conf());
        _save(*record_);
      }
      log::info("Exited from configuration mode.");
      return;
    } else {
      print_line("Unknown command.");
    }
  }
}

}  // namespace

void run_console(std::optional<ConfigRecord>& record, const ConsoleOps& ops, ServerTrust& server, bool first_init) {
  Console console(record, ops, server);
  // setup_dialog enters the console loop itself when the log-in fails, so nothing is left to do
  // after it returns.
  if (first_init) {
    console.setup_dialog();
    return;
  }
  log::info("Entered to configuration mode.");
  log::info("\n" + summary(record));
  console.loop();
}

}  // namespace ostrel::config
