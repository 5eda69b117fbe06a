// Scanning a datacenter's machines on the simulator: the names of every
// machine below its vmFolder, in view order, with 100, 1,000 and 10,000
// machines.
//
//   BM_ViewScan       container view + one paged RetrievePropertiesEx
//   BM_PerObjectScan  the same names read one call per machine (the way a
//                     typical SDK script walks a view), side by side
//   BM_ScanPeakMemory peak resident memory of a fresh process that logs in
//                     and scans once (and, for comparison, one that only
//                     logs in)
//
//   BM_WholeProcessLookup  `ostrel create ubuntu big -n 1` over 10,000
//                     machines, the clone refused so that the run ends after
//                     the lookups: the whole process's wall time (tool_s)
//                     beside what it cannot do without, the simulator's own
//                     time answering its calls (sim_s) and the key
//                     derivation of the password envelope (kdf_s); ratio is
//                     tool_s / (sim_s + kdf_s); with OSTREL_SCAN_CALLS set,
//                     the calls of one run are listed in order, each with
//                     its arrival time at the simulator
//
// Counters: round_trips (SOAP calls per scan, counted by the simulator),
// machines, peak_MiB. Run: build/scan_bench (needs root for the private
// network namespace, like the tests).

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "config/envelope.h"
#include "server/vim.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/scenario.h"
#include "support/vsim.h"

