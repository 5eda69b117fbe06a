// After a partial failure: create run again with -skip-existing for the
// names that are missing, destroy for the machines that failed, and
// -cleanup, which removes them at the end of the run that made them.

#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "support/scenario.h"

namespace ostrel::test {
namespace {

using nlohmann::json;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The names of the machines cloned.
std::set<std::string> cloned(Scenario& s) {
  std::set<std::string> names;
  for (const auto& c : s.vsim().get_json("/vsim/clones")) names.insert(c["name"].get<std::string>());
  return names;
}

std::map<std::string, std::string> power_states(Scenario& s) {
  std::map<std::string, std::string> out;
  for (const auto& vm : s.vsim().get_json("/vsim/vms")) out[vm["name"]] = vm["power_state"];
  return out;
}

// The plan every machine runs: it shows the machine's number and count.
const char kValuesPlan[] = "after-reboot:\n  show:\n    - echo \"$OSTREL_NAME $OSTREL_INDEX/$OSTREL_COUNT\"\n";

// Two of five names exist (one running, one off): the other three are made,
// the two are not touched, and everything the operator reads counts them.
TEST(SkipExisting, MakesTheMissingNamesAndLeavesTheOthersAsTheyAre) {
  ScenarioOptions o;
  o.guests = 3;
  o.vsim_flags = {"-vm-on", "web-2", "-vm", "web-4"};
  Scenario s(o);
  s.write_config();
  s.write_plan("values.yml", kValuesPlan);
  auto r = s.ostrel({"create", "ubuntu", "web", "-n", "5", "-skip-existing", "1", "-f", "values.yml", "-o",
                     "out.json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  EXPECT_TRUE(has(r.out, "| INFO     | Existing, left as they are: web-2, web-4\n")) << r.out;
  EXPECT_EQ(cloned(s), (std::set<std::string>{"web-1", "web-3", "web-5"}));
  EXPECT_TRUE(records_of(r.out, "web-2").empty()) << r.out;
  EXPECT_TRUE(records_of(r.out, "web-4").empty()) << r.out;
  const auto power = power_states(s);
  EXPECT_EQ(power.at("web-2"), "poweredOn");
  EXPECT_EQ(power.at("web-4"), "poweredOff");
  // The plans see the numbers of the whole command.
  EXPECT_TRUE(has(r.out, "| INFO     | [web-5] > web-5 5/5\n")) << r.out;
  EXPECT_TRUE(has(r.out, "| INFO     | [web-3] > web-3 3/5\n")) << r.out;

  const auto table = result_table_of(r.out);
  ASSERT_TRUE(table.found) << r.out;
  ASSERT_EQ(table.rows.size(), 5u);
  for (size_t i : {1u, 3u}) {
    EXPECT_EQ(table.rows[i].outcome, "existed, skipped") << table.rows[i];
    EXPECT_EQ(table.rows[i].ipv4, "-");
    EXPECT_EQ(table.rows[i].password, "");
  }
  EXPECT_EQ(table.rows[4].outcome, "ready");
  EXPECT_EQ(table.counts, "5 machines: 3 ready, 0 failed, 2 skipped");

  const json results = json::parse(read_file(s.workdir() + "/out.json"));
  EXPECT_EQ(results["machines"][1], json({{"name", "web-2"},
                                          {"ipv4", nullptr},
                                          {"outcome", "existed, skipped"},
                                          {"ready", false},
                                          {"root_password", nullptr},
                                          {"host_keys", nullptr}}));
  EXPECT_EQ(results["machines"][0]["ready"], true);
  EXPECT_EQ(results["counts"],
            json({{"machines", 5}, {"ready", 3}, {"failed", 0}, {"interrupted", 0}, {"not_started", 0}, {"skipped", 2}}));
}

// Every name exists: nothing is cloned, the table lists them all, and the
// command succeeded.
TEST(SkipExisting, WhenEveryNameExistsNothingIsCloned) {
  ScenarioOptions o;
  o.guests = 0;
  o.vsim_flags = {"-vm", "web-1", "-vm", "web-2"};
  Scenario s(o);
  s.write_config();
  auto r = s.ostrel({"create", "ubuntu", "web", "-n", "2", "-skip-existing"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(cloned(s).empty());
  EXPECT_EQ(s.vsim().get_json("/vsim/calls")["methods"].value("CloneVM_Task", 0), 0);
  const auto table = result_table_of(r.out);
  ASSERT_EQ(table.rows.size(), 2u) << r.out;
  EXPECT_EQ(table.rows[0].outcome, "existed, skipped");
  EXPECT_EQ(table.counts, "2 machines: 0 ready, 0 failed, 2 skipped");
}

// A name held by a template, by two machines or by the template the command
// clones from still stops the command before anything is cloned.
TEST(SkipExisting, TemplatesAndNamesOfSeveralMachinesStillStopTheCommand) {
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> names;  // the new name, and -n with its count
    std::string clash;
  };
  const Case cases[] = {
      {{"-vm", "web-1", "-vm-template", "web-2"}, {"web", "-n", "2"}, "web-2"},
      {{"-folder", "a", "-vm", "a/web-2", "-vm", "web-2"}, {"web", "-n", "2"}, "web-2"},
      {{}, {"ubuntu-template"}, "ubuntu-template"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clash);
    ScenarioOptions o;
    o.guests = 0;
    o.vsim_flags = c.flags;
    Scenario s(o);
    s.write_config();
    std::vector<std::string> args = {"create", "ubuntu"};
    args.insert(args.end(), c.names.begin(), c.names.end());
    args.insert(args.end(), {"-skip-existing", "1"});
    auto r = s.ostrel(args);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(has(r.out, "| ERROR    | Error: '" + c.clash + "' already exist.\n")) << r.out;
    EXPECT_TRUE(cloned(s).empty());
  }
}

// A plan that fails on the machines numbered 2 and 4: there its command
// ends the shell, which fails the plan (a command's exit status does not).
const char kFailingPlan[] =
    "after-reboot:\n  check:\n    - test \"$OSTREL_INDEX\" != 2 -a \"$OSTREL_INDEX\" != 4 || exit 1\n";

// -cleanup removes what this run made and did not end ready: a plan's
// failure counts, a clone that failed made nothing to remove, a removal the
// server refuses is an ERROR and keeps the machine. A machine removed has
// no keys in known_hosts nor in the results file; one kept has.
TEST(Cleanup, RemovesTheMachinesThatDidNotEndReady) {
  ScenarioOptions o;
  o.guests = 4;
  o.vsim_flags = {"-clone-fail", "web-3", "-destroy-fail", "web-4"};
  Scenario s(o);
  s.write_config();
  s.write_plan("check.yml", kFailingPlan);
  auto r = s.ostrel({"create", "ubuntu", "web", "-n", "4", "-f", "check.yml", "-cleanup", "1", "-o", "out.json",
                     "-known-hosts", "known_hosts"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;

  EXPECT_TRUE(has(r.out, "| INFO     | [web-2] Removed (it did not end ready: plan failed: check.yml)\n")) << r.out;
  EXPECT_TRUE(has(r.out, "| ERROR    | [web-4] Not removed: vim.fault.FileLocked: ")) << r.out;
  EXPECT_FALSE(has(r.out, "[web-3] Removed")) << r.out;
  const auto power = power_states(s);
  EXPECT_FALSE(power.count("web-2"));
  EXPECT_EQ(power.at("web-1"), "poweredOn");
  EXPECT_TRUE(power.count("web-4"));

  const auto table = result_table_of(r.out);
  ASSERT_TRUE(table.at_end) << r.out;
  ASSERT_EQ(table.rows.size(), 4u);
  EXPECT_EQ(table.rows[0].outcome, "ready");
  EXPECT_EQ(table.rows[1].outcome, "plan failed: check.yml, removed");
  EXPECT_EQ(table.rows[2].outcome, "clone failed");
  EXPECT_EQ(table.rows[3].outcome, "plan failed: check.yml");
  EXPECT_EQ(table.counts, "4 machines: 1 ready, 3 failed");
  const json results = json::parse(read_file(s.workdir() + "/out.json"));
  EXPECT_EQ(results["machines"][1]["outcome"], "plan failed: check.yml, removed");
  EXPECT_EQ(results["machines"][3]["outcome"], "plan failed: check.yml");
  EXPECT_EQ(results["machines"][1]["host_keys"], nullptr);
  EXPECT_EQ(results["machines"][0]["host_keys"].size(), 1u);
  EXPECT_EQ(results["machines"][3]["host_keys"].size(), 1u);
  std::set<std::string> hosts;
  std::istringstream known(read_file(s.workdir() + "/known_hosts"));
  for (std::string line; std::getline(known, line);) hosts.insert(line.substr(0, line.find(',')));
  EXPECT_EQ(hosts, (std::set<std::string>{"web-1", "web-4"}));
  EXPECT_TRUE(has(r.out, "| INFO     | Host keys written to known_hosts: 2 keys of 2 machines\n")) << r.out;
}

// After the second Ctrl-C nothing is removed: one WARNING names the machines
// kept.
TEST(Cleanup, NothingIsRemovedAfterTheSecondCtrlC) {
  ScenarioOptions o;
  o.guests = 0;
  o.vsim_flags = {"-no-ip", "web-1", "-no-ip", "web-2"};
  Scenario s(o);
  s.write_config();
  auto child = s.start_ostrel({"create", "ubuntu", "web", "-n", "2", "-cleanup", "1"});
  for (const char* machine : {"web-1", "web-2"})
    ASSERT_TRUE(child->wait_for_output(std::string("[") + machine + "] Waiting VirtualMachine..",
                                       std::chrono::seconds(60)))
        << child->out();
  child->signal(SIGINT);
  ASSERT_TRUE(child->wait_for_output("Exited by KeyboardInterrupt", std::chrono::seconds(5))) << child->out();
  child->signal(SIGINT);
  const RunResult r = child->finish();
  EXPECT_TRUE(has(r.out, "| WARNING  | Cleanup left out after the second Ctrl-C; kept: web-1, web-2\n")) << r.out;
  EXPECT_EQ(s.vsim().get_json("/vsim/calls")["methods"].value("Destroy_Task", 0), 0);
  const auto power = power_states(s);
  EXPECT_TRUE(power.count("web-1") && power.count("web-2"));
  EXPECT_EQ(result_table_of(r.out).rows.at(0).outcome, "interrupted") << r.out;
}

}  // namespace
}  // namespace ostrel::test
