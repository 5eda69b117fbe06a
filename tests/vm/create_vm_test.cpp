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
#include <set>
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

// The machine of that name as the simulator holds it: its config.uuid, its
// extraConfig and its customization.
std::optional<MachineRecord> machine_record(const Vsim& vsim, const std::string& machine) {
  for (const auto& vm : nlohmann::json::parse(vsim.get("/vsim/vms"))) {
    if (vm.value("name", "") != machine) continue;
    MachineRecord record{vm.value("uuid", ""), {}, vm.value("customization", nlohmann::json())};
    if (vm.contains("extra_config") && vm["extra_config"].is_object())
      for (const auto& [key, value] : vm["extra_config"].items())
        if (value.is_string()) record.extra_config[key] = value;
    return record;
  }
  return std::nullopt;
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
    vms.look_up_machines_with([this](const std::string& machine) { return machine_record(vsim, machine); });
  }
  ~RealWorld() {
    vms.look_up_machines_with({});
    vms.report_agent_to({});
  }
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
    // Each line with its time since the first, to tell the boots apart and
    // time them against the records.
    const auto lines = vms.console(k);
    for (const auto& line : lines) {
      char when[32];
      std::snprintf(when, sizeof when, "%8.1f", std::chrono::duration<double>(line.time - lines.front().time).count());
      out += "  |" + std::string(when) + " " + line.text + "\n";
    }
    out += "  agent reports:\n";
    for (const auto& report : vms.agent_reports(k)) out += "  | " + report.guest.dump() + "\n";
    // QEMU's own messages: why it ended, where it did.
    if (const std::string log = vms.qemu_log(k); !log.empty()) {
      out += "  QEMU's messages:\n";
      std::istringstream lines(log);
      for (std::string line; std::getline(lines, line);) out += "  | " + line + "\n";
    }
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
  // Its firmware identity is its clone's, as VMware writes it: the serial
  // with the uuid's bytes in order; the uuid itself as QEMU's SMBIOS
  // tables give it.
  const std::string uuid = w.vms.machine_record(k).uuid;
  ASSERT_EQ(uuid.size(), 36u) << "no config.uuid in /vsim/vms for " << name;
  EXPECT_EQ(w.vms.ssh(k, "cat /sys/class/dmi/id/product_serial /sys/class/dmi/id/product_uuid").out,
            vmware_serial(uuid) + "\n" + uuid + "\n");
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
  // Guests of a sealed template: a machine id of each one's own.
  std::set<std::string> ids;
  for (int k = 1; k <= 3; ++k) ids.insert(w.vms.ssh(k, "cat /etc/machine-id").out);
  EXPECT_EQ(ids.size(), 3u);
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
    // An item of several lines runs as one command, and all its output is its
    // own: the guest's second line follows as the record's indented continuation.
    EXPECT_NE(r.out.find("[" + std::string(name) + "] > found\n    heredoc " + name + "\n"), std::string::npos)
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

// What each machine shows of its network after the reboot: the address the
// tool logged in to, the adapter's address, the default route and the
// resolver's configuration.
const char kAddressPlan[] = R"(after-reboot:
  address:
    - echo "login $OSTREL_IPV4"
    - ip -4 -o address show dev eth0 | awk '{print $4}'
    - ip route show default | sed 's/ *$//'
    - grep nameserver /etc/resolv.conf
    - grep search /etc/resolv.conf
)";

// A machine that came through the sequence on its fixed address, set in its
// guest by cloud-init alone: the tool logged in there, where the guest's
// forward listens; the after-reboot plan (kAddressPlan) shows the address,
// the gateway and the name server; the guest never had another IPv4 address
// (nothing asked a DHCP server).
void expect_on_fixed_address(RealWorld& w, const std::string& console, const std::string& name,
                             const std::string& address) {
  const int k = w.vms.guest_named(name);
  ASSERT_NE(k, 0) << console;
  EXPECT_EQ(w.vms.ip(k), address) << "the guest's forward is not on the address its metadata gave:\n"
                                  << w.console_of(k);
  const auto records = records_of(console, name);
  auto has = [&](const std::string& text) {
    return std::find(records.begin(), records.end(), "[" + name + "] " + text) != records.end();
  };
  EXPECT_TRUE(has("[SSH] Connected to " + address + " as root (key_file='rsa')")) << console;
  EXPECT_TRUE(has("> login " + address)) << console << w.console_of(k);
  EXPECT_TRUE(has("> " + address + "/24")) << console;
  EXPECT_TRUE(has("> default via 192.0.2.1 dev eth0")) << console;
  EXPECT_TRUE(has("> nameserver 192.0.2.3")) << console;
  ASSERT_EQ(w.vms.boot_ids(k).size(), 2u) << w.console_of(k);
  for (const auto& report : w.vms.agent_reports(k))
    for (const auto& v4 : addresses_of(report).first) EXPECT_EQ(v4, address) << report.guest.dump();
}

