// The password envelope's decoders and the Fernet token check. Opening a
// real envelope derives its key with 100000 PBKDF2 rounds, too slow per
// input, so this goes the opener's way with a fixed key in place of the
// derived one: lenient decoding, salt split off, the token decoded strictly,
// its MAC checked, the ciphertext decrypted. A token sealed from the input must open to it again, and one
// with a byte altered must be refused.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "config/base64url.h"
#include "config/envelope.h"
#include "config/fernet.h"

namespace {

using namespace ostrel;
using namespace ostrel::config;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

const Secret& fixed_key() {
  // The key of the published Fernet test vector, so that a seed made from its
  // token verifies and the decryption paths are reached.
  static const Secret key("cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=");
  return key;
}

void open_like_envelope(std::string_view text) {
  std::string bytes;
  try {
    bytes = base64url_decode_lenient(text);
  } catch (const std::exception&) {
    return;
  }
  std::string_view all = bytes;
  std::string_view token = all.substr(std::min(all.size(), SALT_BYTES));
  try {
    Secret password = fernet::open(fixed_key(), token);
    (void)utf8_valid(password.view());
  } catch (const fernet::InvalidToken&) {
  }
}

void round_trips(std::string_view bytes) {
  std::string encoded = base64url_encode(bytes);
  Secret strict;
  if (!base64url_decode_strict(encoded, strict) || strict.view() != bytes)
    fail("strict decoding does not give back the encoded bytes");
  if (base64url_decode_lenient(encoded) != bytes)
    fail("lenient decoding does not give back the encoded bytes");
  if (base64url_encode_secret(bytes).view() != encoded) fail("the two encoders differ");

  fernet::Iv iv{};
  for (size_t i = 0; i < iv.size() && i < bytes.size(); ++i) iv[i] = static_cast<unsigned char>(bytes[i]);
  std::string token = fernet::seal(fixed_key(), bytes, iv, 1700000000);
  if (fernet::open(fixed_key(), token).view() != bytes) fail("a sealed token does not open to its text");

  // Alter one byte of the raw token, chosen by the input.
  Secret raw;
  if (!base64url_decode_strict(token, raw)) fail("a sealed token is not strict base64url");
  std::string altered(raw.view());
  size_t at = bytes.empty() ? 0 : static_cast<unsigned char>(bytes[0]) % altered.size();
  altered[at] = char(altered[at] ^ 0x01);
  try {
    (void)fernet::open(fixed_key(), base64url_encode(altered));
    fail("an altered token opened");
  } catch (const fernet::InvalidToken&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  open_like_envelope(text);
  Secret strict;
  if (base64url_decode_strict(text, strict)) {
    try {
      (void)fernet::open(fixed_key(), text);
    } catch (const fernet::InvalidToken&) {
    }
  }
  round_trips(text);
  return 0;
}
