// The configuration console (`config`) on a real terminal.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/config_file.h"
#include "config/envelope.h"
#include "dialog/dialog_support.h"

namespace ostrel::test {
namespace {

// Types lines into the configuration console on a pseudo-terminal and checks its replies, its exit
// status and the configuration file it leaves. Most tests seal a record into a fresh home, start
// the program, wait for a prompt, and only then type. Edits gather in the running program and
// reach the file at exit, so many tests compare the file's text before and after. Output is
// consumed in order, prompt by prompt, so a skipped wait would pair a reply with the wrong line.
const std::string USAGE =
    "Usage: edit [server|port|password|ssl|datacenter|datastore|respool] <new value>\n";
const std::string HELP =
    "help - Print that message.\n"
    "work - Print working configuration.\n"
    "edit - Edit configuration.\n"
    "test - Test configuration (connect to the server).\n"
    "exit - Exit.\n"
    "trust - Show the server's certificate and pin its key (also: trust PIN, trust off, trust ca FILE).\n";
const std::string TRUST_USAGE = "Usage: trust [PIN|off|ca FILE]\n";

std::string open_password(const ConfigRecord& record, const std::string& passphrase) {
  return std::string(
      config::open_envelope(record["password"].get<std::string>(), Secret(passphrase)).view());
}

// Parses the file anew at each call, so it shows what has been saved, not what the running console
// holds in memory.
ConfigRecord read_record(const DialogHome& h) {
  return config::parse_config(h.config_text(), h.config_path());
}

// Consumes the greeting and the first prompt. Without that, the first call of command() could stop
// at this prompt and return before the reply to its line.
PtySession start_console(const DialogHome& h, std::vector<std::string> args = {"config"}) {
  PtySession s = h.start(std::move(args));
  s.until("Type help for more information.");
  s.until("> ");
  return s;
}

TEST(Console, EntryShowsTheSummaryAndExitWithoutEditLeavesTheFile) {
  DialogHome h;
  h.write_sealed("pw", "pp");
  const std::string before = h.config_text();
  PtySession s = h.start({"config"});
  std::string entry = plain(s.until("Type help for more information."));
  EXPECT_NE(entry.find("| Entered to configuration mode.\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("| \nServer configuration:\n    Server: '10.0.0.5'\n    User: 'root'\n"
                       "    Password: encrypted.\n    SSL Secure: True\n"
                       "    Datacenter: 'ha-datacenter'\n    Datastore: 'datastore1'\n"
                       "    Resource Pool: None\n"),
            std::string::npos)
      << entry;
  s.until("> ");
  s.type_line("exit");
  EXPECT_EQ(s.wait(), 0);
  std::string out = plain(s.rest());
  EXPECT_NE(out.find("| Exited from configuration mode."), std::string::npos) << out;
  // No edit was made, so exit neither saves nor prints the summary again. The summary shown on
  // entry was already consumed above and cannot match here.
  EXPECT_EQ(out.find("Saving"), std::string::npos) << out;
  EXPECT_EQ(out.find("Server configuration:"), std::string::npos) << out;
  EXPECT_EQ(h.config_text(), before);
}

// Words cut at every single blank; commands compared exactly; every edit
// line of three words sets `edited`, so the final exit saves.
TEST(Console, CommandsAndWordCutting) {
  DialogHome h;
  h.write_sealed("pw", "pp");
  PtySession s = start_console(h);
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" ", "Unknown command.\n"},
      {" help", "Unknown command.\n"},
      {"HELP", "Unknown command.\n"},
      {"help", HELP},
      {"help extra words", HELP},
      {"work", "Server configuration:\n    Server: '10.0.0.5'\n    User: 'root'\n"
               "    Password: encrypted.\n    SSL Secure: True\n    Datacenter: 'ha-datacenter'\n"
               "    Datastore: 'datastore1'\n    Resource Pool: None\n"},
      {"edit", "Incorrect syntax.\n" + USAGE},
      {"edit server", "Incorrect syntax.\n" + USAGE},
      {"edit server 10.0.0.9 more", "Incorrect syntax.\n" + USAGE},
      {"edit  server 10.0.0.9", "Incorrect syntax.\n" + USAGE},
      {"edit server 10.0.0.9", ""},
      {"edit ssl ON", "Available values: on, off\n"},
      {"edit ssl off", ""},
      {"edit respool NULL", ""},
      {"edit datastore null", ""},
      {"edit user operator", ""},
      {"edit port 8443", ""},
      {"edit nosuchfield x", USAGE},
      {"edit datacenter dc\t2", ""},
      {"work", "Server configuration:\n    Server: '10.0.0.9'\n    User: 'operator'\n"
               "    Password: encrypted.\n    SSL Secure: False\n    Datacenter: 'dc\\t2'\n"
               "    Datastore: 'null'\n    Resource Pool: None\n"},
      {"edit respool Null", ""},
      {"edit respool pool-a", ""},
      {"edit server ", ""},
      // Lines of the trust command that reach no server.
      {"trust ", TRUST_USAGE},
      {"trust ca", TRUST_USAGE},
      {"trust ca ", TRUST_USAGE},
      {"trust sha256//x extra", TRUST_USAGE},
      {"trust off", "No key is pinned.\n"},
      {"trust sha256//short", "Error: a pin is sha256// and the base64 of the SHA-256 digest of the server's key "
                              "(44 characters), several joined by ';', not 'sha256//short'.\n"},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(command(s, line), expected) << "'" << line << "'";
  EXPECT_EQ(read_record(h)["server"], "10.0.0.5");  // nothing written before exit
  s.type_line("exit");
  EXPECT_EQ(s.wait(), 0);
  std::string out = plain(s.rest());
  // The empty server comes from "edit server ", the last edit in the table, which replaced
  // 10.0.0.9.
  EXPECT_NE(out.find("Server configuration:\n    Server: ''\n"), std::string::npos) << out;
  EXPECT_NE(out.find("| Saving: " + h.config_path() + ";"), std::string::npos) << out;
  ConfigRecord saved = read_record(h);
  EXPECT_EQ(saved["server"], "");
  EXPECT_EQ(saved["user"], "operator");
  // "edit ssl off" is stored the other way round, as insecure = true.
  EXPECT_EQ(saved["insecure"], true);
  EXPECT_EQ(saved["datacenter"], "dc\t2");
  EXPECT_EQ(saved["datastore"], "null");
  EXPECT_EQ(saved["resource_pool"], "pool-a");
  EXPECT_EQ(saved["port"], "8443");
  // The keys of the file keep their order; "port" was added at the end.
  std::vector<std::string> keys;
  for (const auto& [k, v] : saved.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"server", "user", "password", "insecure", "datacenter",
                                            "datastore", "resource_pool", "port"}));
  // No line edited the password, so it must still open under the first passphrase after the save.
  EXPECT_EQ(open_password(saved, "pp"), "pw");
}

