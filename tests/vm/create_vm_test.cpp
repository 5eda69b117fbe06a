// The create command on real virtual machines: the simulator clones, and the
// clones are QEMU guests booted from a Debian image that the simulator's
// power-on and guest-reboot requests boot and reboot for real.

#include <gtest/gtest.h>

#include <algorithm>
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

// The simulator whose clones are the pool's guests: each clone takes the
// next guest's address, its power-on boots that guest, its address is
// reported once the guest's sshd answers, and the guest-reboot request
// presses ctrl-alt-delete on it.
struct RealWorld {
  explicit RealWorld(int count, VmOptions options)
      : vms(count, options), vsim(flags(vms)), workdir(home.path + "/work") {
    fs::create_directories(workdir);
    vms.write_key(workdir);
    write_tool_config(home, vsim);
  }
  static std::vector<std::string> flags(const VmPool& vms) {
    std::string pool;
    for (int k = 1; k <= vms.size(); ++k) pool += (k > 1 ? "," : "") + vms.ip(k);
    return {"-ip-pool", pool, "-power-on-hook", vms.power_on_hook(), "-reboot-hook", vms.reboot_hook(),
            "-ip-when-ssh", "-ip-delay", "0s"};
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
    return out;
  }

  VmPool vms;
  Vsim vsim;
  TempHome home;
  std::string workdir;
};

// A machine that came through the whole sequence on a real guest: its
// records, and what the guest holds and says after its real reboot.
void expect_ready(RealWorld& w, const std::string& console, const std::string& name) {
  SCOPED_TRACE(name);
  const int k = w.vms.guest_at([&] {
    std::smatch m;
    std::regex re("\\[" + name + "\\] IPv4: ([0-9.]+)");
    return std::regex_search(console, m, re) ? m[1].str() : std::string();
  }());
  ASSERT_NE(k, 0) << name << " got no guest address:\n" << console;
  const std::string ip = w.vms.ip(k);
  const std::string password = password_of(console, name);
  ASSERT_EQ(password.size(), 12u) << console;

  const auto ids = w.vms.boot_ids(k);
  ASSERT_EQ(ids.size(), 2u) << "one boot and one real reboot:\n" << w.console_of(k);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(w.vms.reboots_requested(k).size(), 1u);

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
  EXPECT_EQ(records_of(console, name), expected) << w.console_of(k);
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
    const int k = w.vms.guest_at([&] {
      std::smatch m;
      std::regex re("\\[" + std::string(name) + "\\] IPv4: ([0-9.]+)");
      return std::regex_search(r.out, m, re) ? m[1].str() : std::string();
    }());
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
