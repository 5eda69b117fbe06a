/*
 * Seals the password so that the passphrase alone can open it again. Sealing draws a salt, derives
 * a key and puts the raw salt in front of the token text before encoding both together. Opening
 * splits them at the same place and derives the same key, so a change to the salt size or the
 * iteration count makes stored envelopes unreadable.
 */
#include "config/envelope.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/failure.h"
#include "common/utf8.h"
#include "config/base64url.h"
#include "config/fernet.h"

namespace ostrel::config {

Secret derive_key(const Secret& passphrase, std::string_view salt) {
  unsigned char raw[DERIVED_KEY_BYTES];
  int ok = PKCS5_PBKDF2_HMAC(passphrase.data(), int(passphrase.size()),
                             reinterpret_cast<const unsigned char*>(salt.data()), int(salt.size()),
                             PBKDF2_ITERATIONS, EVP_sha256(), int(sizeof raw), raw);
  if (ok != 1) {
    OPENSSL_cleanse(raw, sizeof raw);
    throw OpenSSLError("PBKDF2-HMAC-SHA256 failed");
  }
  Secret key = base64url_encode_secret(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
  OPENSSL_cleanse(raw, sizeof raw);
  return key;
}

std::string seal_envelope(const Secret& password, const Secret& passphrase) {
  std::string salt(SALT_BYTES, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), int(salt.size())) != 1)
    throw OpenSSLError("no random bytes for the salt");
  Secret key = derive_key(passphrase, salt);
  return base64url_encode(salt + fernet::seal(key, password.view()));
}

Secret open_envelope(std::string_view envelope, const Secret& passphrase) {
  std::string bytes = base64url_decode_lenient(envelope);
  std::string_view all = bytes;
  std::string_view salt = all.substr(0, SALT_BYTES);
  // Cuts at the salt's actual length, since substr throws past the end. An envelope of 5 bytes
  // gives a 5-byte salt and an empty token, which fernet::open refuses as InvalidToken.
  std::string_view token = all.substr(salt.size());
  Secret key = derive_key(passphrase, salt);
  Secret password = fernet::open(key, token);
  if (!utf8_valid(password.view()))
    throw UnicodeDecodeError("the opened password is not valid UTF-8");
  return password;
}

}  // namespace ostrel::config
