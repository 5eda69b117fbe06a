// The test guests themselves: what the other tests rely on them for.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <crypt.h>
#include <signal.h>

#include "common/failure.h"
#include "guest/ssh.h"
#include "support/guests.h"
#include "support/process.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::GuestOptions;
using test::GuestPool;
using Clock = std::chrono::steady_clock;

using test::TempDir;

std::unique_ptr<ssh::Shell> login(const GuestPool& pool, int k, const TempDir& dir) {
  ssh::Params p;
  p.host = pool.ip(k);
  p.key_file = dir.path + "/rsa";
  return ssh::open(p);
}

// Opens a session once the guest takes log-ins again, within `limit`.
std::unique_ptr<ssh::Shell> login_within(const GuestPool& pool, int k, const TempDir& dir,
                                         std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    try {
      return login(pool, k, dir);
    } catch (const std::exception&) {
      if (Clock::now() > deadline) throw;
      std::this_thread::sleep_for(50ms);
    }
  }
}

// Changes made in a guest stay in its own /etc; the machine's stays as it was.
TEST(Guests, EachGuestHasItsOwnEtcAndBootId) {
  std::string machine_hostname = test::read_file("/etc/hostname");
  std::string machine_shadow = test::read_file("/etc/shadow");
  GuestPool pool(2);
  TempDir dir;
  pool.write_key(dir.path);
  EXPECT_NE(pool.ip(1), pool.ip(2));
  EXPECT_NE(pool.boot_id(1), pool.boot_id(2));
  EXPECT_NE(pool.boot_id(1), test::read_file("/proc/sys/kernel/random/boot_id").substr(0, 36));

  auto shell = login(pool, 1, dir);
  EXPECT_EQ(shell->send_wait("cat /proc/sys/kernel/random/boot_id"), pool.boot_id(1));
  shell->send_wait("echo 'root:Xy7pQ2mN9aB4' | chpasswd");
  shell->send_wait("echo 'web-1' > /etc/hostname");
  shell->close();

  EXPECT_EQ(pool.read_guest_file(1, "/etc/hostname"), "web-1\n");
  EXPECT_TRUE(test::verify_password("Xy7pQ2mN9aB4", pool.shadow_hash(1)));
  EXPECT_FALSE(test::verify_password("Xy7pQ2mN9aB5", pool.shadow_hash(1)));
  EXPECT_FALSE(test::verify_password("Xy7pQ2mN9aB4", pool.shadow_hash(2)));
  EXPECT_NE(pool.read_guest_file(2, "/etc/hostname"), "web-1\n");
  EXPECT_EQ(test::read_file("/etc/hostname"), machine_hostname);
  EXPECT_EQ(test::read_file("/etc/shadow"), machine_shadow);
}

// Each guest is a machine of its own: its own host key (the one sshd -T
// names), machine id and firmware identity, as the identity hook gives it;
// the template variant shares the pool's one key and machine id. The
// machine's own files stay as they were.
TEST(Guests, EachGuestHasAnIdentityOfItsOwn) {
  GuestOptions options;
  options.by_guest[3].template_identity = true;
  options.by_guest[4].template_identity = true;
  GuestPool pool(4, options);
  TempDir dir;
  pool.write_key(dir.path);
  const std::string machine_before = test::read_file("/etc/machine-id");
  const std::string uuid = "421a2b3c-4d5e-6f70-8192-a3b4c5d6e7f8";
  test::RunResult hook = test::run({pool.identity_hook(), "web-1", pool.ip(1), uuid});
  ASSERT_EQ(hook.status, 0) << hook.err;

  auto shell = login(pool, 1, dir);
  EXPECT_EQ(shell->send_wait("cat /sys/class/dmi/id/product_serial"),
            "VMware-42 1a 2b 3c 4d 5e 6f 70-81 92 a3 b4 c5 d6 e7 f8");
  EXPECT_EQ(shell->send_wait("cat /sys/class/dmi/id/product_uuid"), "3C2B1A42-5E4D-706F-8192-A3B4C5D6E7F8");
  EXPECT_EQ(shell->send_wait("stat -c %a /sys/class/dmi/id/product_serial"), "400");
  EXPECT_NE(shell->send_wait("ls /sys/class"), "");
  EXPECT_EQ(shell->send_wait("sshd -T | grep '^hostkey '"), "hostkey /etc/ssh/ssh_host_ed25519_key");
  EXPECT_EQ(shell->send_wait("cat /etc/machine-id"), pool.machine_id(1));
  EXPECT_EQ(shell->send_wait("cat /var/lib/dbus/machine-id"), pool.machine_id(1));
  shell->close();
  auto other = login(pool, 2, dir);
  EXPECT_EQ(other->send_wait("cat /sys/class/dmi/id/product_serial 2>&1 >/dev/null | wc -l"), "1")
      << "a guest that no clone's identity was given holds none";
  other->close();

  EXPECT_NE(pool.host_public_key(1), pool.host_public_key(2));
  EXPECT_NE(pool.machine_id(1), pool.machine_id(2));
  EXPECT_EQ(pool.host_public_key(3), pool.host_public_key(4));
  EXPECT_EQ(pool.machine_id(3), pool.machine_id(4));
  EXPECT_NE(pool.machine_id(3), pool.machine_id(1));
  EXPECT_EQ(test::read_file("/etc/machine-id"), machine_before);
}

