/*
 * Pins down how a guest's firmware identity is parsed and compared with the UUID the server holds
 * for the machine. Tables of rows feed the two parsers and prove(); the proof rows first pass raw
 * guest output through identity_of(), so they cover the splitting of the answer as well. One
 * lower-case UUID serves both as the expected text and as the server's value. The last test takes
 * the splitting alone, with carriage returns and an unmarked line.
 */
#include "guest/identity.h"

#include <gtest/gtest.h>

namespace ostrel::guest {
namespace {

const std::string kServer = "421a2b3c-4d5e-6f70-8192-a3b4c5d6e7f8";

// Both arguments carry their own mark, "ok " or "no ", as the guest's lines do. The fixed third
// line is the machine id; with two lines the answer would count as one of another form and prove()
// would stop at Unknown.
GuestIdentity answer(const std::string& serial, const std::string& product_uuid) {
  return identity_of(serial + "\n" + product_uuid + "\nok 0123456789abcdef0123456789abcdef");
}

TEST(FirmwareUuid, SerialAndUuidForms) {
  struct Case {
    std::string text;
    std::optional<std::string> uuid;
  };
  const Case serials[] = {
      {"VMware-42 1a 2b 3c 4d 5e 6f 70-81 92 a3 b4 c5 d6 e7 f8", kServer},
      {"  VMware-42 1A 2B 3C 4D 5E 6F 70-81 92 A3 B4 C5 D6 E7 F8\n", kServer},
      {"VMware-42 1a 2b 3c 4d 5e 6f 70 81 92 a3 b4 c5 d6 e7 f8", std::nullopt},   // no dash between the halves
      {"VMware-42 1a 2b 3c 4d 5e 6f 70-81 92 a3 b4 c5 d6 e7", std::nullopt},      // a byte short
      {"VMware-42 1a 2b 3c 4d 5e 6f 70-81 92 a3 b4 c5 d6 e7 fg", std::nullopt},   // not hex
      {"VMware-421a2b3c4d5e6f70-8192a3b4c5d6e7f8", std::nullopt},                 // no blanks
      {"Not Specified", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : serials) {
    SCOPED_TRACE(c.text);
    auto uuid = parse_vmware_serial(c.text);
    // ASSERT, not EXPECT: it leaves the test on a mismatch, so the next line never dereferences an
    // empty expected value.
    ASSERT_EQ(uuid.has_value(), c.uuid.has_value());
    if (uuid) EXPECT_EQ(uuid_text(*uuid), *c.uuid);
  }
  // Capitals and a trailing newline are accepted; missing or wrong separators, a missing digit and
  // a character that is not hex are refused.
  const Case uuids[] = {
      {"421A2B3C-4D5E-6F70-8192-A3B4C5D6E7F8", kServer},
      {"421a2b3c-4d5e-6f70-8192-a3b4c5d6e7f8\n", kServer},
      {"421a2b3c4d5e6f708192a3b4c5d6e7f8", std::nullopt},
      {"421a2b3c-4d5e-6f70-8192-a3b4c5d6e7f", std::nullopt},
      {"421a2b3c-4d5e-6f70-8192+a3b4c5d6e7f8", std::nullopt},
      {"x21a2b3c-4d5e-6f70-8192-a3b4c5d6e7f8", std::nullopt},
  };
  for (const auto& c : uuids) {
    SCOPED_TRACE(c.text);
    auto uuid = parse_uuid(c.text);
    ASSERT_EQ(uuid.has_value(), c.uuid.has_value());
    if (uuid) EXPECT_EQ(uuid_text(*uuid), *c.uuid);
  }
  // Bytes turn round within the first three fields alone: 421a2b3c becomes 3c2b1a42, 4d5e becomes
  // 5e4d, 6f70 becomes 706f, and the last eight bytes stay.
  EXPECT_EQ(uuid_text(swapped_fields(*parse_uuid(kServer))), "3c2b1a42-5e4d-706f-8192-a3b4c5d6e7f8");
}

// The serial in VMware's form decides; product_uuid only where the serial
// is missing or of another form, and then in either byte order of its first
// three fields. Zeros are no UUID.
TEST(FirmwareUuid, ProofAgainstTheServersUuid) {
  using V = Proof::Verdict;
  struct Case {
    const char* name;
    GuestIdentity identity;
    std::string server;
    V verdict;
    // Compared with proof.guest_uuid when the verdict is Other and with proof.reason when it is
    // Unknown; rows with Same leave it empty and it is not looked at.
    std::string guest_uuid_or_reason;
  };
  const std::string serial = "ok VMware-42 1a 2b 3c 4d 5e 6f 70-81 92 a3 b4 c5 d6 e7 f8";
  // Differs from the serial above in the last byte alone, 00 for f8, so a single byte is enough
  // for Other.
  const std::string other_serial = "ok VMware-42 1a 2b 3c 4d 5e 6f 70-81 92 a3 b4 c5 d6 e7 00";
  const Case cases[] = {
      {"serial", answer(serial, "ok 00000000-0000-0000-0000-000000000000"), kServer, V::Same, ""},
      {"server in capitals", answer(serial, "no"), "421A2B3C-4D5E-6F70-8192-A3B4C5D6E7F8", V::Same, ""},
      {"serial of another machine", answer(other_serial, "ok " + kServer), kServer, V::Other,
       "421a2b3c-4d5e-6f70-8192-a3b4c5d6e700"},
      {"serial byte-swapped does not count", answer("ok VMware-3c 2b 1a 42 5e 4d 70 6f-81 92 a3 b4 c5 d6 e7 f8", "no x"),
       kServer, V::Other, "3c2b1a42-5e4d-706f-8192-a3b4c5d6e7f8"},
      {"uuid in order", answer("ok Not Specified", "ok 421A2B3C-4D5E-6F70-8192-A3B4C5D6E7F8"), kServer, V::Same, ""},
      {"uuid swapped", answer("no cat: denied", "ok 3C2B1A42-5E4D-706F-8192-A3B4C5D6E7F8"), kServer, V::Same, ""},
      {"uuid of another machine", answer("ok ", "ok 3C2B1A42-5E4D-706F-8192-A3B4C5D6E7F9"), kServer, V::Other,
       "3c2b1a42-5e4d-706f-8192-a3b4c5d6e7f9"},
      {"neither readable", answer("no cat: a: No such file", "no cat: b: No such file"), kServer, V::Unknown,
       "its firmware gives no UUID: product_serial cannot be read (cat: a: No such file), and product_uuid "
       "cannot be read (cat: b: No such file)"},
      {"zeros", answer("ok VMware-00 00 00 00 00 00 00 00-00 00 00 00 00 00 00 00",
                       "ok 00000000-0000-0000-0000-000000000000"),
       kServer, V::Unknown,
       "its firmware gives no UUID: product_serial holds no UUID ('VMware-00 00 00 00 00 00 00 00-00 00 00 00 00 "
       "00 00 00'), and product_uuid holds no UUID ('00000000-0000-0000-0000-000000000000')"},
      {"malformed", answer("ok Not Specified", "ok 1234"), kServer, V::Unknown,
       "its firmware gives no UUID: product_serial is not in VMware's form ('Not Specified'), and product_uuid "
       "is not a UUID ('1234')"},
      {"answer of another shape", identity_of("ok a\nok b"), kServer, V::Unknown,
       "the guest's answer to the identity read has another form"},
      {"no server uuid", answer(serial, "no"), "", V::Unknown, "the server reports no UUID for the machine"},
      {"bad server uuid", answer(serial, "no"), "42", V::Unknown, "the server's UUID '42' is not a UUID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Proof proof = prove(c.identity, c.server);
    EXPECT_EQ(proof.verdict, c.verdict);
    if (c.verdict == V::Other) {
      EXPECT_EQ(proof.guest_uuid, c.guest_uuid_or_reason);
      EXPECT_EQ(proof.server_uuid, kServer);
    }
    if (c.verdict == V::Unknown) EXPECT_EQ(proof.reason, c.guest_uuid_or_reason);
  }
}

TEST(FirmwareUuid, IdentityAnswerKeepsTheMachineId) {
  // Two lines end in CR LF and the last in a lone CR; none of these may stay in the texts. A "no"
  // line keeps what follows its mark, here the error output, with read false.
  const GuestIdentity read = identity_of("ok VMware-x\r\nno cat: nope\r\nok 0123456789abcdef0123456789abcdef\r");
  ASSERT_TRUE(read.answered);
  EXPECT_TRUE(read.serial.read);
  EXPECT_EQ(read.serial.text, "VMware-x");
  EXPECT_FALSE(read.product_uuid.read);
  EXPECT_EQ(read.product_uuid.text, "cat: nope");
  EXPECT_EQ(read.machine_id.text, "0123456789abcdef0123456789abcdef");
  // Three lines are not enough: a third that begins with neither mark voids the whole answer,
  // though the first two are well formed.
  EXPECT_FALSE(identity_of("ok a\nok b\nmaybe c").answered);
  EXPECT_FALSE(identity_of("").answered);
}

}  // namespace
}  // namespace ostrel::guest
