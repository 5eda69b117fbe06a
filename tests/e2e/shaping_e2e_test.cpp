// The create command with the options that shape its machines, from the
// command line to ready machines, each read back on the server side: CPUs,
// memory, notes, network, folder and the disks' parent. And values that do
// not hold stopping the command before anything is cloned.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/scenario.h"

namespace ostrel::test {
namespace {

using nlohmann::json;

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
  return n;
}

TEST(CreateShaping, EveryOptionShapesEveryMachine) {
  ScenarioOptions o;
  o.guests = 2;
  o.vsim_flags = {"-network", "web-dmz", "-folder", "lab/web", "-folder", "lab/db", "-snapshot", "base"};
  Scenario s(o);
  s.write_config();
  auto r = s.ostrel({"create", "ubuntu", "web", "-n", "2", "-cpu", "4", "-mem", "8192", "-net", "web-dmz",
                     "-folder", "lab/web", "-note", "web tier", "-link", "base"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  const std::string settings =
      "| INFO     | Clone settings: 4 CPUs, 8192 MiB, network 'web-dmz', folder 'lab/web', linked clone from "
      "snapshot 'base', note 'web tier'\n";
  const size_t at = r.out.find(settings);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_EQ(count_of(r.out, "Clone settings:"), 1u);
  EXPECT_LT(at, r.out.find("Cloning from")) << "the settings come before the first clone";
  EXPECT_NE(s.creation_log("web.log").find(settings), std::string::npos);

  int shaped = 0;
  for (const auto& vm : s.vsim().get_json("/vsim/vms")) {
    if (vm["name"] != "web-1" && vm["name"] != "web-2") continue;
    ++shaped;
    EXPECT_EQ(vm["folder"], "lab/web") << vm.dump(1);
    EXPECT_EQ(vm["num_cpu"], 4);
    EXPECT_EQ(vm["memory_mb"], 8192);
    EXPECT_EQ(vm["annotation"], "web tier");
    EXPECT_EQ(vm["networks"], json::array({"web-dmz"}));
    EXPECT_EQ(vm["disk_parents"], json::array({"[datastore1] ubuntu-template/ubuntu-template.vmdk"}));
  }
  EXPECT_EQ(shaped, 2) << s.vsim().get("/vsim/vms");
  auto table = result_table_of(r.out);
  ASSERT_EQ(table.rows.size(), 2u) << r.out;
  for (const auto& row : table.rows) EXPECT_EQ(row.outcome, "ready");
}

// A value that does not hold: one ERROR record, nothing cloned, status 1.
TEST(CreateShaping, AValueThatDoesNotHoldStopsTheCommandBeforeAnyClone) {
  struct Case {
    std::vector<std::string> options;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"-net", "web-dm"}, "Network not found: web-dm"},
      {{"-folder", "web"}, "Folder not found: web"},
      {{"-link", "Base"}, "Snapshot not found: Base"},
      {{"-mem", "1000.5"},
       "Error: the size after -mem must be a whole number of MiB from 4 to 25165824 and a multiple of 4, "
       "not '1000.5'."},
  };
  ScenarioOptions o;
  o.guests = 1;
  o.vsim_flags = {"-network", "web-dmz", "-folder", "lab/web", "-snapshot", "base"};
  Scenario s(o);
  s.write_config();
  for (const auto& c : cases) {
    std::vector<std::string> args = {"create", "ubuntu", "web", "-n", "2"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto r = s.ostrel(args);
    EXPECT_EQ(r.status, 1) << c.error << "\n" << r.out;
    EXPECT_NE(r.out.find("| ERROR    | " + c.error + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(count_of(r.out, "| ERROR    |"), 1u) << r.out;
    EXPECT_EQ(r.out.find("Clone settings"), std::string::npos) << r.out;
    EXPECT_FALSE(result_table_of(r.out).found) << r.out;
  }
  EXPECT_FALSE(s.vsim().get_json("/vsim/calls")["methods"].contains("CloneVM_Task"));
  EXPECT_EQ(s.vsim().get_json("/vsim/vms").size(), 1u);
}

}  // namespace
}  // namespace ostrel::test
