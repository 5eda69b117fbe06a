// The tool's own time in a whole create, and the lookups on a large
// inventory. Not a test: prints figures.
//
// 1. create ubuntu web -n 4 with guests that answer at once: per machine, the
//    span of its records minus the waits the sequence prescribes (the clone
//    task's one-second polls, the address polls, the 5 s reboot pause, the
//    one-second retry pauses), each wait read off the records' times.
// 2. The lookups (log-in to the first clone request) with 10,000 machines in
//    the datacenter, and the peak memory of the whole command.

#include <sys/resource.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <regex>
#include <sstream>

#include "support/scenario.h"

using namespace ostrel::test;

namespace {

// Seconds since midnight of a record's time stamp.
double stamp(const std::string& line) {
  int h, m, s, ms;
  if (std::sscanf(line.c_str() + (line[0] == '\r' ? 12 : 11), "%d:%d:%d.%d", &h, &m, &s, &ms) != 4)
    return NAN;
  return h * 3600 + m * 60 + s + ms / 1000.0;
}

double time_of(const std::string& log, const std::string& text, bool last = false) {
  std::istringstream in(log);
  std::string line;
  double t = NAN;
  while (std::getline(in, line))
    if (line.find(text) != std::string::npos) {
      t = stamp(line);
      if (!last) break;
    }
  return t;
}

void own_time() {
  ScenarioOptions o;
  o.guests = 4;
  o.vsim_flags = {"-ip-delay", "0s"};
  o.guest_options.reboot_delay = std::chrono::milliseconds(0);
  Scenario s(o);
  s.write_config();
  s.write_plan("plan.yml", "before-reboot:\n  b:\n    - echo one\n    - echo two\n"
                           "after-reboot:\n  a:\n    - echo three\n");
  auto r = s.ostrel({"create", "ubuntu", "web", "-n", "4", "-f", "plan.yml", "-debug", "1"});
  const std::string log = s.creation_log("web.log");
  std::printf("create -n 4: status %d\n", r.status);
  std::printf("%-6s %8s %8s %8s %8s %8s %9s\n", "name", "span s", "clone", "address", "reboot",
              "retry", "own ms");
  double total = 0;
  for (int k = 1; k <= 4; ++k) {
    const std::string tag = "[web-" + std::to_string(k) + "] ";
    double start = time_of(log, tag + "Cloning from");
    double cloned = time_of(log, tag + "Cloned");
    double waiting = time_of(log, tag + "Waiting VirtualMachine");
    double ipv4 = time_of(log, tag + "IPv4:");
    double rebooting = time_of(log, tag + "Rebooting");
    double back = time_of(log, tag + "[SSH] Connected to", true);
    double end = time_of(log, tag, true);
    double clone_wait = std::floor(cloned - start);
    double address_wait = 0.99 * std::floor((ipv4 - waiting) / 0.99);
    double retry_wait = std::floor(back - rebooting - 5.0);
    double own = end - start - clone_wait - address_wait - 5.0 - std::max(0.0, retry_wait);
    total += own;
    std::printf("web-%d  %8.3f %8.0f %8.2f %8.0f %8.0f %9.0f\n", k, end - start, clone_wait,
                address_wait, 5.0, std::max(0.0, retry_wait), own * 1000);
  }
  std::printf("own time per machine: %.0f ms (target < 500 ms)\n\n", total / 4 * 1000);
}

void lookups(int machines) {
  ScenarioOptions o;
  o.guests = 1;
  o.vsim_flags = {"-vms-count", std::to_string(machines), "-clone-fail", "big-1"};
  Scenario s(o);
  s.write_config();
  // GNU time reports the peak resident set of the whole command.
  RunOptions options;
  options.cwd = s.workdir();
  options.stdin_text = std::string(Scenario::PASSPHRASE) + "\n";
  options.env["HOME"] = s.home().path;
  auto r = run({"/usr/bin/time", "-f", "PEAK_KIB=%M", OSTREL_BINARY, "create", "ubuntu", "big",
                "-n", "1"},
               options);
  const std::string log = s.creation_log("big.log");
  double connected = time_of(log, "Connected to");
  double cloning = time_of(log, "[big-1] Cloning from");
  std::smatch m;
  std::regex_search(r.err, m, std::regex("PEAK_KIB=(\\d+)"));
  long peak = m.empty() ? -1 : std::stol(m[1]);
  std::printf("lookups with %d machines: %.3f s (log-in to first clone request; target < 2 s), "
              "peak memory %ld KiB = %.1f MiB (target < 60 MiB)\n",
              machines, cloning - connected, peak, peak / 1024.0);
}

}  // namespace

int main() {
  own_time();
  lookups(10000);
  return 0;
}
