#pragma once
// Fernet tokens (the published format): version byte 0x80, the time of
// sealing as 64-bit big-endian seconds, a 16-byte IV, the AES-128-CBC
// ciphertext with PKCS#7 padding, and an HMAC-SHA256 over all of these; the
// whole in padded base64url. The key is 32 bytes in base64url: the first 16
// sign, the last 16 encrypt.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/failure.h"
#include "common/secret.h"

namespace ostrel::config::fernet {

inline constexpr size_t IV_BYTES = 16;
using Iv = std::array<unsigned char, IV_BYTES>;

// The token does not verify under the key, or is not a token at all.
class InvalidToken : public Failure {
 public:
  explicit InvalidToken(std::source_location loc = std::source_location::current())
      : Failure("cryptography.fernet.InvalidToken", "", loc) {}
};

// Seals `plaintext` under `key` with a fresh random IV at the current time.
std::string seal(const Secret& key, std::string_view plaintext);
// The same with the IV and time given, so that a token can be checked byte
// for byte.
std::string seal(const Secret& key, std::string_view plaintext, const Iv& iv, uint64_t time);

// Opens `token` under `key` whatever its age. Raises InvalidToken when it does
// not verify or cannot be decrypted; a key that is not 32 bytes of base64url
// raises a Failure of kind "ValueError".
Secret open(const Secret& key, std::string_view token);

}  // namespace ostrel::config::fernet
