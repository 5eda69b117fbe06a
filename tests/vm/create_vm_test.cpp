// The create command on real virtual machines: the simulator clones, and the
// clones are QEMU guests booted from a Debian image that the simulator's
// power-on and guest-reboot requests boot and reboot for real. A clone's
// guest addresses are what the agent in its guest reports, from when it
// reports them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "support/process.h"
#include "support/scenario.h"
#include "support/vms.h"
#include "support/vsim.h"

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#define SKIP_WITHOUT_VMS()                                                    \
  do {                                                                        \
    if (const std::string why = VmPool::unavailable(); !why.empty()) GTEST_SKIP() << why; \
  } while (0)

// What every machine runs: the boot id before the reboot, a file that must
// survive it, and afterwards what the new system says about itself.
const char kPlan[] = R"(before-reboot:
  prepare:
    - cat /proc/sys/kernel/random/boot_id
    - echo prepared > /root/prepared
after-reboot:
  check:
    - hostname
    - cat /etc/hostname
    - cat /proc/sys/kernel/random/boot_id
    - cat /root/prepared
)";

std::string password_of(const std::string& console, const std::string& machine) {
  std::smatch m;
  std::regex re("\\[" + machine + "\\] Password for root: ([A-Za-z0-9]+)");
  return std::regex_search(console, m, re) ? m[1].str() : "";
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// The IPv4 and the IPv6 addresses of an agent report, each in the order
// reported.
std::pair<std::vector<std::string>, std::vector<std::string>> addresses_of(const AgentReport& report) {
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  for (const auto& i : report.guest["interfaces"])
    for (const auto& a : i["addresses"]) {
      const std::string address = a["address"];
      (address.find(':') == std::string::npos ? out.first : out.second).push_back(address);
    }
  return out;
}

// Seconds of the day of a log record ("YYYY-MM-DD HH:MM:SS.mmm | ...").
double time_of_record(const std::string& line) {
  int h = 0, m = 0, sec = 0, ms = 0;
  if (line.size() < 23 || std::sscanf(line.c_str() + 11, "%d:%d:%d.%d", &h, &m, &sec, &ms) != 4) return NAN;
  return h * 3600 + m * 60 + sec + ms / 1000.0;
}

// The whole lines of a log that hold `text`.
std::vector<std::string> lines_holding(const std::string& log, const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find(text) != std::string::npos) out.push_back(line);
  return out;
}

// The simulator whose clones are the pool's guests: each clone takes the
// next guest's address, its power-on boots that guest with the clone's MAC,
// its guest.net is what the guest's agent reports, and the guest-reboot
// request presses ctrl-alt-delete on it.
struct RealWorld {
  explicit RealWorld(int count, VmOptions options)
      : vms(count, options), vsim(flags(vms)), workdir(home.path + "/work") {
    fs::create_directories(workdir);
    vms.write_key(workdir);
    write_tool_config(home, vsim);
    vms.report_agent_to([this](const nlohmann::json& guest) {
      auto [status, body] = vsim.post("/vsim/guest", guest.dump());
      if (status != 200) throw std::runtime_error("POST /vsim/guest: " + std::to_string(status) + " " + body);
      std::lock_guard lock(mutex);
      guest_net[guest["name"]] = nlohmann::json::parse(body)["net"];
    });
  }
  ~RealWorld() { vms.report_agent_to({}); }
  static std::vector<std::string> flags(const VmPool& vms) {
    std::string pool;
    for (int k = 1; k <= vms.size(); ++k) pool += (k > 1 ? "," : "") + vms.ip(k);
    return {"-ip-pool", pool, "-power-on-hook", vms.power_on_hook(), "-reboot-hook", vms.reboot_hook(),
            "-guest-posted"};
  }
  RunResult ostrel(std::vector<std::string> args, const std::string& plan) {
    write_file(workdir + "/plan.yml", plan);
    RunOptions o;
    o.cwd = workdir;
    o.stdin_text = std::string(Scenario::PASSPHRASE) + "\n";
    o.limit = std::chrono::seconds(1500);
    return home.ostrel(std::move(args), o);
  }
  std::string creation_log(const std::string& file) const {
    return read_file(home.path + "/.ostrel/logs/by-new_name/" + file);
  }
  // What the guest's console showed, for a failure message.
  std::string console_of(int k) const {
    std::string out;
    for (const auto& line : vms.console(k)) out += "  | " + line.text + "\n";
    out += "  agent reports:\n";
    for (const auto& report : vms.agent_reports(k)) out += "  | " + report.guest.dump() + "\n";
    return out;
  }

