/*
 * Puts the terminal and the program's exit around the envelope functions. Sealing asks for a
 * passphrase only if it was given none; opening always asks, and turns a failure into a log record
 * and a ProgramExit with the same reason.
 */
#include "config/passphrase.h"

#include "common/failure.h"
#include "common/log.h"
#include "common/quote.h"
#include "common/runtime.h"
#include "common/terminal.h"
#include "config/envelope.h"
#include "config/fernet.h"

namespace ostrel::config {

std::string encrypt_password(const Secret& password, bool announce, std::optional<Secret> passphrase) {
  log::debug("_encrypt_pass");
  if (announce) log::info("Passphrase needed for crypt your password.");
  if (!passphrase || passphrase->empty()) passphrase = terminal::read_secret("Passphrase: ");
  return seal_envelope(password, *passphrase);
}

Secret decrypt_password(const std::optional<ConfigRecord>& record, bool password) {
  // ProgramExit and Interrupt are no std::exception and pass through.
  try {
    log::debug("_decrypt_pass");
    Secret passphrase = terminal::read_secret("Passphrase: ");
    std::optional<std::string> envelope = text(record, "password");
    if (!envelope) throw TypeError("configuration key 'password' holds no envelope");
    Secret opened = open_envelope(*envelope, passphrase);
    // Looked at only after the envelope has opened, so a returned passphrase is known to fit it
    // and can be used to seal a new password.
    if (!password) return passphrase;
    log::debug("Password decrypted.");
    // InvalidToken is caught ahead of the general handler, so that a wrong passphrase gets its own
    // message instead of a trace.
    return opened;
  } catch (const fernet::InvalidToken&) {
    const std::string reason = "Bad passphrase.";
    log::error(reason);
    log::info("Use for drop it: " + runtime().program() + " init");
    throw ProgramExit{1, reason};
  } catch (const std::exception& e) {
    log::error_trace(e);
    // The reason is the record's text, escaped as logged.
    throw ProgramExit{1, escape_outside(describe(e))};
  }
}

}  // namespace ostrel::config
