// create with fixed addresses by cloud-init on test guests: each clone is
// made powered off, its metadata written, then powered on, and the
// simulator's stand-in for cloud-init reports the metadata's address on the
// clone's adapter, which leads to that guest.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <iostream>
#include <map>
#include <regex>
#include <set>

#include "config/base64url.h"
#include "support/scenario.h"

namespace ostrel::test {
namespace {

using nlohmann::json;

bool holds(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

struct Server {
  const char* name;
  std::vector<std::string> flags;
  std::vector<std::string> route;  // -ip-by and its value, or nothing for the server's default
};

class CloudInitE2E : public ::testing::TestWithParam<Server> {};

// On a vCenter by -ip-by, on a standalone host (the copy route) by default.
TEST_P(CloudInitE2E, ThreeMachinesReadyEachOnItsFixedAddress) {
  ScenarioOptions o;
  o.guests = 3;
  // No pool address leads to a guest: only the metadata's addresses do.
  o.vsim_flags = {"-ip-pool", "127.0.0.250", "-template-extra-config", "guestinfo.site=kept-as-it-is"};
  o.vsim_flags.insert(o.vsim_flags.end(), GetParam().flags.begin(), GetParam().flags.end());
  Scenario s(o);
  const std::string first = s.guests().ip(1), last = s.guests().ip(3);  // 127.0.0.2 and .4 in a fresh process
  s.write_config();
  s.write_plan("fixed.yml", "after-reboot:\n  show:\n    - echo \"fixed $OSTREL_IPV4\"\n    - cat /etc/hostname\n");
  std::vector<std::string> args = {"create", "ubuntu", "web", "-n", "3", "-ip", first + "/24", "-gw", "127.0.0.1",
                                   "-dns", "127.0.0.53", "-domain", "lab.example", "-f", "fixed.yml"};
  args.insert(args.end(), GetParam().route.begin(), GetParam().route.end());
  auto r = s.ostrel(args);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("| INFO     | Addresses: " + first + "/24 to " + last +
                       "/24 by cloud-init, gateway 127.0.0.1, DNS 127.0.0.53, domain lab.example\n"),
            std::string::npos)
      << r.out;

  json vms = s.vsim().get_json("/vsim/vms");
  std::map<std::string, json> by_name;
  for (const auto& vm : vms) by_name[vm["name"]] = vm;
  std::set<std::string> instance_ids, macs;
  for (const auto& vm : vms)  // the template's and any other machine's
    if (!vm["name"].get<std::string>().starts_with("web-")) macs.insert(vm["macs"].begin(), vm["macs"].end());
  for (int k = 1; k <= 3; ++k) {
    const std::string name = "web-" + std::to_string(k), ip = s.guests().ip(k);
    EXPECT_EQ(s.guest_of(r.out, name), k) << r.out;
    const auto recs = records_of(r.out, name);
    const json& vm = by_name[name];
    const std::string mac = vm["macs"][0];
    // A standalone host makes a generated address only at the first
    // power-on: the copy route sets one by hand, in VMware's range for it.
    if (std::string(GetParam().name) == "StandaloneHost") {
      EXPECT_TRUE(std::regex_match(mac, std::regex("00:50:56:[0-3][0-9a-f]:[0-9a-f]{2}:[0-9a-f]{2}"))) << mac;
      EXPECT_TRUE(macs.insert(mac).second) << mac << " twice";
    }
    EXPECT_TRUE(holds(recs, "[" + name + "] > fixed " + ip)) << r.out;
    EXPECT_TRUE(holds(recs, "[" + name + "] > " + name)) << r.out;
    EXPECT_NE(r.out.find("| INFO     | [" + name + "] cloud-init metadata written: " + ip + "/24 for the adapter " +
                         mac + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(s.guests().read_guest_file(k, "/etc/hostname"), name + "\n");

    const json& extra = vm["extra_config"];
    EXPECT_EQ(extra["guestinfo.site"], "kept-as-it-is");
    EXPECT_EQ(extra["guestinfo.metadata.encoding"], "base64");
    json md = json::parse(config::base64url_decode_lenient(extra["guestinfo.metadata"].get<std::string>()));
    EXPECT_EQ(md["local-hostname"], name);
    EXPECT_EQ(md["network"]["ethernets"]["id0"]["addresses"], json::array({ip + "/24"}));
    EXPECT_EQ(md["network"]["ethernets"]["id0"]["match"]["macaddress"], mac);
    instance_ids.insert(md["instance-id"].get<std::string>());
    EXPECT_EQ(md["instance-id"].get<std::string>().rfind(name + "-", 0), 0u) << md.dump();

    // The machine's calls in their order: clone (of the template; a host
    // refuses it and makes the machine by the copy route), the metadata, the
    // power-on, then the guest's reboot.
    std::vector<std::string> calls;
    for (const auto& call : s.vsim().get_json("/vsim/trace")) {
      std::string method = call["method"];
      if ((method == "CloneVM_Task" && call.value("arg", "") == name) ||
          (call["this"] == vm["ref"] && method != "RetrievePropertiesEx"))
        calls.push_back(method);
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"CloneVM_Task", "ReconfigVM_Task", "PowerOnVM_Task", "RebootGuest"}))
        << name;

  }
  EXPECT_EQ(instance_ids.size(), 3u);
  // The run's records as the operator saw them, but the root passwords.
  for (const auto& line : record_texts(r.out))
    if (line.find("Password for root") == std::string::npos) std::cout << line << "\n";
  EXPECT_EQ(s.creation_log("web.log").find("kept-as-it-is"), std::string::npos);
  auto table = result_table_of(r.out);
  ASSERT_EQ(table.rows.size(), 3u) << r.out;
  for (int k = 1; k <= 3; ++k) {
    EXPECT_EQ(table.rows[k - 1].ipv4, s.guests().ip(k));
    EXPECT_EQ(table.rows[k - 1].outcome, "ready");
  }
}

// A metadata write the server fails ends that machine as a failed clone,
// left on the server as it is (off, never powered on); the others go on.
TEST_P(CloudInitE2E, AFailedMetadataWriteEndsThatMachineAsAFailedClone) {
  ScenarioOptions o;
  o.guests = 2;
  o.vsim_flags = {"-ip-pool", "127.0.0.250", "-reconfig-fail", "web-2"};
  o.vsim_flags.insert(o.vsim_flags.end(), GetParam().flags.begin(), GetParam().flags.end());
  Scenario s(o);
  s.write_config();
  std::vector<std::string> args = {"create", "ubuntu", "web", "-n", "2", "-ip", s.guests().ip(1) + "/24"};
  args.insert(args.end(), GetParam().route.begin(), GetParam().route.end());
  auto r = s.ostrel(args);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("| ERROR    | [web-2] Writing the cloud-init metadata failed: vim.fault.SystemError: A general "
                       "system error occurred: Reconfiguration of web-2 failed on purpose\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("[web-2] Powered on"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("[web-2] Waiting VirtualMachine"), std::string::npos) << r.out;
  const auto table = result_table_of(r.out);
  ASSERT_EQ(table.rows.size(), 2u) << r.out;
  EXPECT_EQ(table.rows[0].outcome, "ready");
  EXPECT_EQ(table.rows[1], (TableRow{"web-2", "-", "clone failed", ""}));
  const json web2 = s.vsim().machine("web-2");
  ASSERT_FALSE(web2.is_null());
  EXPECT_EQ(web2["power_state"], "poweredOff");
  EXPECT_FALSE(web2["extra_config"].contains("guestinfo.metadata")) << web2.dump();
  for (const auto& call : s.vsim().get_json("/vsim/trace"))
    EXPECT_FALSE(call["method"] == "PowerOnVM_Task" && call["this"] == web2["ref"]) << call.dump();
}

// The check run says when the machines are powered on, and makes nothing.
TEST(CloudInitCheck, TheMachinesArePoweredOnOnceTheMetadataIsWritten) {
  ScenarioOptions o;
  o.guests = 1;
  Scenario s(o);
  s.write_config();
  auto r = s.ostrel({"create", "ubuntu", "web", "-n", "2", "-ip", "10.0.0.11/24", "-ip-by", "cloud-init", "-check", "1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Clone settings: datastore 'datastore1', the default resource pool, the datacenter's VM "
                       "folder, addresses by cloud-init, powered on once the cloud-init metadata is written\n"
                       "Addresses by cloud-init:\n"
                       "  web-1 10.0.0.11/24\n"
                       "  web-2 10.0.0.12/24\n"),
            std::string::npos)
      << r.out;
  auto calls = s.vsim().get_json("/vsim/calls")["methods"];
  for (const char* m : {"CloneVM_Task", "ReconfigVM_Task", "PowerOnVM_Task"}) EXPECT_FALSE(calls.contains(m)) << m;
}

INSTANTIATE_TEST_SUITE_P(Servers, CloudInitE2E,
                         ::testing::Values(Server{"VCenter", {}, {"-ip-by", "cloud-init"}},
                                           Server{"StandaloneHost", {"-model", "ESX", "-esx-refuse-clone"}, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrel::test