  // The guest.net the simulator set from the machine's last agent report.
  nlohmann::json net_of(const std::string& machine) {
    std::lock_guard lock(mutex);
    return guest_net[machine];
  }

  VmPool vms;
  Vsim vsim;
  TempHome home;
  std::string workdir;
  std::mutex mutex;
  std::map<std::string, nlohmann::json> guest_net;
};

// A machine that came through the whole sequence on a real guest: its
// records, and what the guest holds and says after its real reboot.
void expect_ready(RealWorld& w, const std::string& console, const std::string& name) {
  SCOPED_TRACE(name);
  const int k = w.vms.guest_named(name);
  ASSERT_NE(k, 0) << name << " booted no guest:\n" << console;
  const std::string ip = w.vms.ip(k);
  const auto ids = w.vms.boot_ids(k);
  ASSERT_EQ(ids.size(), 2u) << "one boot and one real reboot:\n" << w.console_of(k) << console;
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(w.vms.reboots_requested(k).size(), 1u);
  const std::string password = password_of(console, name);
  ASSERT_EQ(password.size(), 12u) << console;

  // The addresses the tool shows are those of the agent's first report that
  // held the guest's own address (its IPv6 ones may have come in a later one).
  const auto reports = w.vms.agent_reports(k);
  auto first = std::find_if(reports.begin(), reports.end(), [&](const AgentReport& r) {
    auto v4 = addresses_of(r).first;
    return std::find(v4.begin(), v4.end(), ip) != v4.end();
  });
  ASSERT_NE(first, reports.end()) << "the agent never reported the guest's address:\n" << w.console_of(k);
  const std::string ipv4 = joined(addresses_of(*first).first);
  std::vector<std::string> ipv6_seen;
  for (auto r = first; r != reports.end(); ++r) ipv6_seen.push_back("[" + name + "] IPv6: " + joined(addresses_of(*r).second));

  auto records = records_of(console, name);
  auto ipv6 = std::find_if(records.begin(), records.end(),
                           [&](const std::string& rec) { return rec.rfind("[" + name + "] IPv6: ", 0) == 0; });
  ASSERT_NE(ipv6, records.end()) << console;
  EXPECT_NE(std::find(ipv6_seen.begin(), ipv6_seen.end(), *ipv6), ipv6_seen.end())
      << *ipv6 << " is none of the agent's reports:\n" << w.console_of(k);
  records.erase(ipv6);

  const std::vector<std::string> expected = {
      "[" + name + "] Cloning from 'ubuntu-template'",
      "[" + name + "] Cloned",
      "[" + name + "] Waiting VirtualMachine..",
      "[" + name + "] IPv4: " + ipv4,
      "[" + name + "] [SSH] Connected to " + ip + " as root (key_file='rsa')",
      "[" + name + "] Password for root: " + password,
      "[" + name + "] [YML] Before-Reboot.",
      "[" + name + "] [YML] Executing plan.yml..",
      "[" + name + "] [YML] prepare. Steps: 2.",
      "[" + name + "] [YML] prepare: 1/2",
      "[" + name + "] [YML] prepare: 2/2",
      "[" + name + "] Rebooting",
      "[" + name + "] [SSH] Connected to " + ip + " as root",
      "[" + name + "] [YML] After-Reboot.",
      "[" + name + "] [YML] check. Steps: 4.",
      "[" + name + "] < hostname",
      "[" + name + "] > " + name,
      "[" + name + "] < cat /etc/hostname",
      "[" + name + "] > " + name,
      "[" + name + "] < cat /proc/sys/kernel/random/boot_id",
      "[" + name + "] > " + ids[1],
      "[" + name + "] < cat /root/prepared",
      "[" + name + "] > prepared",
  };
  EXPECT_EQ(records, expected) << w.console_of(k);
  // The before-reboot phase ran on the first system.
  EXPECT_NE(w.creation_log("web.log").find("| " + ids[0] + "\n"), std::string::npos);

  // The guest as it is now, read with the harness's own key.
  EXPECT_EQ(trimmed(w.vms.ssh(k, "hostname").out), name);
  EXPECT_EQ(w.vms.ssh(k, "cat /etc/hostname").out, name + "\n");
  EXPECT_EQ(trimmed(w.vms.ssh(k, "cat /proc/sys/kernel/random/boot_id").out), ids[1]);
  EXPECT_TRUE(verify_password(password, w.vms.shadow_hash(k)))
      << "root's shadow entry does not match the password the console showed";
  EXPECT_EQ(w.vms.root_files_holding(k, password), std::vector<std::string>{})
      << "the root password was left in a file under the guest's /root";
  EXPECT_EQ(w.creation_log("web.log").find(password), std::string::npos);
  EXPECT_EQ(w.home.run_logs().find(password), std::string::npos);
}

