// The destroy command against the simulator: what it removes and how (power
// off first when a machine runs or is suspended), what it refuses before
// removing anything, the question on a terminal and -yes in a pipe.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "support/pty_session.h"
#include "support/scenario.h"

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A simulator with a configuration for it, and no guests: destroy logs in
// to no machine.
struct Server {
  explicit Server(std::vector<std::string> flags) : sim(std::move(flags)) { write_tool_config(home, sim); }

  RunResult ostrel(std::vector<std::string> args) const { return home.ostrel(std::move(args), options()); }
  std::unique_ptr<Child> start(std::vector<std::string> args) const {
    return home.start_ostrel(std::move(args), options());
  }
  RunOptions options() const {
    RunOptions options;
    options.cwd = home.path;
    options.stdin_text = std::string(Scenario::PASSPHRASE) + "\n";
    return options;
  }
  PtySession start_on_terminal(std::vector<std::string> args) const {
    args.insert(args.begin(), OSTREL_BINARY);
    return PtySession(args, {{"HOME", home.path}}, home.path);
  }
  // Machine name → power state, for every machine the simulator holds.
  std::map<std::string, std::string> machines() const {
    std::map<std::string, std::string> out;
    for (const auto& vm : sim.get_json("/vsim/vms")) out[vm["name"]] = vm["power_state"];
    return out;
  }
  int calls(const std::string& method) const { return sim.get_json("/vsim/calls")["methods"].value(method, 0); }
  std::string command_log(const std::string& file) const {
    return read_file(home.path + "/.ostrel/logs/by-new_name/" + file);
  }

  Vsim sim;
  TempHome home;
};

// The table that ends a destroy: name → outcome, and the counts line.
struct RemovalTable {
  std::map<std::string, std::string> outcomes;
  std::string counts;
};

RemovalTable removal_table_of(const std::string& out) {
  RemovalTable table;
  std::istringstream in(out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  size_t header = lines.size();
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].starts_with("NAME ") && lines[i].find("OUTCOME") != std::string::npos &&
        lines[i].find("POWER") == std::string::npos)
      header = i;
  if (header == lines.size()) return table;
  const size_t outcome_at = lines[header].find("OUTCOME");
  size_t i = header + 1;
  for (; i + 1 < lines.size(); ++i) {
    std::string name = lines[i].substr(0, outcome_at);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    table.outcomes[name] = lines[i].size() > outcome_at ? lines[i].substr(outcome_at) : "";
  }
  if (i < lines.size()) table.counts = lines[i];
  return table;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A terminal's output without its colours.
std::string plain(const std::string& text) {
  static const std::regex ansi("\x1b\\[[0-9;?]*[A-Za-z]");
  return std::regex_replace(text, ansi, "");
}

struct Model {
  std::string name;
  std::vector<std::string> flags;
};

class DestroyOn : public ::testing::TestWithParam<Model> {};

