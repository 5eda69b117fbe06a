// Faults met by a whole create command against the vSphere simulator and
// real test guests: server faults injected by a proxy, a certificate for
// another host, guests that lose their SSH service or never greet, key files
// that cannot be used, and hand-made configuration values and plan files.
// Each machine that meets a fault ends with its own records; the others are
// carried to their end, and no session is left open on the server.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/fault_proxy.h"
#include "support/faults.h"
#include "support/scenario.h"
#include "support/tls.h"

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The messages of the ERROR records in console output.
std::vector<std::string> error_records(const std::string& out) {
  std::vector<std::string> errors;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (auto at = line.find("| ERROR    | "); at != std::string::npos)
      errors.push_back(line.substr(at + 13));
  return errors;
}

// Ten levels of ten aliases each: a billion items when expanded.
void write_alias_bomb(const std::string& path) {
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) text += std::string(j ? ", " : "") + "*a" + std::to_string(i - 1);
    text += "]\n";
  }
  text += "before-reboot:\n  bomb: *a9\n";
  write_file(path, text);
}

// The lines of console output.
std::vector<std::string> console_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The whole create command, two machines, with the connections of one
// machine's clone task dropped while the task is polled: that job ends with
// its own ERROR record with trace, the other machine is carried to its end,
// and the session is logged out.
TEST(ServerFaultsCreate, ConnectionDroppedWhileACloneIsPolled) {
  ScenarioOptions so;
  so.guests = 2;
  so.vsim_flags = {"-clone-delay", "3s"};
  Scenario s(so);
  std::string doomed_task;  // web-1's clone task
  int polls = 0;
  FaultProxy proxy(
      s.vsim().port(),
      [&](const ProxyRequest& r) {
        if (!doomed_task.empty() && r.method == "RetrievePropertiesEx" &&
            r.body.find(">" + doomed_task + "<") != std::string::npos && ++polls > 1)
          return ProxyAction::drop();
        return ProxyAction::forward();
      },
      [&](const ProxyRequest& r, const std::string& answer) {
        static const std::regex task(">(task-[0-9]+)<");
        std::smatch m;
        if (r.method == "CloneVM_Task" && r.body.find("<name>web-1</name>") != std::string::npos &&
            std::regex_search(answer, m, task))
          doomed_task = m[1].str();
      });
  s.write_config(R"({"port": ")" + std::to_string(proxy.port()) + R"("})");
  s.write_plan("plan.yml", "after-reboot:\n  check:\n    - cat /etc/hostname\n");
  RunResult r = s.ostrel({"create", "ubuntu", "web", "-n", "2", "-f", "plan.yml"}, 300s);
  expect_clean_end(r, "dropped clone polls");
  ASSERT_FALSE(doomed_task.empty()) << r.out;
  EXPECT_GT(proxy.faults(), 0);

  const auto web1 = records_of(r.out, "web-1");
  ASSERT_GE(web1.size(), 2u) << r.out;
  EXPECT_EQ(web1.front(), "[web-1] Cloning from 'ubuntu-template'") << r.out;
  EXPECT_NE(r.out.find("| ERROR    | " + web1.back() + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("[web-1] Cloned"), std::string::npos);
  // The record carries its trace in the creation log.
  const std::string log = s.creation_log("web.log");
  const auto error_at = log.find("| ERROR    | [web-1] ");
  ASSERT_NE(error_at, std::string::npos) << log;
  const std::string after = log.substr(error_at, log.find("\n2", error_at) - error_at);
  EXPECT_NE(after.find('\n'), std::string::npos) << "no trace lines: " << after;

  const auto web2 = records_of(r.out, "web-2");
  ASSERT_FALSE(web2.empty()) << r.out;
  EXPECT_EQ(web2.back(), "[web-2] > web-2") << r.out;
  const auto table = result_table_of(r.out);
  ASSERT_EQ(table.rows.size(), 2u) << r.out;
  EXPECT_EQ(table.rows[0], (TableRow{"web-1", "-", "clone failed", ""}));
  EXPECT_EQ(table.rows[1].outcome, "ready");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(s.vsim().get_json("/vsim/sessions").size(), 0u) << "a session was left open";
}

// A log-in answered by something that is not SOAP: the run ends with the
// failure's description on standard error (status 1), promptly, with
// nothing cloned.
TEST(ServerFaultsCreate, LoginAnsweredByAnErrorPage) {
  ScenarioOptions so;
  so.guests = 1;
  Scenario s(so);
  FaultProxy proxy(s.vsim().port(), [](const ProxyRequest& r) {
    return r.method == "Login"
               ? ProxyAction::answer(500, "text/html", "<html><body>Proxy Error</body></html>")
               : ProxyAction::forward();
  });
  s.write_config(R"({"port": ")" + std::to_string(proxy.port()) + R"("})");
  RunResult r = s.ostrel({"create", "ubuntu", "web"}, 120s);
  expect_clean_end(r, "login answered by a page");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("ProtocolError"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Cloning"), std::string::npos);
}

// "insecure" false: a certificate that names another host is refused with
// the SSL Error record, and no session is opened; the same CA's certificate
// for the right name is accepted.
TEST(ServerFaultsCreate, CertificateForAnotherHostIsRefused) {
  ScenarioOptions so;
  so.guests = 1;
  so.vsim_flags = {"-cert-hosts", "vcenter.other.test,localhost"};
  Scenario s(so);
  trust_ca_in_this_process(s.vsim().ca_file());
  s.write_config(R"({"insecure": false, "server": "127.0.0.1"})");
  RunResult r = s.ostrel({"create", "ubuntu", "web", "-n", "0"}, 120s);
  expect_clean_end(r, "wrong host name");
  EXPECT_NE(r.out.find("| ERROR    | SSL Error: "), std::string::npos) << r.out << r.err;
  EXPECT_EQ(r.out.find("Connected to"), std::string::npos) << r.out;
  EXPECT_EQ(s.vsim().get_json("/vsim/sessions").size(), 0u);
  EXPECT_EQ(s.vsim().get("/vsim/events").find("\"Login\""), std::string::npos)
      << "a log-in reached the server";

  s.write_config(R"({"insecure": false, "server": "localhost"})");
  r = s.ostrel({"create", "ubuntu", "web", "-n", "0"}, 120s);
  EXPECT_NE(r.out.find("| SUCCESS  | Connected to "), std::string::npos) << r.out << r.err;
}

// sshd killed while a plan's command runs: that plan ends with its record
// with trace, each later plan of the phase fails in turn with its own, and
// the machine goes on to its reboot and after-reboot phase.
TEST(GuestFaults, SshdKilledInTheMiddleOfAPlan) {
  ScenarioOptions so;
  so.guests = 1;
  Scenario s(so);
  s.write_config();
  s.write_plan("a.yml", "before-reboot:\n  work:\n    - echo one\n    - sleep 30\n    - echo three\n");
  s.write_plan("b.yml", "before-reboot:\n  more:\n    - echo b\n");
  s.write_plan("c.yml", "before-reboot:\n  last:\n    - echo c\n");
  s.write_plan("d.yml", "after-reboot:\n  check:\n    - cat /etc/hostname\n");
  auto child = s.start_ostrel({"create", "ubuntu", "web", "-f", "a.yml", "-f", "b.yml", "-f",
                               "c.yml", "-f", "d.yml"});
  ASSERT_TRUE(child->wait_for_output("[web] [YML] work: 1/3", 120s)) << child->out();
  std::this_thread::sleep_for(500ms);  // "sleep 30" is running
  s.guests().stop_sshd(1);
  RunResult r = child->finish();
  expect_clean_end(r, "sshd killed");

  const auto web = records_of(r.out, "web");
  auto at = [&](const std::string& rec) {
    return std::find(web.begin(), web.end(), rec) - web.begin();
  };
  const auto executing_b = at("[web] [YML] Executing b.yml..");
  const auto executing_c = at("[web] [YML] Executing c.yml..");
  ASSERT_LT(executing_c, static_cast<long>(web.size())) << r.out;
  EXPECT_LT(executing_b, executing_c);
  EXPECT_EQ(r.out.find("[web] [YML] work: 2/3"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("[web] [YML] more: 1/1"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("[web] [YML] last: 1/1"), std::string::npos) << r.out;

  // One ERROR record for each of the three plans, each after its own start.
  std::vector<size_t> errors;
  const auto lines = console_lines(r.out);
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find("| ERROR    | ") != std::string::npos) errors.push_back(i);
  ASSERT_EQ(errors.size(), 3u) << r.out;
  auto line_of = [&](const std::string& text) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return i;
    return lines.size();
  };
  EXPECT_LT(line_of("[web] [YML] work: 1/3"), errors[0]);
  EXPECT_LT(errors[0], line_of("[web] [YML] Executing b.yml.."));
  EXPECT_LT(line_of("[web] [YML] Executing b.yml.."), errors[1]);
  EXPECT_LT(errors[1], line_of("[web] [YML] Executing c.yml.."));
  EXPECT_LT(line_of("[web] [YML] Executing c.yml.."), errors[2]);
  // Each carries its trace in the creation log.
  const std::string log = s.creation_log("web.log");
  size_t traced = 0;
  for (size_t p = log.find("| ERROR    | "); p != std::string::npos; p = log.find("| ERROR    | ", p + 1)) {
    const size_t eol = log.find('\n', p);
    if (eol != std::string::npos && eol + 1 < log.size() && !std::isdigit(log[eol + 1])) ++traced;
  }
  EXPECT_EQ(traced, 3u) << log;

  // The reboot brings the guest back; the after-reboot phase runs.
  EXPECT_NE(r.out.find("[web] Rebooting"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("INFO     | [web] > web"), std::string::npos) << r.out;
  const auto table = result_table_of(r.out);
  ASSERT_EQ(table.rows.size(), 1u) << r.out;
  EXPECT_EQ(table.rows[0].outcome, "plan failed: a.yml, b.yml, c.yml");
  // The password was set before the plans ran: the table shows it, as the
  // console did.
  const size_t shown = r.out.find("[web] Password for root: ");
  ASSERT_NE(shown, std::string::npos) << r.out;
  EXPECT_EQ(table.rows[0].password, r.out.substr(shown + 25, 12));
  EXPECT_EQ(table.rows[0].password.size(), 12u);
  EXPECT_EQ(s.vsim().get_json("/vsim/sessions").size(), 0u);
}

// A guest that accepts TCP and never sends its SSH banner: the first login
// is tried again (30 s of connect limit each) until 120 s after the address
// was found, then fails with the unhandled-error records, and the run ends.
TEST(GuestFaults, AGuestThatNeverSendsItsBanner) {
  ScenarioOptions so;
  so.guests = 1;
  so.guest_options.all.no_banner = true;
  Scenario s(so);
  s.write_config();
  const auto started = std::chrono::steady_clock::now();
  RunResult r = s.ostrel({"create", "ubuntu", "web"}, 300s);
  const auto took = std::chrono::steady_clock::now() - started;
  expect_clean_end(r, "no banner");
  const auto web = records_of(r.out, "web");
  ASSERT_GE(web.size(), 3u) << r.out;
  // The record with trace that follows carries the machine's name too.
  EXPECT_EQ(web[web.size() - 2], "[web] [SSH] Unhandled error ") << r.out;
  EXPECT_TRUE(web.back().starts_with("[web] TimeoutError: ")) << r.out;
  EXPECT_NE(r.out.find("| ERROR    | [web] [SSH] Unhandled error \n"), std::string::npos);
  EXPECT_EQ(r.out.find("Password for root"), std::string::npos);
  EXPECT_EQ(r.out.find("[web] Rebooting"), std::string::npos);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(result_table_of(r.out).rows, (std::vector<TableRow>{{"web", s.guests().ip(1), "failed: first login", ""}}));
  EXPECT_GE(took, 120s);
  EXPECT_LT(took, 200s);
  std::cout << "a guest without banner: the run ended after "
            << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s\n";
  EXPECT_EQ(s.vsim().get_json("/vsim/sessions").size(), 0u);
}

// Key files that cannot be used: the first login fails with the
// unhandled-error records (or the authentication record for a key the
// guest refuses), nothing hangs, and no password is set.
TEST(GuestFaults, KeyFileMissingOrUnreadable) {
  ScenarioOptions so;
  so.guests = 6;  // a guest for each case: the simulator hands each clone the next address
  so.vsim_flags = {"-ip-delay", "100ms"};
  Scenario s(so);
  s.write_config();
  const std::string key = s.workdir() + "/rsa";
  const std::string good = read_file(key);
  struct Case {
    std::string title;
    std::function<void()> make;
    bool drop_dac = false;
  };
  const Case cases[] = {
      {"missing", [&] { fs::remove(key); }},
      {"no read permission (root without DAC override)",
       [&] {
         write_file(key, good);
         chmod(key.c_str(), 0);
       },
       true},
      {"a directory", [&] { fs::create_directory(key); }},
      {"a FIFO", [&] { mkfifo(key.c_str(), 0600); }},
      {"a device that never ends", [&] { (void)symlink("/dev/zero", key.c_str()); }},
      {"not a key", [&] { write_file(key, "-----BEGIN OPENSSH PRIVATE KEY-----\ngarbage\n"); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string name = "k" + std::to_string(++n);
    fs::remove_all(key);
    c.make();
    RunOptions o;
    o.cwd = s.workdir();
    o.stdin_text = std::string(Scenario::PASSPHRASE) + "\n";
    o.limit = 120s;
    const std::vector<std::string> args = {"create", "ubuntu", name};
    RunResult r = c.drop_dac ? ostrel_without_dac(s.home(), args, o) : s.home().ostrel(args, o);
    expect_clean_end(r, c.title);
    const auto recs = records_of(r.out, name);
    ASSERT_GE(recs.size(), 2u) << r.out << r.err;
    EXPECT_EQ(recs[recs.size() - 2], "[" + name + "] [SSH] Unhandled error ") << r.out;
    EXPECT_TRUE(recs.back().starts_with("[" + name + "] SSHException: ")) << r.out;
    EXPECT_NE(r.out.find("| ERROR    | [" + name + "] [SSH] Unhandled error \n"), std::string::npos);
    EXPECT_EQ(r.out.find("Password for root"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    const auto table = result_table_of(r.out);
    ASSERT_EQ(table.rows.size(), 1u) << r.out;
    EXPECT_EQ(table.rows[0].outcome, "failed: first login");
  }
  fs::remove_all(key);
  EXPECT_EQ(s.vsim().get_json("/vsim/sessions").size(), 0u);
}

// Values of the wrong type, as an administrator might type them by hand:
// the command stops with a description that names the key, never a crash,
// and nothing is cloned.
TEST(FileFaults, ConfigurationValuesOfTheWrongType) {
  ScenarioOptions so;
  so.guests = 1;
  Scenario s(so);
  const std::pair<std::string, std::string> cases[] = {
      {R"({"server": 5})", "server"},
      {R"({"user": ["root"]})", "user"},
      {R"({"password": 42})", "password"},
      {R"({"insecure": "yes"})", "insecure"},
      {R"({"port": true})", "port"},
      {R"({"port": "99999"})", "port"},
      {R"({"datacenter": 7})", "datacenter"},
      {R"({"datastore": {"name": "datastore1"}})", "datastore"},
      {R"({"resource_pool": 3})", "resource_pool"},
  };
  for (const auto& [overrides, key] : cases) {
    SCOPED_TRACE(overrides);
    s.write_config(overrides);
    RunResult r = s.ostrel({"create", "ubuntu", "web"}, 60s);
    expect_clean_end(r, overrides);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE((r.err + r.out).find("'" + key + "'"), std::string::npos)
        << "the failure does not name the key\n"
        << r.out << r.err;
    EXPECT_EQ(r.out.find("Cloning from"), std::string::npos) << r.out;
  }
  // A record that is no object at all.
  for (const std::string text : {"[1, 2]", "\"server\"", "null"}) {
    SCOPED_TRACE(text);
    write_file(s.home().path + "/.ostrel/config.json", text);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"create", "ubuntu", "web"}, std::vector<std::string>{"config"}}) {
      RunOptions o;
      o.cwd = s.workdir();
      o.stdin_text = std::string(Scenario::PASSPHRASE) + "\nexit\n";
      o.limit = 30s;
      RunResult r = s.home().ostrel(args, o);
      expect_clean_end(r, text);
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_FALSE(r.err.empty()) << r.out;
    }
  }
  EXPECT_EQ(s.vsim().get_json("/vsim/sessions").size(), 0u);
}

// Plan paths that are not plain files, or files built to exhaust the
// loader: each is refused or fails with one record of its own in bounded
// time, and the command goes on to its lookups and ends normally.
TEST(FileFaults, HostilePlanPaths) {
  ScenarioOptions so;
  so.guests = 1;
  Scenario s(so);
  s.write_config();
  const std::string w = s.workdir();
  ASSERT_EQ(mkfifo((w + "/fifo.yml").c_str(), 0600), 0);
  ASSERT_EQ(mknod((w + "/zero.yml").c_str(), S_IFCHR | 0600, makedev(1, 5)), 0)
      << std::strerror(errno);
  ASSERT_EQ(symlink("/dev/zero", (w + "/link.yml").c_str()), 0);
  {
    std::ofstream huge(w + "/huge.yml", std::ios::binary);
    const std::string line = "    - echo " + std::string(100, 'h') + "\n";
    huge << "before-reboot:\n  big:\n";
    for (int i = 0; i < 300000; ++i) huge << line;  // about 30 MB
  }
  write_alias_bomb(w + "/bomb.yml");
  write_file(w + "/deep.yml", "before-reboot:\n  deep: " + std::string(100000, '[') + "\n");

  // Refusals end the loading with their ERROR record; the other failures
  // are records with trace, after which the next file would be taken.
  const std::pair<std::string, std::string> cases[] = {
      {"fifo.yml", "OSError: Not a regular file: 'fifo.yml'"},
      {"zero.yml", "OSError: Not a regular file: 'zero.yml'"},
      {"link.yml", "OSError: Not a regular file: 'link.yml'"},
      {"huge.yml", "OSError: Plan file larger than"},
      {"deep.yml", ""},
  };
  for (const auto& [file, record] : cases) {
    SCOPED_TRACE(file);
    RunResult r = s.ostrel({"create", "ubuntu", "web", "-n", "0", "-f", file}, 60s);
    expect_clean_end(r, file);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    const auto errors = error_records(r.out);
    ASSERT_EQ(errors.size(), 1u) << r.out;
    // The loader's record names the file before what went wrong with it.
    EXPECT_EQ(errors[0].rfind("[YML] " + file + ": " + record, 0), 0u) << errors[0];
    // The command went on past the plans to its lookups.
    EXPECT_NE(s.creation_log("web.log").find("datastore found"), std::string::npos);
    EXPECT_FALSE(result_table_of(r.out).found) << "-n 0: no table";
    fs::remove(s.home().path + "/.ostrel/logs/by-new_name/web.log");
  }

  // An alias bomb loads (its aliases are not expanded then) and fails when
  // its block is gone through: that plan's record with trace, and the
  // machine goes on with the next plan to its end.
  write_file(w + "/good.yml", "before-reboot:\n  ok:\n    - echo good\n");
  RunResult r = s.ostrel({"create", "ubuntu", "web", "-f", "bomb.yml", "-f", "good.yml"}, 120s);
  expect_clean_end(r, "alias bomb");
  const auto errors = error_records(r.out);
  ASSERT_EQ(errors.size(), 1u) << r.out;
  EXPECT_EQ(errors[0].rfind("[web] PlanError: ", 0), 0u) << errors[0];
  EXPECT_NE(r.out.find("[web] [YML] Executing good.yml.."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[web] [YML] ok: 1/1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[web] [YML] After-Reboot."), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 1) << "a machine whose plan failed is not ready";
  const auto table = result_table_of(r.out);
  ASSERT_EQ(table.rows.size(), 1u) << r.out;
  EXPECT_EQ(table.rows[0].outcome, "plan failed: bomb.yml");
  EXPECT_EQ(table.counts, "1 machine: 0 ready, 1 failed");
  EXPECT_EQ(s.vsim().get_json("/vsim/sessions").size(), 0u);
}

}  // namespace
}  // namespace ostrel::test
