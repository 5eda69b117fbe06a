#pragma once
// Shared pieces of the dialog tests: a home with a configuration file, the
// tool on a pseudo-terminal in it, and console commands with their output.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "config/envelope.h"
#include "config/json_writer.h"
#include "config/record.h"
#include "support/process.h"
#include "support/pty_session.h"

namespace ostrel::test {

// Output without colour switches, as the operator reads it.
inline std::string plain(const std::string& text) {
  static const std::regex ansi("\x1b\\[[0-9;?]*[A-Za-z]");
  return std::regex_replace(text, ansi, "");
}

inline ConfigRecord dialog_record(const std::string& envelope) {
  return ConfigRecord{{"server", "10.0.0.5"},          {"user", "root"},
                      {"password", envelope},          {"insecure", false},
                      {"datacenter", "ha-datacenter"}, {"datastore", "datastore1"},
                      {"resource_pool", nullptr}};
}

class DialogHome {
 public:
  DialogHome() { std::filesystem::create_directories(workdir()); }
  std::string workdir() const { return home.path + "/.ostrel"; }
  std::string config_path() const { return workdir() + "/config.json"; }
  std::string config_text() const { return read_file(config_path()); }
  void write_config(const ConfigRecord& record) const {
    write_file(config_path(), config::write_json(record));
  }
  // A record like the setup dialog's, its password sealed under `passphrase`.
  ConfigRecord write_sealed(const std::string& password, const std::string& passphrase) const {
    ConfigRecord r = dialog_record(config::seal_envelope(Secret(password), Secret(passphrase)));
    write_config(r);
    return r;
  }
  PtySession start(std::vector<std::string> args) const {
    args.insert(args.begin(), OSTREL_BINARY);
    return PtySession(args, {{"HOME", home.path}}, home.path);
  }
  TempHome home;
};

// Waits for a prompt without echo ("Passphrase: ", "Enter password: ") and
// for the echo to be off.
inline std::string secret_prompt(PtySession& s, std::string_view prompt) {
  std::string shown = s.until(prompt);
  s.wait_echo_off();
  return shown;
}

struct Step {
  std::string prompt;  // what the program shows before the answer
  std::string answer;
};

// Answers each prompt in turn; returns everything shown up to the last one.
inline std::string answer(PtySession& s, const std::vector<Step>& steps) {
  std::string shown;
  for (const auto& step : steps) {
    const bool no_echo = step.prompt.ends_with("Passphrase: ") || step.prompt.ends_with("password: ");
    shown += no_echo ? secret_prompt(s, step.prompt) : s.until(step.prompt);
    s.type_line(step.answer);
  }
  return plain(shown);
}

// Types a console line and returns what the program printed before its next
// prompt (the echo of the line left out).
inline std::string command(PtySession& s, const std::string& line) {
  s.type_line(line);
  std::string out = s.until("\n> ");
  out.erase(0, out.find('\n') + 1);          // the echoed line
  out.erase(out.size() - 1);                 // the prompt's blank
  out.erase(out.size() - 1);                 // and its ">"
  return plain(out);
}

}  // namespace ostrel::test
