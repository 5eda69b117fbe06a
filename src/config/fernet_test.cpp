/*
 * Checks token sealing and opening against vector files and against itself. The overload with a
 * given IV and time makes sealing repeatable, so its output can be compared byte for byte; the
 * random overload is checked by round trips. Further tests cover altered tokens and the separate
 * failure for a bad key.
 */
#include "config/fernet.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "config/base64url.h"

namespace ostrel::config {
namespace {

nlohmann::json vectors(const std::string& name) {
  std::ifstream in(std::string(OSTREL_TESTDATA) + "/fernet/" + name);
  EXPECT_TRUE(in) << name;
  return nlohmann::json::parse(in);
}

// "1985-10-26T01:20:00-07:00" as seconds since the epoch.
uint64_t seconds_of(const std::string& iso) {
  int y, mo, d, h, mi, s, oh, om;
  char sign;
  // Nine conversions must succeed; the sign of the zone offset is read as a character of its own,
  // so the hours after it come out positive.
  EXPECT_EQ(std::sscanf(iso.c_str(), "%d-%d-%dT%d:%d:%d%c%d:%d", &y, &mo, &d, &h, &mi, &s, &sign,
                        &oh, &om),
            9);
  tm t{};
  // tm counts years from 1900 and months from 0.
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  long offset = (oh * 60 + om) * 60 * (sign == '-' ? -1 : 1);
  // timegm reads the fields as UTC, so the zone offset is taken off. For the example it is -25200
  // seconds; subtracting it moves 01:20 to 08:20 UTC, which gives 499162800.
  return uint64_t(timegm(&t) - offset);
}

Secret key_of(const nlohmann::json& v) { return Secret(v["secret"].get<std::string>()); }

TEST(Fernet, GenerateVectorsByteForByte) {
  for (const auto& v : vectors("generate.json")) {
    fernet::Iv iv;
    for (size_t i = 0; i < iv.size(); ++i) iv[i] = v["iv"][i].get<unsigned char>();
    std::string token =
        fernet::seal(key_of(v), v["src"].get<std::string>(), iv, seconds_of(v["now"]));
    EXPECT_EQ(token, v["token"].get<std::string>());
  }
}

TEST(Fernet, VerifyVectorsOpen) {
  for (const auto& v : vectors("verify.json"))
    EXPECT_EQ(fernet::open(key_of(v), v["token"].get<std::string>()).view(),
              v["src"].get<std::string>());
}

// Tokens open whatever their age, so the cases that fail on age alone open.
TEST(Fernet, InvalidVectorsRefusedExceptThoseFailingOnAgeAlone) {
  // These texts must match the "desc" members in the vector file exactly.
  const std::set<std::string> age_only = {"far-future TS (unacceptable clock skew)", "expired TTL"};
  size_t opened = 0;
  for (const auto& v : vectors("invalid.json")) {
    const std::string desc = v["desc"];
    if (age_only.count(desc)) {
      EXPECT_NO_THROW(fernet::open(key_of(v), v["token"].get<std::string>())) << desc;
      ++opened;
    } else {
      EXPECT_THROW(fernet::open(key_of(v), v["token"].get<std::string>()), fernet::InvalidToken)
          << desc;
    }
  }
  // Guards the set above: if one of its descriptions no longer occurs in the file, the count falls
  // short.
  EXPECT_EQ(opened, age_only.size());
}

TEST(Fernet, SealsWithFreshIvAndOpensUnderTheSameKeyOnly) {
  Secret key("cw_1w061TsT-eiPC2bQ8o_wHnMSafEefCuKzHvmH0y1=");
  Secret other("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  // The lengths lie on both sides of the 16-byte block, where padding changes. The last text holds
  // a zero byte and needs its explicit length, or it would end there.
  for (std::string plain : {std::string(), std::string("x"), std::string(15, 'a'),
                            std::string(16, 'a'), std::string(100, 'z'), std::string("\0\xff", 2)}) {
    std::string a = fernet::seal(key, plain);
    std::string b = fernet::seal(key, plain);
    EXPECT_NE(a, b);
    EXPECT_EQ(fernet::open(key, a).view(), plain);
    EXPECT_THROW(fernet::open(other, a), fernet::InvalidToken);
  }
}

TEST(Fernet, AlteredTokensAreRefused) {
  Secret key("cw_1w061TsT-eiPC2bQ8o_wHnMSafEefCuKzHvmH0y1=");
  Secret raw;
  ASSERT_TRUE(base64url_decode_strict(fernet::seal(key, "payload"), raw));
  std::string bytes(raw.view());
  // Every byte matters: version, time, IV, ciphertext and MAC.
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::string changed = bytes;
    changed[i] = char(changed[i] ^ 0x01);
    EXPECT_THROW(fernet::open(key, base64url_encode(changed)), fernet::InvalidToken) << i;
  }
  EXPECT_THROW(fernet::open(key, ""), fernet::InvalidToken);
}

TEST(Fernet, KeyOfWrongSizeIsNoInvalidToken) {
  try {
    // Eight base64 characters hold at most 6 bytes, well short of the 32 a key needs.
    fernet::seal(Secret("c2hvcnQ="), "x");
    ADD_FAILURE();
  } catch (const Failure& f) {
    // InvalidToken is a Failure as well and would land in this handler; the kind is what tells the
    // two apart.
    EXPECT_EQ(f.kind(), "ValueError");
  }
}

}  // namespace
}  // namespace ostrel::config