// Root's login shell bash with Debian's .bashrc (colour prompt, terminal
// title, bracketed paste, history written after every command): from the
// clone to the after-reboot phase on the rebooted kernel.
TEST(RealVms, BashGuestFromCloneToReady) {
  SKIP_WITHOUT_VMS();
  RealWorld w(1, VmOptions{});
  auto r = w.ostrel({"create", "ubuntu", "web", "-f", "plan.yml"}, kPlan);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  // Without -n the machine is named "web"; expect_ready reads it by that name.
  expect_ready(w, r.out, "web");
  EXPECT_EQ(nlohmann::json::parse(w.vsim.get("/vsim/sessions")).size(), 0u);
}

// Two at a time, as the tool works: three real guests whose root shells are
// bash, dash and busybox ash, each through a real reboot.
TEST(RealVms, CreateThreeAtOnce) {
  SKIP_WITHOUT_VMS();
  VmOptions options;
  options.by_guest = {{1, {.shell = RootShell::Bash}}, {2, {.shell = RootShell::Dash}},
                      {3, {.shell = RootShell::Busybox}}};
  RealWorld w(3, options);
  auto r = w.ostrel({"create", "ubuntu", "web", "-n", "3", "-f", "plan.yml"}, kPlan);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  for (const char* name : {"web-1", "web-2", "web-3"}) expect_ready(w, r.out, name);
  // web-3 was cloned only once web-1 or web-2 had ended.
  auto position = [&](const std::string& text, bool last) {
    return last ? r.out.rfind(text) : r.out.find(text);
  };
  EXPECT_GT(position("[web-3] Cloning from", false),
            std::min(position("[web-1] ", true), position("[web-2] ", true)));
  EXPECT_LT(position("[web-2] Cloning from", false), position("[web-1] ", true));
  EXPECT_EQ(nlohmann::json::parse(w.vsim.get("/vsim/sessions")).size(), 0u);
}

