// The create command under load: twenty machines on the simulator, each
// with a real sandboxed guest. All twenty end ready, never more than two
// are in work at once, the session is logged out, and the tool's open file
// descriptors and threads do not grow with the machines it has finished.
// Prints the wall time, the peak memory and the descriptor counts.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "support/faults.h"
#include "support/scenario.h"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;

constexpr int MACHINES = 20;

// VmHWM of a process in kB, 0 when it can no longer be read.
long peak_memory_kb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// True while the process runs (not yet a zombie).
bool alive(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("State:", 0) == 0) return line.find('Z') == std::string::npos;
  return false;
}

struct Sample {
  int done = 0;  // machines finished when it was taken
  int fds = 0;
  int threads = 0;
};

TEST(Load, TwentyMachinesTwoAtATime) {
  ScenarioOptions so;
  so.guests = MACHINES;
  Scenario s(so);
  s.write_config();
  s.write_plan("plan.yml",
               "before-reboot:\n  setup:\n    - echo prepared > /root/prepared\n"
               "after-reboot:\n  check:\n    - cat /etc/hostname\n");
  const auto started = std::chrono::steady_clock::now();
  auto child = s.start_ostrel({"create", "ubuntu", "web", "-n", std::to_string(MACHINES), "-f", "plan.yml"});
  const int pid = child->pid();

  // Sample the tool's descriptors and threads each time a machine ends, and
  // its peak memory until it exits.
  std::vector<Sample> samples;
  long peak_kb = 0;
  int max_threads = 0;
  int done = 0;
  for (;;) {
    child->wait_for_output("\x01never\x01", 20ms);  // keeps reading its output
    const bool running = alive(pid);
    const std::string& out = child->out();
    int now_done = 0;
    for (int k = 1; k <= MACHINES; ++k)
      if (out.find("| [web-" + std::to_string(k) + "] > web-" + std::to_string(k) + "\n") != std::string::npos)
        ++now_done;
    try {
      if (long kb = peak_memory_kb(pid)) peak_kb = std::max(peak_kb, kb);
      const int t = threads(pid);
      max_threads = std::max(max_threads, t);
      if (now_done != done) {
        const Sample smp{now_done, open_fds(pid), t};
        if (alive(pid) && smp.fds > 0) samples.push_back(smp);  // not read from a process that ended
        done = now_done;
      }
    } catch (const std::exception&) {
      // The process ended between two reads.
    }
    if (!running || std::chrono::steady_clock::now() - started > 400s) break;
  }
  RunResult r = child->finish();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  expect_clean_end(r, "load run");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");

  // All ready: each ran its after-reboot plan on its own guest.
  std::set<std::string> addresses;
  for (int k = 1; k <= MACHINES; ++k) {
    const std::string name = "web-" + std::to_string(k);
    const auto recs = records_of(r.out, name);
    ASSERT_FALSE(recs.empty()) << name << "\n" << r.out;
    EXPECT_EQ(recs.back(), "[" + name + "] > " + name) << name;
    const int guest = s.guest_of(r.out, name);
    ASSERT_NE(guest, 0) << name;
    addresses.insert(s.guests().ip(guest));
    EXPECT_EQ(s.guests().read_guest_file(guest, "/etc/hostname"), name + "\n");
  }
  EXPECT_EQ(addresses.size(), size_t(MACHINES));

  // Never more than two machines between their first and last record.
  std::vector<int> first(MACHINES + 1, -1), last(MACHINES + 1, -1);
  std::istringstream in(r.out);
  int index = 0;
  for (std::string line; std::getline(in, line); ++index)
    for (int k = 1; k <= MACHINES; ++k)
      if (line.find("| [web-" + std::to_string(k) + "] ") != std::string::npos) {
        if (first[k] < 0) first[k] = index;
        last[k] = index;
      }
  int most = 0;
  for (int at = 0; at < index; ++at) {
    int in_work = 0;
    for (int k = 1; k <= MACHINES; ++k) in_work += first[k] <= at && at <= last[k];
    most = std::max(most, in_work);
  }
  EXPECT_EQ(most, 2) << "machines in work at once";

  // One session, logged out at the end.
  EXPECT_EQ(s.vsim().get_json("/vsim/sessions").size(), 0u) << "a session was left open";
  int logins = 0, logouts = 0;
  for (const auto& e : s.vsim().get_json("/vsim/events")) {
    const std::string text = e.dump();
    logins += text.find("\"Login\"") != std::string::npos;
    logouts += text.find("\"Logout\"") != std::string::npos;
  }
  EXPECT_EQ(logins, 1);
  EXPECT_EQ(logouts, 1);

  // Descriptors and threads do not grow with the machines finished: a leak
  // of one per machine would add eighteen between the third and the last.
  ASSERT_GE(samples.size(), 3u);
  int fd_low = 1 << 30, fd_high = 0;
  for (const auto& smp : samples) {
    EXPECT_LE(smp.threads, 3) << "threads after " << smp.done << " machines";
    if (smp.done >= 3 && smp.done < MACHINES) {
      fd_low = std::min(fd_low, smp.fds);
      fd_high = std::max(fd_high, smp.fds);
    }
  }
  EXPECT_LE(fd_high - fd_low, 4) << "file descriptors grow with the machines";
  if (samples.back().done == MACHINES) {
    EXPECT_LE(samples.back().fds, samples.front().fds) << "descriptors left open at the end";
    EXPECT_LE(samples.back().threads, samples.front().threads);
  }
  EXPECT_LE(max_threads, 3) << "the main thread and two workers";

  for (const auto& smp : samples)
    std::cout << "after " << smp.done << " machines: " << smp.fds << " descriptors, " << smp.threads
              << " threads\n";
  std::cout << "load: " << MACHINES << " machines in " << wall << " s wall time; peak memory (VmHWM) "
            << peak_kb << " kB; open descriptors between the third and the last machine "
            << fd_low << ".." << fd_high << ", at the end " << samples.back().fds << "; most threads " << max_threads
            << "; sessions left open: " << s.vsim().get_json("/vsim/sessions").size() << "\n";
}

}  // namespace
}  // namespace ostrel::test
