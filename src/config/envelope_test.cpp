/*
 * Checks the password envelope from both sides: stored envelopes made elsewhere must open, and
 * freshly sealed ones must open again under the same passphrase. Failures are compared by their
 * kind text, because callers can tell a wrong passphrase, broken encoding and a non-UTF-8 password
 * apart by it. The remaining tests fix the envelope's length and the form of the derived key.
 */
#include "config/envelope.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "config/base64url.h"
#include "config/fernet.h"

namespace ostrel::config {
namespace {

nlohmann::json independent() {
  std::ifstream in(std::string(OSTREL_TESTDATA) + "/envelopes/independent.json");
  // This check does not stop the function; if the file is missing, the parse below throws and the
  // test fails there.
  EXPECT_TRUE(in);
  return nlohmann::json::parse(in);
}

// Reduces an attempt to one comparable text: the failure's kind, or "opened" on success.
// Exceptions other than Failure pass through and fail the test.
std::string kind_of_failure(std::string_view envelope, const Secret& passphrase) {
  try {
    open_envelope(envelope, passphrase);
  } catch (const Failure& f) {
    return f.kind();
  }
  return "opened";
}

TEST(Envelope, IndependentEnvelopesOpenUnderTheirPassphraseOnly) {
  auto entries = independent();
  ASSERT_FALSE(entries.empty());
  for (const auto& e : entries) {
    const std::string envelope = e["envelope"];
    const Secret passphrase(e["passphrase"].get<std::string>());
    EXPECT_EQ(open_envelope(envelope, passphrase).view(), e["password"].get<std::string>())
        << envelope;
    for (const char* other : {"", "x", "correct horse ", "wrong"}) {
      // Skips the entry's own passphrase, which would open the envelope.
      if (passphrase.view() == other) continue;
      EXPECT_EQ(kind_of_failure(envelope, Secret(other)), "cryptography.fernet.InvalidToken")
          << envelope << " under " << other;
    }
  }
}

TEST(Envelope, SealedEnvelopesOpenAndDifferEachTime) {
  const Secret passphrase("pässphrase");
  for (std::string password : {"", "s3cret", "pässwörd-日本", "null"}) {
    std::string a = seal_envelope(Secret(password), passphrase);
    std::string b = seal_envelope(Secret(password), passphrase);
    // The same password and passphrase must give different texts, because the salt and the IV are
    // drawn anew for each seal.
    EXPECT_NE(a, b);
    EXPECT_EQ(open_envelope(a, passphrase).view(), password);
    EXPECT_EQ(open_envelope(b, passphrase).view(), password);
    EXPECT_EQ(kind_of_failure(a, Secret("pässphrasE")), "cryptography.fernet.InvalidToken");
  }
}

TEST(Envelope, LengthDependsOnPasswordBytesOnly) {
  // Lengths step with the 16-byte cipher block. For 0 bytes, padding makes 16, the token is 25 +
  // 16 + 32 = 73 bytes or 100 characters, and with the salt 116 bytes encode to 156. At 16 bytes
  // padding adds a whole block: 89 bytes, 120 characters, 136 with the salt, 184 in the end.
  const std::pair<size_t, size_t> cases[] = {{0, 156},  {15, 156}, {16, 184}, {31, 184},
                                             {32, 208}, {47, 208}, {48, 240}, {63, 240}};
  const Secret passphrase("x");
  for (auto [bytes, length] : cases)
    EXPECT_EQ(seal_envelope(Secret(std::string(bytes, 'p')), passphrase).size(), length) << bytes;
  // "é" is two bytes: 8 of them make 16 bytes.
  std::string accented;
  for (int i = 0; i < 8; ++i) accented += "é";
  EXPECT_EQ(seal_envelope(Secret(accented), passphrase).size(), 184u);
}

TEST(Envelope, HandEditedEnvelopeStillOpens) {
  const auto e = independent()[0];
  std::string envelope = e["envelope"];
  const Secret passphrase(e["passphrase"].get<std::string>());
  std::string edited;
  for (size_t i = 0; i < envelope.size(); ++i) {
    char c = envelope[i];
    // Rewrites the envelope in the standard base64 alphabet and breaks it after every 40
    // characters with an indented new line, which the lenient decoder must accept.
    edited += c == '-' ? '+' : c == '_' ? '/' : c;
    if (i % 40 == 39) edited += "\n  ";
  }
  EXPECT_EQ(open_envelope(" " + edited + "\n", passphrase).view(), e["password"].get<std::string>());
}

TEST(Envelope, DamagedEnvelopes) {
  const auto e = independent()[0];
  const std::string envelope = e["envelope"];
  const Secret passphrase(e["passphrase"].get<std::string>());
  // Salt and token altered: the key or the MAC no longer fits.
  std::string bytes = base64url_decode_lenient(envelope);
  // Positions 0 and 15 are the ends of the salt, 16 is the token's first character and the last
  // index its final one.
  for (size_t at : {size_t(0), size_t(15), size_t(16), bytes.size() - 1}) {
    std::string changed = bytes;
    // Flipping the low bit of 'A' would give '@', which is outside the base64url alphabet, so 'A'
    // becomes 'B' instead.
    changed[at] = changed[at] == 'A' ? 'B' : char(changed[at] ^ 0x01);
    EXPECT_EQ(kind_of_failure(base64url_encode(changed), passphrase),
              "cryptography.fernet.InvalidToken")
        << at;
  }
  // Dropping one character leaves a length that is not a multiple of four, so decoding itself
  // fails before any key is derived.
  EXPECT_EQ(kind_of_failure(envelope.substr(0, envelope.size() - 1), passphrase), "binascii.Error");
  EXPECT_EQ(kind_of_failure("", passphrase), "cryptography.fernet.InvalidToken");
  EXPECT_EQ(kind_of_failure(base64url_encode("short"), passphrase),
            "cryptography.fernet.InvalidToken");
  // A password that is no UTF-8 cannot be given back as text.
  std::string latin1 = seal_envelope(Secret("caf\xe9"), passphrase);
  // Sealing does not check the encoding; the refusal comes on opening, after the token has
  // verified.
  EXPECT_EQ(kind_of_failure(latin1, passphrase), "UnicodeDecodeError");
}

// Opening depends on this: the same passphrase and salt must give the same key again, and a change
// in either must give another.
TEST(Envelope, KeyDerivationIsDeterministicBase64urlOf32Bytes) {
  const std::string salt(SALT_BYTES, '\x07');
  Secret a = derive_key(Secret("pw"), salt);
  Secret b = derive_key(Secret("pw"), salt);
  EXPECT_EQ(a.size(), 44u);
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a == derive_key(Secret("pw"), std::string(SALT_BYTES, '\x08')));
  EXPECT_FALSE(a == derive_key(Secret("pW"), salt));
  // The key is a Fernet key: a token sealed under it opens.
  EXPECT_EQ(fernet::open(a, fernet::seal(a, "x")).view(), "x");
}

}  // namespace
}  // namespace ostrel::config
