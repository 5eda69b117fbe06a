#include "guest/configure.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <optional>
#include <set>

#include "common/runtime.h"
#include "support/process.h"

namespace ostrel {
namespace {

// The 62 ASCII letters and digits root passwords are made of.
constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

TEST(RootPassword, TwelveCharactersOfTheAlphabet) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    Secret p = guest::make_password();
    ASSERT_EQ(p.size(), 12u);
    for (char c : p.view()) EXPECT_NE(ALPHABET.find(c), std::string_view::npos) << c;
    seen.insert(std::string(p.view()));
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Each character equally likely: taking the random byte modulo 62 would
// make the first eight characters a quarter more frequent than the rest,
// which a chi-square over 240000 characters shows plainly (its value would
// be in the thousands). The bound is far out in the tail of the statistic
// for 61 degrees of freedom (mean 61, standard deviation 11).
TEST(RootPassword, CharactersAreUniform) {
  std::array<long, 62> counts{};
  const int passwords = 20000;
  for (int i = 0; i < passwords; ++i) {
    const Secret p = guest::make_password();
    for (char c : p.view()) ++counts.at(ALPHABET.find(c));
  }
  const double expected = passwords * 12.0 / 62;
  double chi2 = 0;
  for (long n : counts) chi2 += (n - expected) * (n - expected) / expected;
  EXPECT_LT(chi2, 160.0);
}

vim::GuestNic nic(std::optional<int> device, std::vector<std::string> addresses, bool ip_config = true) {
  return vim::GuestNic{device, ip_config, std::move(addresses)};
}

// The login goes to the first IPv4 address of one of the machine's own
// adapters that is not link-local; the lists keep every address as reported.
TEST(LoginAddress, FirstReachableIpv4OfAVirtualAdapter) {
  const vim::GuestNic docker0 = nic(-1, {"172.17.0.1", "fe80::42:acff:fe11:1"});
  struct Case {
    const char* what;
    std::vector<vim::GuestNic> nics;
    std::optional<std::string> login;
  } cases[] = {
      {"one adapter", {nic(4000, {"10.0.0.5"})}, "10.0.0.5"},
      {"container bridge first", {docker0, nic(4000, {"fe80::1", "10.0.0.5"})}, "10.0.0.5"},
      {"link-local first on the adapter", {nic(4000, {"169.254.7.9", "10.0.0.5"})}, "10.0.0.5"},
      {"link-local on a second adapter", {nic(4000, {"169.254.7.9"}), nic(4001, {"10.0.1.5"})}, "10.0.1.5"},
      {"edges of 169.254/16 stay usable", {nic(4000, {"169.253.255.255"}), nic(4001, {"169.255.0.1"})},
       "169.253.255.255"},
      {"adapter without an IP configuration", {nic(4000, {"10.0.0.9"}, false), nic(4001, {"10.0.0.5"})},
       "10.0.0.5"},
      {"no device key from the server", {nic(std::nullopt, {"10.0.0.5"})}, "10.0.0.5"},
      {"only a bridge", {docker0}, std::nullopt},
      {"only link-local", {nic(4000, {"169.254.0.1", "169.254.255.254"})}, std::nullopt},
      {"only IPv6", {nic(4000, {"fe80::1", "2001:db8::5"})}, std::nullopt},
      {"no dotted IPv4 address", {nic(4000, {"10.0.0", ""})}, std::nullopt},
      {"no adapters", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(guest::login_address(c.nics), c.login);
  }
  const auto [ipv4, ipv6] = guest::address_lists({docker0, nic(4000, {"169.254.7.9", "10.0.0.5"}),
                                                  nic(4001, {"10.9.9.9"}, false), nic(4002, {"10.0.0.5"})});
  EXPECT_EQ(ipv4, (std::vector<std::string>{"172.17.0.1", "169.254.7.9", "10.0.0.5", "10.0.0.5"}));
  EXPECT_EQ(ipv6, (std::vector<std::string>{"fe80::42:acff:fe11:1"}));
}

// With a fixed address the login waits for that one address on one of the
// machine's own adapters: the template's old DHCP address, or the fixed
// address on an interface the guest made itself, does not end the wait.
TEST(LoginAddress, TheFixedAddressOnTheMachinesOwnAdapter) {
  struct Case {
    const char* what;
    std::vector<vim::GuestNic> nics;
    std::optional<std::string> login;
  } cases[] = {
      {"reported", {nic(4000, {"fe80::1", "10.0.0.11"})}, "10.0.0.11"},
      {"on the second adapter", {nic(4000, {"192.168.1.5"}), nic(4001, {"10.0.0.11"})}, "10.0.0.11"},
      {"another address yet", {nic(4000, {"192.168.1.5"})}, std::nullopt},
      {"on a bridge only", {nic(-1, {"10.0.0.11"}), nic(4000, {"192.168.1.5"})}, std::nullopt},
      {"without IP configuration", {nic(4000, {"10.0.0.11"}, false)}, std::nullopt},
      {"a longer address", {nic(4000, {"10.0.0.111"})}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(guest::fixed_login_address(c.nics, "10.0.0.11"), c.login) << c.what;
}

// The quoted name, echoed by a real shell, gives the name back literally
// and runs nothing.
TEST(HostName, QuotedForTheShell) {
  // The file a name that broke out of its quotes would make: in a directory
  // of this test's own, so that no other run can make or remove it.
  const test::TempDir dir;
  const std::string marker = dir.path + "/quote-x";
  const std::string names[] = {"web-1",      "a'b;touch " + marker, "$(id)",  "`id`",
                               "a\"b",       "x && rm -rf /nonexistent", "''",     "\\n$HOME",
                               "tab\there", "*",                        "a'\\''b", "!!"};
  for (const std::string& name : names) {
    std::string quoted = guest::shell_quote(name);
    auto r = test::run({"/bin/sh", "-c", "printf '%s' " + quoted});
    EXPECT_EQ(r.status, 0) << name;
    EXPECT_EQ(r.out, name) << quoted;
  }
  EXPECT_EQ(guest::shell_quote("a'b"), "'a'\\''b'");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(BootId, OnlyTheUuidForm) {
  const std::pair<const char*, bool> cases[] = {
      {"0f3c5e1a-9b2d-4c7e-8a61-3d5f7b9c1e2a", true},
      {"0F3C5E1A-9B2D-4C7E-8A61-3D5F7B9C1E2A", true},
      {"cat: /proc/sys/kernel/random/boot_id: No such file or directory", false},
      {"", false},
      {"0f3c5e1a-9b2d-4c7e-8a61-3d5f7b9c1e2", false},
      {"0f3c5e1a-9b2d-4c7e-8a61-3d5f7b9c1e2a\n", false},
      {"0f3c5e1a09b2d-4c7e-8a61-3d5f7b9c1e2a", false},
      {"0f3c5e1a-9b2d-4c7e-8a61-3d5f7b9c1e2g", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(guest::boot_id_of(text).has_value(), ok) << text;
}

// What `echo ... | chpasswd; echo "rc=$?"` printed: the status only from a
// last line that is exactly "rc=N".
TEST(PasswordCommand, ExitStatusFromTheLastLine) {
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"rc=0", 0},
      {"rc=1", 1},
      {"rc=127", 127},
      {"chpasswd: cannot lock /etc/passwd; try again later.\nrc=1", 1},
      {"BAD PASSWORD: it is based on a dictionary word\nrc=0\n", 0},
      {"rc=0\nsomething after it", std::nullopt},
      {"", std::nullopt},
      {"rc=", std::nullopt},
      {"rc=x", std::nullopt},
      {"rc=1000000", std::nullopt},
      {"xrc=0", std::nullopt},
  };
  for (const auto& [text, status] : cases) EXPECT_EQ(guest::exit_status_of(text), status) << text;
}

TEST(PasswordCommand, SecretTakenOutOfItsOutput) {
  EXPECT_EQ(guest::without_secret("root:Ab3 refused; Ab3Ab3", "Ab3"), "root:******** refused; ****************");
  EXPECT_EQ(guest::without_secret("nothing here", "Ab3"), "nothing here");
  EXPECT_EQ(guest::without_secret("text", ""), "text");
}

}  // namespace
}  // namespace ostrel
