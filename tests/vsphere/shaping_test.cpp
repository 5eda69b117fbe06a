// The clone specifications a server refuses.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ostrel.h"
#include "server/clone_shape.h"
#include "server/vim.h"
#include "support/clone_program.h"
#include "support/netns.h"
#include "support/vsim.h"
#include "vsphere/records.h"

namespace ostrel {
namespace {

using nlohmann::json;

// What a server refuses of a clone specification, as the simulator does:
// a snapshot of another machine, a move type it does not know, child disks
// without a snapshot. Each ends the task in an error.
class ShapingServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::enter_private_network(); }
};

TEST_F(ShapingServer, RefusesSnapshotsOfOtherMachinesAndUnknownMoveTypes) {
  test::Vsim sim({"-snapshot", "base", "-vm", "other"});
  test::CloneProgram f(sim, "other");
  ASSERT_TRUE(f.program.template_);
  vim::MoRef template_vm;
  for (const auto& vm : sim.get_json("/vsim/vms"))
    if (vm["name"] == "ubuntu-template") template_vm = {"VirtualMachine", vm["ref"]};
  auto snapshots = vim::shape::read_snapshots(*f.program.si, template_vm);
  ASSERT_EQ(snapshots.size(), 1u);

  struct Case {
    std::string name;
    std::optional<vim::MoRef> snapshot;
    std::string move;
    std::string property;
  };
  for (const Case& c : std::vector<Case>{
           {"another machine's snapshot", snapshots.front().first, "createNewChildDiskBacking", "spec.snapshot"},
           {"an unknown move type", std::nullopt, "createChildDisks", "spec.location.diskMoveType"},
           {"child disks without a snapshot", std::nullopt, "createNewChildDiskBacking",
            "spec.location.diskMoveType"}}) {
    vim::CloneSpec spec = f.spec;
    spec.snapshot = c.snapshot;
    spec.location.disk_move_type = c.move;
    auto vm = f.program._clone("web-1", f.destfolder, spec);
    EXPECT_FALSE(vm) << c.name;
    EXPECT_NE(f.log_text().find("vim.fault.InvalidArgument: A specified parameter was not correct: " + c.property),
              std::string::npos)
        << c.name << "\n" << f.log_text();
  }
  for (const auto& vm : sim.get_json("/vsim/vms")) EXPECT_NE(vm["name"], "web-1");
  EXPECT_EQ(sim.get_json("/vsim/schema")["violations"].size(), 0u);
}

}  // namespace
}  // namespace ostrel
