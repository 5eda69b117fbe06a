// Removing one machine from the server: the power-off of a machine that is
// not off, the wait until the server reports it off, and each way that can
// go wrong, against the simulator. The wait's bound runs on a fake clock.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>

#include "server/removal.h"
#include "support/clone_program.h"
#include "support/fake_time.h"
#include "support/netns.h"
#include "support/vsim.h"
#include "vsphere/records.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using test::Record;

class Removal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::enter_private_network(); }
};

TEST_F(Removal, PowersOffWaitsForTheServerAndDestroys) {
  struct Case {
    const char* title;
    std::vector<std::string> flags;  // for the machine web-1
    bool fake_clock;
    bool removed;
    std::string fault_type, fault_text;  // when not removed
    std::vector<Record> records;         // above DEBUG
    std::string power_left;              // when not removed: its power state after
  };
  const std::vector<Record> powered_off = {{"INFO", "[web-1] Powering off (poweredOn)"},
                                           {"INFO", "[web-1] Powered off"}};
  const Case cases[] = {
      {"off already: destroyed at once", {"-vm", "web-1"}, false, true, "", "", {}, ""},
      // Destroy_Task of a machine still on fails with InvalidPowerState:
      // a removal that did not wait for the report would fail.
      {"reported off two seconds after its power-off", {"-vm-on", "web-1", "-power-off-lag", "2s"}, false, true, "",
       "", powered_off, ""},
      {"off by itself just before its power-off (InvalidPowerState)", {"-vm-on", "web-1", "-power-off-raced", "web-1"},
       false, true, "", "", powered_off, ""},
      {"a suspended machine", {"-vm-suspended", "web-1"}, false, true, "", "",
       {{"INFO", "[web-1] Powering off (suspended)"}, {"INFO", "[web-1] Powered off"}}, ""},
      {"its power-off fails", {"-vm-on", "web-1", "-power-off-fail", "web-1"}, false, false, "SystemError",
       "vim.fault.SystemError: A general system error occurred: Powering off web-1 failed on purpose",
       {{"INFO", "[web-1] Powering off (poweredOn)"}}, "poweredOn"},
      {"never reported off", {"-vm-on", "web-1", "-power-off-stuck", "web-1"}, true, false, "TimeoutError",
       "the server did not report the machine powered off within 120 s", {{"INFO", "[web-1] Powering off (poweredOn)"}},
       "poweredOn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    test::Vsim sim(c.flags);
    // The program finds the machine by name as it finds a template.
    test::CloneProgram f(sim, "web-1");
    ASSERT_TRUE(f.program.template_);
    std::optional<test::FakeTime> fake;
    if (c.fake_clock) fake.emplace();
    const auto started = fake ? fake->now : std::chrono::steady_clock::now();
    const vim::Removal removal = vim::remove_machine(*f.program.si, f.program.template_->ref, "[web-1] ");
    EXPECT_EQ(removal.removed, c.removed) << removal.fault_text;
    EXPECT_EQ(removal.fault_type, c.fault_type);
    EXPECT_EQ(removal.fault_text, c.fault_text);
    EXPECT_EQ(test::without_debug(test::parse_records(f.log_text())), c.records) << f.log_text();
    const nlohmann::json left = sim.machine("web-1");
    if (c.removed) {
      EXPECT_TRUE(left.is_null()) << left.dump();
    } else {
      ASSERT_FALSE(left.is_null());
      EXPECT_EQ(left["power_state"], c.power_left);
    }
    if (fake) {
      // The wait's 120 s, polled once a second, on the fake clock.
      const double waited = std::chrono::duration<double>(fake->now - started).count();
      EXPECT_GE(waited, 120.0);
      EXPECT_LT(waited, 125.0);
      EXPECT_GE(std::count(fake->pauses.begin(), fake->pauses.end(), 1.0), 120);
    }
  }
}

}  // namespace
}  // namespace ostrel
