#include "config/trust_command.h"

#include <filesystem>

#include "common/failure.h"
#include "common/log.h"
#include "common/output.h"
#include "common/quote.h"
#include "common/terminal.h"
#include "config/tls_settings.h"

namespace ostrel::config {

namespace {

// The record's server as the question names it.
std::string server_of(const ConfigRecord& record) {
  auto it = record.find("server");
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string("the server");
}

bool pinned_now(const ConfigRecord& record, const std::string& pin) {
  auto it = record.find(TLS_PIN);
  return it != record.end() && it->is_string() && pin_list_holds(it->get_ref<const std::string&>(), pin);
}

// "trust": shows the certificate and asks before it pins the key.
bool trust_interactively(ConfigRecord& record, ServerTrust& server) {
  PresentedKey key = server.presented(record);
  // The certificate's names are the server's words.
  for (const auto& line : key.lines) print_line(escape_outside(line));
  if (pinned_now(record, key.pin)) {
    print_line("This key is pinned already.");
    return false;
  }
  std::string answer = terminal::read_line("Pin this key for " + server_of(record) + "? Type yes to go on: ");
  if (answer != "yes") {
    print_line("Nothing stored.");
    return false;
  }
  record[TLS_PIN] = key.pin;
  print_line("Pinned " + key.pin + " for " + server_of(record) + ".");
  return true;
}

// "trust PIN": stores PIN when it holds the key the server presents now.
bool trust_pin(ConfigRecord& record, ServerTrust& server, const std::string& pin) {
  if (!is_pin_list(pin)) {
    print_line("Error: a pin is sha256// and the base64 of the SHA-256 digest of the server's key "
               "(44 characters), several joined by ';', not " +
               quote(pin) + ".");
    return false;
  }
  PresentedKey key = server.presented(record);
  if (!pin_list_holds(pin, key.pin)) {
    print_line("The server presents another key: " + key.pin + "; nothing stored.");
    return false;
  }
  record[TLS_PIN] = pin;
  print_line("Pinned " + pin + " for " + server_of(record) + ".");
  return true;
}

bool trust_off(ConfigRecord& record) {
  if (record.erase(std::string(TLS_PIN)) == 0) {
    print_line("No key is pinned.");
    return false;
  }
  print_line("The pin is removed.");
  return true;
}

// "trust ca FILE": stores FILE, made absolute from the current directory,
// once the server's chain verifies with it.
bool trust_ca(ConfigRecord& record, ServerTrust& server, const std::string& file) {
  std::string path = std::filesystem::absolute(file).lexically_normal().string();
  if (auto problem = ca_file_problem(path)) {
    print_line(ca_file_error(path, *problem) + " Nothing stored.");
    return false;
  }
  if (auto refused = server.verify_with(record, path)) {
    print_line("The server's certificate does not verify with " + path + ": " + *refused +
               ". Nothing stored.");
    return false;
  }
  record[TLS_CA_FILE] = path;
  print_line("The server's certificate verifies with " + path + "; it is the tls_ca_file now.");
  auto pin = record.find(TLS_PIN);
  auto insecure = record.find("insecure");
  if (pin != record.end() && pin->is_string() && !pin->get_ref<const std::string&>().empty())
    print_line("tls_ca_file is not used while tls_pin is set; trust off removes the pin.");
  else if (insecure != record.end() && insecure->is_boolean() && insecure->get<bool>())
    print_line("tls_ca_file is not used while insecure is true; edit ssl on turns validation on.");
  return true;
}

}  // namespace

bool trust_command(const std::vector<std::string>& words, ConfigRecord& record, ServerTrust& server) {
  // A server that cannot be reached is reported as "test" reports it, and
  // the console goes on; an interrupt or a program end passes.
  try {
    if (words.size() == 1) return trust_interactively(record, server);
    if (words.size() == 2 && words[1] == "off") return trust_off(record);
    if (words.size() == 2 && !words[1].empty() && words[1] != "ca") return trust_pin(record, server, words[1]);
    if (words.size() >= 3 && words[1] == "ca") {
      // A file name may hold blanks: the rest of the line is the file.
      std::string file = words[2];
      for (size_t i = 3; i < words.size(); ++i) file += " " + words[i];
      if (!file.empty()) return trust_ca(record, server, file);
    }
    print_line(TRUST_USAGE);
  } catch (const EndOfInput&) {
    throw;  // the console's end of input, as at its prompt
  } catch (const TimeoutError& e) {
    log::error("TimeoutError: " + log::outside(e.what()));
  } catch (const std::exception& e) {
    log::error_trace(e);
  }
  return false;
}

}  // namespace ostrel::config
