#include "config/envelope.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/failure.h"
#include "common/log.h"
#include "common/runtime.h"
#include "common/terminal.h"
#include "common/utf8.h"
#include "config/base64url.h"
#include "config/fernet.h"
#include "config/record.h"
#include "ostrel.h"

namespace ostrel {

namespace config {

Secret derive_key(const Secret& passphrase, std::string_view salt) {
  unsigned char raw[DERIVED_KEY_BYTES];
  int ok = PKCS5_PBKDF2_HMAC(passphrase.data(), int(passphrase.size()),
                             reinterpret_cast<const unsigned char*>(salt.data()), int(salt.size()),
                             PBKDF2_ITERATIONS, EVP_sha256(), int(sizeof raw), raw);
  if (ok != 1) {
    OPENSSL_cleanse(raw, sizeof raw);
    throw Failure("OpenSSLError", "PBKDF2-HMAC-SHA256 failed");
  }
  Secret key = base64url_encode_secret(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
  OPENSSL_cleanse(raw, sizeof raw);
  return key;
}

std::string seal_envelope(const Secret& password, const Secret& passphrase) {
  std::string salt(SALT_BYTES, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), int(salt.size())) != 1)
    throw Failure("OpenSSLError", "no random bytes for the salt");
  Secret key = derive_key(passphrase, salt);
  return base64url_encode(salt + fernet::seal(key, password.view()));
}

Secret open_envelope(std::string_view envelope, const Secret& passphrase) {
  std::string bytes = base64url_decode_lenient(envelope);
  std::string_view all = bytes;
  std::string_view salt = all.substr(0, SALT_BYTES);
  std::string_view token = all.substr(salt.size());
  Secret key = derive_key(passphrase, salt);
  Secret password = fernet::open(key, token);
  if (!utf8_valid(password.view()))
    throw Failure("UnicodeDecodeError", "the opened password is not valid UTF-8");
  return password;
}

}  // namespace config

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
