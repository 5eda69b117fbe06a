// The server session of the program object against the simulator: log-in,
// the three reported failures, what passes on, and the logouts at the end.
//
// `_connect` asks for the passphrase, so each scenario runs in a child
// process without a controlling terminal whose standard input holds the
// passphrase lines; its records go to a file the test reads back, and the
// simulator's inspection paths show what reached the server.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "common/ending.h"
#include "common/failure.h"
#include "common/log.h"
#include "config/envelope.h"
#include "program/ostrel.h"
#include "server/vim.h"
#include "support/fault_proxy.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/silent_listener.h"
#include "support/tls.h"
#include "support/vsim.h"
#include "vsphere/records.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Record;

// Both sides of a log-in use this one value: `record_for` seals the password under it, and the
// child's standard input supplies it to open the envelope again. The two must stay equal, or the
// scenarios would fail before reaching the server.
const Secret PASSPHRASE("correct horse");

// Exit codes of a scenario's child.
constexpr int PASSED_ON_CONNECTION_ERROR = 40;
// Scenarios return 0 for success, small codes such as 10 to 15 or 20 for the step that went wrong,
// and `in_child` adds 100 and up for a `ProgramExit`. These two values have to stay clear of those
// ranges so that a status names one cause.
constexpr int PASSED_ON_OTHER = 41;

// Builds the five connection keys `_connect` works from. The password goes in only as a sealed
// envelope and the port as a string, while `insecure` stays a boolean.
ConfigRecord record_for(const std::string& server, int port, const std::string& user,
                        const std::string& password, bool insecure) {
  ConfigRecord r = ConfigRecord::object();
  r["server"] = server;
  r["user"] = user;
  r["password"] = config::seal_envelope(Secret(password), PASSPHRASE);
  r["insecure"] = insecure;
  r["port"] = std::to_string(port);
  return r;
}

// `insecure` defaults to true because the simulator's certificate comes from a CA the process does
// not know; with validation on, the log-in succeeds only after that CA has been trusted.
ConfigRecord record_for(const test::Vsim& sim, bool insecure = true) {
  return record_for("127.0.0.1", sim.port(), sim.user(), sim.password(), insecure);
}

struct Outcome {
  // Stays -1 when the child ended by a signal rather than by exiting, so a crash never looks like
  // a scenario's code.
  int status = -1;
  std::vector<Record> records;  // without DEBUG
  std::string all_records;      // the whole file, DEBUG included
};

// Runs `scenario` in a child process: no controlling terminal, `passphrases`
// lines on standard input, records to a file. The child's exit code is
// what the scenario returns; a ConnectionError or another failure escaping
// it gives PASSED_ON_CONNECTION_ERROR or PASSED_ON_OTHER.
Outcome in_child(int passphrases, const std::function<int()>& scenario) {
  // The name is built from the parent's pid before the fork, so both processes hold the same path.
  // Removing the file first keeps records of an earlier run out of this outcome.
  std::string log_path = std::filesystem::temp_directory_path() /
                         ("session-test-" + std::to_string(getpid()) + ".log");
  std::filesystem::remove(log_path);
  int in[2];
  if (pipe(in) != 0) throw std::runtime_error("pipe");
  std::string input;
  // One line is needed for each `_connect` that asks. Two passphrases give 28 bytes, 14 a line
  // with the newline, which a pipe holds without the writer having to wait for the child.
  for (int i = 0; i < passphrases; ++i) input += std::string(PASSPHRASE.view()) + "\n";
  pid_t pid = fork();
  if (pid == 0) {
    // In a new session /dev/tty cannot be opened, so a prompt has to fall back to standard input
    // instead of reaching the terminal the tests run from.
    setsid();
    dup2(in[0], 0);
    close(in[0]);
    // A child that kept its own copy of the write end would never see end of input: a read past
    // the last line would block instead of returning 0.
    close(in[1]);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    // The fork copied the parent's sinks too; they are dropped so that the scenario's records go
    // to the file alone.
    log::reset_sinks();
    log::add_file_sink(log_path);
    int code;
    try {
      code = scenario();
    } catch (const ConnectionError& e) {
      log::error("passed on: " + describe(e));
      code = PASSED_ON_CONNECTION_ERROR;
    } catch (const std::exception& e) {
      log::error("passed on: " + describe(e));
      code = PASSED_ON_OTHER;
    } catch (const ProgramExit& e) {
      // A program exit with status 1 becomes 101, which no scenario returns itself.
      code = 100 + e.status;
    }
    log::reset_sinks();
    // `_exit` skips the exit handlers and the destructors of objects copied from the parent, such
    // as the simulator a scenario captured by reference. A plain return would carry on running the
    // parent's tests in the child.
    _exit(code);
  }
  close(in[0]);
  if (write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
    throw std::runtime_error("write");
  // Closing the last write end puts end of input right after the final passphrase line.
  close(in[1]);
  int status = 0;
  // The wait has to come before the file is read; only then has the child written its last record.
  waitpid(pid, &status, 0);
  Outcome o;
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  o.all_records = test::read_file(log_path);
  o.records = test::without_debug(test::parse_records(o.all_records));
  std::filesystem::remove(log_path);
  return o;
}

// Gives one string per event, its kind, a blank and its session, in the order the simulator lists
// them. An event without a session keeps the trailing blank, and an empty `kind` selects all. The
// list covers the simulator's whole life, so tests that reuse one must allow for earlier entries.
std::vector<std::string> events(const test::Vsim& sim, const std::string& kind = "") {
  std::vector<std::string> out;
  for (const auto& e : sim.get_json("/vsim/events"))
    if (kind.empty() || e["event"] == kind)
      out.push_back(e["event"].get<std::string>() + " " + e.value("session", ""));
  return out;
}

// Any model but "ESX" gets the vCenter name, which is also what a simulator started without
// `-model` is expected to report.
std::string full_name(const std::string& model) {
  return model == "ESX" ? "VMware ESXi 6.5.0 build-5969303" : "VMware vCenter Server 6.5.0 build-5973321";
}

// Each test of this suite runs once per model; the parameter is passed on as the simulator's
// `-model`.
class SessionOnModel : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() { test::enter_private_network(); }
};

