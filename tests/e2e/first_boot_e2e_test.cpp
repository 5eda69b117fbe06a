// The create command on guests that boot the way cloned templates do: the
// address reported before sshd listens, and addresses no one can reach
// reported before the machine's own.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include "support/scenario.h"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;

// The console lines holding `text`, whole (time, level and message).
std::vector<std::string> lines_with(const std::string& console, const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(console);
  std::string line;
  while (std::getline(in, line))
    if (line.find(text) != std::string::npos) out.push_back(line);
  return out;
}

// sshd starts 12 s after the guest reported its address, as on a template
// whose first boot makes new host keys before it starts sshd: the first
// login is tried again once a second (at DEBUG) and the machine is ready.
TEST(FirstBoot, SshdTwelveSecondsAfterTheAddress) {
  ScenarioOptions o;
  o.guests = 1;
  Scenario s(o);
  s.write_config();
  s.guests().stop_sshd(1);
  std::atomic<bool> address_seen{false}, stop{false};
  std::thread late_sshd([&] {
    while (!address_seen && !stop) {
      for (const auto& m : s.vsim().get_json("/vsim/vms"))
        if (m["name"] == "web" && m.contains("ips") && m["ips"].is_array() && !m["ips"].empty())
          address_seen = true;
      if (!address_seen) std::this_thread::sleep_for(20ms);
    }
    if (!stop) s.guests().start_sshd_later(1, 12s);
  });
  auto r = s.ostrel({"create", "ubuntu", "web", "-debug", "1"}, 300s);
  stop = true;
  late_sshd.join();
  ASSERT_TRUE(address_seen);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string ip = s.guests().ip(1);
  // With -debug too, the table comes after the logout's records.
  const auto table = result_table_of(r.out);
  ASSERT_EQ(table.rows.size(), 1u) << r.out;
  EXPECT_TRUE(table.at_end) << r.out;
  EXPECT_LT(r.out.find("vSphere call Logout"), r.out.find("NAME ")) << r.out;
  EXPECT_EQ(table.rows[0].ipv4, ip);
  EXPECT_EQ(table.rows[0].outcome, "ready");
  const auto address = lines_with(r.out, "| INFO     | [web] IPv4: " + ip);
  const auto connected = lines_with(r.out, "| SUCCESS  | [web] [SSH] Connected to " + ip + " as root (key_file='rsa')");
  const auto retries = lines_with(r.out, "[web] [SSH] First login to " + ip + " failed, sshd not reached yet: ");
  ASSERT_EQ(address.size(), 1u) << r.out;
  ASSERT_EQ(connected.size(), 1u) << r.out;
  EXPECT_GE(record_time(connected[0]) - record_time(address[0]), 11.0) << r.out;
  EXPECT_LT(record_time(connected[0]) - record_time(address[0]), 20.0) << r.out;
  // About one attempt a second while sshd is down, each a DEBUG record with
  // what failed; none of them reaches the levels an operator sees.
  EXPECT_GE(retries.size(), 9u) << r.out;
  EXPECT_LE(retries.size(), 14u) << r.out;
  for (const auto& line : retries) {
    EXPECT_NE(line.find("| DEBUG    | "), std::string::npos) << line;
    EXPECT_NE(line.find("Connection refused"), std::string::npos) << line;
  }
  std::string shown;
  for (const auto& line : address) shown += line + "\n";
  for (const auto& line : retries) shown += line + "\n";
  for (const auto& line : connected) shown += line + "\n";
  RecordProperty("first_login", shown);
}

// The command on a guest that reports a container bridge first and a
// link-local address before its own, which comes 3 s later: the IPv4
// record lists all three in that order, the logins and the result table use
// the guest's own address.
TEST(FirstBoot, UnreachableAddressesFirst) {
  ScenarioOptions o;
  o.guests = 1;
  o.vsim_flags = {"-bridge-nic", "-link-local-first", "-usable-ip-after", "3s"};
  Scenario s(o);
  s.write_config();
  auto r = s.ostrel({"create", "ubuntu", "web"}, 300s);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string ip = s.guests().ip(1);
  const auto recs = records_of(r.out, "web");
  ASSERT_GE(recs.size(), 6u) << r.out;
  EXPECT_EQ(recs[3], "[web] IPv4: 172.17.0.1, 169.254.1.2, " + ip);
  EXPECT_EQ(recs[5], "[web] [SSH] Connected to " + ip + " as root (key_file='rsa')");
  const auto table = result_table_of(r.out);
  ASSERT_EQ(table.rows.size(), 1u) << r.out;
  EXPECT_EQ(table.rows[0].ipv4, ip);
  EXPECT_EQ(table.rows[0].outcome, "ready");
}

}  // namespace
}  // namespace ostrel::test
