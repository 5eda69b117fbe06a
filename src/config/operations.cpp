// The program object's operations on the configuration record and the
// password envelope: they load the record and read the passphrase at the
// terminal, over the configuration layer's file and envelope.

#include "common/failure.h"
#include "common/log.h"
#include "common/runtime.h"
#include "common/terminal.h"
#include "config/config_file.h"
#include "config/envelope.h"
#include "config/fernet.h"
#include "config/record.h"
#include "ostrel.h"

namespace ostrel {

void Ostrel::_load_config() { config = config::load_config(); }

Secret Ostrel::generate_key_from_password(const Secret& password, std::string_view salt) {
  return config::derive_key(password, salt);
}

std::string Ostrel::_encrypt_pass(const Secret& password, bool n, std::optional<Secret> passphrase) {
  log::debug("_encrypt_pass");
  if (n) log::info("Passphrase needed for crypt your password.");
  if (!passphrase || passphrase->empty()) passphrase = terminal::read_secret("Passphrase: ");
  return config::seal_envelope(password, *passphrase);
}

Secret Ostrel::_decrypt_pass(bool n) {
  // Every failure but an interrupt ends the program here; ProgramExit and
  // Interrupt are no std::exception and pass through.
  try {
    log::debug("_decrypt_pass");
    Secret passphrase = terminal::read_secret("Passphrase: ");
    std::optional<std::string> envelope = config::text(config, "password");
    if (!envelope) throw Failure("TypeError", "configuration key 'password' holds no envelope");
    Secret password = config::open_envelope(*envelope, passphrase);
    if (!n) return passphrase;
    log::debug("Password decrypted.");
    return password;
  } catch (const config::fernet::InvalidToken&) {
    log::error("Bad passphrase.");
    log::info("Use for drop it: " + runtime().program() + " init");
    throw ProgramExit{1};
  } catch (const std::exception& e) {
    log::error_trace(e);
    throw ProgramExit{1};
  }
}

}  // namespace ostrel
