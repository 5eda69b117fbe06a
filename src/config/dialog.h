#pragma once
// The setup dialog (`init`) and the configuration console (`config`) over
// the program's configuration record.

#include <functional>
#include <optional>
#include <string>

#include "common/secret.h"
#include "config/record.h"
#include "config/trust_command.h"

namespace ostrel::config {

// What the dialog and the console ask of the program besides the record.
struct ConsoleOps {
  // Seals a password (config::encrypt_password's arguments).
  std::function<std::string(const Secret& password, bool announce, std::optional<Secret> passphrase)> encrypt_pass;
  // Opens the record's envelope: the password, or the passphrase when false.
  std::function<Secret(bool password)> decrypt_pass;
  // Logs in with the record; true when the session is open.
  std::function<bool()> connect;
  // Loads the plan files named on the command line, as a test.
  std::function<void()> test_plans;
};

// With `first_init` the dialog's questions make a new record, which is
// saved and tried (a failed log-in leads to the console); else the console
// over the record loaded already. `server` serves the trust command.
void run_console(std::optional<ConfigRecord>& record, const ConsoleOps& ops, ServerTrust& server, bool first_init);

}  // namespace ostrel::config
