// The machines' shape as the server ends up with it: the create options'
// values looked up on the simulator, the clone made with the shaped
// specification (or by the copy route of a standalone host), and the new
// machine read back from the simulator's inventory. And the clone
// specifications a server refuses.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "create/shaping.h"
#include "program/ostrel.h"
#include "server/clone_shape.h"
#include "server/vim.h"
#include "support/clone_program.h"
#include "support/netns.h"
#include "support/vsim.h"
#include "vsphere/records.h"

namespace ostrel {
namespace {

using nlohmann::json;

// Turns option tables into clone specifications with create::shape and checks them against a
// simulated server, in three suites. Shaping passes the shaped folder and specification to _clone
// and compares the machine the simulator then lists with the expected fields. ShapingRefusal stops
// after shape, which must fail with one ERROR record and no clone request. ShapingServer leaves
// shape out and edits a copy of the fixture's specification by hand, so that the server's own
// refusals are reached. In each test the simulator starts first, CloneProgram connects to it, and
// template_ is asserted before anything dereferences it, this helper included.
create::ShapeTargets targets_of(test::CloneProgram& f, const std::string& template_name = "ubuntu-template") {
  auto& s = *f.program.si;
  // The folder and the cores per socket are read from the template on the server, so a case that
  // starts the simulator with other template flags needs no change here.
  const auto base = vim::shape::read_clone_base(s, f.datacenter, f.program.template_->ref);
  // The members are filled by position, so their order must follow the declaration of
  // ShapeTargets. "HostAgent" is the API type a standalone host reports; a vCenter reports
  // another, and shape refuses -link on a standalone host.
  return {f.datacenter, f.program.template_->ref, template_name, base.vm_folder,
          s.content().api_type == "HostAgent", false, base.cores_per_socket};
}

struct ShapeCase {
  std::string name;
  // Also read by the test body, which derives the template's expected CPU count from these flags.
  std::vector<std::string> vsim_flags;
  OptionTable options;
  // Only the fields listed here are compared, so a case names what its options should change and
  // whatever else it wants to pin down.
  json expected;  // fields of the new machine in /vsim/vms
  // GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
  // raw bytes of the struct.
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
  // f.spec is the starting point that shape adds the options to. Its result is empty on a refusal,
  // so the assertion below must come before the first use of shaped->.
  auto shaped = create::shape(c.options, *f.program.si, targets_of(f), f.spec);
  ASSERT_TRUE(shaped) << f.log_text();
  // The destination is the folder shape chose, not the fixture's own, or the -folder cases would
  // land in the wrong place.
  auto vm = f.program._clone("web-1", f.program.si->object(shaped->folder), shaped->clone_spec);
  ASSERT_TRUE(vm) << f.log_text();