// A bad ssl value or an unknown field changes nothing but still counts as
// an edit: the exit prints the summary and saves.
TEST(Console, RefusedEditStillSaves) {
  for (const char* line : {"edit ssl ON", "edit nosuchfield x"}) {
    DialogHome h;
    ConfigRecord r = h.write_sealed("pw", "pp");
    // A key the console has no field for, holding mixed types, must come through loading and
    // saving unchanged.
    r["extra"] = ConfigRecord::array({1, "two"});
    h.write_config(r);
    PtySession s = start_console(h);
    command(s, line);
    s.type_line("exit");
    EXPECT_EQ(s.wait(), 0);
    EXPECT_NE(plain(s.rest()).find("Saving: "), std::string::npos) << line;
    // Comparing the whole text proves that the save altered no value, key or order.
    EXPECT_EQ(h.config_text(), config::write_json(r)) << line;
  }
}

TEST(Console, DecryptShowsThePasswordOnlyWithTheRightPassphrase) {
  DialogHome h;
  // Letters outside ASCII check that both the typed passphrase and the shown password keep their
  // bytes through the terminal.
  h.write_sealed("pässwörd-日本", "pässphrase");
  PtySession s = start_console(h);
  s.type_line("decrypt");
  // Waits until echo is off before typing; otherwise the terminal itself could show the passphrase
  // and fail the check below.
  secret_prompt(s, "Passphrase: ");
  s.type_line("pässphrase");
  std::string out = plain(s.until("\n> "));
  EXPECT_EQ(out.find("pässphrase"), std::string::npos) << "echoed: " << out;
  EXPECT_NE(out.find("Your password: pässwörd-日本\n"), std::string::npos) << out;

  // A wrong passphrase ends the program, edits made before are lost.
  const std::string before = h.config_text();
  // Left unsaved on purpose, so that the comparison of the file at the end can show the edit is
  // dropped.
  EXPECT_EQ(command(s, "edit server 10.9.9.9"), "");
  s.type_line("decrypt");
  secret_prompt(s, "Passphrase: ");
  s.type_line("wrong");
  EXPECT_EQ(s.wait(), 1);
  std::string rest = plain(s.rest());
  EXPECT_NE(rest.find("| Bad passphrase.\n"), std::string::npos) << rest;
  EXPECT_NE(rest.find("| Use for drop it: " + std::string(OSTREL_BINARY) + " init\n"),
            std::string::npos)
      << rest;
  EXPECT_EQ(rest.find("Your password"), std::string::npos);
  EXPECT_EQ(h.config_text(), before);
}