TEST_P(SessionOnModel, ALogInIsAnnouncedKeptAndLoggedOutAtTheEnd) {
  test::Vsim sim({"-model", GetParam()});
  Outcome o = in_child(1, [&] {
    Ostrel program;
    program.config = record_for(sim);
    if (!program._connect()) return 10;
    if (!program.si || !program.content) return 11;
    if (program.content->full_name != program.si->content().full_name) return 12;
    // The simulator is a process of its own, so the forked child and the parent can both query it
    // and see the same sessions and events.
    if (sim.get_json("/vsim/sessions").size() != 1) return 13;
    // The child leaves through `_exit`, so the exit actions must be run by hand for the logout to
    // take place.
    ending::run_exit_actions();
    return 0;
  });
  EXPECT_EQ(o.status, 0) << o.all_records;
  EXPECT_EQ(o.records, (std::vector<Record>{
                           {"SUCCESS", "Connected to " + full_name(GetParam()) + "(127.0.0.1) as root"}}));
  auto logins = events(sim, "Login");
  ASSERT_EQ(logins.size(), 1u);
  // `substr(5)` cuts off "Login" and keeps the blank and the session: "Login abc" calls for
  // "Logout abc". Comparing the full list also rules out further events.
  EXPECT_EQ(events(sim), (std::vector<std::string>{logins[0], "Logout" + logins[0].substr(5)}));
  EXPECT_TRUE(sim.get_json("/vsim/sessions").empty());
  // Neither the password nor the passphrase reaches a record, at any level.
  EXPECT_EQ(o.all_records.find(sim.password()), std::string::npos);
  EXPECT_EQ(o.all_records.find(PASSPHRASE.view()), std::string::npos);
}

TEST_P(SessionOnModel, ARefusedLogInShowsTheServersMessage) {
  test::Vsim sim({"-model", GetParam()});
  Outcome o = in_child(1, [&] {
    Ostrel program;
    // The envelope still opens, since it is sealed under the right passphrase; it is the server
    // that turns the password down.
    program.config = record_for("127.0.0.1", sim.port(), sim.user(), "wrong-password", true);
    if (program._connect()) return 10;
    if (program.si || program.content) return 11;
    ending::run_exit_actions();
    return 0;
  });
  EXPECT_EQ(o.status, 0) << o.all_records;
  EXPECT_EQ(o.records, (std::vector<Record>{{"ERROR", "ESXI Error: Login failure"}}));
  EXPECT_EQ(events(sim, "LoginFailed").size(), 1u);
  EXPECT_TRUE(events(sim, "Login").empty());
  EXPECT_EQ(o.all_records.find("wrong-password"), std::string::npos);
}

