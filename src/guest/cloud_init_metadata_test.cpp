/*
 * Tests the metadata by a round trip: it is built, packed into options, decoded again and compared
 * as parsed JSON, so key order and spacing do not matter. Whole objects are compared, which makes
 * an unexpected key fail just as a missing one does. The remaining tests cover the refused adapter
 * lists and the form of the run ids.
 */
#include "guest/cloud_init_metadata.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/failure.h"
#include "config/base64url.h"

namespace ostrel::guest {
namespace {

using nlohmann::json;

// The metadata as the datasource reads it: the options' base64 decoded and
// the JSON parsed.
json decoded(const std::vector<vim::ExtraOption>& options) {
  // EXPECT_EQ lets the test run on after a mismatch, so the entries are read with at(), which
  // throws on a short list instead of reading past its end.
  EXPECT_EQ(options.size(), 2u);
  EXPECT_EQ(options.at(0).key, "guestinfo.metadata");
  EXPECT_EQ(options.at(1).key, "guestinfo.metadata.encoding");
  EXPECT_EQ(options.at(1).value, "base64");
  const std::string& text = options.at(0).value;
  // Looks at the encoded text itself, before decoding: a line feed, or the '-' and '_' of the
  // URL-safe alphabet, would be found here.
  EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos)
      << "standard base64 in one line: " << text;
  return json::parse(config::base64url_decode_lenient(text));
}

TEST(CloudInitMetadata, StaticFirstAdapterMatchedByMacEveryOtherByDhcp) {
  // The first MAC has upper-case letters, to show that the match is written in lower case. The
  // third is empty, so "id2" must be missing while the fourth adapter keeps "id3".
  const std::vector<std::string> macs = {"00:50:56:AB:cd:01", "00:50:56:ab:cd:02", "", "00:50:56:ab:cd:04"};
  json md = decoded(metadata_options(cloud_init_metadata(
      "web-1-0123456789abcdef", "web-1", macs,
      {"10.0.0.11", 24, "10.0.0.1", {"10.0.0.2", "10.0.0.3"}, "lab.example"})));
  EXPECT_EQ(md, json::parse(R"({
    "instance-id": "web-1-0123456789abcdef",
    "local-hostname": "web-1",
    "network": {"version": 2, "ethernets": {
      "id0": {"match": {"macaddress": "00:50:56:ab:cd:01"}, "dhcp4": false, "addresses": ["10.0.0.11/24"],
              "routes": [{"to": "0.0.0.0/0", "via": "10.0.0.1"}],
              "nameservers": {"addresses": ["10.0.0.2", "10.0.0.3"], "search": ["lab.example"]}},
      "id1": {"match": {"macaddress": "00:50:56:ab:cd:02"}, "dhcp4": true},
      "id3": {"match": {"macaddress": "00:50:56:ab:cd:04"}, "dhcp4": true}}}})"))
      << md.dump(1);
  // What the datasource must not be given: userdata, a name of its own for
  // the adapter.
  EXPECT_FALSE(md.contains("userdata"));
  EXPECT_FALSE(md["network"]["ethernets"]["id0"].contains("set-name"));
}

TEST(CloudInitMetadata, PartsWithoutAValueAreLeftOut) {
  struct Case {
    const char* what;
    StaticNetwork network;
    json first;  // ethernet id0 as it must read
  };
  const json match = {{"macaddress", "00:50:56:00:00:01"}};
  const Case cases[] = {
      {"address alone", {"192.168.7.9", 32, "", {}, ""},
       {{"match", match}, {"dhcp4", false}, {"addresses", {"192.168.7.9/32"}}}},
      {"gateway, no name servers", {"10.1.0.5", 16, "10.1.0.1", {}, ""},
       {{"match", match}, {"dhcp4", false}, {"addresses", {"10.1.0.5/16"}},
        {"routes", {{{"to", "0.0.0.0/0"}, {"via", "10.1.0.1"}}}}}},
      {"name servers, no domain", {"10.0.0.11", 24, "", {"10.0.0.2"}, ""},
       {{"match", match}, {"dhcp4", false}, {"addresses", {"10.0.0.11/24"}},
        {"nameservers", {{"addresses", {"10.0.0.2"}}}}}},
      {"domain, no name servers", {"10.0.0.11", 8, "", {}, "example.org"},
       {{"match", match}, {"dhcp4", false}, {"addresses", {"10.0.0.11/8"}},
        {"nameservers", {{"search", {"example.org"}}}}}},
  };
  for (const auto& c : cases) {
    json md = decoded(metadata_options(cloud_init_metadata("i", "db", {"00:50:56:00:00:01"}, c.network)));
    // Compares all of the ethernets, so an empty "routes" or "nameservers" in id0, or a second
    // adapter, would fail the case.
    EXPECT_EQ(md["network"]["ethernets"], json({{"id0", c.first}})) << c.what << ": " << md.dump();
  }
}

TEST(CloudInitMetadata, AFirstAdapterWithoutAMacCannotBeMatched) {
  // Two ways to lack the first MAC: no adapters at all, and an empty one before a usable one. The
  // second shows that a later adapter is not moved up to take the fixed address. The size in the
  // message, 0 or 2, tells them apart.
  for (const std::vector<std::string>& macs : {std::vector<std::string>{}, std::vector<std::string>{"", "00:50:56:00:00:02"}})
    EXPECT_THROW(cloud_init_metadata("i", "web", macs, {"10.0.0.11", 24, "", {}, ""}), Failure) << macs.size();
}

TEST(CloudInitMetadata, RunIdsAreSixteenHexDigitsAndDiffer) {
  const std::string a = new_run_id(), b = new_run_id();
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  // Two draws of 64 random bits agree by chance once in 2^64, so equal ids mean in practice that
  // the bytes are not random.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace ostrel::guest
