// The create command from the command line to ready machines, against the
// vSphere simulator and real test guests.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "support/scenario.h"

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the create command inside a Scenario and compares what it prints with what the simulator
// and the guests hold afterwards. A test fills ScenarioOptions before building the Scenario,
// writes the config, runs or starts the command, then reads its records and result table; the
// simulator's own lists of clones, calls and sessions serve as the second witness. This plan
// writes /root/prepared before the reboot and reads it back after it. Its two stages also print
// differently: setup only counts its steps, so before-ok never shows, while check prints each
// command and its output.
const char kPlan[] = R"(before-reboot:
  setup:
    - echo prepared > /root/prepared
    - echo before-ok
after-reboot:
  check:
    - cat /etc/hostname
    - cat /root/prepared
)";

// Takes the first match only and gives "" when the machine has no password record, which is also
// what the table holds for a machine that was not made. The name goes into the pattern as it is,
// so it must hold no regex metacharacters; the hyphen in names like web-1 is literal there.
std::string password_of(const std::string& console, const std::string& machine) {
  std::smatch m;
  std::regex re("\\[" + machine + "\\] Password for root: ([A-Za-z0-9]+)");
  return std::regex_search(console, m, re) ? m[1].str() : "";
}

// Plain substring search through every regular file below the directory. An empty secret is found
// in the first file read, so callers must check the secret's length first. A directory that does
// not exist throws instead of returning false, so a wrong path cannot pass for a clean result.
bool files_hold(const fs::path& dir, const std::string& secret) {
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && read_file(e.path().string()).find(secret) != std::string::npos)
      return true;
  return false;
}