TEST_P(SessionOnModel, TwoSessionsAreBothLoggedOutLatestFirst) {
  test::Vsim sim({"-model", GetParam()});
  Outcome o = in_child(2, [&] {
    Ostrel program;
    program.config = record_for(sim);
    if (!program._connect()) return 10;
    // Holding a copy keeps the first session alive, so its address cannot be reused and the
    // comparison below really tells two objects apart.
    auto first = program.si;
    if (!program._connect()) return 11;
    if (program.si == first) return 12;
    // Two open sessions show that the second log-in did not close the first one.
    if (sim.get_json("/vsim/sessions").size() != 2) return 13;
    ending::run_exit_actions();
    return 0;
  });
  EXPECT_EQ(o.status, 0) << o.all_records;
  auto logins = events(sim, "Login");
  ASSERT_EQ(logins.size(), 2u);
  // With equal sessions the order checked next would prove nothing.
  ASSERT_NE(logins[0], logins[1]);
  EXPECT_EQ(events(sim), (std::vector<std::string>{logins[0], logins[1], "Logout" + logins[1].substr(5),
                                                   "Logout" + logins[0].substr(5)}));
}

INSTANTIATE_TEST_SUITE_P(Models, SessionOnModel, ::testing::Values("VPX", "ESX"));

class ServerSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::enter_private_network(); }
};

