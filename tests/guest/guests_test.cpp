// The test guests themselves: what the other tests rely on them for.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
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

struct TempDir {
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "ostrel-guests-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string path;
};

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

TEST(Guests, DelayedStart) {
  GuestOptions options;
  options.by_guest[2].start_delay = 1500ms;
  auto start = Clock::now();
  GuestPool pool(2, options);
  TempDir dir;
  pool.write_key(dir.path);
  EXPECT_NO_THROW(login(pool, 1, dir));
  if (Clock::now() - start < 1s) EXPECT_THROW(login(pool, 2, dir), SshError);
  EXPECT_NO_THROW(login_within(pool, 2, dir, 10s));
}

// True while `pid` exists and is not a zombie.
bool running(pid_t pid) {
  std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// Nothing a pool started outlives it.
TEST(Guests, EverythingStopsWithThePool) {
  std::vector<pid_t> seen;
  std::string base;
  {
    GuestPool pool(2);
    TempDir dir;
    pool.write_key(dir.path);
    auto shell = login(pool, 1, dir);
    // A duration no other test uses, so that tests running beside this one
    // are not counted.
    shell->send_timed("sleep 600.4242 &", 120.0s);
    base = fs::path(pool.key_dir()).parent_path().string();
    // The prompt may come back before the background child has exec'd
    // sleep: look again until it shows (bounded), so a loaded machine does
    // not miss it.
    const std::string sleep_cmdline("sleep\0" "600.4242", 14);
    bool sleep_seen = false;
    for (int attempt = 0; attempt < 100 && !sleep_seen; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      seen.clear();
      for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = test::read_file(entry.path().string() + "/cmdline");
        const bool is_sleep = cmdline.rfind(sleep_cmdline, 0) == 0;
        if (cmdline.find(base) != std::string::npos || is_sleep) seen.push_back(std::stoi(name));
        sleep_seen = sleep_seen || is_sleep;
      }
    }
    EXPECT_TRUE(sleep_seen);
    EXPECT_GE(seen.size(), 3u);  // two sshd and the sleep
  }
  for (pid_t pid : seen) EXPECT_FALSE(running(pid)) << pid;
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
