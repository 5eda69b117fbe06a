// The machines' shape as the server ends up with it: the create options'
// values looked up on the simulator, the clone made with the shaped
// specification (or by the copy route of a standalone host), and the new
// machine read back from the simulator's inventory. And the clone
// specifications a server refuses.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "create/shaping.h"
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

json machine(const test::Vsim& sim, const std::string& name) {
  for (const auto& vm : sim.get_json("/vsim/vms"))
    if (vm["name"] == name) return vm;
  return nullptr;
}

create::ShapeTargets targets_of(test::CloneProgram& f, const std::string& template_name = "ubuntu-template") {
  auto& s = *f.program.si;
  return {f.datacenter, f.program.template_->ref, template_name, f.destfolder.ref,
          s.content().api_type == "HostAgent"};
}

struct ShapeCase {
  std::string name;
  std::vector<std::string> vsim_flags;
  OptionTable options;
  json expected;  // fields of the new machine in /vsim/vms
  friend void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }
};

class Shaping : public ::testing::TestWithParam<ShapeCase> {
 protected:
  static void SetUpTestSuite() { test::enter_private_network(); }
};

TEST_P(Shaping, TheNewMachineHasTheShapeAskedFor) {
  const ShapeCase& c = GetParam();
  test::Vsim sim(c.vsim_flags);
  test::CloneProgram f(sim);
  ASSERT_TRUE(f.program.template_);
  auto shaped = create::shape(c.options, *f.program.si, targets_of(f), f.spec);
  ASSERT_TRUE(shaped) << f.log_text();
  auto vm = f.program._clone("web-1", f.program.si->object(shaped->folder), shaped->clone_spec);
  ASSERT_TRUE(vm) << f.log_text();

  json web = machine(sim, "web-1");
  ASSERT_FALSE(web.is_null()) << sim.get("/vsim/vms");
  for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(web[key], value) << key << "\n" << web.dump(1);
  EXPECT_EQ(web["power_state"], "poweredOn");
  // The template keeps its own shape.
  json tmpl = machine(sim, "ubuntu-template");
  EXPECT_EQ(tmpl["num_cpu"], 1);
  EXPECT_EQ(tmpl["memory_mb"], 1024);
  EXPECT_EQ(tmpl["networks"], json::array({"VM Network"}));
  EXPECT_EQ(tmpl["disk_parents"], json::array({""}));
}

const std::string TEMPLATE_DISK = "[datastore1] ubuntu-template/ubuntu-template.vmdk";
const std::vector<std::string> ESX = {"-model", "ESX", "-esx-refuse-clone"};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    Options, Shaping,
    ::testing::Values(
        ShapeCase{"NoOptionsCopiesTheTemplate", {}, {},
                  {{"num_cpu", 1}, {"memory_mb", 1024}, {"annotation", ""}, {"folder", ""},
                   {"networks", {"VM Network"}}, {"disk_parents", {""}}}},
        ShapeCase{"SizeAndNote", {}, {{"cpu", {"4"}}, {"mem", {"8192"}}, {"note", {"Lab <web> & \"co\"\nline 2"}}},
                  {{"num_cpu", 4}, {"memory_mb", 8192}, {"annotation", "Lab <web> & \"co\"\nline 2"},
                   {"networks", {"VM Network"}}}},
        ShapeCase{"StandardPortGroup", {"-network", "web-dmz", "-network", "other"}, {{"net", {"web-dmz"}}},
                  {{"networks", {"web-dmz"}}, {"num_cpu", 1}}},
        // Two switches: the port group's own switch is named in the backing.
        ShapeCase{"DistributedPortGroup", {"-dv-portgroup", "dvs-a/web", "-dv-portgroup", "dvs-b/db"},
                  {{"net", {"db"}}}, {{"networks", {"dvs-b/db"}}}},
        ShapeCase{"NestedFolder", {"-folder", "lab", "-folder", "lab/web", "-folder", "web"},
                  {{"folder", {"lab/web"}}}, {{"folder", "lab/web"}}},
        ShapeCase{"LinkedCloneFromANestedSnapshot", {"-snapshot", "base", "-snapshot", "patched"},
                  {{"link", {"patched"}}}, {{"disk_parents", {TEMPLATE_DISK}}, {"num_cpu", 1}}},
        ShapeCase{"EveryOptionAtOnce",
                  {"-network", "web-dmz", "-folder", "lab/web", "-snapshot", "base"},
                  {{"cpu", {"2"}}, {"mem", {"2048"}}, {"net", {"web-dmz"}}, {"folder", {"lab/web"}},
                   {"note", {"web tier"}}, {"link", {"base"}}},
                  {{"num_cpu", 2}, {"memory_mb", 2048}, {"annotation", "web tier"}, {"networks", {"web-dmz"}},
                   {"folder", "lab/web"}, {"disk_parents", {TEMPLATE_DISK}}}},
        // The copy route of a standalone host: size, network and notes in the
        // new machine's configuration.
        ShapeCase{"CopyRoute", with(ESX, {"-network", "web-dmz"}),
                  {{"cpu", {"2"}}, {"mem", {"2048"}}, {"net", {"web-dmz"}}, {"note", {"copied"}}},
                  {{"num_cpu", 2}, {"memory_mb", 2048}, {"annotation", "copied"}, {"networks", {"web-dmz"}},
                   {"disk_parents", {""}}}}),
    [](const auto& info) { return info.param.name; });

