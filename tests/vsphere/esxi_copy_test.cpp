// The clone task on a standalone host that cannot clone, against the
// simulator's ESXi model: the copy route's machine, its records, the calls
// it makes on the wire and the removal of what a failing route made.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/clock.h"
#include "common/failure.h"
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
using vim::MoRef;

// The shared set-up (test support): a program object with what the create
// command hands to `_clone`, and its records read back.
class Program : public test::CloneProgram {
 public:
  using CloneProgram::CloneProgram;

  std::vector<Record> all_records() const { return test::parse_records(log_text()); }
  std::vector<Record> records() const { return test::without_debug(all_records()); }
  // The records about one machine, other levels than DEBUG, plus the two
  // ERROR records of a failed clone (which name no machine).
  std::vector<Record> records_of(const std::string& name) const {
    std::vector<Record> out;
    for (const auto& r : records())
      if (r.message.rfind("[" + name + "] ", 0) == 0 || r.level == "ERROR") out.push_back(r);
    return out;
  }
};

std::set<std::string> files(const test::Vsim& sim) {
  std::set<std::string> out;
  json all = sim.get_json("/vsim/files");
  for (const auto& f : all["datastore1"]) out.insert(f.get<std::string>());
  return out;
}

// Pauses of the waiting loops, recorded and shortened.
struct RecordingClock {
  std::mutex mu;
  std::vector<double> pauses;
  clock::Fake fake{[] { return std::chrono::steady_clock::now(); },
                   [this](clock::Seconds d) {
                     {
                       std::lock_guard lock(mu);
                       pauses.push_back(d.count());
                     }
                     std::this_thread::sleep_for(20ms);
                   }};
  RecordingClock() { clock::install_fake(&fake); }
  ~RecordingClock() { clock::install_fake(nullptr); }
};

// The device types of a machine's configuration, with their number.
std::map<std::string, int> device_types(vim::Session& s, const MoRef& vm) {
  std::map<std::string, int> out;
  auto values = s.read_property({vm}, "config.hardware.device");
  if (values.empty()) return out;
  for (pugi::xml_node d : values.front().value.document_element().children())
    ++out[d.attribute("xsi:type").value()];
  return out;
}

std::string config_text(vim::Session& s, const MoRef& vm, const std::string& path) {
  auto values = s.read_property({vm}, path);
  return values.empty() ? "" : values.front().value.document_element().text().get();
}

class EsxCopy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::enter_private_network(); }
};