// A network without DHCP, by cloud-init: the tool writes each clone's
// metadata into its guestinfo before the first power-on, and the real
// cloud-init in each guest (its VMware datasource, handed the keys as
// VMware Tools would) sets the adapter, the default route and the name
// servers, with no address of the image's own and no DHCP client. The agent
// reports the fixed address; the tool logs in there, where the forward
// listens, and each machine's after-reboot plan shows its own address.
TEST(RealVms, FixedAddressesByCloudInit) {
  SKIP_WITHOUT_VMS();
  RealWorld w(3, VmOptions{.all = {.cloud_init = true}});
  auto r = w.ostrel({"create", "ubuntu", "web", "-n", "3", "-f", "plan.yml", "-ip", "192.0.2.11/24", "-gw",
                     "192.0.2.1", "-dns", "192.0.2.3", "-domain", "lab.example", "-ip-by", "cloud-init"},
                    kAddressPlan);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Addresses: 192.0.2.11/24 to 192.0.2.13/24 by cloud-init, gateway 192.0.2.1, DNS "
                       "192.0.2.3, domain lab.example\n"),
            std::string::npos)
      << r.out;
  const std::string log = w.creation_log("web.log");
  for (int n = 1; n <= 3; ++n) {
    const std::string name = "web-" + std::to_string(n);
    const std::string address = "192.0.2.1" + std::to_string(n);
    SCOPED_TRACE(name);
    const int k = w.vms.guest_named(name);
    ASSERT_NE(k, 0) << r.out;
    expect_on_fixed_address(w, r.out, name, address);
    EXPECT_NE(r.out.find("[" + name + "] > search lab.example\n"), std::string::npos) << r.out;
    // cloud-init took the instance the tool wrote from the VMware datasource,
    // by its environment transport, and ended without errors.
    const nlohmann::json metadata =
        nlohmann::json::parse(guestinfo_metadata(w.vms.machine_record(k).extra_config), nullptr, false);
    ASSERT_TRUE(metadata.is_object()) << "guestinfo.metadata is no JSON object";
    EXPECT_EQ(w.vms.ssh(k, "cat /var/lib/cloud/data/instance-id").out,
              metadata.value("instance-id", "") + "\n");
    // The tool may be done before cloud-init's last stage of the second boot
    // (which writes result.json) on a busy machine: wait for its end.
    const auto result = nlohmann::json::parse(
        w.vms.ssh(k, "cloud-init status --wait >/dev/null; cat /run/cloud-init/result.json").out, nullptr, false);
    ASSERT_TRUE(result.is_object()) << w.console_of(k);
    EXPECT_EQ(result["v1"].value("datasource", ""), "DataSourceVMware") << result.dump();
    EXPECT_EQ(result["v1"]["errors"], nlohmann::json::array()) << result.dump();
    const auto instance =
        nlohmann::json::parse(w.vms.ssh(k, "cat /run/cloud-init/instance-data.json").out, nullptr, false);
    ASSERT_TRUE(instance.is_object()) << w.console_of(k);
    EXPECT_EQ(instance["v1"].value("subplatform", ""), "envvar (VMX_GUESTINFO_METADATA)");
    // The records from the address wait to the machine's end, and the
    // guest's boot and reboot, for the figures.
    std::printf("%s: boot %.1f s, reboot to ready %.1f s\n", name.c_str(), w.vms.boot_seconds(k),
                w.vms.reboot_seconds(k).empty() ? NAN : w.vms.reboot_seconds(k)[0].ready);
    bool in = false;
    for (const auto& line : lines_holding(log, "[" + name + "] ")) {
      in = in || line.find("] Waiting VirtualMachine") != std::string::npos;
      if (in) std::printf("  %s\n", line.c_str());
    }
  }
  if (size_t table = r.out.find("NAME "); table != std::string::npos) std::printf("%s", r.out.substr(table).c_str());
}