// One machine off, one on and one suspended: the two that are not off are
// powered off first, then all three are destroyed; a machine whose name
// only begins like theirs stays.
TEST_P(DestroyOn, RemovesEachMachineAndPowersOffThoseNotOff) {
  std::vector<std::string> flags = GetParam().flags;
  flags.insert(flags.end(), {"-vm", "web-1", "-vm-on", "web-2", "-vm-suspended", "web-3", "-vm-on", "web-33",
                             "-vm", "web"});
  Server s(flags);
  ASSERT_EQ(s.machines().at("web-3"), "suspended");
  auto r = s.ostrel({"destroy", "web", "-n", "3", "-yes", "1"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;

  const auto left = s.machines();
  for (const char* gone : {"web-1", "web-2", "web-3"}) EXPECT_FALSE(left.count(gone)) << gone;
  EXPECT_EQ(left.at("web-33"), "poweredOn");
  EXPECT_TRUE(left.count("web"));
  EXPECT_TRUE(left.count("ubuntu-template"));
  EXPECT_EQ(s.calls("PowerOffVM_Task"), 2);
  EXPECT_EQ(s.calls("Destroy_Task"), 3);
  // Each went through the simulator's schema check (the fixture fails a
  // test whose requests broke it).
  const json checked = s.sim.get_json("/vsim/schema")["methods"];
  EXPECT_EQ(checked.value("PowerOffVM_Task", 0), 2);
  EXPECT_EQ(checked.value("Destroy_Task", 0), 3);

  EXPECT_TRUE(has(r.out, "| INFO     | [web-2] Powering off (poweredOn)\n")) << r.out;
  EXPECT_TRUE(has(r.out, "| INFO     | [web-3] Powering off (suspended)\n")) << r.out;
  EXPECT_FALSE(has(r.out, "[web-1] Powering off")) << r.out;
  for (const char* name : {"web-1", "web-2", "web-3"})
    EXPECT_TRUE(has(r.out, std::string("| SUCCESS  | [") + name + "] Removed\n")) << r.out;
  const auto table = removal_table_of(r.out);
  EXPECT_EQ(table.outcomes, (std::map<std::string, std::string>{
                                {"web-1", "removed"}, {"web-2", "removed"}, {"web-3", "removed"}}));
  EXPECT_EQ(table.counts, "3 machines: 3 removed, 0 failed, 0 not found");
  // The table is the last thing printed.
  EXPECT_TRUE(r.out.ends_with(table.counts + "\n")) << r.out;

  // Its own log, beside the creation logs; a second command gets the next
  // name, and finding none of its machines is a failure.
  EXPECT_TRUE(has(s.command_log("destroy web.log"), "[web-3] Removed")) << s.command_log("destroy web.log");
  auto again = s.ostrel({"destroy", "web", "-n", "3", "-yes", "1"});
  EXPECT_EQ(again.status, 1) << again.out;
  for (const char* name : {"web-1", "web-2", "web-3"})
    EXPECT_TRUE(has(again.out, std::string("| WARNING  | Machine not found: ") + name + "\n")) << again.out;
  EXPECT_EQ(removal_table_of(again.out).counts, "3 machines: 0 removed, 0 failed, 3 not found");
  EXPECT_TRUE(has(s.command_log("destroy web (1).log"), "Machine not found: web-1"));
  EXPECT_EQ(s.calls("Destroy_Task"), 3);
}

INSTANTIATE_TEST_SUITE_P(Servers, DestroyOn,
                         ::testing::Values(Model{"Vcenter", {}}, Model{"StandaloneHost", {"-model", "ESX"}}),
                         [](const auto& info) { return info.param.name; });

// Names that destroy must not take: each stops the command before anything
// is removed, also the machines of other names that it could remove.
TEST(Destroy, RefusesTemplatesAndNamesHeldBySeveralMachines) {
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"-vm", "web-1", "-vm-template", "web-2"},
       {"destroy", "web", "-n", "2", "-yes", "1"},
       "Error: 'web-2' is a template; destroy removes virtual machines only."},
      // Not marked as a template, but named as create's templates are: on a
      // standalone host, which has no templates, that is what they are.
      {{}, {"destroy", "ubuntu-template", "-yes", "1"},
       "Error: 'ubuntu-template' is a template; destroy removes virtual machines only."},
      // Marked as a template, with a name of its own.
      {{"-vm-template", "golden"}, {"destroy", "golden", "-yes", "1"},
       "Error: 'golden' is a template; destroy removes virtual machines only."},
      {{"-folder", "a", "-vm-on", "web-1", "-vm", "a/web-2", "-vm", "web-2"},
       {"destroy", "web", "-n", "2", "-yes", "1"},
       "Error: 2 machines are named 'web-2'; destroy removes a name only when one machine holds it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    Server s(c.flags);
    const auto before = s.machines();
    auto r = s.ostrel(c.args);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(has(r.out, "| ERROR    | " + c.error + "\n")) << r.out;
    EXPECT_EQ(s.machines(), before);
    EXPECT_EQ(s.calls("PowerOffVM_Task") + s.calls("Destroy_Task"), 0);
    EXPECT_TRUE(removal_table_of(r.out).outcomes.empty()) << r.out;
  }
}

// A name not found is a WARNING and the others go on; a removal the server
// refuses is an ERROR with the fault, its machine stays and the status is 1.
TEST(Destroy, NotFoundAndRefusedRemovalsAreReportedAndTheOthersGoOn) {
  Server s({"-vm-on", "web-1", "-vm", "web-3", "-vm", "web-4", "-destroy-fail", "web-3"});
  auto r = s.ostrel({"destroy", "web", "-n", "4", "-yes", "1", "-w", "1"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(has(r.out, "| WARNING  | Machine not found: web-2\n")) << r.out;
  EXPECT_TRUE(has(r.out, "| ERROR    | [web-3] Not removed: vim.fault.FileLocked: ")) << r.out;
  const auto table = removal_table_of(r.out);
  EXPECT_EQ(table.outcomes, (std::map<std::string, std::string>{{"web-1", "removed"},
                                                                {"web-2", "not found"},
                                                                {"web-3", "failed: FileLocked"},
                                                                {"web-4", "removed"}}));
  EXPECT_EQ(table.counts, "4 machines: 2 removed, 1 failed, 1 not found");
  const auto left = s.machines();
  EXPECT_TRUE(left.count("web-3"));
  EXPECT_FALSE(left.count("web-1"));
  EXPECT_FALSE(left.count("web-4"));
}

// Ctrl-C while machines are removed: the machine in work is carried to its
// end, the ones no worker took yet are left out, as they were.
TEST(Destroy, CtrlCLeavesOutTheMachinesNotStartedYet) {
  // Each power-off is reported done 3 s after its task: the first machine
  // is still in work when Ctrl-C comes.
  Server s({"-vm-on", "web-1", "-vm-on", "web-2", "-vm-on", "web-3", "-power-off-lag", "3s"});
  auto child = s.start({"destroy", "web", "-n", "3", "-w", "1", "-yes", "1"});
  ASSERT_TRUE(child->wait_for_output("[web-1] Powering off", std::chrono::seconds(60))) << child->out();
  child->signal(SIGINT);
  const RunResult r = child->finish();
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "| INFO     | Interrupted: 2 machines not started yet left out\n")) << r.out;
  EXPECT_TRUE(has(r.out, "| SUCCESS  | [web-1] Removed\n")) << r.out;
  EXPECT_FALSE(has(r.out, "[web-2] Removing")) << r.out;
  const auto table = removal_table_of(r.out);
  EXPECT_EQ(table.outcomes, (std::map<std::string, std::string>{{"web-1", "removed"},
                                                                {"web-2", "not started, interrupted"},
                                                                {"web-3", "not started, interrupted"}}));
  EXPECT_EQ(table.counts, "3 machines: 1 removed, 0 failed, 0 not found, 2 not started");
  const auto left = s.machines();
  EXPECT_FALSE(left.count("web-1"));
  EXPECT_EQ(left.at("web-2"), "poweredOn");
  EXPECT_EQ(left.at("web-3"), "poweredOn");
  EXPECT_EQ(s.calls("PowerOffVM_Task"), 1);
  EXPECT_EQ(s.sim.get_json("/vsim/sessions").size(), 0u) << "logged out after Ctrl-C";
}

