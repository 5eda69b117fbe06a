// The second Ctrl-C that stops: SIGINT twice to the real binary while its
// one machine waits somewhere on a real guest or on the simulator. The
// machine ends at once with the outcome "interrupted", and the logout, the
// table and the results file still come.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "support/pty_session.h"
#include "support/scenario.h"

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// What one run stopped by the second Ctrl-C gave.
struct Stopped {
  RunResult result;
  Clock::duration took;  // from the second SIGINT to the process's end
  // From the record of the second Ctrl-C to the machine's last record, by
  // the tool's own clock: how long the machine took to stop, apart from
  // the logout, the process's end and the test's reading of the output.
  double machine_took = -1;
};

// The seconds between the second Ctrl-C's record and the machine's last in
// an output; -1 when either is missing.
double machine_stop_time(const std::string& out) {
  const double second = record_time(out, "Interrupted again: the machines in work stop now");
  const double ended = record_time(out, "[web] Interrupted");
  return second < 0 || ended < 0 ? -1 : ended - second;
}

// Runs `args`, waits for `trigger` on the console and `settle` more, then
// sends SIGINT, waits for the first interrupt's record, and sends it again.
Stopped stop_twice(Scenario& s, const std::vector<std::string>& args, const std::string& trigger,
                   std::chrono::milliseconds settle) {
  auto child = s.start_ostrel(args);
  EXPECT_TRUE(child->wait_for_output(trigger, 120s)) << child->out();
  std::this_thread::sleep_for(settle);
  child->signal(SIGINT);
  EXPECT_TRUE(child->wait_for_output("Exited by KeyboardInterrupt", 30s)) << child->out();
  const auto second = Clock::now();
  child->signal(SIGINT);
  RunResult r = child->finish();
  const auto took = Clock::now() - second;
  const double machine_took = machine_stop_time(r.out);
  return {std::move(r), took, machine_took};
}

