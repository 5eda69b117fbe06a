// A clone's guest customization as the server takes it: the specification
// built from the address options, the adapters counted on the template, the
// refusals (a standalone host, another count of adapter settings) and the
// machine's customization events as the configuration sequence reads them.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/failure.h"
#include "create/addressing.h"
#include "create/shaping.h"
#include "guest/customization.h"
#include "program/ostrel.h"
#include "server/vim.h"
#include "support/clone_program.h"
#include "support/netns.h"
#include "support/vsim.h"

namespace ostrel {
namespace {

using nlohmann::json;

create::Addressing addressing_for(const std::vector<std::string>& names) {
  auto check = create::check_addressing({{"ip", {"10.0.0.11/24"}}, {"gw", {"10.0.0.1"}}, {"dns", {"10.0.0.2,10.0.0.3"}},
                                         {"domain", {"lab.example"}}},
                                        names, false);
  EXPECT_TRUE(check.error.empty()) << check.error;
  return *check.addressing;
}

// Runs the shaping step alone, without a clone. A refused shape also gives 0, so a caller that
// expects 0 has to look at the log to tell a refusal from a count.
size_t counted_adapters(test::CloneProgram& f, const OptionTable& options) {
  auto shaped = create::shape(options, *f.program.si,
                              {f.datacenter, f.program.template_->ref, "ubuntu-template", f.destfolder.ref, false, true},
                              f.spec);
  return shaped ? shaped->adapters : 0;
}

// The task's end as the server reports it.
vim::TaskInfo clone_and_wait(vim::Session& s, test::CloneProgram& f, const std::string& name,
                             const vim::CloneSpec& spec) {
  // A clone the server refuses at once throws ServerFault here and yields no task; what fails
  // later comes back in the returned info as state "error".
  vim::MoRef task = s.clone_vm(f.program.template_->ref, f.destfolder.ref, name, spec);
  // Polls for about 10 s (200 rounds of 50 ms). When that runs out, the last read below may still
  // say "running", so callers check the state before they use the result.
  for (int i = 0; i < 200; ++i) {
    auto info = s.task_info(task);
    if (info.state != "queued" && info.state != "running") return info;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return s.task_info(task);
}

class Customization : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite starts its simulator.
  static void SetUpTestSuite() { test::enter_private_network(); }
};

TEST_F(Customization, TheServerKeepsEveryAdaptersSettingInDeviceOrder) {
  test::Vsim sim({"-template-nics", "3", "-network", "web-dmz"});
  test::CloneProgram f(sim);
  // Counted by their own read, and from the devices -net reads anyway.
  EXPECT_EQ(counted_adapters(f, {}), 3u);
  EXPECT_EQ(counted_adapters(f, {{"net", {"web-dmz"}}}), 3u);

  // Copies the shared specification, so the customization stays out of the fixture's own.
  vim::CloneSpec spec = f.spec;
  // The count has to equal the template's three adapters, or the clone fails as in
  // AnotherCountOfAdapterSettingsFailsTheClone.
  spec.customization = create::customization_for(addressing_for({"web-1", "web-2"}), "web-2", 3);
  auto info = clone_and_wait(*f.program.si, f, "web-2", spec);
  ASSERT_EQ(info.state, "success") << info.error_text;
  json c = sim.machine("web-2")["customization"];
  ASSERT_TRUE(c.is_object()) << sim.machine("web-2").dump(1);
  EXPECT_EQ(c["host_name"], "web-2");
  EXPECT_EQ(c["domain"], "lab.example");
  EXPECT_EQ(c["hw_clock_utc"], true);
  EXPECT_EQ(c["dns_servers"], json::array({"10.0.0.2", "10.0.0.3"}));
  EXPECT_EQ(c["dns_suffixes"], json::array({"lab.example"}));
  // The fixed address goes to the first adapter and the rest fall back to DHCP. The /24 of the
  // option arrives as the mask 255.255.255.0.
  EXPECT_EQ(c["adapters"], json::array({"10.0.0.12/255.255.255.0 via 10.0.0.1", "dhcp", "dhcp"}));
  EXPECT_EQ(sim.get_json("/vsim/schema")["violations"].size(), 0u);
}

TEST_F(Customization, WithoutDomainTheCustomizationTakesLocaldomain) {
  // Needs no server: both steps are computed from the options alone, here with neither gateway,
  // DNS server nor domain given.
  auto check = create::check_addressing({{"ip", {"10.0.0.11/24"}}}, {"web"}, false);
  auto c = create::customization_for(*check.addressing, "web", 1);
  EXPECT_EQ(c.domain, "localdomain");
  // The fallback domain fills the domain field but is not passed on as a DNS search suffix.
  EXPECT_TRUE(c.dns_suffixes.empty());
  EXPECT_TRUE(c.gateway.empty());
  EXPECT_EQ(c.ip_address, "10.0.0.11");
}

TEST_F(Customization, ATemplateWithoutAdapterIsRefusedBeforeAnyClone) {
  test::Vsim sim({"-template-without-nic"});
  test::CloneProgram f(sim);
  EXPECT_EQ(counted_adapters(f, {}), 0u);
  // The record tells this refusal from others that would also count as 0.
  EXPECT_NE(f.log_text().find("Template has no network adapter: ubuntu-template"), std::string::npos) << f.log_text();
}

TEST_F(Customization, AnotherCountOfAdapterSettingsFailsTheClone) {
  test::Vsim sim;
  test::CloneProgram f(sim);
  vim::CloneSpec spec = f.spec;
  // Two settings against the simulator's default template, which has one adapter: the other tests
  // clone it with a count of 1.
  spec.customization = create::customization_for(addressing_for({"web"}), "web", 2);
  auto info = clone_and_wait(*f.program.si, f, "web", spec);
  // The mismatch surfaces as the task's error, not as an exception from the clone call.
  EXPECT_EQ(info.state, "error");
  EXPECT_EQ(info.error_type, "NicSettingMismatch") << info.error_text;
  EXPECT_TRUE(sim.machine("web").is_null());
  // The request itself was well formed, so the failure comes from the count and not from the
  // schema check.
  EXPECT_EQ(sim.get_json("/vsim/schema")["violations"].size(), 0u);
}

TEST_F(Customization, AStandaloneHostRefusesIt) {
  test::Vsim sim({"-model", "ESX"});
  test::CloneProgram f(sim);
  vim::CloneSpec spec = f.spec;
  // A count of 1 rules out the adapter mismatch as the cause of the refusal.
  spec.customization = create::customization_for(addressing_for({"web"}), "web", 1);
  try {
    // Called directly, not through clone_and_wait, because the fault is thrown when the clone is
    // started and there is no task to wait for.
    f.program.si->clone_vm(f.program.template_->ref, f.destfolder.ref, "web", spec);
    FAIL() << "the clone was taken";
  } catch (const ServerFault& e) {
    EXPECT_EQ(e.fault_type(), "NotSupported");
  }
}

// The events as the sequence reads them: only the machine's own, started
// then succeeded, or a failure with its reason (or without one, as servers
// before API 7.0 send it).
TEST_F(Customization, TheMachinesEventsTellItsEnd) {
  struct Case {
    std::vector<std::string> flags;
    std::string last_type;
    // Whether the newest event must carry a reason; false for the success and for the failure sent
    // without one.
    bool reason;
  };
  for (const auto& c : std::vector<Case>{
           {{}, "CustomizationSucceeded", false},
           {{"-customization-fail", "web-2"}, "CustomizationNetworkSetupFailed", true},
           {{"-customization-fail", "web-2", "-customization-fail-type", "CustomizationLinuxIdentityFailed",
             "-customization-no-reason"},
            "CustomizationLinuxIdentityFailed", false}}) {
    // The delay lets the events arrive after the clone's task has ended, which is why they are
    // polled for below.
    std::vector<std::string> flags = {"-customization-delay", "50ms"};
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    test::Vsim sim(flags);
    test::CloneProgram f(sim);
    auto& s = *f.program.si;
    const auto addressing = addressing_for({"web-1", "web-2"});
    std::map<std::string, vim::MoRef> made;
    // web-1 is made as well so that the server holds another machine's events, which the read for
    // web-2 has to leave out.
    for (const std::string name : {"web-1", "web-2"}) {
      vim::CloneSpec spec = f.spec;
      spec.customization = create::customization_for(addressing, name, 1);
      auto info = clone_and_wait(s, f, name, spec);
      // The clone succeeds even where the customization is set to fail; that failure shows in the
      // events alone.
      ASSERT_EQ(info.state, "success") << info.error_text;
      made[name] = *info.result;
    }
    std::vector<vim::Event> events;
    for (int i = 0; i < 100; ++i) {
      events = s.entity_events(made["web-2"], guest::CUSTOMIZATION_EVENTS);
      // Two events make a complete sequence, the start and the end; the wait for them is bounded
      // at about 5 s.
      if (events.size() >= 2) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(events.size(), 2u) << c.last_type;
    // Newest first, as a server's latest page.
    EXPECT_EQ(events[1].type, "CustomizationStartedEvent");
    EXPECT_EQ(events[0].type, c.last_type);
    // Keys grow with time, so the newer event has the larger one.
    EXPECT_GT(events[0].key, events[1].key);
    EXPECT_NE(events[1].message.find("web-2"), std::string::npos) << events[1].message;
    EXPECT_EQ(!events[0].reason.empty(), c.reason) << events[0].reason;
    // None of the other machine's.
    for (const auto& e : s.entity_events(made["web-1"], guest::CUSTOMIZATION_EVENTS))
      EXPECT_EQ(e.message.find("web-2"), std::string::npos) << e.message;
    EXPECT_EQ(sim.get_json("/vsim/schema")["violations"].size(), 0u);
  }
}

// With the guest's own agent reporting (-guest-posted, as the real guests
// of the vm world do), the customization events come once the guest
// reports the fixed address on the machine's adapter, and not before.
TEST_F(Customization, APostedGuestEndsItsCustomizationWhenItReportsTheFixedAddress) {
  test::Vsim sim({"-guest-posted"});
  test::CloneProgram f(sim);
  auto& s = *f.program.si;
  vim::CloneSpec spec = f.spec;
  spec.customization = create::customization_for(addressing_for({"web"}), "web", 1);
  auto info = clone_and_wait(s, f, "web", spec);
  ASSERT_EQ(info.state, "success") << info.error_text;
  // The report must name the machine's own adapter, and the clone's address is known once the
  // server has made it.
  const std::string mac = sim.machine("web")["macs"][0];
  // Plays the guest's agent: reports one address with prefix 24 on that adapter, for the machine
  // named web.
  auto post = [&](const std::string& address) {
    sim.post("/vsim/guest", json{{"name", "web"},
                                 {"interfaces", json::array({json{{"name", "eth0"}, {"mac", mac},
                                                                  {"addresses", json::array({json{
                                                                      {"address", address}, {"prefix", 24}}})}}})}}
                                .dump());
  };
  post("192.168.1.5");  // the template's old address
  EXPECT_TRUE(s.entity_events(*info.result, guest::CUSTOMIZATION_EVENTS).empty());
  // "pending" shows that the customization was accepted and is still open, so the empty event list
  // above does not come from its absence.
  EXPECT_EQ(sim.machine("web")["customization"]["state"], "pending");
  post("10.0.0.11");
  // Read once without polling: both events are expected as soon as the matching report has been
  // posted.
  auto events = s.entity_events(*info.result, guest::CUSTOMIZATION_EVENTS);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, "CustomizationSucceeded");
  EXPECT_EQ(events[1].type, "CustomizationStartedEvent");
  EXPECT_EQ(sim.machine("web")["customization"]["state"], "succeeded");
}

}  // namespace
}  // namespace ostrel
