// The program object's operations on the configuration record and the
// password envelope, and the setup dialog and configuration console.

#include "config/config_file.h"
#include "config/dialog.h"
#include "config/envelope.h"
#include "config/passphrase.h"
#include "program/ostrel.h"
#include "server/tls_trust.h"

namespace ostrel {

// Replaces the whole record, so a later _decrypt_pass works on what was loaded last.
void Ostrel::_load_config() { config = config::load_config(); }

Secret Ostrel::generate_key_from_password(const Secret& password, std::string_view salt) {
  return config::derive_key(password, salt);
}

std::string Ostrel::_encrypt_pass(const Secret& password, bool n, std::optional<Secret> passphrase) {
  return config::encrypt_password(password, n, std::move(passphrase));
}

Secret Ostrel::_decrypt_pass(bool n) { return config::decrypt_password(config, n); }

void Ostrel::_console(bool _first_init) {
  // On a first init nothing is loaded, and the console starts from `config` as it stands.
  if (!_first_init) _load_config();
  // The callbacks capture `this`, so they work on the same `config` that run_console receives
  // below: a change it makes there is what the next decryption reads.
  const config::ConsoleOps ops{
      [this](const Secret& password, bool n, std::optional<Secret> passphrase) {
        return _encrypt_pass(password, n, std::move(passphrase));
      },
      [this](bool n) { return _decrypt_pass(n); },
      [this] { return bool(_connect()); },
      [this] { _load_yml(true); }};
  // Made anew for each console run and gone when it returns, so nothing it holds carries over to
  // the next.
  tls::ServerTrust server;
  config::run_console(config, ops, server, _first_init);
}

}  // namespace ostrel