// Every wait a machine can be in after its clone: each ends within a
// second of the second Ctrl-C (by the records' times, with a second more
// for a loaded machine), and the process ends soon after, where the wait
// alone would go on for half a minute (a banner) or for minutes.
TEST(SecondInterrupt, EndsEveryWaitOfAMachine) {
  struct Case {
    std::string title;
    ScenarioOptions options;
    std::function<void(Scenario&)> prepare;
    std::string trigger;
    std::chrono::milliseconds settle;
    bool address_known;  // the address was found before the stop
    bool password_set;
    std::vector<std::string> words = {};  // after the new name
  };
  ScenarioOptions refused, silent, no_address, not_back, customizing;
  refused.guests = silent.guests = no_address.guests = not_back.guests = customizing.guests = 1;
  silent.guest_options.all.no_banner = true;
  no_address.vsim_flags = {"-no-ip", "web"};
  not_back.guest_options.reboot_delay = 600s;
  // A customization that starts and never ends: its wait would last 600 s.
  customizing.guest_options.addresses = {"10.0.0.11"};
  customizing.vsim_flags = {"-ip-pool", "192.0.2.1", "-customization-silent", "web"};
  const Case cases[] = {
      // sshd not started: each attempt is refused at once, the retries go on
      // for 120 s.
      {"first-login retry", refused, [](Scenario& s) { s.guests().stop_sshd(1); }, "[web] IPv4: ", 1500ms, true,
       false},
      // A guest that accepts and never sends its banner: the attempt in
      // flight would wait 30 s for it.
      {"first-login attempt in flight", silent, nullptr, "[web] IPv4: ", 1000ms, true, false},
      {"address wait", no_address, nullptr, "[web] Waiting VirtualMachine..", 1000ms, false, false},
      // Past the reboot pause, in the login attempts of the reconnect window.
      {"reconnect window", not_back, nullptr, "[web] Rebooting", 6500ms, true, true},
      {"customization wait", customizing, nullptr, "[web] Waiting VirtualMachine..", 1500ms, false, false,
       {"-ip", "10.0.0.11/24"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    Scenario s(c.options);
    s.write_config();
    if (c.prepare) c.prepare(s);
    std::vector<std::string> args = {"create", "ubuntu", "web", "-o", "out.json"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    const Stopped stopped = stop_twice(s, args, c.trigger, c.settle);
    const RunResult& r = stopped.result;
    std::cout << "[" << c.title << "] stopped " << stopped.machine_took << " s and ended "
              << std::chrono::duration_cast<std::chrono::milliseconds>(stopped.took).count()
              << " ms after the second Ctrl-C\n";
    EXPECT_GE(stopped.machine_took, 0.0) << r.out;
    EXPECT_LT(stopped.machine_took, 2.0) << r.out;
    EXPECT_LT(stopped.took, 10s) << r.out;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("Interrupted again: the machines in work stop now"), std::string::npos) << r.out;
    const auto recs = records_of(r.out, "web");
    ASSERT_FALSE(recs.empty()) << r.out;
    EXPECT_EQ(recs.back(), "[web] Interrupted: the machine is left as it is") << r.out;
    EXPECT_EQ(r.out.find("[web] [SSH] Unhandled error"), std::string::npos) << r.out;

    const ResultTable table = result_table_of(r.out);
    ASSERT_TRUE(table.found) << r.out;
    EXPECT_TRUE(table.at_end) << r.out;
    ASSERT_EQ(table.rows.size(), 1u) << r.out;
    const std::string ip = c.address_known ? s.guests().ip(1) : "-";
    EXPECT_EQ(table.rows[0].name, "web");
    EXPECT_EQ(table.rows[0].ipv4, ip);
    EXPECT_EQ(table.rows[0].outcome, "interrupted");
    EXPECT_EQ(table.rows[0].password.empty(), !c.password_set) << r.out;
    EXPECT_EQ(table.counts, "1 machine: 0 ready, 0 failed, 1 interrupted");

    const json results = json::parse(read_file(s.workdir() + "/out.json"));
    ASSERT_EQ(results["machines"].size(), 1u) << results.dump();
    EXPECT_EQ(results["machines"][0]["outcome"], "interrupted");
    EXPECT_EQ(results["machines"][0]["ready"], false);
    EXPECT_EQ(results["machines"][0]["ipv4"], c.address_known ? json(ip) : json(nullptr));
    EXPECT_EQ(results["counts"]["interrupted"], 1);
    EXPECT_EQ(json::parse(s.vsim().get("/vsim/sessions")).size(), 0u) << "logged out at the end";
    if (c.title == "first-login retry") std::cout << r.out;
  }
}

// A command already running on the guest is let finish, then the machine
// stops: the plan's next command is never sent and the guest is not
// rebooted. The root password, set before, is in the table.
TEST(SecondInterrupt, LetsTheRunningCommandFinish) {
  ScenarioOptions o;
  o.guests = 1;
  Scenario s(o);
  s.write_config();
  s.write_plan("slow.yml",
               "before-reboot:\n  slow:\n    - sleep 3; echo slept > /root/slept\n    - touch /root/second\n");
  const Stopped stopped = stop_twice(s, {"create", "ubuntu", "web", "-f", "slow.yml", "-o", "out.json"},
                                     "[web] [YML] slow. Steps: 2.", 500ms);
  const RunResult& r = stopped.result;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The 3 s command's rest, then the end within the same bound as a wait.
  EXPECT_GE(stopped.machine_took, 0.0) << r.out;
  EXPECT_LT(stopped.machine_took, 5.0) << r.out;
  EXPECT_LT(stopped.took, 15s) << r.out;
  EXPECT_EQ(s.guests().read_guest_file(1, "/root/slept"), "slept\n") << "the running command was let finish";
  EXPECT_FALSE(fs::exists(s.guests().guest_root_dir(1) + "/second")) << "the next command was sent";
  const auto recs = records_of(r.out, "web");
  ASSERT_GE(recs.size(), 2u) << r.out;
  EXPECT_EQ(recs[recs.size() - 2], "[web] [YML] slow: 1/2") << r.out;
  EXPECT_EQ(recs.back(), "[web] Interrupted: the machine is left as it is") << r.out;
  EXPECT_EQ(r.out.find("[web] Rebooting"), std::string::npos) << r.out;
  EXPECT_EQ(s.guests().reboots(1), 0);

  const ResultTable table = result_table_of(r.out);
  ASSERT_EQ(table.rows.size(), 1u) << r.out;
  EXPECT_EQ(table.rows[0].outcome, "interrupted");
  EXPECT_EQ(table.rows[0].password.size(), 12u) << "set before the stop, and stored nowhere else";
  const json results = json::parse(read_file(s.workdir() + "/out.json"));
  EXPECT_EQ(results["machines"][0]["root_password"], table.rows[0].password);
}

// On a standalone host, while the copy route's disk copy runs: the copy is
// the server's to finish, and nothing the route made is removed under it.
TEST(SecondInterrupt, LeavesTheDiskCopyToTheServer) {
  ScenarioOptions o;
  o.guests = 1;
  o.vsim_flags = {"-model", "ESX", "-esx-refuse-clone", "-copy-delay", "4s"};
  Scenario s(o);
  s.write_config();
  const Stopped stopped = stop_twice(s, {"create", "ubuntu", "web", "-o", "out.json"},
                                     "[web] Host cannot clone; copying the template's disks", 500ms);
  const RunResult& r = stopped.result;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_GE(stopped.machine_took, 0.0) << r.out;
  EXPECT_LT(stopped.machine_took, 2.0) << r.out;
  EXPECT_LT(stopped.took, 10s) << r.out;
  const auto recs = records_of(r.out, "web");
  ASSERT_FALSE(recs.empty()) << r.out;
  EXPECT_EQ(recs.back(),
            "[web] Interrupted; the server's task in work goes on, and what the copy made so far is left "
            "(the folder '[datastore1] web')")
      << r.out;
  const ResultTable table = result_table_of(r.out);
  EXPECT_EQ(table.rows, (std::vector<TableRow>{{"web", "-", "interrupted", ""}})) << r.out;
  const json calls = s.vsim().get_json("/vsim/calls")["methods"];
  for (const char* method : {"CancelTask", "Destroy_Task", "DeleteDatastoreFile_Task", "CreateVM_Task"})
    EXPECT_EQ(calls.value(method, 0), 0) << method;
  // The server goes on with the copy to its end.
  bool copied = false;
  for (int i = 0; i < 100 && !copied; ++i) {
    const json files = s.vsim().get_json("/vsim/files");
    for (const auto& f : files["datastore1"]) copied = copied || f.get<std::string>() == "web/web.vmdk";
    if (!copied) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(copied) << s.vsim().get_json("/vsim/files").dump();
}

// The terminal's output without its control sequences (colours, the status
// line's erase).
std::string without_controls(const std::string& text) {
  return std::regex_replace(text, std::regex("\x1b\\[[0-9;?]*[A-Za-z]"), "");
}

// Ctrl-C typed twice on a real terminal during the first-login retry: the
// terminal's SIGINT reaches the main thread alone, the machine ends at once,
// and the table follows the erased status line.
TEST(SecondInterrupt, OnATerminalDuringTheFirstLoginRetry) {
  ScenarioOptions o;
  o.guests = 1;
  Scenario s(o);
  s.write_config();
  s.guests().stop_sshd(1);
  PtySession t({OSTREL_BINARY, "create", "ubuntu", "web", "-o", "out.json"}, {{"HOME", s.home().path}},
               s.workdir());
  t.until("Passphrase: ");
  t.wait_echo_off();
  t.type_line(Scenario::PASSPHRASE);
  t.until("[web] IPv4: ", 60s);
  std::this_thread::sleep_for(1500ms);
  t.interrupt();
  t.until("Exited by KeyboardInterrupt", 30s);
  const auto second = Clock::now();
  t.interrupt();
  const int status = t.wait(30s);
  const auto took = Clock::now() - second;
  const double machine_took = machine_stop_time(t.output());
  std::cout << t.output() << "\nstopped " << machine_took << " s and ended "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms after the second Ctrl-C\n";
  EXPECT_EQ(status, 0);
  EXPECT_GE(machine_took, 0.0) << t.output();
  EXPECT_LT(machine_took, 2.0) << t.output();
  EXPECT_LT(took, 10s) << t.output();
  const ResultTable table = result_table_of(without_controls(t.output()));
  ASSERT_TRUE(table.found) << t.output();
  EXPECT_EQ(table.rows, (std::vector<TableRow>{{"web", s.guests().ip(1), "interrupted", ""}}));
  EXPECT_EQ(table.counts, "1 machine: 0 ready, 0 failed, 1 interrupted");
  // The status line drawn as the machine ended counts it as the table does.
  const std::string shown = without_controls(t.output());
  EXPECT_NE(shown.find("0/1 ready, 0 failed, 1 interrupted, 0 in work"), std::string::npos) << t.output();
  EXPECT_EQ(shown.find("1 failed"), std::string::npos) << t.output();
  const json results = json::parse(read_file(s.workdir() + "/out.json"));
  EXPECT_EQ(results["machines"][0]["outcome"], "interrupted");
  std::cout << read_file(s.workdir() + "/out.json");
}

}  // namespace
}  // namespace ostrel::test