// Templates as administrators keep them, as guests of one create: a first
// boot that makes its own host keys and starts sshd 12 s after the network
// is up (the agent reports the address long before, as VMware Tools does on
// a template with cloud-init); a container bridge that the agent lists
// before the machine's own adapter; dash with a profile that makes HISTFILE
// and PROMPT_COMMAND read-only. Each machine ends ready.
TEST(RealVms, FirstBootBridgeAndHardenedProfile) {
  SKIP_WITHOUT_VMS();
  constexpr int SSHD_AFTER_S = 12;
  VmOptions options;
  options.by_guest = {{1, {.first_boot_sshd_after_s = SSHD_AFTER_S}},
                      {2, {.container_bridge = true}},
                      {3, {.shell = RootShell::Dash, .readonly_history = true}}};
  RealWorld w(3, options);
  auto r = w.ostrel({"create", "ubuntu", "web", "-n", "3", "-f", "plan.yml"}, kPlan);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  for (const char* name : {"web-1", "web-2", "web-3"}) expect_ready(w, r.out, name);
  // What the operator saw: each machine's addresses and the result table.
  for (const auto& line : lines_holding(r.out, "] IPv4: ")) std::printf("%s\n", line.c_str());
  if (size_t table = r.out.find("NAME "); table != std::string::npos) std::printf("%s", r.out.substr(table).c_str());
  auto name_of = [&](int k) {
    for (std::string name : {"web-1", "web-2", "web-3"})
      if (w.vms.guest_named(name) == k) return name;
    return std::string();
  };
  const std::string log = w.creation_log("web.log");

  {
    SCOPED_TRACE("first boot with sshd after the address");
    const std::string name = name_of(1);
    ASSERT_NE(name, "");
    // The world shows the case: sshd served only well after the agent had
    // reported the address.
    auto reported = w.vms.address_reported_at(1);
    ASSERT_TRUE(reported.has_value()) << w.console_of(1);
    const double sshd_after =
        std::chrono::duration<double>(*w.vms.started_at(1) - *reported).count() + w.vms.boot_seconds(1);
    EXPECT_GE(sshd_after, SSHD_AFTER_S - 2.0) << w.console_of(1);
    // The tool logged in once sshd was there, from the address it had
    // shown seconds before.
    const auto shown = lines_holding(log, "[" + name + "] IPv4: ");
    const auto connected = lines_holding(log, "[" + name + "] [SSH] Connected to " + w.vms.ip(1) + " as root (key_file");
    ASSERT_EQ(shown.size(), 1u) << log;
    ASSERT_EQ(connected.size(), 1u) << log;
    EXPECT_GE(time_of_record(connected[0]) - time_of_record(shown[0]), SSHD_AFTER_S / 2.0) << log;
    std::printf("%s: sshd %.1f s after the agent reported the address; the creation log from the address "
                "to the first login:\n",
                name.c_str(), sshd_after);
    bool in = false;
    for (const auto& line : lines_holding(log, "[" + name + "] ")) {
      in = in || line == shown[0];
      if (in) std::printf("  %s\n", line.c_str());
      if (line == connected[0]) break;
    }
  }
  {
    SCOPED_TRACE("a container bridge listed first");
    const std::string name = name_of(2);
    ASSERT_NE(name, "");
    const std::string ip = w.vms.ip(2);
    const auto records = records_of(r.out, name);
    EXPECT_NE(std::find(records.begin(), records.end(), "[" + name + "] IPv4: 172.17.0.1, " + ip), records.end())
        << r.out;
    // As VMware Tools lists it: the bridge is no virtual hardware, the
    // adapter with the clone's MAC is the machine's own.
    const auto net = w.net_of(name);
    ASSERT_GE(net.size(), 2u) << net.dump();
    EXPECT_EQ(net[0]["device_config_id"], -1) << net.dump();
    EXPECT_EQ(net[0]["network"], "") << net.dump();
    EXPECT_EQ(net[0]["addresses"][0], "172.17.0.1") << net.dump();
    EXPECT_EQ(net[1]["device_config_id"], 4000) << net.dump();
    EXPECT_EQ(net[1]["network"], "VM Network") << net.dump();
    EXPECT_EQ(net[1]["addresses"][0], ip) << net.dump();
  }
  {
    SCOPED_TRACE("dash with read-only HISTFILE and PROMPT_COMMAND");
    // The profile bites in a login shell of root's: a plain unset ends the line.
    auto plain = w.vms.ssh(3, "dash -lc 'unset HISTFILE; echo went on'");
    EXPECT_EQ(plain.out.find("went on"), std::string::npos) << plain.out;
    EXPECT_NE(plain.err.find("read only"), std::string::npos) << plain.err;
    EXPECT_EQ(trimmed(w.vms.ssh(3, "getent passwd root | cut -d: -f7").out), "/bin/dash");
  }
  EXPECT_EQ(nlohmann::json::parse(w.vsim.get("/vsim/sessions")).size(), 0u);
}

// Plan items that meet what real guests do: a question answered by the next
// item, commands under sudo, whose default here is use_pty (the command runs
// on a terminal of sudo's own), and an item of several lines.
const char kAskingPlan[] = R"(before-reboot:
  prepare:
    - cat /proc/sys/kernel/random/boot_id
    - echo prepared > /root/prepared