TEST(Guests, RebootDropsSessionsAndChangesTheBootId) {
  GuestPool pool(1);
  TempDir dir;
  pool.write_key(dir.path);
  auto shell = login(pool, 1, dir);
  std::string before = pool.boot_id(1);

  pool.reboot(1, 1500ms);
  EXPECT_NE(pool.boot_id(1), before);
  EXPECT_THROW(shell->send_timed("echo hi", 5.0s), SshError);
  EXPECT_EQ(pool.reboots(1), 1);
  // Down for the delay, then up with the new boot id.
  EXPECT_THROW(login(pool, 1, dir), SshError);
  auto again = login_within(pool, 1, dir, 10s);
  EXPECT_EQ(again->send_wait("cat /proc/sys/kernel/random/boot_id"), pool.boot_id(1));
}

// The script the simulator's guest-reboot hook runs: `<script> <vm name> <ipv4>`.
TEST(Guests, RebootHookRebootsTheGuestWithThatAddress) {
  GuestOptions options;
  options.reboot_delay = 500ms;
  GuestPool pool(2, options);
  TempDir dir;
  pool.write_key(dir.path);
  std::string first = pool.boot_id(1), second = pool.boot_id(2);

  auto start = Clock::now();
  test::RunResult r = test::run({pool.reboot_hook(), "web-2", pool.ip(2)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_LT(Clock::now() - start, 10s);  // returns, the reboot goes on in the background
  auto deadline = Clock::now() + 5s;
  while (pool.reboots(2) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.reboots(2), 1);
  EXPECT_EQ(pool.reboots(1), 0);
  EXPECT_EQ(pool.boot_id(1), first);
  EXPECT_NE(pool.boot_id(2), second);
  auto shell = login_within(pool, 2, dir, 10s);
  EXPECT_EQ(shell->send_wait("cat /proc/sys/kernel/random/boot_id"), pool.boot_id(2));
}

// A guest with a start delay takes no log-in before the delay has passed,
// however slow the machine; the others take one at once.
TEST(Guests, DelayedStart) {
  GuestOptions options;
  options.by_guest[2].start_delay = 1500ms;
  auto start = Clock::now();
  GuestPool pool(2, options);
  TempDir dir;
  pool.write_key(dir.path);
  EXPECT_NO_THROW(login(pool, 1, dir));
  // Early enough to fall inside the delay only on a quiet machine.
  if (Clock::now() - start < 1s) EXPECT_THROW(login(pool, 2, dir), SshError);
  EXPECT_NO_THROW(login_within(pool, 2, dir, 10s));
  EXPECT_GE(Clock::now() - start, 1500ms) << "a log-in reached the guest before its start delay";
}

// A hidden program is not found in the guest, whether the machine has it
// or not (a minimal machine may lack it altogether); the machine keeps its
// own.
TEST(Guests, HiddenProgramsAreNotFoundWhetherOrNotTheMachineHasThem) {
  ASSERT_TRUE(fs::exists("/usr/bin/ssh-keygen"));
  ASSERT_FALSE(fs::exists("/usr/bin/ostrel-absent-program"));
  GuestOptions options;
  options.all.missing_programs = {"/usr/bin/ssh-keygen", "/usr/bin/ostrel-absent-program"};
  GuestPool pool(1, options);
  TempDir dir;
  pool.write_key(dir.path);
  auto shell = login(pool, 1, dir);
  // As the tool's guest scripts look a program up: sh's command -v.
  EXPECT_EQ(shell->send_wait("sh -c 'command -v ssh-keygen || echo none'"), "none");
  EXPECT_EQ(shell->send_wait("sh -c 'command -v ostrel-absent-program || echo none'"), "none");
  EXPECT_EQ(shell->send_wait("sh -c 'command -v sshd'"), "/usr/sbin/sshd");
  EXPECT_EQ(test::run({"/usr/bin/ssh-keygen", "-?"}).status, 1);  // usage: the machine's own is whole
}

// A process as /proc/PID/stat shows it: its parent, its state and the
// time it started (with the id, what tells it from a later process that
// reuses the id).
struct ProcessStat {
  pid_t parent = 0;
  char state = 0;
  unsigned long long start = 0;
};

std::optional<ProcessStat> stat_of(pid_t pid) {
  const std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return std::nullopt;
  // After the name: state (field 3), ppid (4), ... starttime (22).
  std::istringstream fields(stat.substr(paren + 2));
  ProcessStat out;
  std::string skip;
  fields >> out.state >> out.parent;
  for (int field = 5; field < 22; ++field) fields >> skip;
  fields >> out.start;
  if (!fields) return std::nullopt;
  return out;
}

// Every process below `root` now, with its start time.
std::map<pid_t, unsigned long long> descendants_of(pid_t root) {
  std::map<pid_t, ProcessStat> all;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto st = stat_of(std::stoi(name))) all[std::stoi(name)] = *st;
  }
  std::map<pid_t, unsigned long long> below;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, st] : all)
      if (!below.count(pid) && (st.parent == root || below.count(st.parent))) {
        below[pid] = st.start;
        grew = true;
      }
  }
  return below;
}