namespace {

using ostrel::vim::MoRef;
using ostrel::vim::Session;

std::shared_ptr<Session> log_in(int port, const std::string& user, const std::string& password) {
  ostrel::vim::LoginParams p;
  p.server = "127.0.0.1";
  p.port = port;
  p.user = user;
  p.password = ostrel::Secret(password);
  p.insecure = true;
  return Session::login(p);
}

MoRef vm_folder_of_first_datacenter(Session& s) {
  for (const auto& [ref, name] : s.read_refs_with_names(s.content().root_folder, "childEntity"))
    if (ref.type == "Datacenter") return *s.read_ref(ref, "vmFolder");
  throw std::runtime_error("no datacenter");
}

// One simulator per inventory size, started on first use and kept for the run.
struct Inventory {
  std::unique_ptr<ostrel::test::Vsim> sim;
  std::shared_ptr<Session> session;
  MoRef vm_folder;
};

Inventory& inventory(int machines) {
  static std::map<int, Inventory> all;
  Inventory& inv = all[machines];
  if (!inv.sim) {
    // The template counts as one machine.
    inv.sim = std::make_unique<ostrel::test::Vsim>(
        std::vector<std::string>{"-vms-count", std::to_string(machines - 1)});
    inv.session = log_in(inv.sim->port(), inv.sim->user(), inv.sim->password());
    inv.vm_folder = vm_folder_of_first_datacenter(*inv.session);
  }
  return inv;
}

int total_calls(const ostrel::test::Vsim& sim) { return sim.get_json("/vsim/calls")["total"]; }

size_t view_scan(Session& s, const MoRef& folder) {
  MoRef view = s.create_container_view(folder, {"VirtualMachine"}, true);
  auto machines = s.view_objects_with_names(view, "VirtualMachine");
  s.destroy_view(view);
  benchmark::DoNotOptimize(machines.data());
  return machines.size();
}

size_t per_object_scan(Session& s, const MoRef& folder) {
  MoRef view = s.create_container_view(folder, {"VirtualMachine"}, true);
  std::vector<MoRef> refs = s.read_refs(view, "view");
  std::vector<std::string> names;
  names.reserve(refs.size());
  for (const auto& ref : refs) names.push_back(s.read_names({ref}).front());
  s.destroy_view(view);
  benchmark::DoNotOptimize(names.data());
  return names.size();
}

template <size_t (*Scan)(Session&, const MoRef&)>
void scan(benchmark::State& state) {
  Inventory& inv = inventory(static_cast<int>(state.range(0)));
  size_t machines = 0;
  int calls = 0;
  for (auto _ : state) {
    int before = total_calls(*inv.sim);
    machines = Scan(*inv.session, inv.vm_folder);
    state.PauseTiming();
    calls = total_calls(*inv.sim) - before;
    state.ResumeTiming();
  }
  state.counters["machines"] = static_cast<double>(machines);
  state.counters["round_trips"] = calls;
}

void BM_ViewScan(benchmark::State& state) { scan<view_scan>(state); }
void BM_PerObjectScan(benchmark::State& state) { scan<per_object_scan>(state); }

const char* g_self = nullptr;

// Peak resident memory (KiB) of a fresh process of this binary in the mode
// "--scan-once PORT USER PASSWORD SCAN".
long child_peak_kib(const Inventory& inv, bool scan) {
  std::string port = std::to_string(inv.sim->port());
  pid_t pid = fork();
  if (pid == 0) {
    execl("/proc/self/exe", g_self, "--scan-once", port.c_str(), inv.sim->user().c_str(),
          inv.sim->password().c_str(), scan ? "1" : "0", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("scan child failed");
  return usage.ru_maxrss;
}

void BM_ScanPeakMemory(benchmark::State& state) {
  Inventory& inv = inventory(static_cast<int>(state.range(0)));
  long with_scan = 0, login_only = 0;
  for (auto _ : state) {
    with_scan = child_peak_kib(inv, true);
    login_only = child_peak_kib(inv, false);
  }
  state.counters["peak_MiB"] = with_scan / 1024.0;
  state.counters["login_only_peak_MiB"] = login_only / 1024.0;
}

int scan_once(char** argv) {
  auto s = log_in(std::stoi(argv[2]), argv[3], argv[4]);
  size_t n = 0;
  if (std::strcmp(argv[5], "1") == 0) n = view_scan(*s, vm_folder_of_first_datacenter(*s));
  s->logout();
  return n > 0 || std::strcmp(argv[5], "0") == 0 ? 0 : 1;
}

// The median time of the envelope's key derivation, in seconds.
double key_derivation_seconds() {
  const ostrel::Secret passphrase(ostrel::test::Scenario::PASSPHRASE);
  const std::string salt(ostrel::config::SALT_BYTES, '\x05');
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(ostrel::config::derive_key(passphrase, salt));
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void BM_WholeProcessLookup(benchmark::State& state) {
  ostrel::test::ScenarioOptions o;
  o.guests = 1;
  // The template counts as one machine.
  o.vsim_flags = {"-vms-count", std::to_string(state.range(0) - 1), "-clone-fail", "big-1"};
  ostrel::test::Scenario s(o);
  s.write_config();
  ostrel::test::RunOptions options;
  options.cwd = s.workdir();
  options.stdin_text = std::string(ostrel::test::Scenario::PASSPHRASE) + "\n";
  options.env["HOME"] = s.home().path;
  const double kdf = key_derivation_seconds();
  double tool = 0, sim = 0;
  int calls = 0;
  for (auto _ : state) {
    const auto before = s.vsim().get_json("/vsim/calls");
    const auto start = std::chrono::steady_clock::now();
    auto r = ostrel::test::run({OSTREL_BINARY, "create", "ubuntu", "big", "-n", "1"}, options);
    tool = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto after = s.vsim().get_json("/vsim/calls");
    if (r.err.find("Cloning from") == std::string::npos && r.out.find("Cloning from") == std::string::npos &&
        s.creation_log("big.log").find("[big-1] Cloning from") == std::string::npos)
      state.SkipWithError("the run did not reach the clone request");
    sim = after["handling_s"].get<double>() - before["handling_s"].get<double>();
    static bool shown = false;
    if (!shown && std::getenv("OSTREL_SCAN_CALLS")) {
      // The calls of one run, in order.
      shown = true;
      const auto trace = s.vsim().get_json("/vsim/trace");
      for (size_t i = before["total"].get<size_t>(); i < trace.size(); ++i)
        std::fprintf(stderr, "  %-30s %-20s %s\n", trace[i]["method"].get<std::string>().c_str(),
                     trace[i]["this"].get<std::string>().substr(0, 20).c_str(),
                     trace[i]["time"].get<std::string>().c_str());
    }
    calls = after["total"].get<int>() - before["total"].get<int>();
    state.SetIterationTime(tool);
  }
  state.counters["tool_s"] = tool;
  state.counters["sim_s"] = sim;
  state.counters["kdf_s"] = kdf;
  state.counters["ratio"] = tool / (sim + kdf);
  state.counters["round_trips"] = calls;
}

}  // namespace

BENCHMARK(BM_WholeProcessLookup)->Arg(10000)->Iterations(1)->Repetitions(5)->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ViewScan)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)
    ->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_PerObjectScan)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)
    ->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_ScanPeakMemory)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  g_self = argv[0];
  if (argc == 6 && std::strcmp(argv[1], "--scan-once") == 0) return scan_once(argv);
  ostrel::test::enter_private_network();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