// No -w is given, so this run also pins the default of two workers. Three names are the fewest
// that show a job waiting for a free worker.
TEST(CreateEndToEnd, ThreeMachinesTwoAtATime) {
  // The server also offers HTTP/2, as a real one's proxy may.
  Scenario s(ScenarioOptions{.vsim_flags = {"-h2"}});
  s.write_config();
  s.write_plan("plan.yml", kPlan);
  auto r = s.ostrel({"create", "ubuntu", "web", "-n", "3", "-f", "plan.yml"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("| SUCCESS  | Connected to "), std::string::npos);

  // Holds indexes into the console records, not times: the order of the lines is enough to tell
  // which machines overlapped.
  std::vector<std::pair<size_t, size_t>> spans;  // first and last console record of each machine
  const auto console = record_texts(r.out);
  for (int m = 1; m <= 3; ++m) {
    const std::string name = "web-" + std::to_string(m);
    // With two machines in work at once, which guest a clone gets is not fixed, so it is looked up
    // from the output. Guests count from 1 and 0 means none was found; the test stops there
    // because k selects the guest in the checks below.
    int k = s.guest_of(r.out, name);
    ASSERT_NE(k, 0) << name << " got no guest address:\n" << r.out;
    const std::string ip = s.guests().ip(k);
    const std::string password = password_of(r.out, name);
    // Must stop the test when it fails: with an empty password the searches below for a leaked one
    // would match any text.
    ASSERT_EQ(password.size(), 12u) << r.out;
    // The list is compared whole, so an extra, missing or swapped record fails. The password
    // record comes before the plan's first stage, and the connection after the reboot is reported
    // without a key file. IPv6 stays in the list with nothing after it, trailing space included.
    const std::vector<std::string> expected = {
        "[" + name + "] Cloning from 'ubuntu-template'",
        "[" + name + "] Cloned",
        "[" + name + "] Waiting VirtualMachine..",
        "[" + name + "] IPv4: " + ip,
        "[" + name + "] IPv6: ",
        "[" + name + "] [SSH] Connected to " + ip + " as root (key_file='rsa')",
        "[" + name + "] Password for root: " + password,
        "[" + name + "] [YML] Before-Reboot.",
        "[" + name + "] [YML] Executing plan.yml..",
        "[" + name + "] [YML] setup. Steps: 2.",
        "[" + name + "] [YML] setup: 1/2",
        "[" + name + "] [YML] setup: 2/2",
        "[" + name + "] Rebooting",
        "[" + name + "] [SSH] Connected to " + ip + " as root",
        "[" + name + "] [YML] After-Reboot.",
        "[" + name + "] [YML] check. Steps: 2.",
        "[" + name + "] < cat /etc/hostname",
        "[" + name + "] > " + name,
        "[" + name + "] < cat /root/prepared",
        "[" + name + "] > prepared",
    };
    EXPECT_EQ(records_of(r.out, name), expected);

    // What the guest holds now: the new password, the host name, a new boot.
    EXPECT_TRUE(verify_password(password, s.guests().shadow_hash(k))) << name;
    // Read from the guest itself, so it does not depend on what the command or the plan's cat
    // printed.
    EXPECT_EQ(s.guests().read_guest_file(k, "/etc/hostname"), name + "\n");
    EXPECT_EQ(s.guests().reboots(k), 1);
    EXPECT_FALSE(files_hold(s.guests().guest_root_dir(k), password))
        << "the root password was left in a file under the guest's /root";
    // The password is for the operator's eyes only.
    EXPECT_EQ(s.creation_log("web.log").find(password), std::string::npos);
    EXPECT_EQ(s.home().run_logs().find(password), std::string::npos);

    // Starting values for a minimum and a maximum: the first matching record lowers one and raises
    // the other. The closing bracket in the searched text keeps web-1 from matching a name such as
    // web-10.
    size_t first = console.size(), last = 0;
    for (size_t i = 0; i < console.size(); ++i)
      if (console[i].find("| [" + name + "] ") != std::string::npos) {
        first = std::min(first, i);
        last = i;
      }
    spans.emplace_back(first, last);
  }
  // The result table ends the output: every machine ready, with the
  // address and the password its records showed; it reaches no log file.
  const ResultTable table = result_table_of(r.out);
  ASSERT_TRUE(table.found) << r.out;
  EXPECT_TRUE(table.at_end) << r.out;
  // Built from the records, not from constants, so the table and the records must agree on each
  // address and password. The rows are expected in the order of the names, whichever machine ended
  // first.
  std::vector<TableRow> rows;
  for (int m = 1; m <= 3; ++m) {
    const std::string name = "web-" + std::to_string(m);
    rows.push_back({name, s.guests().ip(s.guest_of(r.out, name)), "ready", password_of(r.out, name)});
  }
  EXPECT_EQ(table.rows, rows);
  EXPECT_EQ(table.counts, "3 machines: 3 ready, 0 failed");
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "colour on a pipe";
  // Searches for the table's column heading, so the table is noticed in a log even if its password
  // cells were blanked.
  EXPECT_EQ(s.creation_log("web.log").find("ROOT PASSWORD"), std::string::npos);
  EXPECT_EQ(s.home().run_logs().find("ROOT PASSWORD"), std::string::npos);

  // Two at a time: web-3 starts only once web-1 or web-2 has ended.
  EXPECT_GT(spans[2].first, std::min(spans[0].second, spans[1].second));
  EXPECT_LT(spans[1].first, spans[0].second) << "web-1 and web-2 run together";

  // The creation log holds every console record but the password records.
  const auto logged = record_texts(s.creation_log("web.log"));
  // Checked one way only: the log may hold records the console does not show.
  for (const auto& rec : console) {
    if (rec.find("Password for root:") != std::string::npos) continue;
    EXPECT_NE(std::find(logged.begin(), logged.end(), rec), logged.end())
        << "missing from the creation log: " << rec;
  }
  EXPECT_EQ(json::parse(s.vsim().get("/vsim/sessions")).size(), 0u) << "a session was left open";

  // Every call went over HTTP/1.1, the session's on at most one connection
  // for each of the main thread and the two workers.
  std::map<std::string, int> protos;
  std::map<std::string, std::set<std::string>> conns;  // session -> client addresses
  const json trace = s.vsim().get_json("/vsim/trace");
  for (const auto& call : trace) {
    ++protos[call["proto"].get<std::string>()];
    // Calls that carry no session are counted by protocol above but left out here, since they
    // belong to no session's connections.
    if (call.value("session", "") != "") conns[call["session"]].insert(call["conn"].get<std::string>());
  }
  // A single call over another protocol would add a second key and lower this count, so comparing
  // the whole map covers both.
  EXPECT_EQ(protos, (std::map<std::string, int>{{"HTTP/1.1", int(trace.size())}}));
  // The next line dereferences begin(), so an empty map has to end the test here.
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_LE(conns.begin()->second.size(), 3u);
}

// One run of the command with its own config file. In the table below an empty error goes with
// status 0, and an expected error with status 1.
struct LookupCase {
  std::string title;
  std::vector<std::string> args;
  std::string config;
  std::string error;  // the one ERROR record expected, or "" for none
  int status;
};

TEST(CreateEndToEnd, LookupsStopBeforeAnythingIsCloned) {
  ScenarioOptions o;
  o.guests = 1;
  o.vsim_flags = {"-vm", "web", "-vm", "web-2", "-vm", "other/ubuntu-template", "-vm", "Web-1",
                  "-pool", "child", "-pool", "child/grandchild", "-datastore", "datastore1",
                  "-datastore", "datastore2"};
  Scenario s(o);
  const LookupCase cases[] = {
      {"datacenter case differs", {"create", "ubuntu", "new"}, R"({"datacenter": "dc0"})",
       "Datacenter not found: dc0", 1},
      {"clash before template", {"create", "nosuch", "web"}, "{}", "Error: 'web' already exist.", 1},
      {"clash on web-2", {"create", "ubuntu", "web", "-n", "3"}, "{}",
       "Error: 'web-2' already exist.", 1},
      {"new name is the template", {"create", "ubuntu", "ubuntu-template"}, "{}",
       "Error: 'ubuntu-template' already exist.", 1},
      {"count given twice", {"create", "nosuch", "web", "-n", "1", "-n", "2"}, "{}",
       "Template: nosuch-template - not found", 1},
      {"count without value", {"create", "nosuch", "web", "-n"}, "{}",
       "Error: 'web' already exist.", 1},
      {"options before the names", {"create", "-n", "3", "ubuntu", "web"}, "{}",
       "Template: -n-template - not found", 1},
      {"base ends in -template", {"create", "ubuntu-template", "x"}, "{}",
       "Template: ubuntu-template-template - not found", 1},
      {"template case differs", {"create", "Ubuntu", "x"}, "{}",
       "Template: Ubuntu-template - not found", 1},
      {"grandchild pool", {"create", "ubuntu", "x"}, R"({"resource_pool": "grandchild"})",
       "Resource pool not found: grandchild", 1},
      {"pool case differs", {"create", "ubuntu", "x"}, R"({"resource_pool": "Child"})",
       "Resource pool not found: Child", 1},
      {"missing datastore", {"create", "ubuntu", "x"}, R"({"datastore": "nosuch"})",
       "Datastore not found: nosuch", 1},
      {"count zero", {"create", "ubuntu", "web", "-n", "0"}, R"({"resource_pool": "child"})", "", 0},
      {"count not a number", {"create", "ubuntu", "x", "-n", "3x"}, "{}",
       "Error: the count after -n must be a whole number from 0 to 100000, not '3x'.", 1},
      // The bound of -n: 100,000 machines pass a check run, one more is refused.
      {"most machines, checked", {"create", "ubuntu", "x", "-n", "100000", "-check", "1"}, "{}", "", 0},
      {"count past the bound", {"create", "ubuntu", "x", "-n", "100001"}, "{}",
       "Error: the count after -n must be a whole number from 0 to 100000, not '100001'.", 1},
      {"no workers", {"create", "ubuntu", "x", "-w", "0"}, "{}",
       "Error: the count after -w must be a whole number from 1 to 16, not '0'.", 1},
      {"too many workers", {"create", "ubuntu", "x", "-n", "20", "-w", "17"}, "{}",
       "Error: the count after -w must be a whole number from 1 to 16, not '17'.", 1},
      {"workers not a number", {"create", "ubuntu", "x", "-w", "two"}, "{}",
       "Error: the count after -w must be a whole number from 1 to 16, not 'two'.", 1},
      {"workers with a sign", {"create", "ubuntu", "x", "-w", "+3"}, "{}",
       "Error: the count after -w must be a whole number from 1 to 16, not '+3'.", 1},
      {"workers empty", {"create", "ubuntu", "x", "-w", ""}, "{}",
       "Error: the count after -w must be a whole number from 1 to 16, not ''.", 1},
      {"first workers value counts", {"create", "ubuntu", "x", "-w", "99", "-w", "3"}, "{}",
       "Error: the count after -w must be a whole number from 1 to 16, not '99'.", 1},
      {"most workers, no names", {"create", "ubuntu", "web", "-n", "0", "-w", "16"}, "{}", "", 0},
      // A name the clone request's XML could not carry.
      {"name with a control character", {"create", "ubuntu", "we\x01" "b", "-n", "2"}, "{}",
       "Error: the new name must be UTF-8 without control characters, not 'we\\x01b'.", 1},
      {"name with a line break", {"create", "ubuntu", "web\nx"}, "{}",
       "Error: the new name must be UTF-8 without control characters, not 'web\\nx'.", 1},
      {"name not UTF-8", {"create", "ubuntu", "caf\xe9"}, "{}",
       "Error: the new name must be UTF-8 without control characters, not 'caf\\udce9'.", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    s.write_config(c.config);
    auto r = s.ostrel(c.args, std::chrono::seconds(60));
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    std::vector<std::string> errors;
    for (const auto& rec : record_texts(r.out))
      if (rec.rfind("ERROR    | ", 0) == 0) errors.push_back(rec.substr(11));
    if (c.error.empty())
      EXPECT_TRUE(errors.empty()) << r.out;
    else
      EXPECT_EQ(errors, std::vector<std::string>{c.error}) << r.out;
    EXPECT_EQ(r.out.find("Cloning from"), std::string::npos);
    EXPECT_FALSE(result_table_of(r.out).found) << "a table with nothing cloned:\n" << r.out;
  }
  EXPECT_EQ(json::parse(s.vsim().get("/vsim/sessions")).size(), 0u);
}

// The name asked for is the datacenter's right one, as the expected message shows; only its place
// inside a folder keeps it from being found.
TEST(CreateEndToEnd, DatacenterInsideAFolderIsNotFound) {
  ScenarioOptions o;
  o.guests = 1;
  o.vsim_flags = {"-datacenter-folder", "nested"};
  Scenario s(o);
  s.write_config();
  auto r = s.ostrel({"create", "ubuntu", "x"}, std::chrono::seconds(60));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("| ERROR    | Datacenter not found: " + s.vsim().get_json("/vsim/info").value("datacenter", std::string()) + "\n"),
            std::string::npos)
      << r.out;
}

// One failed clone must not stop the others: web-1 and web-3 still go through to their last stage.
TEST(CreateEndToEnd, OneCloneFailingAmongThree) {
  ScenarioOptions o;
  o.vsim_flags = {"-clone-fail", "web-2"};
  Scenario s(o);
  s.write_config();
  auto r = s.ostrel({"create", "ubuntu", "web", "-n", "3"});
  EXPECT_EQ(r.status, 1) << "a machine that was not made must show in the status";
  auto failed = records_of(r.out, "web-2");
  // Exactly one record, because the error that follows carries no machine name and so is not among
  // web-2's records. It is looked for in the whole output instead.
  ASSERT_EQ(failed.size(), 1u) << r.out;
  EXPECT_EQ(failed[0], "[web-2] Cloning from 'ubuntu-template'");
  EXPECT_NE(r.out.find("| ERROR    | Error while cloning\n"), std::string::npos);
  for (const char* ok : {"web-1", "web-3"}) {
    auto recs = records_of(r.out, ok);
    ASSERT_FALSE(recs.empty());
    // No plan is given here, yet the After-Reboot heading is still written, which makes it a
    // usable sign that a machine reached its end.
    EXPECT_EQ(recs.back(), std::string("[") + ok + "] [YML] After-Reboot.") << r.out;
  }
  const ResultTable table = result_table_of(r.out);
  ASSERT_TRUE(table.found) << r.out;
  EXPECT_TRUE(table.at_end) << r.out;
  EXPECT_EQ(table.rows, (std::vector<TableRow>{
                            {"web-1", s.guests().ip(s.guest_of(r.out, "web-1")), "ready", password_of(r.out, "web-1")},
                            {"web-2", "-", "clone failed", ""},
                            {"web-3", s.guests().ip(s.guest_of(r.out, "web-3")), "ready", password_of(r.out, "web-3")},
                        }));
  EXPECT_EQ(table.counts, "3 machines: 2 ready, 1 failed");
  // Prints the table from its heading on. The check above that a table was found matters here:
  // without a heading rfind gives npos and substr throws.
  std::cout << r.out.substr(r.out.rfind("NAME "));
}

// The most clone tasks running at once, from the simulator's clone records.
size_t most_clones_at_once(const json& clones) {
  size_t most = 0;
  for (const auto& c : clones) {
    // The number running can only rise when a task starts, so looking at the start times alone
    // finds the peak. A task counts from its start up to but not including its end, and an end of
    // 0 means it still runs. With tasks 10-13, 11-14 and 13-16 the counts are 1, 2 and 2: at 13
    // the first has just ended, so the answer is 2, not 3.
    const int64_t at = c["start_ns"];
    size_t running = 0;
    for (const auto& d : clones)
      if (d["start_ns"].get<int64_t>() <= at && (d["end_ns"] == 0 || d["end_ns"].get<int64_t>() > at))
        ++running;
    most = std::max(most, running);
  }
  return most;
}

// The names of the clones in the order their tasks started, each run of
// `workers` names sorted: the jobs a pool of that many workers takes at once
// reach the server in any order among themselves.
std::vector<std::string> clone_waves(const json& clones, size_t workers) {
  std::vector<std::pair<int64_t, std::string>> started;
  for (const auto& c : clones) started.emplace_back(c["start_ns"], c["name"]);
  // Pairs sort by start time first and by name only when two times are equal.
  std::sort(started.begin(), started.end());
  std::vector<std::string> out;
  for (const auto& [at, name] : started) out.push_back(name);
  // Sorting stays inside each group, so a job taken too early still shows. With 2 workers, starts
  // of web-2, web-1, web-3, web-5, web-4 become web-1, web-2, web-3, web-5, web-4, which is still
  // out of order. The count must not be 0, or the loop would never advance. Names sort as text, so
  // web-10 would come before web-2.
  for (size_t i = 0; i < out.size(); i += workers)
    std::sort(out.begin() + i, out.begin() + std::min(out.size(), i + workers));
  return out;
}

// Machines prepared at once: with -w COUNT that many clones run together
// and never one more; without it, two. The clones fail on purpose after a
// while, so that each job is its clone alone and the jobs follow each
// other quickly. Jobs start in the order of the names, whatever the count.
TEST(CreateEndToEnd, WorkerCountBoundsTheClonesAtOnce) {
  const std::vector<std::string> names = {"web-1", "web-2", "web-3", "web-4", "web-5"};
  ScenarioOptions o;
  o.guests = 1;
  o.vsim_flags = {"-clone-delay", "3s"};
  for (const auto& name : names) o.vsim_flags.insert(o.vsim_flags.end(), {"-clone-fail", name});
  Scenario s(o);
  s.write_config();
  const std::pair<std::vector<std::string>, size_t> cases[] = {
      {{}, 2}, {{"-w", "3"}, 3}, {{"-w", "1"}, 1}, {{"-w", "16"}, 5}};
  size_t seen = 0;
  for (const auto& [flags, at_once] : cases) {
    SCOPED_TRACE(::testing::PrintToString(flags));
    std::vector<std::string> args = {"create", "ubuntu", "web", "-n", "5"};
    args.insert(args.end(), flags.begin(), flags.end());
    auto r = s.ostrel(args, std::chrono::seconds(120));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const json all = s.vsim().get_json("/vsim/clones");
    ASSERT_EQ(all.size(), seen + names.size()) << all.dump();
    const json clones(all.begin() + static_cast<long>(seen), all.end());
    seen = all.size();
    EXPECT_EQ(clone_waves(clones, at_once), names) << "not taken in the order of the names";
    EXPECT_EQ(most_clones_at_once(clones), at_once) << clones.dump();
    // How far apart the first wave's tasks began, against the 3 s each
    // runs: the margin a loaded machine has before the wave looks smaller.
    std::vector<int64_t> starts;
    for (const auto& clone : clones) starts.push_back(clone["start_ns"]);
    std::sort(starts.begin(), starts.end());
    std::cout << "clones at once with " << (flags.empty() ? "no -w" : "-w " + flags[1]) << ": "
              << most_clones_at_once(clones) << ", the first wave begun within "
              << (starts[at_once - 1] - starts[0]) / 1000000 << " ms\n";
    const auto table = result_table_of(r.out);
    ASSERT_EQ(table.rows.size(), names.size()) << r.out;
    for (const auto& row : table.rows) EXPECT_EQ(row.outcome, "clone failed") << row;
    EXPECT_EQ(table.counts, "5 machines: 0 ready, 5 failed");
  }
  EXPECT_EQ(json::parse(s.vsim().get("/vsim/sessions")).size(), 0u);
}

// Ctrl-C while the machines are in work: the interrupt is reported at once
// (before the first clone task has ended), every name handed over is
// carried to its end, the table and the -o file list them all after the
// interrupt, and the session is logged out; with the default two workers,
// with three, and with a results file.
TEST(CreateEndToEnd, InterruptCarriesTheMachinesHandedOverToTheirEnd) {
  struct Case {
    const char* title;
    int machines;
    std::vector<std::string> words;  // after the count
    size_t workers;
    bool results_file;
  } cases[] = {
      {"two workers", 2, {}, 2, false},
      {"three workers", 4, {"-w", "3"}, 3, false},
      {"a results file", 2, {"-o", "results.json"}, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    ScenarioOptions o;
    o.guests = c.machines;
    o.vsim_flags = {"-clone-delay", "3s"};
    Scenario s(o);
    s.write_config();
    std::vector<std::string> args = {"create", "ubuntu", "web", "-n", std::to_string(c.machines)};
    args.insert(args.end(), c.words.begin(), c.words.end());
    auto child = s.start_ostrel(args);
    ASSERT_TRUE(child->wait_for_output("Cloning from", std::chrono::seconds(60))) << child->out();
    child->signal(SIGINT);
    ASSERT_TRUE(child->wait_for_output("Exited by KeyboardInterrupt", std::chrono::seconds(30))) << child->out();
    auto r = child->finish();
    EXPECT_EQ(r.status, 0) << r.out;
    const size_t interrupted = r.out.find("Exited by KeyboardInterrupt");
    EXPECT_LT(interrupted, r.out.find("] Cloned")) << "the interrupt must be reported at once:\n" << r.out;

    std::vector<std::string> names;
    for (int m = 1; m <= c.machines; ++m) names.push_back("web-" + std::to_string(m));
    const json clones = s.vsim().get_json("/vsim/clones");
    EXPECT_EQ(clone_waves(clones, c.workers), names);
    EXPECT_EQ(most_clones_at_once(clones), c.workers) << clones.dump();
    std::vector<TableRow> rows;
    for (const auto& name : names) {
      const auto recs = records_of(r.out, name);
      ASSERT_FALSE(recs.empty()) << r.out;
      EXPECT_EQ(recs.back(), "[" + name + "] [YML] After-Reboot.") << r.out;
      EXPECT_GT(r.out.rfind("[" + name + "] [YML] After-Reboot."), interrupted) << r.out;
      rows.push_back({name, s.guests().ip(s.guest_of(r.out, name)), "ready", password_of(r.out, name)});
    }
    // The table of the machines handed over comes after their last records.
    const ResultTable table = result_table_of(r.out);
    ASSERT_TRUE(table.found) << r.out;
    EXPECT_TRUE(table.at_end) << r.out;
    EXPECT_GT(r.out.rfind("NAME "), interrupted);
    EXPECT_EQ(table.rows, rows) << r.out;
    const std::string n = std::to_string(c.machines);
    EXPECT_EQ(table.counts, n + " machines: " + n + " ready, 0 failed");
    if (c.results_file) {
      const json results = json::parse(read_file(s.workdir() + "/results.json"));
      ASSERT_EQ(results["machines"].size(), names.size()) << results.dump();
      for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(results["machines"][i]["name"], names[i]);
        EXPECT_EQ(results["machines"][i]["root_password"], rows[i].password);
      }
      EXPECT_EQ(results["counts"]["ready"], c.machines) << results.dump();
    }
    EXPECT_EQ(json::parse(s.vsim().get("/vsim/sessions")).size(), 0u) << "logged out at the end";
  }
}

// A second Ctrl-C while the end waits for the machines: the names no worker
// has taken yet are left out and shown as not started; the machine whose
// clone task runs stops waiting for it at once and is interrupted, its task
// left to the server.
TEST(CreateEndToEnd, SecondInterruptLeavesOutTheMachinesNotStarted) {
  // With one worker only web-1 is taken, which leaves exactly the three names the message counts.
  // Both interrupts have to arrive within the 5 second delay. The clone is set to fail, yet the
  // row must say interrupted, because the worker stops waiting before the task ends.
  ScenarioOptions o;
  o.guests = 1;
  o.vsim_flags = {"-clone-delay", "5s", "-clone-fail", "web-1"};
  Scenario s(o);
  s.write_config();
  auto child = s.start_ostrel({"create", "ubuntu", "web", "-n", "4", "-w", "1"});
  ASSERT_TRUE(child->wait_for_output("Cloning from", std::chrono::seconds(60))) << child->out();
  child->signal(SIGINT);
  // The first interrupt's report is awaited before the second is sent: a SIGINT raised while
  // another is still pending merges with it, and the command would see just one.
  ASSERT_TRUE(child->wait_for_output("Exited by KeyboardInterrupt", std::chrono::seconds(5))) << child->out();
  child->signal(SIGINT);
  ASSERT_TRUE(child->wait_for_output("Interrupted again: 3 machines not started yet left out",
                                     std::chrono::seconds(5)))
      << child->out();
  auto r = child->finish();
  EXPECT_EQ(r.status, 0);
  // The simulator saw no clone request for the three names left out.
  EXPECT_EQ(clone_waves(s.vsim().get_json("/vsim/clones"), 1), std::vector<std::string>{"web-1"});
  // A method that was not called has no entry, so the default of 0 stands for no call.
  EXPECT_EQ(s.vsim().get_json("/vsim/calls")["methods"].value("CancelTask", 0), 0) << "left to the server";
  const auto recs = records_of(r.out, "web-1");
  ASSERT_FALSE(recs.empty());
  EXPECT_TRUE(recs.back().starts_with("[web-1] Interrupted; the server's clone task ")) << r.out;
  const auto table = result_table_of(r.out);
  EXPECT_TRUE(table.at_end) << r.out;
  EXPECT_EQ(table.rows, (std::vector<TableRow>{{"web-1", "-", "interrupted", ""},
                                               {"web-2", "-", "not started, interrupted", ""},
                                               {"web-3", "-", "not started, interrupted", ""},
                                               {"web-4", "-", "not started, interrupted", ""}}))
      << r.out;
  // Interrupted and not started are counted apart from failed, 0 + 0 + 1 + 3 = 4, which fits the
  // exit status of 0 above.
  EXPECT_EQ(table.counts, "4 machines: 0 ready, 0 failed, 1 interrupted, 3 not started");
  EXPECT_EQ(json::parse(s.vsim().get("/vsim/sessions")).size(), 0u) << "logged out at the end";
}

// The clone itself succeeds here and only the address is missing, so the command has to give up
// waiting by itself.
TEST(CreateEndToEnd, GuestThatNeverReportsAnAddress) {
  ScenarioOptions o;
  o.guests = 1;
  o.vsim_flags = {"-no-ip", "lonely"};
  Scenario s(o);
  s.write_config();
  // Allows far longer than the lookup tests do, since the command's whole wait for an address must
  // run out first.
  auto r = s.ostrel({"create", "ubuntu", "lonely"}, std::chrono::seconds(300));
  EXPECT_EQ(r.status, 1);
  auto recs = records_of(r.out, "lonely");
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back(), "[lonely] No IPv4 address found.") << r.out;
  // The password cell is empty because the run ends before any login to the guest.
  EXPECT_EQ(result_table_of(r.out).rows, (std::vector<TableRow>{{"lonely", "-", "no IPv4 address", ""}}));
}

}  // namespace
}  // namespace ostrel::test