TEST_F(ServerSession, CertificateValidationFollowsInsecure) {
  test::Vsim ours;                                        // certificate for 127.0.0.1
  // Its CA is trusted in both of its cases, so the failure with validation on can come only from
  // the host name.
  test::Vsim other({"-cert-hosts", "vcenter.example.org"});  // for another name
  const struct {
    const char* label;
    const test::Vsim& sim;
    bool trust_ca;
    bool insecure;
    bool connected;
  } cases[] = {
      {"unknown CA, validation on", ours, false, false, false},
      {"unknown CA, validation off", ours, false, true, true},
      {"trusted CA, validation on", ours, true, false, true},
      {"certificate for another host, validation on", other, true, false, false},
      {"certificate for another host, validation off", other, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Outcome o = in_child(1, [&] {
      // Trust is set inside the child and ends with it; the next case starts without it again.
      if (c.trust_ca) test::trust_ca_in_this_process(c.sim.ca_file());
      Ostrel program;
      program.config = record_for(c.sim, c.insecure);
      bool ok = program._connect();
      if (ok != c.connected) return 10;
      if (!ok && (program.si || program.content)) return 11;
      ending::run_exit_actions();
      return 0;
    });
    EXPECT_EQ(o.status, 0) << o.all_records;
    ASSERT_EQ(o.records.size(), c.connected ? 1u : 2u) << o.all_records;
    if (c.connected) {
      EXPECT_EQ(o.records[0].level, "SUCCESS");
    } else {
      EXPECT_EQ(o.records[0].level, "ERROR");
      // `rfind` with position 0 matches only at the start, so this is a prefix test. The size
      // check after it requires some detail behind the prefix.
      EXPECT_EQ(o.records[0].message.rfind("SSL Error: ", 0), 0u) << o.records[0].message;
      EXPECT_GT(o.records[0].message.size(), std::string("SSL Error: ").size());
      // What a second handshake read, and how to trust it.
      EXPECT_EQ(o.records[1].level, "INFO");
      EXPECT_EQ(o.records[1].message.rfind("The server presents the key sha256//", 0), 0u) << o.records[1].message;
    }
  }
}

TEST_F(ServerSession, AServerThatNeverAnswersIsATimeout) {
  const test::SilentListener silent;
  const int port = silent.port();
  Outcome o = in_child(1, [&] {
    // Set in the child, so the short limit does not leak into other tests. It keeps the wait for
    // the silent listener to about half a second.
    vim::default_limits().connect = 500ms;
    Ostrel program;
    program.config = record_for("127.0.0.1", port, "root", "x", false);
    if (program._connect()) return 10;
    if (program.si || program.content) return 11;
    return 0;
  });
  EXPECT_EQ(o.status, 0) << o.all_records;
  ASSERT_EQ(o.records.size(), 1u) << o.all_records;
  EXPECT_EQ(o.records[0].level, "ERROR");
  EXPECT_EQ(o.records[0].message.rfind("TimeoutError: ", 0), 0u) << o.records[0].message;
}

TEST_F(ServerSession, ARefusedConnectionPassesOn) {
  const int port = test::unused_port();
  Outcome o = in_child(1, [&] {
    Ostrel program;
    program.config = record_for("127.0.0.1", port, "root", "x", true);
    // The result is ignored because the call should throw. If it returned, the child would exit
    // with 0 and the status check would fail.
    program._connect();
    return 0;
  });
  EXPECT_EQ(o.status, PASSED_ON_CONNECTION_ERROR) << o.all_records;
  ASSERT_EQ(o.records.size(), 1u) << o.all_records;
  EXPECT_EQ(o.records[0].message.rfind("passed on: ConnectionError: ", 0), 0u) << o.records[0].message;
}

TEST_F(ServerSession, AFailingLogoutAtTheEndIsOneWarningAndKeepsTheStatus) {
  test::Vsim sim;
  Outcome o = in_child(1, [&] {
    Ostrel program;
    program.config = record_for(sim);
    if (!program._connect()) return 10;
    // The server goes away before the end.
    kill(sim.pid(), SIGKILL);
    // A killed process still answers signal 0 until its parent reaps it, so a failing request is
    // the surer sign that the server is gone. The pauses add up to at most 100 times 20 ms, two
    // seconds.
    for (int i = 0; i < 100 && kill(sim.pid(), 0) == 0; ++i) {
      try {
        program.si->current_time();
      } catch (const std::exception&) {
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    ending::run_exit_actions();
    return 0;
  });
  // The failed logout must not turn into an exception: one escaping the exit actions would show
  // here as 40 or 41.
  EXPECT_EQ(o.status, 0) << o.all_records;
  ASSERT_EQ(o.records.size(), 2u) << o.all_records;
  EXPECT_EQ(o.records[0].level, "SUCCESS");
  EXPECT_EQ(o.records[1].level, "WARNING");
  EXPECT_EQ(o.records[1].message.rfind("Logout from 127.0.0.1 failed: ", 0), 0u) << o.records[1].message;
}

// The server faults the read of the service content that follows the
// log-in: the session it opened is kept for the logout at the end, and the
// content stays what it was.
TEST_F(ServerSession, AFaultWhileTheContentIsRetrievedKeepsTheSessionAndTheContent) {
  test::Vsim sim;
  const std::string FAULT =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><soapenv:Envelope "
      "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body><soapenv:Fault>"
      "<faultcode>ServerFaultCode</faultcode><faultstring>A general system error occurred: content not "
      "ready</faultstring><detail><SystemErrorFault xmlns=\"urn:vim25\" xsi:type=\"SystemError\">"
      "<reason>content not ready</reason></SystemErrorFault></detail></soapenv:Fault></soapenv:Body>"
      "</soapenv:Envelope>";
  // Each log-in reads the content once before it logs in; `_connect` reads
  // it again after.
  const struct {
    const char* label;
    int connects;  // the last one meets the fault
  } cases[] = {{"on a fresh program object", 1}, {"after a connected call", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::atomic<int> reads{0};
    test::FaultProxy proxy(sim.port(), [&](const test::ProxyRequest& r) {
      // Only reads of the service content are counted, since `&&` skips the increment for other
      // methods. With one connect the second read gets the fault; with two, reads 1 to 3 are
      // forwarded and the fourth gets it.
      if (r.method == "RetrieveServiceContent" && ++reads == 2 * c.connects)
        return test::ProxyAction::answer(500, "text/xml; charset=utf-8", FAULT);
      return test::ProxyAction::forward();
    });
    // Both cases share one simulator, so its events add up: the second case starts with one login
    // on the list and ends with three.
    const size_t logins_before = events(sim, "Login").size();
    Outcome o = in_child(c.connects, [&] {
      Ostrel program;
      program.config = record_for("127.0.0.1", proxy.port(), sim.user(), sim.password(), true);
      std::shared_ptr<vim::Session> first;
      std::string earlier_name;
      if (c.connects == 2) {
        if (!program._connect()) return 10;
        first = program.si;
        earlier_name = program.content->full_name;
      }
      if (program._connect()) return 11;
      // In the first case `first` is null, so only the presence of a session counts; in the second
      // it must also differ from the earlier one.
      if (!program.si || program.si == first) return 12;  // the new session is held
      if (c.connects == 1 && program.content) return 13;
      // The failed second call must leave the content of the first one in place, although the
      // session has already been replaced.
      if (c.connects == 2 && (!program.content || program.content->full_name != earlier_name)) return 14;
      if (sim.get_json("/vsim/sessions").size() != static_cast<size_t>(c.connects)) return 15;
      ending::run_exit_actions();
      return 0;
    });
    EXPECT_EQ(o.status, 0) << o.all_records;
    std::vector<Record> expected;
    if (c.connects == 2) expected.push_back({"SUCCESS", "Connected to " + full_name("VPX") + "(127.0.0.1) as root"});
    expected.push_back({"ERROR", "ESXI Error: A general system error occurred: content not ready"});
    EXPECT_EQ(o.records, expected);
    // Every session opened is logged out at the end, the latest first.
    auto logins = events(sim, "Login");
    ASSERT_EQ(logins.size(), logins_before + c.connects);
    std::vector<std::string> logouts = events(sim, "Logout");
    // Makes sure the index below cannot drop under zero.
    ASSERT_GE(logouts.size(), static_cast<size_t>(c.connects));
    // Compares the last logouts with the logins in reverse. In the second case, with three of
    // each, logout 1 is matched with login 2 and logout 2 with login 1.
    for (int k = 0; k < c.connects; ++k)
      EXPECT_EQ(logouts[logouts.size() - c.connects + k], "Logout" + logins[logins.size() - 1 - k].substr(5));
    EXPECT_TRUE(sim.get_json("/vsim/sessions").empty());
  }
}

// The child's exit status carries the number of passphrase lines consumed, which shows on which
// side of the prompt the missing key was noticed.
TEST_F(ServerSession, MissingKeysFailAroundThePassphraseAsOrdered) {
  test::Vsim sim;
  const struct {
    const char* label;
    const char* dropped;
    int passphrases_read;
  } cases[] = {
      {"no server: fails before the passphrase", "server", 0},
      {"no user: fails before the passphrase", "user", 0},
      {"no insecure: fails after the passphrase", "insecure", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Outcome o = in_child(1, [&] {
      Ostrel program;
      program.config = record_for(sim);
      program.config->erase(c.dropped);
      try {
        program._connect();
      } catch (const KeyError&) {
        // Whether the passphrase line was read shows in what is left of the input.
        char ch;
        // Exactly one line was supplied, so end of input means it was taken and gives 1, while a
        // byte still there gives 0. The error has to be caught inside the scenario, where this
        // input can still be examined.
        return static_cast<int>(read(0, &ch, 1) == 0 ? 1 : 0);
      }
      // Reached only when no `KeyError` came; 20 cannot be mistaken for a count of 0 or 1.
      return 20;
    });
    EXPECT_EQ(o.status, c.passphrases_read) << o.all_records;
  }
}

}  // namespace
}  // namespace ostrel

namespace ostrel {
namespace {

// What passes on from `_connect` reaches the top level of the program.
class TopLevel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::enter_private_network(); }
};

// Puts the record where the program looks for it under the test's own home directory, creating the
// directory if needed.
std::string write_config(const test::TempHome& home, const ConfigRecord& record) {
  std::filesystem::create_directories(home.path + "/.ostrel");
  std::string path = home.path + "/.ostrel/config.json";
  test::write_file(path, record.dump());
  return path;
}

TEST_F(TopLevel, ARefusedConnectionEndsTheProgramWithATrace) {
  const int port = test::unused_port();
  test::TempHome home;
  ConfigRecord record = record_for("127.0.0.1", port, "root", "secret", true);
  // `record_for` fills in only the connection keys; a run of the whole program gets the placement
  // keys as well.
  record["datacenter"] = "ha-datacenter";
  record["datastore"] = "datastore1";
  record["resource_pool"] = nullptr;
  write_config(home, record);
  auto r = home.ostrel({"create", "ubuntu", "web"},
                       {.stdin_text = std::string(PASSPHRASE.view()) + "\n"});
  // Here no `in_child` handler stands in between: the error travels to the program's top level,
  // which has to turn it into status 1 and a trace on standard error.
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("Traceback"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("ConnectionError: "), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Connected to"), std::string::npos) << r.out;
}

TEST_F(TopLevel, ALogInThroughTheProgramAnnouncesTheServerAndLogsOutAtTheEnd) {
  test::Vsim sim({"-model", "ESX"});
  test::TempHome home;
  ConfigRecord record = record_for(sim);
  record["datacenter"] = "no-such-datacenter";
  record["datastore"] = "datastore1";
  record["resource_pool"] = nullptr;
  write_config(home, record);
  // The exit status is not checked, as the test is about the log-in and the logout and not about
  // how the creation itself ends.
  auto r = home.ostrel({"create", "ubuntu", "web"},
                       {.stdin_text = std::string(PASSPHRASE.view()) + "\n"});
  EXPECT_NE(r.out.find("Connected to VMware ESXi 6.5.0 build-5969303(127.0.0.1) as root"),
            std::string::npos)
      << r.out << r.err;
  // Exactly one logout and no session left show that the program runs its exit actions by itself,
  // without the explicit call the scenarios above make.
  EXPECT_EQ(events(sim, "Logout").size(), 1u) << r.out;
  EXPECT_TRUE(sim.get_json("/vsim/sessions").empty());
}

}  // namespace
}  // namespace ostrel
