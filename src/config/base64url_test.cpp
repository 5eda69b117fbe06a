/*
 * Runs both encoders and both decoders over tables of byte strings and texts. Round trips show
 * that each decoder restores what the encoders wrote. Further tables show where the two part: the
 * strict one returns false with an empty output, the lenient one skips strays and throws a Failure
 * for an unfinished last group.
 */
#include "config/base64url.h"

#include <gtest/gtest.h>

#include "common/failure.h"

namespace ostrel::config {
namespace {

TEST(Base64url, EncodesWithUrlAlphabetAndPadding) {
  // Worked example: fb ff is 111110 111111 1111 in bits, filled up with two zeros to 62, 63, 60,
  // hence "-_8=". The zero bytes need their explicit length, since a plain literal would end at
  // the first NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "-_8="},
      {"\xff\xff\xff", "____"},
      {std::string("\0\0\0", 3), "AAAA"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64url_encode(bytes), text);
    EXPECT_EQ(base64url_encode_secret(bytes).view(), text);
    Secret back;
    ASSERT_TRUE(base64url_decode_strict(text, back)) << text;
    EXPECT_EQ(back.view(), bytes);
    EXPECT_EQ(base64url_decode_lenient(text), bytes);
  }
}

TEST(Base64url, StrictDecodingRefusesAnythingButTheCanonicalForm) {
  // "Zm9vY===" has a length divisible by four, but its lone "Y" carries six bits, too few for a
  // byte.
  for (std::string_view text : {"Zg", "Zg=", "Zm8", "+_8=", "-/8=", "Zm 9v", "Zm9v\n", "%%%%",
                                "Zg==Zg==", "====", "Z===", "Zm9vY==="}) {
    Secret out;
    EXPECT_FALSE(base64url_decode_strict(text, out)) << text;
    EXPECT_TRUE(out.empty());
  }
}

// Envelopes edited by hand: stray characters are skipped, the standard
// alphabet's "+" and "/" count as "-" and "_", padding must still be whole.
TEST(Base64url, LenientDecoding) {
  const std::pair<std::string, std::string> cases[] = {
      {"Zm9v YmFy", "foobar"},
      {"Zm9v\nYmFy\n", "foobar"},
      {"  Zm 9v\tYg= =", "foob"},
      {"+/8=", "\xfb\xff"},
      {"-_8=", "\xfb\xff"},
      {"Zm9v%YmE*=", "fooba"},
      {"Zg==ignored after the padding", "f"},
      {"=Zm9v", "foo"},           // a pad that completes no group is skipped
      {"Zm9v=YmFy", "foobar"},    // so is one after a whole group
      {"", ""},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(base64url_decode_lenient(text), bytes) << text;
}

TEST(Base64url, LenientDecodingRefusesIncompletePadding) {
  for (std::string_view text : {"Zg", "Zg=", "Zm8", "Zm9vY", "Zm9vYmFy Zm9", "Z", "Zm9v Y="}) {
    try {
      base64url_decode_lenient(text);
      // Records the failure without leaving the loop, so the remaining texts are still tried.
      ADD_FAILURE() << "accepted " << text;
    } catch (const Failure& f) {
      EXPECT_EQ(f.kind(), "binascii.Error") << text;
    }
  }
}

}  // namespace
}  // namespace ostrel::config