TEST(Console, EditPasswordKeepsThePassphrase) {
  DialogHome h;
  ConfigRecord old = h.write_sealed("old-pw", "pp");
  // The log checks below need the records that repeat each console line as a list of words.
  PtySession s = h.start({"config", "-debug", "1"});
  s.until("Type help for more information.");
  s.until("> ");
  s.type_line("edit password n3w secret");  // four words: refused
  s.until("Incorrect syntax.");
  s.until("> ");
  s.type_line("edit password n3w-secret");
  secret_prompt(s, "Passphrase: ");
  s.type_line("pp");
  std::string out = plain(s.until("\n> "));
  // The first prompt was consumed by secret_prompt, so a match here could only be a second one:
  // the passphrase that opened the old password also seals the new one.
  EXPECT_EQ(out.find("Passphrase: "), std::string::npos) << "asked twice: " << out;
  // An ordinary edit for contrast: its record must show the value that the password's record
  // leaves out.
  s.type_line("edit server 10.1.1.1");
  s.until("\n> ");
  s.type_line("exit");
  EXPECT_EQ(s.wait(), 0);
  ConfigRecord saved = read_record(h);
  EXPECT_NE(saved["password"], old["password"]);  // a fresh salt
  EXPECT_EQ(open_password(saved, "pp"), "n3w-secret");
  // The echo record of the line leaves the value out; the other echoes are
  // whole. The terminal echoed what was typed, but no record holds it.
  const std::string logs = h.home.run_logs();
  // The short "n3w" also covers the refused four-word line, whose value must stay out of the logs
  // as well.
  EXPECT_EQ(logs.find("n3w"), std::string::npos) << logs;
  EXPECT_NE(logs.find("| > ['edit', 'password']\n"), std::string::npos) << logs;
  EXPECT_NE(logs.find("| > ['edit', 'server', '10.1.1.1']\n"), std::string::npos) << logs;
  std::string console = plain(s.output());
  EXPECT_NE(console.find("| > ['edit', 'password']\n"), std::string::npos) << console;
  // The quotes matter: the terminal's own echo shows the bare value, whereas a record would print
  // it in quotes as a list item.
  EXPECT_EQ(console.find("'n3w-secret'"), std::string::npos) << console;
}

// Under the empty passphrase, sealing counts it as none given and asks again.
TEST(Console, EditPasswordUnderEmptyPassphraseAsksAgain) {
  DialogHome h;
  h.write_sealed("old", "");
  PtySession s = start_console(h);
  s.type_line("edit password null");
  // The empty answer is right for the old password, which was sealed under it, so the program goes
  // on to the second prompt instead of ending.
  secret_prompt(s, "Passphrase: ");
  s.type_line("");
  secret_prompt(s, "Passphrase: ");
  s.type_line("second");
  s.until("\n> ");
  s.type_line("exit");
  EXPECT_EQ(s.wait(), 0);
  // The new password is sealed under the second answer, and "null" is kept as four letters, not
  // turned into no value.
  EXPECT_EQ(open_password(read_record(h), "second"), "null");
}

TEST(Console, WrongPassphraseAtEditPasswordChangesNothing) {
  DialogHome h;
  h.write_sealed("old", "pp");
  const std::string before = h.config_text();
  PtySession s = start_console(h);
  s.type_line("edit password new");
  secret_prompt(s, "Passphrase: ");
  s.type_line("nope");
  // "nope" does not open the password sealed under "pp", so the program ends with status 1 instead
  // of returning to the prompt.
  EXPECT_EQ(s.wait(), 1);
  EXPECT_NE(plain(s.rest()).find("Bad passphrase."), std::string::npos);
  EXPECT_EQ(h.config_text(), before);
}