TEST_F(EsxCopy, MakesThePoweredOnMachineWithItsOwnDiskAndAddress) {
  test::Vsim sim({"-model", "ESX", "-esx-refuse-clone"});
  Program f(sim);
  ASSERT_TRUE(f.program.template_);
  RecordingClock clock;
  auto vm = f.program._clone("web-1", f.destfolder, f.spec);
  ASSERT_TRUE(vm) << sim.log();
  EXPECT_EQ(vm->session, f.program.si);

  EXPECT_EQ(f.records(), (std::vector<Record>{{"INFO", "[web-1] Cloning from 'ubuntu-template'"},
                                              {"INFO", "[web-1] Host cannot clone; copying the template's disks"},
                                              {"SUCCESS", "[web-1] Cloned"}}));
  std::vector<Record> debug;
  for (const auto& r : f.all_records())
    if (r.level == "DEBUG" && r.message.find("disk") != std::string::npos) debug.push_back(r);
  EXPECT_EQ(debug, (std::vector<Record>{
                       {"DEBUG", "[web-1] Copying disk '[datastore1] ubuntu-template/ubuntu-template.vmdk' to "
                                 "'[datastore1] web-1/web-1.vmdk' (thin)"},
                       {"DEBUG", "[web-1] Copied disk '[datastore1] web-1/web-1.vmdk'"}}));
  for (double p : clock.pauses) EXPECT_EQ(p, 1.0);

  // The machine as the server holds it: in the folder, on the datastore and
  // in the pool of the specification, running, with a disk and an address
  // of its own; the template as it was.
  json made = sim.machine("web-1"), tmpl = sim.machine("ubuntu-template");
  ASSERT_FALSE(made.is_null());
  EXPECT_EQ(made["ref"], vm->ref.value);
  EXPECT_EQ(made["folder"], "");
  EXPECT_EQ(made["power_state"], "poweredOn");
  EXPECT_EQ(made["datastores"], json::array({"datastore1"}));
  EXPECT_EQ(made["resource_pool"], tmpl["resource_pool"]);
  EXPECT_EQ(made["disks"], json::array({"[datastore1] web-1/web-1.vmdk"}));
  EXPECT_EQ(tmpl["disks"], json::array({"[datastore1] ubuntu-template/ubuntu-template.vmdk"}));
  ASSERT_EQ(made["macs"].size(), 1u);
  EXPECT_NE(made["macs"][0], tmpl["macs"][0]);
  EXPECT_EQ(tmpl["power_state"], "poweredOff");
  std::set<std::string> on_disk = files(sim);
  for (std::string file : {"web-1/", "web-1/web-1.vmx", "web-1/web-1.vmdk", "web-1/web-1-flat.vmdk",
                           "ubuntu-template/ubuntu-template.vmdk"})
    EXPECT_EQ(on_disk.count(file), 1u) << file;

  // The template's hardware: the same devices (none twice), processors,
  // memory and guest type.
  auto& s = *f.program.si;
  EXPECT_EQ(device_types(s, vm->ref), device_types(s, f.program.template_->ref));
  for (std::string path : {"config.guestId", "config.hardware.numCPU", "config.hardware.memoryMB",
                           "config.version", "config.firmware"})
    EXPECT_EQ(config_text(s, vm->ref, path), config_text(s, f.program.template_->ref, path)) << path;

  // On the wire: the refused clone, then the calls a standalone host offers.
  EXPECT_EQ(sim.changes(), (std::vector<std::string>{"CloneVM_Task web-1", "MakeDirectory [datastore1] web-1",
                                                     "CopyVirtualDisk_Task [datastore1] web-1/web-1.vmdk",
                                                     "CreateVM_Task web-1", "PowerOnVM_Task"}));
}

TEST_F(EsxCopy, ValuesTheServerTypedInsideDevicesGoBackWithTheirTypes) {
  // The host writes xsi:type on simple values too: device keys as xsd:int
  // under a prefix of their own, file names as xsd:string.
  test::Vsim sim({"-model", "ESX", "-esx-refuse-clone", "-explicit-types"});
  Program f(sim);
  auto& s = *f.program.si;
  auto devices = s.read_property({f.program.template_->ref}, "config.hardware.device");
  ASSERT_EQ(devices.size(), 1u);
  pugi::xml_node disk;
  for (pugi::xml_node d : devices.front().value.document_element().children())
    if (std::string(d.attribute("xsi:type").value()) == "VirtualDisk") disk = d;
  ASSERT_TRUE(disk);
  EXPECT_STREQ(disk.child("key").attribute("xsi:type").value(), "xsd:int");
  EXPECT_STREQ(disk.child("backing").child("fileName").attribute("xsi:type").value(), "xsd:string");

  // The strict server takes the configuration built from them.
  auto vm = f.program._clone("web-1", f.destfolder, f.spec);
  ASSERT_TRUE(vm) << sim.log();
  EXPECT_EQ(sim.get_json("/vsim/schema")["violations"], json::array());
  json made = sim.machine("web-1");
  EXPECT_EQ(made["power_state"], "poweredOn");
  EXPECT_EQ(made["disks"], json::array({"[datastore1] web-1/web-1.vmdk"}));
  EXPECT_EQ(device_types(s, vm->ref), device_types(s, f.program.template_->ref));
}