  json web = sim.machine("web-1");
  ASSERT_FALSE(web.is_null()) << sim.get("/vsim/vms");
  // web is not const, so a key the simulator does not report reads as null and fails the
  // comparison instead of being undefined behaviour.
  for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(web[key], value) << key << "\n" << web.dump(1);
  EXPECT_EQ(web["power_state"], "poweredOn");
  // The template keeps its own shape.
  json tmpl = sim.machine("ubuntu-template");
  // The flag's value is the element after it, so the flag may not stand last in a case's list.
  // With "-template-cores-per-socket", "2" the template is expected to have 2 CPUs, without the
  // flag 1.
  const auto cores = std::find(c.vsim_flags.begin(), c.vsim_flags.end(), "-template-cores-per-socket");
  EXPECT_EQ(tmpl["num_cpu"], cores == c.vsim_flags.end() ? 1 : std::stoi(*std::next(cores)));
  EXPECT_EQ(tmpl["memory_mb"], 1024);
  EXPECT_EQ(tmpl["networks"], json::array({"VM Network"}));
  // One disk with no parent. A linked clone records the template's disk as the parent of its own
  // disk, and the template's entry must stay empty even then.
  EXPECT_EQ(tmpl["disk_parents"], json::array({""}));
}

// The parent expected of a linked clone's disk; a full copy has an empty string in its place.
const std::string TEMPLATE_DISK = "[datastore1] ubuntu-template/ubuntu-template.vmdk";
const std::vector<std::string> ESX = {"-model", "ESX", "-esx-refuse-clone"};

// The first list is taken by value, so appending to it leaves a shared constant such as ESX
// unchanged for the other cases.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Option values are lists of strings, keyed by the option without its dash. The case name becomes
// part of the test's name, so it must be unique and made of letters, digits or underscores. In
// NestedFolder a top-level "web" exists beside "lab/web", which shows that the whole path decides
// and not its last part.
INSTANTIATE_TEST_SUITE_P(
    Options, Shaping,
    ::testing::Values(
        ShapeCase{"NoOptionsCopiesTheTemplate", {}, {},
                  {{"num_cpu", 1}, {"memory_mb", 1024}, {"annotation", ""}, {"folder", ""},
                   {"networks", {"VM Network"}}, {"disk_parents", {""}}}},
        // Tabs and line breaks are the control characters a note keeps.
        ShapeCase{"SizeAndNote", {},
                  {{"cpu", {"4"}}, {"mem", {"8192"}}, {"note", {"Lab <web> & \"co\"\nline\t2\r\n\xc3\xa9t\xc3\xa9"}}},
                  {{"num_cpu", 4}, {"memory_mb", 8192}, {"annotation", "Lab <web> & \"co\"\nline\t2\r\n\xc3\xa9t\xc3\xa9"},
                   {"networks", {"VM Network"}}}},
        // Cores per socket must divide the CPUs: the template's 2 stay for 4
        // CPUs; for 3 the clone asks for 1 (else the server refuses it).
        ShapeCase{"CpusAMultipleOfTheTemplatesCores", {"-template-cores-per-socket", "2"}, {{"cpu", {"4"}}},
                  {{"num_cpu", 4}, {"cores_per_socket", 2}}},
        ShapeCase{"CpusNoMultipleOfTheTemplatesCores", {"-template-cores-per-socket", "2"}, {{"cpu", {"3"}}},
                  {{"num_cpu", 3}, {"cores_per_socket", 1}}},
        ShapeCase{"OneCpuFromATwoCoreTemplate", {"-template-cores-per-socket", "2"}, {{"cpu", {"1"}}},
                  {{"num_cpu", 1}, {"cores_per_socket", 1}}},
        ShapeCase{"CopyRouteCpusNoMultipleOfTheTemplatesCores", with(ESX, {"-template-cores-per-socket", "2"}),
                  {{"cpu", {"3"}}}, {{"num_cpu", 3}, {"cores_per_socket", 1}}},
        // Names the server keeps escaped, found by their names as written.
        ShapeCase{"EscapedNetworkAndFolder", {"-network", "10.0.0.0/24", "-folder", "lab/a%2fb"},
                  {{"net", {"10.0.0.0/24"}}, {"folder", {"lab/a%2fb"}}},
                  {{"networks", {"10.0.0.0%2f24"}}, {"folder", "lab/a%2fb"}}},
        ShapeCase{"FolderWithAPercent", {"-folder", "100%"}, {{"folder", {"100%"}}}, {{"folder", "100%25"}}},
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

// One message serves several causes. The bytes c2 85 are valid UTF-8 but encode the control
// character U+0085; a lone e9 begins a sequence that never continues; ef bf bf encodes U+FFFF,
// which XML 1.0 does not allow.
const std::string NOTE_REFUSAL =
    "Error: the text after -note must be UTF-8 without control characters other than tab and line breaks.";

// The lookups' refusals, each before any clone: one ERROR record, no
// machine, no clone request.
struct RefusalCase {
  std::string name;
  std::vector<std::string> vsim_flags;
  OptionTable options;
  // The complete text of the record, compared for equality and not as a part of it.
  std::string error;
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class ShapingRefusal : public ::testing::TestWithParam<RefusalCase> {
 protected:
  // Repeated for this fixture because GoogleTest sets up each suite on its own, and a filter may
  // run this one without the others.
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
  // Comparing the whole list fails on a second error as well as on a wrong text, so shape has to
  // stop at the first value that does not hold.
  EXPECT_EQ(errors, (std::vector<test::Record>{{"ERROR", c.error}}));
  // Lookups may have called the server by now. Only the calls that would begin a machine are ruled
  // out: the clone task, and the directory made for a copy.
  auto calls = sim.get_json("/vsim/calls")["methods"];
  EXPECT_FALSE(calls.contains("CloneVM_Task") || calls.contains("MakeDirectory")) << calls.dump();
}

// Each size breaks one rule alone: 1023 is in range but leaves 3 when divided by 4, while 25165828
// is a multiple of 4 and just past the maximum of 25165824. "Web-dmz" and "bas" show that names
// match by case and in full. TemplateWithoutAdapter has the network it asks for, so the missing
// adapter is the only cause left. In BadSizeBeforeAMissingNetwork the CPU count is reported
// although the network is listed first.
INSTANTIATE_TEST_SUITE_P(
    Values, ShapingRefusal,
    ::testing::Values(
        RefusalCase{"NetworkNotFound", {"-network", "web-dmz"}, {{"net", {"Web-dmz"}}}, "Network not found: Web-dmz"},
        RefusalCase{"FolderNotFound", {"-folder", "lab/web"}, {{"folder", {"web"}}}, "Folder not found: web"},
        // A '/' inside a folder's name is written %2f in a path.
        RefusalCase{"SlashInAFolderNameSplitsThePath", {"-folder", "lab/a%2fb"}, {{"folder", {"lab/a/b"}}},
                    "Folder not found: lab/a/b"},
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
        // What a request's XML text cannot carry, refused before the clone
        // instead of by the server on every clone.
        RefusalCase{"NoteWithAControlCharacter", {}, {{"note", {"bell\x07"}}}, NOTE_REFUSAL},
        RefusalCase{"NoteWithAnEscape", {}, {{"note", {"\x1b[31mred"}}}, NOTE_REFUSAL},
        RefusalCase{"NoteWithAC1Control", {}, {{"note", {"next\xc2\x85line"}}}, NOTE_REFUSAL},
        RefusalCase{"NoteNotUtf8", {}, {{"note", {"caf\xe9"}}}, NOTE_REFUSAL},
        RefusalCase{"NoteWithANonCharacter", {}, {{"note", {"\xef\xbf\xbf"}}}, NOTE_REFUSAL},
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
  // The program clones from "other", which makes the snapshot read from ubuntu-template below a
  // foreign one.
  test::CloneProgram f(sim, "other");
  ASSERT_TRUE(f.program.template_);
  vim::MoRef template_vm;
  // The program holds a reference to "other" only, so the template's is taken from the simulator's
  // inventory.
  for (const auto& vm : sim.get_json("/vsim/vms"))
    if (vm["name"] == "ubuntu-template") template_vm = {"VirtualMachine", vm["ref"]};
  auto snapshots = vim::shape::read_snapshots(*f.program.si, template_vm);
  // Must hold before the table below calls front(), which is undefined on an empty list.
  ASSERT_EQ(snapshots.size(), 1u);

  struct Case {
    std::string name;
    std::optional<vim::MoRef> snapshot;
    std::string move;
    // The property the server's fault has to blame.
    std::string property;
  };
  // The last two rows blame the same property for different reasons: the first of them names a
  // move type that does not exist, the second a valid one that needs a snapshot to build on.
  for (const Case& c : std::vector<Case>{
           {"another machine's snapshot", snapshots.front().first, "createNewChildDiskBacking", "spec.snapshot"},
           {"an unknown move type", std::nullopt, "createChildDisks", "spec.location.diskMoveType"},
           {"child disks without a snapshot", std::nullopt, "createNewChildDiskBacking",
            "spec.location.diskMoveType"}}) {
    // A fresh copy for each row, so that the snapshot of one does not carry over into the next.
    vim::CloneSpec spec = f.spec;
    spec.snapshot = c.snapshot;
    spec.location.disk_move_type = c.move;
    auto vm = f.program._clone("web-1", f.destfolder, spec);
    // A task that ends in an error gives an empty result here, not an exception; the reason is
    // found in the log.
    EXPECT_FALSE(vm) << c.name;
    EXPECT_NE(f.log_text().find("vim.fault.InvalidArgument: A specified parameter was not correct: " + c.property),
              std::string::npos)
        << c.name << "\n" << f.log_text();
  }
  for (const auto& vm : sim.get_json("/vsim/vms")) EXPECT_NE(vm["name"], "web-1");
  // With no schema violations counted, the refusals come from the values and not from badly formed
  // requests.
  EXPECT_EQ(sim.get_json("/vsim/schema")["violations"].size(), 0u);
}

// CPUs that are no multiple of the cores per socket, the template's or the
// specification's own, as vSphere refuses them.
TEST_F(ShapingServer, RefusesCpusNoMultipleOfTheCoresPerSocket) {
  test::Vsim sim({"-template-cores-per-socket", "2"});
  test::CloneProgram f(sim);
  ASSERT_TRUE(f.program.template_);
  struct Case {
    int cpus;
    // Empty when the specification leaves the cores out; the template's 2 then count.
    std::optional<int> cores;
    bool refused;
  };
  int k = 0;
  // Remainders decide: 3 by the template's 2 leaves 1 and 6 by 4 leaves 2, both refused; 4 by 2, 3
  // by 1 and 6 by 3 leave 0 and are cloned.
  for (const Case& c : std::vector<Case>{{3, std::nullopt, true}, {6, 4, true}, {4, std::nullopt, false},
                                         {3, 1, false}, {6, 3, false}}) {
    vim::CloneSpec spec = f.spec;
    vim::ConfigChange change;
    change.num_cpus = c.cpus;
    change.num_cores_per_socket = c.cores;
    spec.config = change;
    // The number rises for refused rows too, so the machines made are web-3, web-4 and web-5 and
    // no two rows share a name.
    const std::string name = "web-" + std::to_string(++k);
    auto vm = f.program._clone(name, f.destfolder, spec);
    EXPECT_EQ(!vm, c.refused) << c.cpus << " CPUs\n" << f.log_text();
    // The cores given in the specification win, else the template's 2 are inherited: web-3 has 2,
    // web-4 has 1 and web-5 has 3.
    if (!c.refused) EXPECT_EQ(sim.machine(name)["cores_per_socket"], c.cores.value_or(2)) << name;
  }
  // The message of the first row: it counts against the template's 2 cores although that
  // specification named none.
  EXPECT_NE(f.log_text().find("vim.fault.InvalidArgument: A specified parameter was not correct: "
                              "spec.config.numCoresPerSocket (3 CPUs are not a multiple of 2 cores per socket)"),
            std::string::npos)
      << f.log_text();
  EXPECT_EQ(sim.get_json("/vsim/schema")["violations"].size(), 0u);
}

}  // namespace
}  // namespace ostrel