TEST(Console, FileNamedWithCStaysAndDefaultFileIsWritten) {
  DialogHome h;
  ConfigRecord r = dialog_record(config::seal_envelope(Secret("pw"), Secret("pp")));
  r["extra"] = "kept";
  const std::string other = h.home.path + "/other.json";
  write_file(other, config::write_json(r));
  // The relative name is found because the program is started with the home as its working
  // directory.
  PtySession s = start_console(h, {"config", "-c", "other.json"});
  command(s, "edit datastore dätästore");
  s.type_line("exit");
  EXPECT_EQ(s.wait(), 0);
  EXPECT_EQ(read_file(other), config::write_json(r));
  // From here on r is the expected saved record: the one read from other.json with only the
  // datastore changed.
  r["datastore"] = "dätästore";
  // The test never wrote this default file, so its being there shows that exit created it.
  EXPECT_EQ(h.config_text(), config::write_json(r));
  EXPECT_NE(h.config_text().find(R"("datastore": "d\u00e4t\u00e4store")"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(h.config_path().c_str(), &st), 0);
  // The mask leaves only the permission bits; 0600 lets the owner read and write and gives group
  // and others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Console, RecordLackingASummaryKeyEndsWithStatusOne) {
  DialogHome h;
  ConfigRecord r = h.write_sealed("pw", "pp");
  r.erase("datastore");
  h.write_config(r);
  // Started directly, because start_console would wait for a greeting that this run must not
  // reach.
  PtySession s = h.start({"config"});
  EXPECT_EQ(s.wait(), 1);
  std::string out = plain(s.output());
  EXPECT_NE(out.find("KeyError: 'datastore'"), std::string::npos) << out;
  EXPECT_EQ(out.find("Type help"), std::string::npos) << out;
}

// On a terminal, Ctrl-D after some text hands that text to the reader,
// which waits for the rest of its line; a second Ctrl-D, on a line now
// empty, ends the input there, and the text is the last line. So at the
// console prompt and at the passphrase prompt, which reads the terminal
// itself. Only Ctrl-D at a prompt, before anything was typed, is the end.
TEST(Console, TextBeforeCtrlDIsALine) {
  DialogHome h;
  h.write_sealed("pw", "pp");
  PtySession s = start_console(h);
  s.type_line("decrypt");
  secret_prompt(s, "Passphrase: ");
  // \x04 is the Ctrl-D character. The first hands over "pp" and the second, with nothing pending,
  // ends the line in place of Enter.
  s.type("pp\x04\x04");
  std::string out = plain(s.until("\n> "));
  EXPECT_NE(out.find("Your password: pw\n"), std::string::npos) << out;
  s.type("edit user z\x04\x04");
  // No Enter was typed, so no line break comes before the next prompt. Waiting for "\n> ", as
  // command() does, would not match here.
  s.until("> ");
  s.type("exit\x04\x04");
  EXPECT_EQ(s.wait(), 0);
  out = plain(s.rest());
  // The summary printed at exit shows that the edit was taken as a full line, and the file below
  // shows that it was saved.
  EXPECT_NE(out.find("    User: 'z'\n"), std::string::npos) << out;
  EXPECT_EQ(read_record(h)["user"], "z");
}

// Both ways of leaving drop the pending edit, but Ctrl-C counts as a normal end with status 0,
// while the end of input is an error with status 1.
TEST(Console, InterruptAndEndOfInput) {
  {
    DialogHome h;
    h.write_sealed("pw", "pp");
    const std::string before = h.config_text();
    PtySession s = start_console(h);
    command(s, "edit server 10.2.2.2");
    s.interrupt();
    EXPECT_EQ(s.wait(), 0);
    std::string out = plain(s.rest());
    EXPECT_NE(out.find("| Exited by KeyboardInterrupt"), std::string::npos) << out;
    // This record belongs to the exit command; an interrupt must not pass through that path, which
    // would save the edit.
    EXPECT_EQ(out.find("Exited from configuration mode."), std::string::npos) << out;
    EXPECT_EQ(h.config_text(), before);
  }
  {
    DialogHome h;
    h.write_sealed("pw", "pp");
    const std::string before = h.config_text();
    PtySession s = start_console(h);
    command(s, "edit server 10.2.2.2");
    // Sent at a prompt with nothing typed, so it is a true end of input, unlike Ctrl-D after some
    // text.
    s.end_input();
    EXPECT_EQ(s.wait(), 1);
    EXPECT_NE(plain(s.rest()).find("EOFError"), std::string::npos) << s.rest();
    EXPECT_EQ(h.config_text(), before);
  }
}

}  // namespace
}  // namespace ostrel::test