// True while the process that had this id and start time exists and is not
// a zombie.
bool running(pid_t pid, unsigned long long start) {
  const auto st = stat_of(pid);
  return st && st->start == start && st->state != 'Z' && st->state != 'X';
}

// Nothing a pool started outlives it. Only the processes below this test's
// own are looked at, so that another copy of the suite on the machine,
// running this same test, is not counted.
TEST(Guests, EverythingStopsWithThePool) {
  std::map<pid_t, unsigned long long> seen;
  std::string base;
  {
    GuestPool pool(2);
    TempDir dir;
    pool.write_key(dir.path);
    auto shell = login(pool, 1, dir);
    shell->send_timed("sleep 600.4242 &", 120.0s);
    base = fs::path(pool.key_dir()).parent_path().string();
    // The prompt may come back before the background child has exec'd
    // sleep: look again until it shows (bounded), so a loaded machine does
    // not miss it.
    const std::string sleep_cmdline("sleep\0" "600.4242", 14);
    bool sleep_seen = false;
    for (int attempt = 0; attempt < 100 && !sleep_seen; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      seen = descendants_of(getpid());
      for (const auto& [pid, start] : seen)
        sleep_seen = sleep_seen ||
                     test::read_file("/proc/" + std::to_string(pid) + "/cmdline").rfind(sleep_cmdline, 0) == 0;
    }
    EXPECT_TRUE(sleep_seen);
    EXPECT_GE(seen.size(), 3u);  // the holders, two sshd and the sleep
  }
  for (const auto& [pid, start] : seen) EXPECT_FALSE(running(pid, start)) << pid;
  EXPECT_FALSE(fs::exists(base));
}

TEST(Guests, VerifyPassword) {
  // SHA-512 crypt of "secret" with the salt "saltsalt" (openssl passwd -6).
  const std::string hash =
      "$6$saltsalt$TVLlQcbpFVof5W3Yz4DTP6gRstiNuHwwTt6GLc1E5n0U0aDehy0S5knV8wiOQSpT0Y77vwPZN.Pq.H91p5hVO1";
  EXPECT_EQ(std::string(crypt("secret", "$6$saltsalt$")), hash);
  EXPECT_TRUE(test::verify_password("secret", hash));
  EXPECT_FALSE(test::verify_password("Secret", hash));
  EXPECT_FALSE(test::verify_password("", "*"));
  EXPECT_FALSE(test::verify_password("", "!"));
}

}  // namespace
}  // namespace ostrel