// -c FILE: the settings come from that file (relative to the current
// directory), only the first -c counts, and ~/.ostrel/config.json is not
// read.
TEST(Destroy, TheSettingsOfDashC) {
  Server s({"-vm", "web"});
  const std::string home_config = s.home.path + "/.ostrel/config.json";
  fs::copy_file(home_config, s.home.path + "/lab.json");
  // The usual file names a datacenter the server does not have.
  write_tool_config(s.home, s.sim, R"({"datacenter": "DC9"})");
  const std::string usual = read_file(home_config);
  auto r = s.ostrel({"destroy", "web", "-yes", "1"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(has(r.out, "| ERROR    | Datacenter not found: DC9\n")) << r.out;
  EXPECT_TRUE(s.machines().count("web"));

  r = s.ostrel({"destroy", "web", "-yes", "1", "-c", "lab.json", "-c", "nosuch.json"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(removal_table_of(r.out).outcomes, (std::map<std::string, std::string>{{"web", "removed"}})) << r.out;
  EXPECT_FALSE(s.machines().count("web"));
  EXPECT_EQ(read_file(home_config), usual);
}

// Without a terminal destroy cannot ask: it wants -yes with a value, and
// says so before it reads the configuration or the passphrase.
TEST(Destroy, WithoutATerminalItWantsYesBeforeTheConfiguration) {
  Server s({"-vm", "web"});
  for (const auto& args : std::vector<std::vector<std::string>>{{"destroy", "web"}, {"destroy", "web", "-yes"}}) {
    auto r = s.ostrel(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.out, "| ERROR    | Error: destroy asks before it removes; give -yes 1 where no one can answer.\n"))
        << r.out;
    EXPECT_FALSE(has(r.out, "Passphrase")) << r.out;
  }
  EXPECT_TRUE(s.machines().count("web"));
  EXPECT_EQ(s.sim.get_json("/vsim/events").size(), 0u);

  TempHome no_config;
  auto r = no_config.ostrel({"destroy", "web"});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(has(r.out, "Init before using program")) << r.out;
}

// On a terminal it lists what it would remove and asks; only "yes" goes on.
TEST(Destroy, OnATerminalItListsTheMachinesAndAsks) {
  Server s({"-folder", "apps", "-vm", "apps/web-1", "-vm-on", "web-2", "-vm-suspended", "web-3"});
  {
    auto pty = s.start_on_terminal({"destroy", "web", "-n", "3"});
    pty.until("Passphrase: ");
    pty.wait_echo_off();
    pty.type_line(Scenario::PASSPHRASE);
    const std::string shown = pty.until("Remove 3 machines (2 powered on)? Type yes to go on: ");
    EXPECT_TRUE(has(shown, "NAME   POWER       FOLDER\n")) << shown;
    EXPECT_TRUE(has(shown, "web-1  poweredOff  apps\n")) << shown;
    EXPECT_TRUE(has(shown, "web-2  poweredOn   vm\n")) << shown;
    EXPECT_TRUE(has(shown, "web-3  suspended   vm\n")) << shown;
    pty.type_line("y");
    EXPECT_EQ(pty.wait(), 1) << pty.output();
    EXPECT_TRUE(has(plain(pty.rest()), "| INFO     | Nothing removed.\n")) << pty.output();
    EXPECT_EQ(s.machines().size(), 4u);
    EXPECT_EQ(s.calls("Destroy_Task"), 0);
  }
  auto pty = s.start_on_terminal({"destroy", "web", "-n", "3"});
  pty.until("Passphrase: ");
  pty.wait_echo_off();
  pty.type_line(Scenario::PASSPHRASE);
  pty.until("Type yes to go on: ");
  pty.type_line("yes");
  EXPECT_EQ(pty.wait(), 0) << pty.output();
  const auto table = removal_table_of(plain(pty.rest()));
  EXPECT_EQ(table.counts, "3 machines: 3 removed, 0 failed, 0 not found") << pty.output();
  EXPECT_EQ(s.machines().size(), 1u);
}

}  // namespace
}  // namespace ostrel::test
