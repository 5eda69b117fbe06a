// The create command on a standalone ESXi host that cannot clone, from the
// command line to ready machines, against the simulator's ESXi model and
// real test guests.

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "support/scenario.h"

namespace ostrel::test {
namespace {

using nlohmann::json;

// The after-reboot command prints the file that before-reboot wrote, so a machine whose last
// record is "> prepared" ran both parts, and its file outlived the reboot.
const char kPlan[] = R"(before-reboot:
  setup:
    - echo prepared > /root/prepared
after-reboot:
  check:
    - cat /root/prepared
)";

// The paths on datastore1 as the simulator lists them. The JSON copy is not const, so a missing
// "datastore1" key becomes null and the loop yields an empty set instead of failing.
std::set<std::string> datastore_files(Vsim& sim) {
  json all = sim.get_json("/vsim/files");
  std::set<std::string> out;
  for (const auto& f : all["datastore1"]) out.insert(f.get<std::string>());
  return out;
}

// Method name → number of calls. Callers read the map with operator[], which gives 0 for a method
// that was never called, so an expected 0 needs no separate lookup.
std::map<std::string, int> calls(Vsim& sim) {
  std::map<std::string, int> out;
  json all = sim.get_json("/vsim/calls");
  for (const auto& [method, n] : all["methods"].items()) out[method] = n.get<int>();
  return out;
}

// The records a machine made by the copy route starts with, on the console
// at the default level.
std::vector<std::string> copy_start(const std::string& name) {
  return {"[" + name + "] Cloning from 'ubuntu-template'",
          "[" + name + "] Host cannot clone; copying the template's disks", "[" + name + "] Cloned",
          "[" + name + "] Waiting VirtualMachine.."};
}

// Checks one finished machine from three sides: its console records, its guest's files and
// reboots, and what the simulator holds for it. A failed ASSERT here returns from this helper
// only; the calling test goes on with its next machine.
void expect_configured(Scenario& s, const std::string& out, const std::string& name) {
  auto recs = records_of(out, name);
  // Guards the copy of the first four records below, which would run past the end of a shorter
  // list.
  ASSERT_GE(recs.size(), 4u) << out;
  EXPECT_EQ(std::vector<std::string>(recs.begin(), recs.begin() + 4), copy_start(name));
  EXPECT_EQ(recs.back(), "[" + name + "] > prepared") << out;
  // 0 stands for no guest found for the name, so it must not be used as a guest number.
  int k = s.guest_of(out, name);
  ASSERT_NE(k, 0) << name << " got no guest address:\n" << out;
  EXPECT_EQ(s.guests().read_guest_file(k, "/etc/hostname"), name + "\n");
  EXPECT_EQ(s.guests().reboots(k), 1) << name;

  json vm = s.vsim().machine(name);
  ASSERT_FALSE(vm.is_null()) << name;
  EXPECT_EQ(vm["power_state"], "poweredOn");
  EXPECT_EQ(vm["folder"], "");
  // Exactly one disk, in the machine's own folder: web-1 must hold "[datastore1]
  // web-1/web-1.vmdk". A machine still attached to the template's disk fails here.
  EXPECT_EQ(vm["disks"], json::array({"[datastore1] " + name + "/" + name + ".vmdk"}));
}

TEST(EsxiCreate, ThreeMachinesByCopyingTheTemplatesDisks) {
  ScenarioOptions o;
  o.vsim_flags = {"-model", "ESX", "-esx-refuse-clone"};
  Scenario s(o);
  s.write_config();
  s.write_plan("plan.yml", kPlan);
  auto r = s.ostrel({"create", "ubuntu", "web", "-n", "3", "-f", "plan.yml"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");

  std::set<std::string> macs;
  for (const char* name : {"web-1", "web-2", "web-3"}) {
    SCOPED_TRACE(name);
    expect_configured(s, r.out, name);
    json vm = s.vsim().machine(name);
    ASSERT_EQ(vm["macs"].size(), 1u);
    macs.insert(vm["macs"][0].get<std::string>());
  }
  // The template's address joins the three of the clones, so the set reaches 4 only if all differ;
  // a clone that kept the template's address would leave it at 3.
  macs.insert(s.vsim().machine("ubuntu-template")["macs"][0].get<std::string>());
  EXPECT_EQ(macs.size(), 4u) << "each machine has an address of its own";
  // The template still has its own disk, so its disks were copied and not moved.
  EXPECT_EQ(s.vsim().machine("ubuntu-template")["disks"],
            json::array({"[datastore1] ubuntu-template/ubuntu-template.vmdk"}));

  // On the wire: one refused clone per machine, then the copy route's calls.
  auto n = calls(s.vsim());
  for (const char* method : {"CloneVM_Task", "MakeDirectory", "CopyVirtualDisk_Task", "CreateVM_Task",
                             "PowerOnVM_Task", "RebootGuest"})
    EXPECT_EQ(n[method], 3) << method;
  // Deleting belongs to the cleanup after a failed copy, and no copy fails here.
  EXPECT_EQ(n["DeleteDatastoreFile_Task"], 0);
  EXPECT_EQ(s.creation_log("web.log").find("Error"), std::string::npos);
  EXPECT_EQ(json::parse(s.vsim().get("/vsim/sessions")).size(), 0u) << "a session was left open";
}

TEST(EsxiCreate, ADiskCopyFailingForOneNameRemovesItsFolderAndTheOthersAreMade) {
  ScenarioOptions o;
  o.vsim_flags = {"-model", "ESX", "-esx-refuse-clone", "-copy-disk-fail", "web-2"};
  Scenario s(o);
  s.write_config();
  s.write_plan("plan.yml", kPlan);
  auto r = s.ostrel({"create", "ubuntu", "web", "-n", "3", "-f", "plan.yml"});
  EXPECT_EQ(r.status, 1) << "a machine that was not made must show in the status\n" << r.out;
  EXPECT_EQ(r.err, "");

  // The whole list is compared, so a "Cloned" or "Waiting VirtualMachine.." record for web-2 would
  // fail it. The error records carry no machine name and are looked for in the full output below.
  EXPECT_EQ(records_of(r.out, "web-2"),
            (std::vector<std::string>{"[web-2] Cloning from 'ubuntu-template'",
                                      "[web-2] Host cannot clone; copying the template's disks",
                                      "[web-2] Removed the folder '[datastore1] web-2' with the disks copied into it"}));
  size_t removed = r.out.find("Removed the folder '[datastore1] web-2'");
  size_t error = r.out.find("| ERROR    | Error while cloning\n");
  ASSERT_NE(error, std::string::npos) << r.out;
  // A missing removal record fails here too, since npos is larger than any position.
  EXPECT_LT(removed, error) << "the removal comes before the failure records";
  // The search starts at the "Error while cloning" record, so the fault must come after it.
  EXPECT_NE(r.out.find("| ERROR    | vim.fault.NoDiskSpace: ", error), std::string::npos) << r.out;

  EXPECT_TRUE(s.vsim().machine("web-2").is_null());
  // rfind from position 0 matches only at the start of the path, so this finds anything left in a
  // folder whose name begins with web-2.
  for (const auto& file : datastore_files(s.vsim())) EXPECT_NE(file.rfind("web-2", 0), 0u) << file;
  for (const char* name : {"web-1", "web-3"}) {
    SCOPED_TRACE(name);
    expect_configured(s, r.out, name);
  }
}

// vCenter clones; the refusal flag belongs to the ESXi model alone.
TEST(EsxiCreate, VcenterStillClones) {
  ScenarioOptions o;
  o.guests = 1;
  o.vsim_flags = {"-esx-refuse-clone"};
  Scenario s(o);
  s.write_config();
  auto r = s.ostrel({"create", "ubuntu", "web"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Without -n the machine takes the name as given, with no index: "web", not "web-1".
  auto recs = records_of(r.out, "web");
  ASSERT_GE(recs.size(), 2u) << r.out;
  EXPECT_EQ(recs[0], "[web] Cloning from 'ubuntu-template'");
  EXPECT_EQ(recs[1], "[web] Cloned");
  EXPECT_EQ(r.out.find("Host cannot clone"), std::string::npos);
  auto n = calls(s.vsim());
  EXPECT_EQ(n["CloneVM_Task"], 1);
  // Counts are not negative, so a sum of 0 means that none of the three copy route calls was made.
  EXPECT_EQ(n["MakeDirectory"] + n["CopyVirtualDisk_Task"] + n["CreateVM_Task"], 0);
}

}  // namespace
}  // namespace ostrel::test