// The lookups' refusals, each before any clone: one ERROR record, no
// machine, no clone request.
struct RefusalCase {
  std::string name;
  std::vector<std::string> vsim_flags;
  OptionTable options;
  std::string error;
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class ShapingRefusal : public ::testing::TestWithParam<RefusalCase> {
 protected:
  static void SetUpTestSuite() { test::enter_private_network(); }
};

TEST_P(ShapingRefusal, OneErrorAndNothingCloned) {
  const RefusalCase& c = GetParam();
  test::Vsim sim(c.vsim_flags);
  test::CloneProgram f(sim);
  ASSERT_TRUE(f.program.template_);
  auto shaped = create::shape(c.options, *f.program.si, targets_of(f), f.spec);
  EXPECT_FALSE(shaped);
  std::vector<test::Record> errors;
  for (const auto& r : test::parse_records(f.log_text()))
    if (r.level == "ERROR") errors.push_back(r);
  EXPECT_EQ(errors, (std::vector<test::Record>{{"ERROR", c.error}}));
  auto calls = sim.get_json("/vsim/calls")["methods"];
  EXPECT_FALSE(calls.contains("CloneVM_Task") || calls.contains("MakeDirectory")) << calls.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Values, ShapingRefusal,
    ::testing::Values(
        RefusalCase{"NetworkNotFound", {"-network", "web-dmz"}, {{"net", {"Web-dmz"}}}, "Network not found: Web-dmz"},
        RefusalCase{"FolderNotFound", {"-folder", "lab/web"}, {{"folder", {"web"}}}, "Folder not found: web"},
        RefusalCase{"FolderPathIsFromTheVmFolder", {"-folder", "lab/web"}, {{"folder", {"/lab/web"}}},
                    "Folder not found: /lab/web"},
        RefusalCase{"SnapshotNotFound", {"-snapshot", "base"}, {{"link", {"bas"}}}, "Snapshot not found: bas"},
        RefusalCase{"NoSnapshotsAtAll", {}, {{"link", {"base"}}}, "Snapshot not found: base"},
        RefusalCase{"TwoSnapshotsOfTheName", {"-snapshot", "base", "-snapshot", "base"}, {{"link", {"base"}}},
                    "Error: the template has 2 snapshots named 'base'; -link needs a name only one of them has."},
        RefusalCase{"TemplateWithoutAdapter", {"-template-without-nic", "-network", "web-dmz"},
                    {{"net", {"web-dmz"}}}, "Template has no network adapter: ubuntu-template"},
        RefusalCase{"CpuNotAWholeNumber", {}, {{"cpu", {"4.0"}}},
                    "Error: the count after -cpu must be a whole number from 1 to 768, not '4.0'."},
        RefusalCase{"CpuZero", {}, {{"cpu", {"0"}}},
                    "Error: the count after -cpu must be a whole number from 1 to 768, not '0'."},
        RefusalCase{"CpuBeyondTheMaximum", {}, {{"cpu", {"769"}}},
                    "Error: the count after -cpu must be a whole number from 1 to 768, not '769'."},
        RefusalCase{"MemoryNotAMultipleOf4", {}, {{"mem", {"1023"}}},
                    "Error: the size after -mem must be a whole number of MiB from 4 to 25165824 and a "
                    "multiple of 4, not '1023'."},
        RefusalCase{"MemoryWithASign", {}, {{"mem", {"+1024"}}},
                    "Error: the size after -mem must be a whole number of MiB from 4 to 25165824 and a "
                    "multiple of 4, not '+1024'."},
        RefusalCase{"MemoryBeyondTheMaximum", {}, {{"mem", {"25165828"}}},
                    "Error: the size after -mem must be a whole number of MiB from 4 to 25165824 and a "
                    "multiple of 4, not '25165828'."},
        // The first value that does not hold is the one reported.
        RefusalCase{"BadSizeBeforeAMissingNetwork", {}, {{"net", {"nowhere"}}, {"cpu", {"x"}}},
                    "Error: the count after -cpu must be a whole number from 1 to 768, not 'x'."},
        // A host's VM folder holds machines only.
        RefusalCase{"FolderOnAStandaloneHost", ESX, {{"folder", {"lab"}}}, "Folder not found: lab"},
        RefusalCase{"LinkOnAStandaloneHost", with(ESX, {"-snapshot", "base"}), {{"link", {"base"}}},
                    "Error: -link needs a vCenter; a standalone host cannot make linked clones."}),
    [](const auto& info) { return info.param.name; });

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
