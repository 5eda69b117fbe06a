// The results file of the create command: its JSON, and how it is written.

#include "create/results_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/log_capture.h"
#include "support/process.h"

namespace ostrel::create {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

MachineResult ready_machine(std::string ip, std::string password) {
  MachineResult r;
  r.stage = MachineResult::Stage::Configured;
  r.outcome.end = guest::End::Ready;
  r.outcome.ipv4 = std::move(ip);
  r.outcome.password = Secret(password);
  return r;
}

TEST(ResultsFile, TextsThatNeedEscapesReadBackAsThemselves) {
  const std::vector<std::string> names = {"quote\"back\\slash", "tab\tline\nend", "caf\xc3\xa9", "bad\xff", "stopped"};
  std::vector<MachineResult> results(5);
  results[0] = ready_machine("10.0.0.1", "pass\"word\\");
  results[1].stage = MachineResult::Stage::Cloning;
  // Stopped by the second Ctrl-C during the clone.
  results[2].stage = MachineResult::Stage::Cloning;
  results[2].outcome.end = guest::End::Interrupted;
  const json parsed = json::parse(results_json(names, results).view());
  ASSERT_EQ(parsed["machines"].size(), 5u);
  EXPECT_EQ(parsed["machines"][0]["name"], names[0]);
  EXPECT_EQ(parsed["machines"][0]["root_password"], "pass\"word\\");
  EXPECT_EQ(parsed["machines"][1]["name"], names[1]);
  EXPECT_EQ(parsed["machines"][1]["ipv4"], nullptr);
  EXPECT_EQ(parsed["machines"][1]["outcome"], "clone failed");
  EXPECT_EQ(parsed["machines"][2]["name"], names[2]);
  EXPECT_EQ(parsed["machines"][2]["outcome"], "interrupted");
  EXPECT_EQ(parsed["machines"][3]["name"], "bad\xef\xbf\xbd");
  EXPECT_EQ(parsed["machines"][3]["outcome"], "not started, interrupted");
  EXPECT_EQ(parsed["counts"], json({{"machines", 5}, {"ready", 1}, {"failed", 1}, {"interrupted", 1}, {"not_started", 2},
                                    {"skipped", 0}}));
}

// "host" and "datastore" follow "host_keys" for a machine that was made,
// null while not known; a machine never made has neither.
TEST(ResultsFile, AMachineMadeSaysWhereItRunsAndLies) {
  std::vector<MachineResult> results(3);
  results[0] = ready_machine("10.0.0.1", "pw");
  results[0].vm = vim::MoRef{"VirtualMachine", "vm-1"};
  results[0].host = "Lab-esx1";
  results[0].datastore = "ds-2";
  results[1].stage = MachineResult::Stage::Configuring;
  results[1].vm = vim::MoRef{"VirtualMachine", "vm-2"};
  results[2].stage = MachineResult::Stage::Cloning;
  const std::string text(results_json({"web-1", "web-2", "web-3"}, results).view());
  const json parsed = json::parse(text);
  EXPECT_EQ(parsed["machines"][0]["host"], "Lab-esx1");
  EXPECT_EQ(parsed["machines"][0]["datastore"], "ds-2");
  EXPECT_LT(text.find("\"host_keys\""), text.find("\"host\":"));
  EXPECT_EQ(parsed["machines"][1]["host"], nullptr);
  EXPECT_EQ(parsed["machines"][1]["datastore"], nullptr);
  EXPECT_FALSE(parsed["machines"][2].contains("host"));
  EXPECT_FALSE(parsed["machines"][2].contains("datastore"));
}

TEST(ResultsFile, NoMachines) {
  EXPECT_EQ(json::parse(results_json({}, {}).view()),
            json({{"machines", json::array()},
                  {"counts",
                   {{"machines", 0}, {"ready", 0}, {"failed", 0}, {"interrupted", 0}, {"not_started", 0}, {"skipped", 0}}}}));
}

// A command that stopped before cloning: no machines, and the reason after
// the counts, escaped as any text.
TEST(ResultsFile, StoppedBeforeCloning) {
  const Secret text = results_json({}, {}, "Error: 'web\"1' already exist.");
  EXPECT_EQ(std::string(text.view()),
            "{\n  \"machines\": [],\n  \"counts\": {\"machines\": 0, \"ready\": 0, \"failed\": 0, \"interrupted\": 0, "
            "\"not_started\": 0, \"skipped\": 0},\n  \"stopped\": \"Error: 'web\\\"1' already exist.\"\n}\n");
  EXPECT_EQ(json::parse(text.view())["stopped"], "Error: 'web\"1' already exist.");
  EXPECT_FALSE(json::parse(results_json({}, {}).view()).contains("stopped"));
}

// Written whole or not at all: a target that cannot take the file is left as
// it was, with one WARNING and no new file beside it.
TEST(ResultsFile, AFailedWriteLeavesNothingBehind) {
  test::TempHome home;
  const std::string dir = home.path + "/out";
  fs::create_directory(dir);
  fs::create_directory(dir + "/taken");
  const std::vector<std::string> names = {"web"};
  const std::vector<MachineResult> results = {ready_machine("10.0.0.1", "abc")};
  test::LogCapture capture;
  EXPECT_FALSE(write_results_file(dir + "/taken", names, results));
  EXPECT_FALSE(write_results_file(dir + "/", names, results));
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "WARNING Results file '" + dir + "/taken' not written: Is a directory; the console's table "
                      "holds the results");
  EXPECT_EQ(lines[1], "WARNING Results file '" + dir + "/' not written: the name is no file name; the console's "
                      "table holds the results");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_empty(dir + "/taken"));

  // A file that is there is replaced, and is its owner's alone whatever the
  // umask and the old file's mode.
  test::write_file(dir + "/r.json", "old");
  fs::permissions(dir + "/r.json", fs::perms(0666));
  const mode_t old_mask = ::umask(0);
  EXPECT_TRUE(write_results_file(dir + "/r.json", names, results));
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/r.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(json::parse(test::read_file(dir + "/r.json"))["machines"][0]["root_password"], "abc");
}

}  // namespace
}  // namespace ostrel::create