after-reboot:
  check:
    - hostname
    - cat /etc/hostname
    - cat /proc/sys/kernel/random/boot_id
    - cat /root/prepared
  ask:
    - sh -c 'printf "Proceed? "; read -r answer; echo "answer: $answer"'
    - yes
  sudo:
    - sudo -u nobody id -un
    - sudo sh -c 'printf "Again? "; read -r answer; echo "sudo answer: $answer"'
    - again
  several lines:
    - |
      if [ -f /root/prepared ]; then
        echo "found"
      fi
      cat <<EOF
      heredoc $(hostname)
      EOF
    - echo after
)";

// Guests of other kinds, each through the whole sequence and the plan above:
// zsh with a prompt hook that rewrites the prompt before every command; sshd
// allowing one channel per connection; the plain bash guest.
TEST(RealVms, OtherShellsAndSshSettings) {
  SKIP_WITHOUT_VMS();
  VmOptions options;
  options.by_guest = {{1, {.shell = RootShell::Zsh}}, {2, {.max_sessions_one = true}}, {3, {}}};
  RealWorld w(3, options);
  auto r = w.ostrel({"create", "ubuntu", "web", "-n", "3", "-f", "plan.yml"}, kAskingPlan);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const char* name : {"web-1", "web-2", "web-3"}) {
    SCOPED_TRACE(name);
    const auto records = records_of(r.out, name);
    ASSERT_FALSE(records.empty()) << r.out;
    auto has = [&](const std::string& text) {
      return std::find(records.begin(), records.end(), "[" + std::string(name) + "] " + text) != records.end();
    };
    auto holds = [&](const std::string& text) {
      return std::any_of(records.begin(), records.end(),
                         [&](const std::string& rec) { return rec.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(has("> " + std::string(name))) << "hostname after the reboot:\n" << r.out;
    EXPECT_TRUE(has("> prepared")) << r.out;
    EXPECT_TRUE(holds("answer: yes")) << "the question was answered by the next item:\n" << r.out;
    EXPECT_TRUE(has("> nobody")) << r.out;
    EXPECT_TRUE(holds("sudo answer: again")) << "the question under sudo was answered:\n" << r.out;
    // An item of several lines runs as one command, and all its output is its own.
    EXPECT_NE(r.out.find("[" + std::string(name) + "] > found\nheredoc " + name + "\n"), std::string::npos)
        << r.out;
    EXPECT_TRUE(has("> after")) << r.out;
    const int k = w.vms.guest_named(name);
    ASSERT_NE(k, 0);
    const auto ids = w.vms.boot_ids(k);
    ASSERT_EQ(ids.size(), 2u) << w.console_of(k);
    EXPECT_TRUE(has("> " + ids[1])) << "the after-reboot phase ran on the new system:\n" << r.out;
    const std::string password = password_of(r.out, name);
    ASSERT_EQ(password.size(), 12u);
    EXPECT_TRUE(verify_password(password, w.vms.shadow_hash(k)));
    EXPECT_EQ(w.vms.root_files_holding(k, password), std::vector<std::string>{})
        << "the root password was left in a file under the guest's /root";
  }
}

// A guest that accepts root's key and then runs a forced command that
// refuses root, as cloud images do: the machine fails at its first login,
// and the operator reads the guest's own words. Nothing else is done to it.
TEST(RealVms, RootRefusedByAForcedCommand) {
  SKIP_WITHOUT_VMS();
  RealWorld w(1, VmOptions{.all = {.forced_command = true}});
  auto r = w.ostrel({"create", "ubuntu", "web", "-f", "plan.yml"}, kPlan);
  EXPECT_NE(r.status, 0) << r.out;
  const auto records = records_of(r.out, "web");
  ASSERT_FALSE(records.empty()) << r.out;
  EXPECT_EQ(records.back(), "[web] [SSH] Unhandled error ") << r.out;
  EXPECT_NE(r.out.find("Please login as the user \"debian\" rather than the user \"root\"."), std::string::npos)
      << "the guest's reason is not in the failure:\n" << r.out;
  EXPECT_EQ(r.out.find("Password for root"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(w.vsim.get("/vsim/reboots")).size(), 0u);
  EXPECT_EQ(w.vms.reboots_requested(1).size(), 0u);
}

}  // namespace
}  // namespace ostrel::test
