// The server round trips of create's shaping options, beside a create
// without them, on a small and on a large inventory. Not a test: prints
// figures.
//
// Each row is one `create ubuntu web -n 1 OPTIONS` whose clone the simulator
// fails on purpose (nothing after the clone request is of interest). The
// calls counted are the simulator's, from the run's first call up to and
// including its clone request: the log-in, the Part's lookups, the shaping
// lookups and the clone request itself. Also the time from "Loading..." to
// the clone request, as the records tell it.
//
//   shaping_bench [EARLIER_BINARY]
// With the path of an ostrel built before these options, a first row
// "(none), earlier build" runs that binary without options, for the
// figures of the command as it was.

#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>

#include "support/scenario.h"

using namespace ostrel::test;

namespace {

double stamp(const std::string& line) {
  int h, m, s, ms;
  if (std::sscanf(line.c_str() + 11, "%d:%d:%d.%d", &h, &m, &s, &ms) != 4) return NAN;
  return h * 3600 + m * 60 + s + ms / 1000.0;
}

double time_of(const std::string& log, const std::string& text) {
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line))
    if (line.find(text) != std::string::npos) return stamp(line);
  return NAN;
}

struct Row {
  std::string name;
  std::vector<std::string> options;
  std::string binary = OSTREL_BINARY;
};

void inventory(int machines, int networks, int folders, const std::string& earlier) {
  ScenarioOptions o;
  o.guests = 1;
  o.vsim_flags = {"-vms-count",      std::to_string(machines - 1), "-networks-count", std::to_string(networks - 2),
                  "-folders-count",  std::to_string(folders - 2),  "-network",        "web-dmz",
                  "-dv-portgroup",   "dvs-1/pg-web",               "-folder",         "lab/web",
                  "-snapshot",       "base",                       "-clone-fail",     "web-1"};
  Scenario s(o);
  s.write_config();
  auto info = s.vsim().get_json("/vsim/info");
  std::printf("inventory: %d machines, %d networks (+ the default one and a distributed uplink group), "
              "%d folders\n",
              info["machines"].get<int>(), networks, folders);
  std::printf("%-34s %6s %6s %6s %6s %9s  %s\n", "options", "calls", "+", "RPEx", "other", "lookup ms",
              "calls per method");
  std::vector<Row> rows = {
      {"(none)", {}},
      {"-cpu 4 -mem 8192 -note 'web tier'", {"-cpu", "4", "-mem", "8192", "-note", "web tier"}},
      {"-net web-dmz (standard)", {"-net", "web-dmz"}},
      {"-net pg-web (distributed)", {"-net", "pg-web"}},
      {"-folder lab/web", {"-folder", "lab/web"}},
      {"-link base", {"-link", "base"}},
      {"all six", {"-cpu", "4", "-mem", "8192", "-note", "web tier", "-net", "pg-web", "-folder", "lab/web",
                   "-link", "base"}},
  };
  if (!earlier.empty()) rows.insert(rows.begin(), Row{"(none), earlier build", {}, earlier});
  int baseline = -1, log_number = 0;
  for (const auto& row : rows) {
    const size_t before = s.vsim().get_json("/vsim/trace").size();
    std::vector<std::string> args = {"create", "ubuntu", "web", "-n", "1"};
    args.insert(args.end(), row.options.begin(), row.options.end());
    RunOptions run_options;
    run_options.cwd = s.workdir();
    run_options.stdin_text = std::string(Scenario::PASSPHRASE) + "\n";
    run_options.env["HOME"] = s.home().path;
    args.insert(args.begin(), row.binary);
    auto r = run(args, run_options);
    auto trace = s.vsim().get_json("/vsim/trace");
    std::map<std::string, int> methods;
    int calls = 0;
    bool cloned = false;
    for (size_t i = before; i < trace.size() && !cloned; ++i) {
      const std::string method = trace[i]["method"];
      ++methods[method];
      ++calls;
      cloned = method == "CloneVM_Task";
    }
    if (baseline < 0) baseline = calls;
    const std::string log =
        s.creation_log(log_number ? "web (" + std::to_string(log_number) + ").log" : "web.log");
    ++log_number;
    const double ms = (time_of(log, "[web-1] Cloning from") - time_of(log, "Loading...")) * 1000;
    std::string per;
    for (const auto& [m, n] : methods) per += m + "=" + std::to_string(n) + " ";
    std::printf("%-34s %6d %+6d %6d %6d %9.0f  %s%s\n", row.name.c_str(), calls, calls - baseline,
                methods["RetrievePropertiesEx"], calls - methods["RetrievePropertiesEx"], ms, per.c_str(),
                cloned && r.status == 1 ? "" : "(no clone request!)");
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string earlier = argc > 1 ? argv[1] : "";
  inventory(100, 5, 5, earlier);
  inventory(10000, 500, 200, earlier);
  return 0;
}
