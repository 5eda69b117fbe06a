// The address options of create: each value checked before anything is
// cloned, each machine's address, and the texts that describe them.

#include "create/addressing.h"

#include <gtest/gtest.h>

namespace ostrel::create {
namespace {

// Numbers from 1, so machines("web", 3) gives web-1, web-2 and web-3, and n of 0 gives an empty
// list. The order matters to the tests, since addresses are handed out in the order of the names.
std::vector<std::string> machines(const std::string& base, size_t n) {
  std::vector<std::string> names;
  for (size_t k = 1; k <= n; ++k) names.push_back(base + "-" + std::to_string(k));
  return names;
}

// No error together with no addressing is a result of its own: addresses were not asked for. An
// empty error alone therefore does not mean that addressing may be dereferenced.
TEST(Addressing, WithoutIpNothingIsSet) {
  auto check = check_addressing({{"n", {"3"}}}, machines("web", 3), false);
  EXPECT_TRUE(check.error.empty());
  EXPECT_FALSE(check.addressing);
}

TEST(Addressing, EachMachineGetsTheNextAddress) {
  // Only the first value of each option counts; the later ones would be
  // refused, or change the result.
  OptionTable args = {{"ip", {"10.0.0.11/24", "10.9.9.9/8"}},
                      {"gw", {"10.0.0.1", "10.0.1.1"}},
                      {"dns", {"10.0.0.2,10.0.0.3", "ns1.lab"}},
                      {"domain", {"lab.example", "lab_example"}},
                      {"ip-by", {"customization", "cloud-init"}}};
  auto check = check_addressing(args, machines("web", 3), false);
  // ASSERT rather than EXPECT, because the next line dereferences addressing, which is null after
  // a refusal. The same holds for the other tests that go on to read it.
  ASSERT_TRUE(check.error.empty()) << check.error;
  const Addressing& a = *check.addressing;
  EXPECT_EQ(a.route, AddressRoute::Customization);
  EXPECT_EQ(a.prefix, 24u);
  EXPECT_EQ(a.mask, "255.255.255.0");
  EXPECT_EQ(a.subnet, "10.0.0.0/24");
  EXPECT_EQ(a.gateway, "10.0.0.1");
  EXPECT_EQ(a.dns, (std::vector<std::string>{"10.0.0.2", "10.0.0.3"}));
  EXPECT_EQ(a.domain, "lab.example");
  EXPECT_EQ(*a.address_of("web-1"), "10.0.0.11");
  EXPECT_EQ(*a.address_of("web-3"), "10.0.0.13");
  EXPECT_EQ(a.address_of("web-4"), nullptr);
  // The record gives only the first and last address of the range, where the lines below name
  // every machine.
  EXPECT_EQ(addressing_record(a, machines("web", 3)),
            "Addresses: 10.0.0.11/24 to 10.0.0.13/24 by customization, gateway 10.0.0.1, DNS 10.0.0.2, 10.0.0.3, "
            "domain lab.example");
  // The check run's report prints these lines unchanged, so the heading and the two-space indent
  // are part of what the operator sees.
  EXPECT_EQ(addressing_lines(a, machines("web", 3)),
            (std::vector<std::string>{"Addresses by customization:", "  web-1 10.0.0.11/24", "  web-2 10.0.0.12/24",
                                      "  web-3 10.0.0.13/24"}));
}

TEST(Addressing, AddressesCarryAcrossOctets) {
  auto check = check_addressing({{"ip", {"172.16.0.254/16"}}}, machines("db", 3), false);
  ASSERT_TRUE(check.error.empty()) << check.error;
  EXPECT_EQ(check.addressing->mask, "255.255.0.0");
  EXPECT_EQ(*check.addressing->address_of("db-2"), "172.16.0.255");
  EXPECT_EQ(*check.addressing->address_of("db-3"), "172.16.1.0");
}

// Without -ip-by the kind of server decides: a standalone host gets cloud-init, other servers get
// customization. The one pair missing from the table, customization on a standalone host, is
// refused and stands in RefusedValues.
TEST(Addressing, RouteByServerKindAndByOption) {
  struct Case {
    bool standalone;
    const char* by;  // null: no -ip-by
    AddressRoute route;
  };
  const Case cases[] = {
      {false, nullptr, AddressRoute::Customization},
      {true, nullptr, AddressRoute::CloudInit},
      {false, "cloud-init", AddressRoute::CloudInit},
      {false, "customization", AddressRoute::Customization},
      {true, "cloud-init", AddressRoute::CloudInit},
  };
  for (const auto& c : cases) {
    OptionTable args = {{"ip", {"10.0.0.11/24"}}};
    // A null row leaves the option out of the table altogether, which is what puts the default to
    // the test; an empty value would be a different input.
    if (c.by) args.push_back({"ip-by", {c.by}});
    auto check = check_addressing(args, {"web"}, c.standalone);
    ASSERT_TRUE(check.error.empty()) << check.error;
    // The fallback word is needed because streaming a null char pointer is undefined behavior.
    EXPECT_EQ(check.addressing->route, c.route) << (c.by ? c.by : "default") << " standalone " << c.standalone;
  }
}

// A single machine gets the singular "Address:" and no range. Gateway, DNS and domain were not
// given, so the record has no words for them, and an empty list of names gives an empty text.
TEST(Addressing, OneMachineRecordLeavesOutWhatIsNotSet) {
  auto check = check_addressing({{"ip", {"10.0.0.11/24"}}, {"ip-by", {"cloud-init"}}}, {"web"}, false);
  ASSERT_TRUE(check.error.empty()) << check.error;
  EXPECT_EQ(addressing_record(*check.addressing, {"web"}), "Address: 10.0.0.11/24 by cloud-init");
  EXPECT_EQ(addressing_record(*check.addressing, {}), "");
}

TEST(Addressing, EdgesOfTheSubnet) {
  struct Case {
    const char* ip;
    size_t count;
    bool fits;
  };
  const Case cases[] = {
      {"10.0.0.1/24", 254, true},    // up to .254
      {"10.0.0.1/24", 255, false},   // .255 is the broadcast address
      {"10.0.0.0/24", 1, false},     // the subnet's own address
      {"10.0.0.255/24", 1, false},   // its broadcast address
      {"10.0.0.250/24", 10, false},  // past the subnet
      {"10.0.0.2/31", 1, true},      // a /31 has no network or broadcast address
      {"10.0.0.2/31", 2, true},
      {"10.0.0.3/31", 2, false},
      {"10.0.0.5/32", 1, true},
      {"10.0.0.5/32", 2, false},
      {"223.255.255.254/31", 2, true},  // the last usable addresses, below multicast
      {"223.255.255.255/32", 1, true},
      {"223.255.255.255/32", 2, false},  // the next would be 224.0.0.0
      {"223.255.255.253/8", 2, true},
      {"223.255.255.253/8", 3, false},   // 223.255.255.255 is the broadcast address
      {"1.0.0.1/8", 1, true},            // just above 0.0.0.0/8
      {"127.0.0.2/8", 3, true},          // loopback: the test worlds' guests live there
  };
  for (const auto& c : cases) {
    // Only whether an error came back is compared here; the wording for a range that does not fit
    // is held by RefusedValues.
    auto check = check_addressing({{"ip", {c.ip}}}, machines("m", c.count), false);
    EXPECT_EQ(check.error.empty(), c.fits) << c.ip << " for " << c.count << ": " << check.error;
  }
}

// Every refusal, with the ERROR record's text.
TEST(Addressing, RefusedValues) {
  struct Case {
    OptionTable args;
    std::vector<std::string> names;
    bool standalone;
    std::string error;
  };
  // Rows append the refused value in quotes, exactly as typed. The row with a blank after /24
  // shows that the value is not trimmed before it is judged.
  const std::string ip_error =
      "Error: the value after -ip must be an IPv4 address and a prefix length from 8 to 32, such as 10.0.0.11/24, "
      "not ";
  const std::string dns_error =
      "Error: the value after -dns must be up to three IPv4 addresses separated by commas, not ";
  // A valid host name, so that a row using it can fail only on its options.
  const std::vector<std::string> one = {"web"};
  const Case cases[] = {
      {{{"ip", {"10.0.0.11"}}}, one, false, ip_error + "'10.0.0.11'."},
      {{{"ip", {"10.0.0.11/7"}}}, one, false, ip_error + "'10.0.0.11/7'."},
      {{{"ip", {"10.0.0.11/33"}}}, one, false, ip_error + "'10.0.0.11/33'."},
      {{{"ip", {"10.0.0.11/024"}}}, one, false, ip_error + "'10.0.0.11/024'."},
      {{{"ip", {"10.0.0.011/24"}}}, one, false, ip_error + "'10.0.0.011/24'."},
      {{{"ip", {"10.0.0/24"}}}, one, false, ip_error + "'10.0.0/24'."},
      {{{"ip", {"web.example/24"}}}, one, false, ip_error + "'web.example/24'."},
      {{{"ip", {"10.0.0.11/24 "}}}, one, false, ip_error + "'10.0.0.11/24 '."},
      // Addresses no machine can hold: 0.0.0.0/8, multicast, 240.0.0.0/4.
      {{{"ip", {"0.0.0.1/8"}}}, one, false, ip_error + "'0.0.0.1/8'."},
      {{{"ip", {"0.255.255.254/8"}}}, one, false, ip_error + "'0.255.255.254/8'."},
      {{{"ip", {"224.0.0.10/24"}}}, one, false, ip_error + "'224.0.0.10/24'."},
      {{{"ip", {"239.255.255.254/30"}}}, one, false, ip_error + "'239.255.255.254/30'."},
      {{{"ip", {"240.0.0.1/8"}}}, one, false, ip_error + "'240.0.0.1/8'."},
      {{{"ip", {"255.255.255.255/32"}}}, one, false, ip_error + "'255.255.255.255/32'."},
      {{{"ip", {"223.255.255.255/32"}}}, machines("web", 2), false,
       "Error: -ip 223.255.255.255/32 leaves no room for 2 machines in 223.255.255.255/32."},
      {{{"ip", {"223.255.255.250/8"}}}, machines("web", 10), false,
       "Error: -ip 223.255.255.250/8 leaves no room for 10 machines in 223.0.0.0/8."},
      {{{"ip", {"10.0.0.250/24"}}}, machines("web", 10), false,
       "Error: -ip 10.0.0.250/24 leaves no room for 10 machines in 10.0.0.0/24."},
      {{{"ip", {"10.0.0.255/24"}}}, one, false, "Error: -ip 10.0.0.255/24 leaves no room for 1 machine in 10.0.0.0/24."},
      {{{"ip", {"10.0.0.11/24"}}, {"gw", {"10.0.1.1"}}}, one, false,
       "Error: the gateway 10.0.1.1 is not a free address of 10.0.0.0/24."},
      {{{"ip", {"10.0.0.11/24"}}, {"gw", {"10.0.0.12"}}}, machines("web", 3), false,
       "Error: the gateway 10.0.0.12 is not a free address of 10.0.0.0/24."},
      {{{"ip", {"10.0.0.11/24"}}, {"gw", {"10.0.0.255"}}}, one, false,
       "Error: the gateway 10.0.0.255 is not a free address of 10.0.0.0/24."},
      {{{"ip", {"10.0.0.11/24"}}, {"gw", {"gateway"}}}, one, false,
       "Error: the gateway 'gateway' is not a free address of 10.0.0.0/24."},
      {{{"ip", {"10.0.0.11/24"}}, {"dns", {"10.0.0.2,10.0.0.3,10.0.0.4,10.0.0.5"}}}, one, false,
       dns_error + "'10.0.0.2,10.0.0.3,10.0.0.4,10.0.0.5'."},
      {{{"ip", {"10.0.0.11/24"}}, {"dns", {"10.0.0.2,"}}}, one, false, dns_error + "'10.0.0.2,'."},
      {{{"ip", {"10.0.0.11/24"}}, {"dns", {"10.0.0.2;10.0.0.3"}}}, one, false, dns_error + "'10.0.0.2;10.0.0.3'."},
      {{{"ip", {"10.0.0.11/24"}}, {"dns", {"ns1.example"}}}, one, false, dns_error + "'ns1.example'."},
      {{{"ip", {"10.0.0.11/24"}}, {"domain", {"lab_example"}}}, one, false,
       "Error: the value after -domain must be a DNS domain name, not 'lab_example'."},
      {{{"ip", {"10.0.0.11/24"}}, {"domain", {"lab..example"}}}, one, false,
       "Error: the value after -domain must be a DNS domain name, not 'lab..example'."},
      {{{"ip", {"10.0.0.11/24"}}, {"domain", {"-lab.example"}}}, one, false,
       "Error: the value after -domain must be a DNS domain name, not '-lab.example'."},
      {{{"gw", {"10.0.0.1"}}}, one, false, "Error: -gw, -dns, -domain and -ip-by need -ip."},
      {{{"dns", {"10.0.0.2"}}}, one, false, "Error: -gw, -dns, -domain and -ip-by need -ip."},
      {{{"domain", {"lab"}}}, one, false, "Error: -gw, -dns, -domain and -ip-by need -ip."},
      {{{"ip-by", {"cloud-init"}}}, one, true, "Error: -gw, -dns, -domain and -ip-by need -ip."},
      {{{"ip", {"10.0.0.11/24"}}, {"ip-by", {"dhcp"}}}, one, false,
       "Error: the value after -ip-by must be customization or cloud-init, not 'dhcp'."},
      {{{"ip", {"10.0.0.11/24"}}, {"ip-by", {"Customization"}}}, one, false,
       "Error: the value after -ip-by must be customization or cloud-init, not 'Customization'."},
      {{{"ip", {"10.0.0.11/24"}}, {"ip-by", {"customization"}}}, one, true,
       "Error: -ip-by customization needs a vCenter; a standalone host takes -ip-by cloud-init."},
      {{{"ip", {"10.0.0.11/24"}}}, {"web_1"}, false,
       "Error: 'web_1' is not a valid host name (letters, digits and hyphens, at most 63)."},
      {{{"ip", {"10.0.0.11/24"}}}, {"web.lab"}, false,
       "Error: 'web.lab' is not a valid host name (letters, digits and hyphens, at most 63)."},
      {{{"ip", {"10.0.0.11/24"}}}, {"-web"}, false,
       "Error: '-web' is not a valid host name (letters, digits and hyphens, at most 63)."},
      {{{"ip", {"10.0.0.11/24"}}}, {std::string(64, 'a')}, false,
       "Error: '" + std::string(64, 'a') + "' is not a valid host name (letters, digits and hyphens, at most 63)."},
  };
  for (const auto& c : cases) {
    auto check = check_addressing(c.args, c.names, c.standalone);
    // The whole text is compared, so a change of wording in the code under test has to be made in
    // the table too.
    EXPECT_EQ(check.error, c.error);
    // A refusal must leave no addressing behind, not even a partly filled one. The error text is
    // streamed to tell which row failed.
    EXPECT_FALSE(check.addressing) << c.error;
  }
}

// A host label is 1 to 63 letters, digits and hyphens with no hyphen at either end; digits alone
// will do. A domain is one or more labels joined by dots, so a single label such as localdomain
// passes.
TEST(Addressing, NamesAndDomains) {
  EXPECT_TRUE(is_host_label("web-1"));
  EXPECT_TRUE(is_host_label(std::string(63, 'a')));
  EXPECT_TRUE(is_host_label("1"));
  EXPECT_FALSE(is_host_label(""));
  EXPECT_FALSE(is_host_label("web-"));
  // The two bytes are the UTF-8 form of an accented e: letters outside ASCII do not count as
  // letters here.
  EXPECT_FALSE(is_host_label("w\xc3\xa9"));
  EXPECT_TRUE(is_domain_name("lab.example"));
  EXPECT_TRUE(is_domain_name("localdomain"));
  // The dot at the end is refused, although DNS itself uses that form for a fully qualified name.
  EXPECT_FALSE(is_domain_name("lab.example."));
  EXPECT_FALSE(is_domain_name(""));
  EXPECT_FALSE(is_domain_name("lab example"));
  // Built from one-letter labels so that no label comes near its own limit of 63.
  std::string long_name;
  while (long_name.size() < 254) long_name += "a.";
  // The cut at 253 characters ends in "a", and one more "a" makes 254 with a last label "aa".
  // Every label is valid, so only the total length, one over the 253 a DNS name may have, can
  // cause the refusal.
  EXPECT_FALSE(is_domain_name(long_name.substr(0, 253) + "a"));
}

}  // namespace
}  // namespace ostrel::create
