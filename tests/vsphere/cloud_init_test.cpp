// The cloud-init route's first boot against the simulator, on a vCenter
// (a clone made powered off) and on a standalone host (the copy route, made
// powered off): one read of the new machine's adapters, the metadata written
// by ReconfigVM_Task, then PowerOnVM_Task; the calls on the wire, the
// extraConfig the server keeps, the template's guestinfo keys named without
// their values, and the address the guest then reports.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <set>
#include <thread>

#include "config/base64url.h"
#include "guest/cloud_init_boot.h"
#include "program/ostrel.h"
#include "server/vim.h"
#include "support/clone_program.h"
#include "support/netns.h"
#include "support/vsim.h"
#include "vsphere/records.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Record;

// A template value that must never reach a record: guestinfo may hold secrets.
constexpr const char* SECRET_VALUE = "s3cret-token-of-the-template";

// The first IPv4 address the guest reports, waited for up to 15 s.
std::string reported_ipv4(const vim::Object& vm) {
  for (auto deadline = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < deadline;) {
    auto [v4, v6] = Ostrel::_get_vm_ip(vm);
    if (!v4.empty()) return v4.front();
    std::this_thread::sleep_for(50ms);
  }
  return "";
}

struct Route {
  const char* name;
  std::vector<std::string> model_flags;
  std::vector<std::string> calls_before;  // the calls that make the machine (a host refuses the clone first)
};

class CloudInitBoot : public ::testing::TestWithParam<Route> {
 protected:
  static void SetUpTestSuite() { test::enter_private_network(); }
};

TEST_P(CloudInitBoot, MetadataWrittenThenPoweredOnAndTheGuestReportsTheFixedAddress) {
  std::vector<std::string> flags = GetParam().model_flags;
  flags.insert(flags.end(), {"-ip-delay", "100ms", "-ip-pool", "127.0.0.40", "-template-extra-config",
                             std::string("guestinfo.site=") + SECRET_VALUE, "-template-extra-config",
                             "guestinfo.metadata=stale", "-template-extra-config", "nvram=ubuntu-template.nvram"});
  test::Vsim sim(flags);
  test::CloneProgram f(sim);
  f.spec.power_on = false;
  auto vm = f.program._clone("web-1", f.destfolder, f.spec);
  ASSERT_TRUE(vm) << sim.log();
  EXPECT_EQ(sim.machine("web-1")["power_state"], "poweredOff");

  const guest::StaticNetwork network{"10.20.0.11", 24, "10.20.0.1", {"10.20.0.2"}, "lab.example"};
  ASSERT_TRUE(guest::boot_with_metadata(*vm, "web-1", "web-1-0011223344556677", network)) << f.log_text();

  std::vector<std::string> expected = GetParam().calls_before;
  expected.insert(expected.end(), {"ReconfigVM_Task", "PowerOnVM_Task"});
  EXPECT_EQ(sim.changes(), expected);
  json made = sim.machine("web-1");
  EXPECT_EQ(made["power_state"], "poweredOn");
  const json& extra = made["extra_config"];
  EXPECT_EQ(extra["guestinfo.metadata.encoding"], "base64");
  EXPECT_EQ(extra["guestinfo.site"], SECRET_VALUE) << "the template's own key is left as it is";
  json md = json::parse(config::base64url_decode_lenient(extra["guestinfo.metadata"].get<std::string>()));
  EXPECT_EQ(md["instance-id"], "web-1-0011223344556677");
  EXPECT_EQ(md["local-hostname"], "web-1");
  EXPECT_EQ(md["network"]["ethernets"]["id0"]["match"]["macaddress"], made["macs"][0]);
  EXPECT_NE(made["macs"][0], sim.machine("ubuntu-template")["macs"][0]);
  EXPECT_EQ(reported_ipv4(*vm), "10.20.0.11") << "the metadata's address, not the pool's";

  std::vector<Record> records = test::parse_records(f.log_text());
  auto has = [&](const Record& r) { return std::find(records.begin(), records.end(), r) != records.end(); };
  EXPECT_TRUE(has({"DEBUG", "[web-1] Keys under guestinfo. from the template, left as they are: ['guestinfo.site']"}))
      << f.log_text();
  EXPECT_TRUE(has({"DEBUG", "[web-1] Keys under guestinfo. from the template, replaced by the metadata: "
                            "['guestinfo.metadata']"}));
  EXPECT_TRUE(has({"INFO", "[web-1] cloud-init metadata written: 10.20.0.11/24 for the adapter " +
                               made["macs"][0].get<std::string>()}));
  EXPECT_TRUE(has({"INFO", "[web-1] Powered on"}));
  EXPECT_EQ(f.log_text().find(SECRET_VALUE), std::string::npos) << "a value of the template's guestinfo was logged";
  EXPECT_EQ(sim.get_json("/vsim/schema")["methods"]["ReconfigVM_Task"], 1);
}

// A task that fails ends the boot with its ERROR record: here the power-on
// of a machine that already runs.
TEST_P(CloudInitBoot, AFailedTaskEndsItWithOneError) {
  test::Vsim sim(GetParam().model_flags);
  test::CloneProgram f(sim);
  auto vm = f.program._clone("web-2", f.destfolder, f.spec);
  ASSERT_TRUE(vm) << sim.log();
  EXPECT_FALSE(guest::boot_with_metadata(*vm, "web-2", "web-2-1", {"10.20.0.12", 24, "", {}, ""}));
  std::vector<Record> records = test::without_debug(test::parse_records(f.log_text()));
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().level, "ERROR");
  EXPECT_EQ(records.back().message.rfind("[web-2] Power-on failed: ", 0), 0u) << records.back().message;
}

INSTANTIATE_TEST_SUITE_P(
    Routes, CloudInitBoot,
    ::testing::Values(Route{"VCenter", {}, {"CloneVM_Task web-1"}},
                      Route{"StandaloneHost",
                            {"-model", "ESX", "-esx-refuse-clone"},
                            {"CloneVM_Task web-1", "MakeDirectory [datastore1] web-1", "CopyVirtualDisk_Task [datastore1] web-1/web-1.vmdk",
                             "CreateVM_Task web-1"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrel
