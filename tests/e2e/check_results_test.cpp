// The check run of create and its results file, against the simulator and
// real test guests.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "support/guests.h"
#include "support/scenario.h"

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const char kPlan[] = R"(before-reboot:
  setup:
    - echo prepared > /root/prepared
    - echo before-ok
  users:
    - id root
after-reboot:
  check:
    - cat /etc/hostname
)";

// A console line without the passphrase prompt before its record: the
// record's carriage return moved back over it.
std::string after_prompt(const std::string& line) {
  const size_t cr = line.rfind('\r');
  return cr == std::string::npos ? line : line.substr(cr);
}

// The texts of the records at `level` ("ERROR", ...) in a console output.
std::vector<std::string> records_at(const std::string& out, const std::string& level) {
  std::vector<std::string> found;
  std::istringstream in(out);
  const std::regex head("^\r?\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\| " + level + " +\\| (.*)$");
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    const std::string record = after_prompt(line);
    if (std::regex_match(record, m, head)) found.push_back(m[1].str());
  }
  return found;
}

// The plain lines of an output: those that are no record and no trace.
std::vector<std::string> plain_lines(const std::string& out) {
  std::vector<std::string> found;
  std::istringstream in(out);
  const std::regex record("^\r?\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\| .*");
  for (std::string line; std::getline(in, line);)
    if (!std::regex_match(after_prompt(line), record) && !line.starts_with("  File ") &&
        !line.starts_with("  raised ") && !line.starts_with("Traceback") && !line.starts_with("YAML::"))
      found.push_back(line);
  return found;
}

bool holds(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

json vsim_calls(Scenario& s) { return json::parse(s.vsim().get("/vsim/calls")); }

// A check run that passes (`error` empty) or fails on exactly that one
// ERROR, and shows the report line `line` either way.
void expect_check(const RunResult& r, const std::string& error, const std::string& line) {
  EXPECT_EQ(r.status, error.empty() ? 0 : 1) << r.out;
  const auto errors = records_at(r.out, "ERROR");
  if (error.empty())
    EXPECT_TRUE(errors.empty()) << r.out;
  else
    EXPECT_EQ(errors, std::vector<std::string>{error}) << r.out;
  EXPECT_TRUE(holds(plain_lines(r.out), line)) << r.out;
}


TEST(CheckRun, DescribesWhatWouldBeDoneAndClonesNothing) {
  ScenarioOptions o;
  o.guests = 1;
  o.vsim_flags = {"-template-cores-per-socket", "2"};
  Scenario s(o);
  s.write_config();
  s.write_plan("a.yml", kPlan);
  s.write_plan("b.yml", "after-reboot:\n  last:\n    - uptime\n");
  const std::string hostname_before = s.guests().read_guest_file(1, "/etc/hostname");
  const std::string shadow_before = s.guests().shadow_hash(1);

  auto r = s.ostrel({"create", "ubuntu", "web", "-n", "3", "-f", "a.yml", "-f", "b.yml", "-check", "1"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(records_at(r.out, "ERROR").empty()) << r.out;
  const std::vector<std::string> expected = {
      "Machines (3): web-1, web-2, web-3",
      "Template: ubuntu-template",
      "Clone settings: datastore 'datastore1', the default resource pool, the datacenter's VM folder, powered on",
      "Machines at once: 2",
      "Plans before the reboot:",
      "  a.yml: 2 blocks, 3 steps",
      "    setup: 2 steps",
      "    users: 1 step",
      "  b.yml: no before-reboot blocks",
      "Plans after the reboot:",
      "  a.yml: 1 block, 1 step",
      "    check: 1 step",
      "  b.yml: 1 block, 1 step",
      "    last: 1 step",
      "Key file: rsa (ssh-rsa)",
      "Check passed: create would clone 3 machines",
  };
  EXPECT_EQ(plain_lines(r.out), expected) << r.out;
  std::cout << r.out;

  // Nothing cloned, no guest touched, the session logged out.
  const json calls = vsim_calls(s);
  EXPECT_FALSE(calls.contains("CloneVM_Task")) << calls.dump();
  EXPECT_FALSE(calls.contains("RebootGuest")) << calls.dump();
  EXPECT_EQ(r.out.find("Cloning from"), std::string::npos);
  EXPECT_FALSE(result_table_of(r.out).found);
  EXPECT_EQ(s.guests().read_guest_file(1, "/etc/hostname"), hostname_before);
  EXPECT_EQ(s.guests().shadow_hash(1), shadow_before);
  EXPECT_EQ(json::parse(s.vsim().get("/vsim/sessions")).size(), 0u);

  // The creation log says it was a check.
  const std::string log = s.creation_log("web.log");
  EXPECT_NE(log.find("| INFO     | Check run: everything up to the clone is checked; nothing is cloned, no guest "
                     "is touched"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("| INFO     | Check run ended. Check passed: create would clone 3 machines; nothing was "
                     "cloned"),
            std::string::npos)
      << log;

  // The shaping options' lookups run too, and their settings are shown.
  r = s.ostrel({"create", "ubuntu", "big", "-cpu", "4", "-mem", "8192", "-check", "1"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(holds(plain_lines(r.out), "Clone settings: datastore 'datastore1', the default resource pool, the "
                                        "datacenter's VM folder, 4 CPUs, 8192 MiB, powered on"))
      << r.out;
  // The template's 2 cores per socket do not divide 3 CPUs: the clone asks for 1.
  r = s.ostrel({"create", "ubuntu", "big", "-cpu", "3", "-check", "1"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(holds(plain_lines(r.out), "Clone settings: datastore 'datastore1', the default resource pool, the "
                                        "datacenter's VM folder, 3 CPUs (1 core per socket), powered on"))
      << r.out;
  r = s.ostrel({"create", "ubuntu", "big", "-net", "nosuch", "-check", "1"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(records_at(r.out, "ERROR"), std::vector<std::string>{"Network not found: nosuch"}) << r.out;

  // -check as the last word has no value; it is a check all the same.
  r = s.ostrel({"create", "ubuntu", "solo", "-check"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(holds(plain_lines(r.out), "Check passed: create would clone 1 machine")) << r.out;
  EXPECT_FALSE(vsim_calls(s).contains("CloneVM_Task"));
}

// A plan that does not parse, a plan whose phase would fail on every
// machine, and a datastore not found: each is one ERROR record, the plans
// are still described, and the status says the command would not go.
TEST(CheckRun, ReportsAFailingLookupAndFailingPlans) {
  ScenarioOptions o;
  o.guests = 1;
  Scenario s(o);
  s.write_config(R"({"datastore": "nosuch"})");
  s.write_plan("a.yml", kPlan);
  s.write_plan("broken.yml", "before-reboot:\n  setup: [unclosed\n");
  s.write_plan("shape.yml", "after-reboot:\n  count: 5\n");
  auto r = s.ostrel({"create", "ubuntu", "web", "-n", "2", "-f", "a.yml", "-f", "broken.yml", "-f", "shape.yml",
                     "-check", "yes"});
  std::cout << r.out;
  EXPECT_EQ(r.status, 1) << r.out;
  const auto errors = records_at(r.out, "ERROR");
  ASSERT_EQ(errors.size(), 3u) << r.out;
  EXPECT_TRUE(errors[0].starts_with("[YML] broken.yml: YAML::ParserException: ")) << errors[0];
  EXPECT_EQ(errors[1], "Datastore not found: nosuch");
  EXPECT_TRUE(errors[2].starts_with("[YML] shape.yml: the after-reboot phase would fail: PlanError: ")) << errors[2];
  const auto lines = plain_lines(r.out);
  EXPECT_TRUE(holds(lines, "  a.yml: 2 blocks, 3 steps")) << r.out;
  EXPECT_TRUE(holds(lines, "Plans not loaded: broken.yml")) << r.out;
  EXPECT_TRUE(holds(lines, "Key file: rsa (ssh-rsa)")) << r.out;
  EXPECT_EQ(lines.back(), "Check failed: 3 errors; create would not go") << r.out;
  EXPECT_FALSE(vsim_calls(s).contains("CloneVM_Task"));
  EXPECT_EQ(json::parse(s.vsim().get("/vsim/sessions")).size(), 0u);
}

// Plans of the same file name in different folders: each is named by the
// path given (in its normal form), the one that fails to load, the one whose
// phase would fail and the one that loads.
TEST(CheckRun, NamesPlansByTheirPath) {
  ScenarioOptions o;
  o.guests = 1;
  Scenario s(o);
  s.write_config();
  for (const char* dir : {"/web", "/db", "/old"}) fs::create_directories(s.workdir() + dir);
  s.write_plan("web/site.yml", kPlan);
  s.write_plan("db/site.yml", "after-reboot:\n  count: 5\n");
  s.write_plan("old/site.yml", "before-reboot:\n  setup: [unclosed\n");
  auto r = s.ostrel({"create", "ubuntu", "web", "-f", "./web//site.yml", "-f", "db/site.yml", "-f",
                     "old/site.yml", "-check", "1"});
  std::cout << r.out;
  EXPECT_EQ(r.status, 1) << r.out;
  const auto errors = records_at(r.out, "ERROR");
  ASSERT_EQ(errors.size(), 2u) << r.out;
  EXPECT_TRUE(errors[0].starts_with("[YML] old/site.yml: YAML::ParserException: ")) << errors[0];
  EXPECT_TRUE(errors[1].starts_with("[YML] db/site.yml: the after-reboot phase would fail: PlanError: "))
      << errors[1];
  const auto lines = plain_lines(r.out);
  EXPECT_TRUE(holds(lines, "  web/site.yml: 2 blocks, 3 steps")) << r.out;
  EXPECT_TRUE(holds(lines, "  db/site.yml: no before-reboot blocks")) << r.out;
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("  db/site.yml: would fail ("); }))
      << r.out;
  EXPECT_TRUE(holds(lines, "Plans not loaded: old/site.yml")) << r.out;
  EXPECT_FALSE(vsim_calls(s).contains("CloneVM_Task"));
}

// The key file as both logins would read it: each fault is one ERROR record
// that says which, before anything is cloned.
TEST(CheckRun, ReadsTheKeyFileAsTheLoginsDo) {
  ScenarioOptions o;
  o.guests = 1;
  Scenario s(o);
  s.write_config();
  const std::string key = s.workdir() + "/rsa";
  struct KeyCase {
    const char* title;
    std::function<void()> make;
    std::string error;  // empty: the check passes
    std::string words;  // the report's key line
  };
  auto with_type = [&](KeyType type) { return [&, type] { fs::remove_all(key); s.guests().write_key(s.workdir(), type); }; };
  const KeyCase cases[] = {
      {"missing", [&] { fs::remove_all(key); }, "Cannot read the key file 'rsa': No such file or directory",
       "rsa (not usable)"},
      {"a directory", [&] { fs::remove_all(key); fs::create_directory(key); },
       "The key file 'rsa' is not a regular file", "rsa (not usable)"},
      {"no key at all", [&] { fs::remove_all(key); write_file(key, "not a key\n"); },
       "The key file 'rsa' holds no private key that can be read", "rsa (not usable)"},
      {"passphrase", with_type(KeyType::Passphrase),
       "The key file 'rsa' is protected by a passphrase; a key without a passphrase is needed", "rsa (not usable)"},
      {"passphrase, PEM form", with_type(KeyType::PassphrasePem),
       "The key file 'rsa' is protected by a passphrase; a key without a passphrase is needed", "rsa (not usable)"},
      {"DSA",
       [&] {
         fs::remove_all(key);
         ASSERT_EQ(run({"ssh-keygen", "-q", "-t", "dsa", "-N", "", "-f", key}).status, 0);
       },
       "The key file 'rsa' holds a key of the unsupported type ssh-dss; an RSA, ECDSA or Ed25519 key is needed",
       "rsa (not usable)"},
      {"Ed25519", with_type(KeyType::Ed25519), "", "rsa (ssh-ed25519)"},
      {"ECDSA", with_type(KeyType::Ecdsa), "", "rsa (ecdsa-sha2-nistp256)"},
      {"RSA in PEM form", with_type(KeyType::RsaPem), "", "rsa (ssh-rsa)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    c.make();
    expect_check(s.ostrel({"create", "ubuntu", "web", "-check", "1"}), c.error, "Key file: " + c.words);
  }
  EXPECT_FALSE(vsim_calls(s).contains("CloneVM_Task"));
}

// A key file that group or others can read: one WARNING in the check run,
// and one in a create, at the first login, however many machines log in;
// the logins go on. A key only its owner reads gives none.
TEST(CheckRun, WarnsOfAKeyFileOthersCanRead) {
  ScenarioOptions o;
  o.guests = 2;
  Scenario s(o);
  s.write_config();
  const std::string key = s.workdir() + "/rsa";
  const std::string warning = "The key file rsa can be read by group or others (mode 0644); ssh refuses such keys.";
  ::chmod(key.c_str(), 0644);
  RunResult r = s.ostrel({"create", "ubuntu", "web", "-check", "1"});
  expect_check(r, "", "Key file: rsa (ssh-rsa)");
  EXPECT_EQ(records_at(r.out, "WARNING"), std::vector<std::string>{warning}) << r.out;

  r = s.ostrel({"create", "ubuntu", "web", "-n", "2"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(records_at(r.out, "WARNING"), std::vector<std::string>{warning}) << r.out;
  const auto warned = r.out.find(warning);
  EXPECT_LT(r.out.find("IPv4: "), warned) << r.out;
  EXPECT_LT(warned, r.out.find("[SSH] Connected to ")) << r.out;
  EXPECT_EQ(result_table_of(r.out).counts, "2 machines: 2 ready, 0 failed") << r.out;

  ::chmod(key.c_str(), 0640);
  r = s.ostrel({"create", "ubuntu", "web", "-check", "1"});
  EXPECT_EQ(records_at(r.out, "WARNING"),
            std::vector<std::string>{"The key file rsa can be read by group or others (mode 0640); ssh refuses such keys."})
      << r.out;
  ::chmod(key.c_str(), 0600);
  r = s.ostrel({"create", "ubuntu", "web", "-check", "1"});
  EXPECT_TRUE(records_at(r.out, "WARNING").empty()) << r.out;
}

// Whether the files the run would write could be: the -known-hosts file
// (a new file where the directory takes one, an old one that can be read)
// and the -o results file (a new file where the directory takes one). Each
// fault is one ERROR and fails the check; neither file is made.
TEST(CheckRun, SaysWhetherItsFilesCanBeWritten) {
  ScenarioOptions o;
  o.guests = 1;
  Scenario s(o);
  s.write_config();
  fs::create_directory(s.workdir() + "/dir");
  write_file(s.workdir() + "/old_hosts", "db-1 ssh-ed25519 AAAA\n");
  struct Case {
    std::string option, path, error, line;
  };
  const std::string passed = "Check passed: create would clone 1 machine";
  const std::string failed = "Check failed: 1 error; create would not go";
  const Case cases[] = {
      {"-known-hosts", "new_hosts", "", "known_hosts file: new_hosts (can be written)"},
      {"-known-hosts", "old_hosts", "", "known_hosts file: old_hosts (can be written)"},
      {"-known-hosts", "nodir/hosts",
       "known_hosts file: cannot make 'nodir/hosts' in 'nodir': No such file or directory",
       "known_hosts file: nodir/hosts (cannot be written)"},
      {"-known-hosts", "dir", "known_hosts file: 'dir' is a directory", "known_hosts file: dir (cannot be written)"},
      {"-o", "results.json", "", passed},
      {"-o", "nodir/results.json",
       "Results file: cannot make 'nodir/results.json' in 'nodir': No such file or directory", failed},
      {"-o", "dir", "Results file: 'dir' is a directory", failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option + " " + c.path);
    expect_check(s.ostrel({"create", "ubuntu", "web", c.option, c.path, "-check", "1"}), c.error, c.line);
  }
  EXPECT_FALSE(fs::exists(s.workdir() + "/new_hosts"));
  EXPECT_FALSE(fs::exists(s.workdir() + "/results.json"));
  EXPECT_FALSE(fs::exists(s.workdir() + "/nodir"));
  EXPECT_EQ(read_file(s.workdir() + "/old_hosts"), "db-1 ssh-ed25519 AAAA\n");
}

// -c FILE: create takes its settings from that file (relative to the
// current directory; only the first -c counts) and leaves
// ~/.ostrel/config.json unread.
TEST(CheckRun, TakesTheSettingsOfDashC) {
  ScenarioOptions o;
  o.guests = 1;
  Scenario s(o);
  s.write_config();
  const std::string home_config = s.home().path + "/.ostrel/config.json";
  fs::copy_file(home_config, s.workdir() + "/lab.json");
  // The usual file names a datacenter the server does not have.
  s.write_config(R"({"datacenter": "DC9"})");
  expect_check(s.ostrel({"create", "ubuntu", "web", "-check", "1"}), "Datacenter not found: DC9",
               "Check failed: 1 error; create would not go");
  expect_check(s.ostrel({"create", "ubuntu", "web", "-check", "1", "-c", "lab.json", "-c", "nosuch.json"}), "",
               "Check passed: create would clone 1 machine");
  // And a real run on those settings.
  const RunResult r = s.ostrel({"create", "ubuntu", "web", "-c", "lab.json"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(result_table_of(r.out).counts, "1 machine: 1 ready, 0 failed") << r.out;
}

json read_json(const std::string& path) { return json::parse(read_file(path)); }

TEST(ResultsFile, OneObjectPerNameWithTheCounts) {
  ScenarioOptions o;
  o.vsim_flags = {"-clone-fail", "web-2"};
  Scenario s(o);
  s.write_config();
  const std::string out_dir = s.workdir() + "/out";
  fs::create_directory(out_dir);
  // An earlier file, readable by all, is replaced by one for its owner alone.
  write_file(out_dir + "/results.json", "old\n");
  fs::permissions(out_dir + "/results.json", fs::perms(0644));

  auto r = s.ostrel({"create", "ubuntu", "web", "-n", "3", "-o", "out/results.json"});
  EXPECT_EQ(r.status, 1) << r.out;
  const ResultTable table = result_table_of(r.out);
  ASSERT_TRUE(table.found) << r.out;
  EXPECT_TRUE(table.at_end) << r.out;
  ASSERT_EQ(table.rows.size(), 3u);

  const std::string path = out_dir + "/results.json";
  std::cout << read_file(path);
  const json results = read_json(path);
  json expected = {{"machines", json::array()},
                   {"counts",
                    {{"machines", 3}, {"ready", 2}, {"failed", 1}, {"interrupted", 0}, {"not_started", 0}, {"skipped", 0}}}};
  for (const auto& row : table.rows) {
    const bool made = row.name != "web-2";
    // The guest's host key as its sshd holds it, pinned across the reboot.
    json keys = nullptr;
    if (made) {
      const std::string pub = s.guests().host_public_key(s.guest_of(r.out, row.name));
      keys = json::array({pub.substr(0, pub.find(' ', pub.find(' ') + 1))});
    }
    expected["machines"].push_back({{"name", row.name},
                                    {"ipv4", made ? json(row.ipv4) : json(nullptr)},
                                    {"outcome", row.outcome},
                                    {"ready", made},
                                    {"root_password", made ? json(row.password) : json(nullptr)},
                                    {"host_keys", keys}});
    // A machine made says where it runs and lies.
    if (made) {
      expected["machines"].back()["host"] = "esx-01.vsim";
      expected["machines"].back()["datastore"] = "datastore1";
    }
  }
  EXPECT_EQ(results, expected);
  EXPECT_EQ(table.rows[0].password.size(), 12u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing else was left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(out_dir), fs::directory_iterator()), 1);
  // The file's path is in the logs, its passwords are not.
  for (const auto& row : table.rows)
    if (!row.password.empty()) EXPECT_EQ(s.creation_log("web.log").find(row.password), std::string::npos);
  // Output to a pipe never carries the status line.
  EXPECT_EQ(r.out.find("\x1b[2K"), std::string::npos);
  EXPECT_EQ(r.out.find(" in work"), std::string::npos);
}

TEST(ResultsFile, AFileThatCannotBeWrittenLeavesTheTable) {
  ScenarioOptions o;
  o.guests = 1;
  Scenario s(o);
  s.write_config();
  auto r = s.ostrel({"create", "ubuntu", "web", "-o", "nosuch/results.json"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(records_at(r.out, "WARNING"),
            std::vector<std::string>{"Results file 'nosuch/results.json' not written: No such file or directory; "
                                     "the console's table holds the results"})
      << r.out;
  const ResultTable table = result_table_of(r.out);
  ASSERT_TRUE(table.found) << r.out;
  EXPECT_TRUE(table.at_end) << r.out;
  EXPECT_EQ(table.counts, "1 machine: 1 ready, 0 failed");
  EXPECT_FALSE(fs::exists(s.workdir() + "/nosuch"));
}

// A command that stops before cloning replaces an earlier run's file, so
// that no script reads old names, addresses and passwords as this run's: no
// machines, and "stopped" with the text of the ERROR it stopped on. -n 0
// stops on nothing; a check run leaves the file alone.
TEST(ResultsFile, AStopBeforeCloningReplacesAnEarlierFile) {
  ScenarioOptions o;
  o.guests = 1;
  Scenario s(o);
  struct Case {
    std::string title, config;
    std::vector<std::string> args;
    int status;
    std::string stopped;  // empty: no "stopped"; "-": the file is not written
  };
  const Case cases[] = {
      {"failed lookup", R"({"datacenter": "DC9"})", {"ubuntu", "web"}, 1, "Datacenter not found: DC9"},
      {"missing template", "{}", {"nosuch", "web"}, 1, "Template: nosuch-template - not found"},
      {"name clash", "{}", {"ubuntu", "ubuntu-template"}, 1, "Error: 'ubuntu-template' already exist."},
      {"bad option value", "{}", {"ubuntu", "web", "-w", "0"}, 1,
       "Error: the count after -w must be a whole number from 1 to 16, not '0'."},
      {"failed log-in", R"({"user": "nobody"})", {"ubuntu", "web"}, 1, "ESXI Error: Login failure"},
      {"no machines", "{}", {"ubuntu", "web", "-n", "0"}, 0, ""},
      {"check run", "{}", {"ubuntu", "web", "-check", "1"}, 0, "-"},
  };
  const std::string path = s.workdir() + "/results.json";
  const std::string earlier =
      R"({"machines": [{"name": "web", "ipv4": "10.0.0.5", "outcome": "ready", "ready": true, )"
      R"("root_password": "OldPassword1"}], "counts": {"machines": 1, "ready": 1}})"
      "\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    s.write_config(c.config);
    write_file(path, earlier);
    std::vector<std::string> args = {"create"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"-o", "results.json"});
    const RunResult r = s.ostrel(args, std::chrono::seconds(120));
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_FALSE(result_table_of(r.out).found) << r.out;
    if (c.stopped == "-") {
      EXPECT_EQ(read_file(path), earlier);
      continue;
    }
    const json results = read_json(path);
    json expected = {{"machines", json::array()},
                     {"counts", {{"machines", 0}, {"ready", 0}, {"failed", 0}, {"interrupted", 0}, {"not_started", 0}, {"skipped", 0}}}};
    if (!c.stopped.empty()) {
      expected["stopped"] = c.stopped;
      const auto errors = records_at(r.out, "ERROR");
      ASSERT_FALSE(errors.empty()) << r.out;
      EXPECT_EQ(errors.back(), c.stopped);
    }
    EXPECT_EQ(results, expected) << read_file(path);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

}  // namespace
}  // namespace ostrel::test