// A template that was not sealed, as guests of one create on a vCenter with
// fixed addresses by guest customization, -new-identity and -known-hosts.
// Every guest boots with the same SSH host key and machine id; the harness
// hands each clone's customization to its guest as VMware Tools would, the
// guest's cloud-init sets the address, and the simulator posts the
// customization's events once the agent reports it. At its first login each
// machine after the first is told apart from none, which the WARNINGs show;
// -new-identity then gives each its own keys and id before its plans, and
// these stay across the real reboot (the after-reboot login is pinned to the
// new key). The known_hosts file the tool wrote is one that OpenSSH's own
// client accepts for every machine, by name and by address, with strict
// checking.
TEST(RealVms, UnsealedTemplateByCustomization) {
  SKIP_WITHOUT_VMS();
  RealWorld w(3, VmOptions{.all = {.fixed_identity = true, .cloud_init = true}});
  auto r = w.ostrel({"create", "ubuntu", "web", "-n", "3", "-f", "plan.yml", "-ip", "192.0.2.21/24", "-gw",
                     "192.0.2.1", "-dns", "192.0.2.3", "-ip-by", "customization", "-new-identity", "yes",
                     "-known-hosts", "known_hosts"},
                    kAddressPlan);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const auto& vm : nlohmann::json::parse(w.vsim.get("/vsim/vms")))
    if (vm.value("name", "").rfind("web-", 0) == 0)
      EXPECT_EQ(vm["customization"].value("state", ""), "succeeded") << vm.dump();
  const std::vector<std::string> names = {"web-1", "web-2", "web-3"};
  // Each of the two later machines names the same first one, once per kind.
  for (const std::string kind : {"SSH host key", "machine id"}) {
    SCOPED_TRACE(kind);
    const std::string what = kind == "SSH host key" ? "fixed host keys" : "a fixed machine id";
    std::regex warning("\\[(web-[123])\\] has the same " + kind + " as (web-[123]): the template holds " + what +
                       " \\(see -new-identity\\)\\.");
    std::map<std::string, std::string> same_as;
    for (const auto& line : lines_holding(r.out, "has the same " + kind)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(line, m, warning)) << line;
      EXPECT_TRUE(same_as.emplace(m[1], m[2]).second) << "a second WARNING for " << m[1] << ":\n" << r.out;
    }
    ASSERT_EQ(same_as.size(), 2u) << r.out;
    const std::string first = same_as.begin()->second;
    for (const auto& [name, other] : same_as) EXPECT_EQ(other, first) << r.out;
    EXPECT_EQ(same_as.count(first), 0u) << r.out;
  }
  // The firmware identity was proven at both logins, on every machine.
  EXPECT_EQ(r.out.find("Cannot check"), std::string::npos) << r.out;

  std::set<std::string> keys, ids;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const int k = w.vms.guest_named(name);
    ASSERT_NE(k, 0) << r.out;
    expect_on_fixed_address(w, r.out, name, "192.0.2.2" + name.substr(4));
    // What the guest itself showed at each boot: the template's key and id
    // at the first, its own at the second.
    const auto shown = w.vms.identities_shown(k);
    ASSERT_EQ(shown.size(), 2u) << w.console_of(k);
    EXPECT_EQ(shown[0].host_key, w.vms.template_host_key());
    EXPECT_NE(shown[1].host_key, shown[0].host_key);
    EXPECT_NE(shown[1].machine_id, shown[0].machine_id);
    keys.insert(shown[1].host_key);
    ids.insert(shown[1].machine_id);
    // As the guest holds it now: the D-Bus file links to the new id again.
    EXPECT_EQ(w.vms.ssh(k, "cat /etc/machine-id; readlink -f /var/lib/dbus/machine-id").out,
              shown[1].machine_id + "\n/etc/machine-id\n");
    // OpenSSH's client, strict, with the tool's file alone, by address and by
    // name (the host field is NAME,IP).
    for (const std::string& alias : {std::string(), name}) {
      std::vector<std::string> argv = {"ssh", "-F", "/dev/null", "-i", w.workdir + "/rsa", "-o", "IdentitiesOnly=yes",
                                       "-o", "StrictHostKeyChecking=yes", "-o",
                                       "UserKnownHostsFile=" + w.workdir + "/known_hosts", "-o", "BatchMode=yes",
                                       "-o", "ConnectTimeout=20", "-o", "LogLevel=ERROR"};
      if (!alias.empty()) argv.insert(argv.end(), {"-o", "HostKeyAlias=" + alias});
      argv.insert(argv.end(), {"root@" + w.vms.ip(k), "hostname"});
      auto login = run(argv, RunOptions{.limit = std::chrono::seconds(60)});
      EXPECT_EQ(login.status, 0) << (alias.empty() ? "by address: " : "by name: ") << login.err;
      EXPECT_EQ(login.out, name + "\n");
    }
  }
  EXPECT_EQ(keys.size(), 3u);
  EXPECT_EQ(ids.size(), 3u);
  std::printf("known_hosts written by the tool:\n%s", read_file(w.workdir + "/known_hosts").c_str());
  for (const auto& line : lines_holding(r.out, "has the same ")) std::printf("%s\n", line.c_str());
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
  ASSERT_GE(records.size(), 2u) << r.out;
  EXPECT_EQ(records[records.size() - 2], "[web] [SSH] Unhandled error ") << r.out;
  EXPECT_TRUE(records.back().starts_with("[web] SSHException: ")) << r.out;
  EXPECT_NE(r.out.find("Please login as the user \"debian\" rather than the user \"root\"."), std::string::npos)
      << "the guest's reason is not in the failure:\n" << r.out;
  EXPECT_EQ(r.out.find("Password for root"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(w.vsim.get("/vsim/reboots")).size(), 0u);
  EXPECT_EQ(w.vms.reboots_requested(1).size(), 0u);
}

}  // namespace
}  // namespace ostrel::test
