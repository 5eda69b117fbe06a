// Figures of the SSH shell layer against a loopback test guest:
//  - the cost of one timed send of a command that returns at once
//    (`echo hi`), over 100 commands on one session: median and 95th percentile;
//  - the time from a known address to the first session at its prompt, beside
//    a plain `ssh -i rsa root@host true`;
//  - memory for a command that prints without end (`yes`) until its read
//    limit, 5 s and 20 s: the process's peak resident size before and after,
//    and the bytes read and dropped past the output bound (16 MiB); the peak
//    must not grow with the time the command prints;
//  - the time the machine's checks add to each machine: the identity read
//    and compare (twice per machine: after the first login and after the
//    reboot), the host key read before the reboot (once), and a login held
//    to the pinned keys beside one that takes any key;
//  - side by side in the same run, netmiko's send_command_timing with its
//    defaults on the same guest (bench/ssh_netmiko_peer.py, Debian's
//    python3-netmiko), when it is installed.
//
// Run as root (the guests need namespaces): build/ssh_bench
// Environment: OSTREL_NETMIKO_COMMANDS (default 20; each takes seconds).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fstream>

#include "guest/host_keys.h"
#include "guest/identity.h"
#include "guest/ssh.h"
#include "support/guests.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

ostrel::test::GuestPool* pool = nullptr;
std::string key_dir;

ostrel::ssh::Params params() {
  ostrel::ssh::Params p;
  p.host = pool->ip(1);
  p.key_file = key_dir + "/rsa";
  return p;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void percentiles(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, static_cast<size_t>(0.95 * static_cast<double>(ms.size() - 1) + 0.5))];
}

void BM_SendTimedEchoHi(benchmark::State& state) {
  auto shell = ostrel::ssh::open(params());
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::string out = shell->send_timed("echo hi", 120.0s);
    double s = seconds(Clock::now() - t0);
    state.SetIterationTime(s);
    ms.push_back(s * 1000);
    if (out != "hi") state.SkipWithError("unexpected output");
  }
  percentiles(state, ms);
  shell->close();
}
BENCHMARK(BM_SendTimedEchoHi)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SendWaitEchoHi(benchmark::State& state) {
  auto shell = ostrel::ssh::open(params());
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(shell->send_wait("echo hi"));
    double s = seconds(Clock::now() - t0);
    state.SetIterationTime(s);
    ms.push_back(s * 1000);
  }
  percentiles(state, ms);
}
BENCHMARK(BM_SendWaitEchoHi)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);

// From a known address to a session at its prompt, ready for the first command.
void BM_FirstSessionReady(benchmark::State& state) {
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto shell = ostrel::ssh::open(params());
    double s = seconds(Clock::now() - t0);
    state.SetIterationTime(s);
    ms.push_back(s * 1000);
    shell->close();
  }
  percentiles(state, ms);
}
BENCHMARK(BM_FirstSessionReady)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

constexpr const char* BENCH_UUID = "421a2b3c-4d5e-6f70-8192-a3b4c5d6e7f8";

// The firmware identity read and compared, as after each login.
void BM_IdentityCheck(benchmark::State& state) {
  auto shell = ostrel::ssh::open(params());
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    const auto proof = ostrel::guest::prove(ostrel::guest::read_identity(*shell), BENCH_UUID);
    double s = seconds(Clock::now() - t0);
    state.SetIterationTime(s);
    ms.push_back(s * 1000);
    if (proof.verdict != ostrel::guest::Proof::Verdict::Same) state.SkipWithError("not the machine");
  }
  percentiles(state, ms);
  shell->close();
}
BENCHMARK(BM_IdentityCheck)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);

// The keys sshd offers, read before the reboot (sshd -T, ssh-keygen -y).
void BM_HostKeyRead(benchmark::State& state) {
  auto shell = ostrel::ssh::open(params());
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    const auto keys = ostrel::guest::read_host_keys(*shell);
    double s = seconds(Clock::now() - t0);
    state.SetIterationTime(s);
    ms.push_back(s * 1000);
    if (keys.empty()) state.SkipWithError("no host key read");
  }
  percentiles(state, ms);
  shell->close();
}
BENCHMARK(BM_HostKeyRead)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);