TEST_F(EsxCopy, TwoMachinesAtOnceAndANameWithXmlSpecials) {
  test::Vsim sim({"-model", "ESX", "-esx-refuse-clone"});
  Program f(sim);
  const std::vector<std::string> names = {"db & <cache>", "web-\"2\""};
  std::vector<std::optional<vim::Object>> made(names.size());
  std::vector<std::thread> workers;
  for (size_t i = 0; i < names.size(); ++i)
    workers.emplace_back([&, i] { made[i] = f.program._clone(names[i], f.destfolder, f.spec); });
  for (auto& w : workers) w.join();

  std::set<std::string> macs;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    ASSERT_TRUE(made[i]) << name << "\n" << sim.log();
    json vm = sim.machine(name);
    ASSERT_FALSE(vm.is_null()) << name;
    EXPECT_EQ(vm["ref"], made[i]->ref.value);
    EXPECT_EQ(vm["power_state"], "poweredOn");
    EXPECT_EQ(vm["disks"], json::array({"[datastore1] " + name + "/" + name + ".vmdk"}));
    macs.insert(vm["macs"][0].get<std::string>());
    EXPECT_EQ(f.records_of(name),
              (std::vector<Record>{{"INFO", "[" + name + "] Cloning from 'ubuntu-template'"},
                                   {"INFO", "[" + name + "] Host cannot clone; copying the template's disks"},
                                   {"SUCCESS", "[" + name + "] Cloned"}}));
  }
  macs.insert(sim.machine("ubuntu-template")["macs"][0].get<std::string>());
  EXPECT_EQ(macs.size(), 3u) << "every machine has an address of its own";
}

TEST_F(EsxCopy, AFailingDiskCopyRemovesTheFolderAndReportsTheTasksFault) {
  test::Vsim sim({"-model", "ESX", "-esx-refuse-clone", "-copy-disk-fail", "web-2"});
  Program f(sim);
  RecordingClock clock;
  auto vm = f.program._clone("web-2", f.destfolder, f.spec);
  EXPECT_FALSE(vm);
  auto records = f.records();
  ASSERT_EQ(records.size(), 5u) << ::testing::PrintToString(records);
  EXPECT_EQ(records[0], (Record{"INFO", "[web-2] Cloning from 'ubuntu-template'"}));
  EXPECT_EQ(records[1], (Record{"INFO", "[web-2] Host cannot clone; copying the template's disks"}));
  EXPECT_EQ(records[2],
            (Record{"INFO", "[web-2] Removed the folder '[datastore1] web-2' with the disks copied into it"}));
  EXPECT_EQ(records[3], (Record{"ERROR", "Error while cloning"}));
  EXPECT_EQ(records[4].level, "ERROR");
  EXPECT_EQ(records[4].message.rfind("vim.fault.NoDiskSpace: ", 0), 0u) << records[4].message;

  EXPECT_TRUE(sim.machine("web-2").is_null());
  for (const auto& file : files(sim)) EXPECT_NE(file.rfind("web-2", 0), 0u) << file;
  EXPECT_EQ(sim.changes(), (std::vector<std::string>{"CloneVM_Task web-2", "MakeDirectory [datastore1] web-2",
                                                     "CopyVirtualDisk_Task [datastore1] web-2/web-2.vmdk",
                                                     "DeleteDatastoreFile_Task [datastore1] web-2"}));

  // The next name goes through as usual.
  ASSERT_TRUE(f.program._clone("web-3", f.destfolder, f.spec));
  EXPECT_EQ(sim.machine("web-3")["power_state"], "poweredOn");
}

TEST_F(EsxCopy, AFolderOfThatNameOnTheDatastoreIsLeftAloneAndTheCloneFails) {
  test::Vsim sim({"-model", "ESX", "-esx-refuse-clone"});
  Program f(sim);
  auto& s = *f.program.si;
  // A folder the route did not make: some other machine's leftover.
  s.call("MakeDirectory", "<_this type=\"FileManager\">" + s.content().file_manager.value +
                              "</_this><name>[datastore1] web-1</name>");
  std::optional<vim::Object> vm;
  ASSERT_NO_THROW(vm = f.program._clone("web-1", f.destfolder, f.spec));
  EXPECT_FALSE(vm);
  // The clone's failure: its record, then the server's fault with its trace.
  auto records = f.records();
  ASSERT_EQ(records.size(), 4u) << ::testing::PrintToString(records);
  EXPECT_EQ(records[0], (Record{"INFO", "[web-1] Cloning from 'ubuntu-template'"}));
  EXPECT_EQ(records[1], (Record{"INFO", "[web-1] Host cannot clone; copying the template's disks"}));
  EXPECT_EQ(records[2], (Record{"ERROR", "Error while cloning"}));
  EXPECT_EQ(records[3].level, "ERROR");
  EXPECT_EQ(records[3].message.rfind("vim.fault.FileAlreadyExists: ", 0), 0u) << records[3].message;
  EXPECT_NE(records[3].message.find("\n"), std::string::npos) << "no trace: " << records[3].message;

  EXPECT_EQ(files(sim).count("web-1/"), 1u);
  EXPECT_TRUE(sim.machine("web-1").is_null());
  auto calls = sim.changes();
  EXPECT_EQ(calls, (std::vector<std::string>{"MakeDirectory [datastore1] web-1", "CloneVM_Task web-1",
                                             "MakeDirectory [datastore1] web-1"}));
}

// A server that clones takes the clone route as before, whatever the flag.
class CloningServer : public ::testing::TestWithParam<std::vector<std::string>> {
 protected:
  static void SetUpTestSuite() { test::enter_private_network(); }
};

TEST_P(CloningServer, ClonesWithoutTheCopyRoute) {
  test::Vsim sim(GetParam());
  Program f(sim);
  auto vm = f.program._clone("web-1", f.destfolder, f.spec);
  ASSERT_TRUE(vm);
  EXPECT_EQ(f.records(), (std::vector<Record>{{"INFO", "[web-1] Cloning from 'ubuntu-template'"},
                                              {"SUCCESS", "[web-1] Cloned"}}));
  for (const auto& r : f.all_records()) EXPECT_EQ(r.message.find("disk"), std::string::npos) << r;
  EXPECT_EQ(sim.changes(), std::vector<std::string>{"CloneVM_Task web-1"});
  EXPECT_EQ(sim.machine("web-1")["power_state"], "poweredOn");
}

// A vCenter that refuses the clone is not a standalone host: the refusal
// passes on as any refused clone start does, and nothing is copied.
TEST_F(EsxCopy, AVcenterThatRefusesTheCloneTakesNoCopyRoute) {
  test::Vsim sim({"-model", "VPX", "-refuse-clone"});
  Program f(sim);
  try {
    f.program._clone("web-1", f.destfolder, f.spec);
    ADD_FAILURE() << "no failure";
  } catch (const ServerFault& e) {
    EXPECT_EQ(e.fault_type(), "NotSupported") << e.what();
  }
  EXPECT_EQ(f.records(), (std::vector<Record>{{"INFO", "[web-1] Cloning from 'ubuntu-template'"}}));
  EXPECT_EQ(sim.changes(), std::vector<std::string>{"CloneVM_Task web-1"});
  EXPECT_TRUE(sim.machine("web-1").is_null());
  EXPECT_TRUE(files(sim).count("web-1/") == 0);
}

INSTANTIATE_TEST_SUITE_P(Models, CloningServer,
                         ::testing::Values(std::vector<std::string>{"-model", "VPX", "-esx-refuse-clone"},
                                           std::vector<std::string>{"-model", "ESX"}),
                         [](const auto& info) { return info.param[1] + std::string(info.param.size() > 2 ? "Flagged" : ""); });

}  // namespace
}  // namespace ostrel