// A login held to the pinned keys (their types first in the negotiation),
// to compare with BM_FirstSessionReady.
void BM_PinnedSessionReady(benchmark::State& state) {
  auto p = params();
  {
    auto shell = ostrel::ssh::open(p);
    const auto keys = ostrel::guest::read_host_keys(*shell);
    p.host_keys = ostrel::guest::fingerprints(keys);
    for (const auto& key : keys) p.host_key_types.push_back(key.type);
    shell->close();
  }
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto shell = ostrel::ssh::open(p);
    double s = seconds(Clock::now() - t0);
    state.SetIterationTime(s);
    ms.push_back(s * 1000);
    shell->close();
  }
  percentiles(state, ms);
}
BENCHMARK(BM_PinnedSessionReady)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// The system client's log-in and one command, for comparison.
void BM_PlainSshTrue(benchmark::State& state) {
  std::vector<double> ms;
  std::vector<std::string> argv = {"ssh", "-F", "/dev/null", "-i", key_dir + "/rsa", "-o", "BatchMode=yes",
                                   "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                   "-o", "LogLevel=ERROR", "root@" + pool->ip(1), "true"};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = ostrel::test::run(argv, {.limit = 30s});
    double s = seconds(Clock::now() - t0);
    state.SetIterationTime(s);
    ms.push_back(s * 1000);
    if (r.status != 0) state.SkipWithError(("ssh failed: " + r.err).c_str());
  }
  percentiles(state, ms);
}
BENCHMARK(BM_PlainSshTrue)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// The process's peak resident size (VmHWM), in MiB.
double peak_rss_mib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

void BM_EndlessOutputMemory(benchmark::State& state) {
  const double limit = static_cast<double>(state.range(0));
  for (auto _ : state) {
    const double before = peak_rss_mib();
    ostrel::test::LogCapture logs;
    auto shell = ostrel::ssh::open(params());
    auto t0 = Clock::now();
    std::string out = shell->send_timed("yes 'endless output line'", std::chrono::duration<double>(limit));
    state.SetIterationTime(seconds(Clock::now() - t0));
    shell->close();
    double dropped = 0;
    for (const auto& r : logs.records()) {
      size_t at = r.text.find("; the ");
      if (r.level == ostrel::log::Level::Warning && at != std::string::npos)
        dropped = std::stod(r.text.substr(at + 6));
    }
    state.counters["peak_rss_before_MiB"] = before;
    state.counters["peak_rss_after_MiB"] = peak_rss_mib();
    state.counters["returned_MiB"] = static_cast<double>(out.size()) / (1 << 20);
    state.counters["dropped_MiB"] = dropped / (1 << 20);
  }
}
BENCHMARK(BM_EndlessOutputMemory)->Arg(5)->Arg(20)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void run_netmiko_peer() {
  const char* count = std::getenv("OSTREL_NETMIKO_COMMANDS");
  std::string script = std::string(OSTREL_SOURCE_DIR) + "/bench/ssh_netmiko_peer.py";
  auto probe = ostrel::test::run({"/usr/bin/python3", "-c", "import netmiko"});
  if (probe.status != 0) {
    std::printf("netmiko peer: python3-netmiko is not installed (apt-get install python3-netmiko)\n");
    return;
  }
  auto r = ostrel::test::run({"/usr/bin/python3", script, pool->ip(1), key_dir + "/rsa", count ? count : "20"},
                             {.limit = 1800s});
  std::printf("%s%s", r.out.c_str(), r.status == 0 ? "" : ("netmiko peer failed: " + r.err + "\n").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ostrel::test::GuestPool guests(1);
  pool = &guests;
  std::string tmpl = (fs::temp_directory_path() / "ostrel-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  key_dir = tmpl;
  guests.write_key(key_dir);
  guests.set_firmware_uuid(1, BENCH_UUID);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  run_netmiko_peer();
  std::error_code ec;
  fs::remove_all(key_dir, ec);
  return 0;
}
