// The server round trips of create's shaping options and of its fixed
// addresses by guest customization, beside a create without them, on a
// small and on a large inventory; and the round trips of the customization
// wait per poll, on a server whose event history holds other machines'
// events. Not a test: prints figures.
//
// Each row is one `create ubuntu web -n 1 OPTIONS` whose clone the simulator
// fails on purpose (nothing after the clone request is of interest). The
// calls counted are the simulator's, from the run's first call up to and
// including its clone request: the log-in, the lookups of every create, the
// shaping lookups and the clone request itself. Also the time from "Loading..." to
// the clone request, as the records tell it.
//
// Then the round trips of create's placement options on a vCenter of 5 and of
// 50 clusters of 10 hosts, beside a run without them on the standalone host
// that holds the template (the first of the host folder): up to and
// including the first clone request, which the simulator refuses.
//
// Then the round trips a fixed address adds by each route (-ip with -ip-by):
// one machine made and prepared to ready on a test guest, beside the same
// without -ip, on a vCenter and on a standalone host; all calls of the run,
// per method.
//
//   shaping_bench [EARLIER_BINARY]
//   shaping_bench placement [EARLIER_BINARY]   (the placement figures alone)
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

// Runs `create ubuntu web OPTIONS -n 1` for each row (a row's own -n comes
// first, so that it counts) and prints the simulator's calls up to and
// including the first clone request, their difference from the first row's,
// and the time from "Loading..." to that request, the rows' names in a
// column `width` wide. A row that made no clone request, or whose run did
// not end with status 1 (the simulator refuses the clone), is marked and its
// output printed.
void print_rows(Scenario& s, const std::vector<Row>& rows, int width) {
  std::printf("%-*s %6s %6s %6s %6s %9s  %s\n", width, "options", "calls", "+", "RPEx", "other", "lookup ms",
              "calls per method");
  int baseline = -1, log_number = 0;
  for (const auto& row : rows) {
    const size_t before = s.vsim().get_json("/vsim/trace").size();
    std::vector<std::string> args = {row.binary, "create", "ubuntu", "web"};
    args.insert(args.end(), row.options.begin(), row.options.end());
    args.insert(args.end(), {"-n", "1"});
    RunOptions run_options;
    run_options.cwd = s.workdir();
    run_options.stdin_text = std::string(Scenario::PASSPHRASE) + "\n";
    run_options.env["HOME"] = s.home().path;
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
    const double ms = (time_of(log, "] Cloning from") - time_of(log, "Loading...")) * 1000;
    std::string per;
    for (const auto& [m, n] : methods) per += m + "=" + std::to_string(n) + " ";
    const bool as_meant = cloned && r.status == 1;
    std::printf("%-*s %6d %+6d %6d %6d %9.0f  %s%s\n", width, row.name.c_str(), calls, calls - baseline,
                methods["RetrievePropertiesEx"], calls - methods["RetrievePropertiesEx"], ms, per.c_str(),
                as_meant ? "" : "(no clone request!)");
    if (!as_meant) std::printf("%s\n", r.out.c_str());
  }
  std::printf("\n");
}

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
  std::vector<Row> rows = {
      {"(none)", {}},
      {"-cpu 4 -mem 8192 -note 'web tier'", {"-cpu", "4", "-mem", "8192", "-note", "web tier"}},
      {"-net web-dmz (standard)", {"-net", "web-dmz"}},
      {"-net pg-web (distributed)", {"-net", "pg-web"}},
      {"-folder lab/web", {"-folder", "lab/web"}},
      {"-link base", {"-link", "base"}},
      {"all six", {"-cpu", "4", "-mem", "8192", "-note", "web tier", "-net", "pg-web", "-folder", "lab/web",
                   "-link", "base"}},
      {"-ip 10.0.0.11/24 (customization)", {"-ip", "10.0.0.11/24", "-gw", "10.0.0.1", "-dns", "10.0.0.2"}},
      {"-ip 10.0.0.11/24 -net web-dmz", {"-ip", "10.0.0.11/24", "-net", "web-dmz"}},
  };
  if (!earlier.empty()) rows.insert(rows.begin(), Row{"(none), earlier build", {}, earlier});
  print_rows(s, rows, 34);
}

// A host folder of `count` clusters of 10 hosts after the template's own
// host: odd ones with DRS, even ones without; each cluster's hosts mount
// its datastore ds-K, and cluster 1 also a datastore cluster with Storage
// DRS (pod-sdrs) and cluster 2 one without (pod-free).
std::string cluster_world(int count) {
  std::string clusters, datastores;
  for (int k = 1; k <= count; ++k) {
    const std::string c = "C" + std::to_string(k);
    std::string hosts, mounts;
    for (int h = 1; h <= 10; ++h) {
      const std::string host = c + "-esx" + std::to_string(h);
      hosts += std::string(h > 1 ? ", " : "") + R"({"name": ")" + host + R"(", "vms": )" + std::to_string(h % 3) + "}";
      mounts += std::string(h > 1 ? ", " : "") + "\"" + host + "\"";
    }
    clusters += std::string(k > 1 ? ",\n" : "") + R"({"cluster": ")" + c + R"(", "drs": )" + (k % 2 ? "true" : "false") +
                R"(, "hosts": [)" + hosts + R"(], "pools": [{"name": "web"}]})";
    datastores += std::string(k > 1 ? ",\n" : "") + R"({"name": "ds-)" + std::to_string(k) +
                  R"(", "free_gib": 500, "mounts": [)" + mounts + "]}";
    if (k <= 2)
      for (const char* member : {"a", "b"})
        datastores += R"(, {"name": "ds-)" + std::to_string(k) + member + R"(", "free_gib": )" +
                      (member[0] == 'a' ? "100" : "200") + R"(, "mounts": [)" + mounts + "]}";
  }
  return R"({"default_host": "first", "host_folder": [)" + clusters + R"(], "datastores": [)" + datastores +
         R"(], "datastore_clusters": [{"name": "pod-sdrs", "members": ["ds-1a", "ds-1b"]},
            {"name": "pod-free", "sdrs": false, "members": ["ds-2a", "ds-2b"]}]})";
}

void placement(int clusters, const std::string& earlier) {
  ScenarioOptions o;
  o.guests = 1;
  o.vsim_flags = {"-placement", cluster_world(clusters), "-refuse-clone"};
  Scenario s(o);
  s.write_config();
  std::printf("placement: %d clusters of 10 hosts beside the template's standalone host\n", clusters);
  // One worker where there are several machines, so that a second
  // worker's first call does not come before the first clone request.
  std::vector<Row> rows = {
      {"(none): the standalone host", {}},
      {"-pool C1 -ds ds-1 (DRS)", {"-pool", "C1", "-ds", "ds-1"}},
      {"-pool C2 -ds ds-2 (no DRS: hosts by ostrel)", {"-pool", "C2", "-ds", "ds-2"}},
      {"-host C2-esx5 -ds ds-2", {"-host", "C2-esx5", "-ds", "ds-2"}},
      {"-pool C1 -ds ds-1 -spread 1 -n 3", {"-pool", "C1", "-ds", "ds-1", "-spread", "1", "-n", "3", "-w", "1"}},
      {"-pool C2 -ds pod-free (most free space)", {"-pool", "C2", "-ds", "pod-free"}},
      {"-pool C1 -ds pod-sdrs (Storage DRS)", {"-pool", "C1", "-ds", "pod-sdrs"}},
      {"-pool C1 -ds pod-sdrs -n 3", {"-pool", "C1", "-ds", "pod-sdrs", "-n", "3", "-w", "1"}},
  };
  if (!earlier.empty()) rows.insert(rows.begin(), Row{"(none), earlier build", {}, earlier});
  print_rows(s, rows, 44);
}

// Runs `create ubuntu NAME OPTIONS` to its end; the simulator's calls per
// method over the whole run.
std::map<std::string, int> run_calls(Scenario& s, const std::string& name, const std::vector<std::string>& options,
                                     int& status) {
  const size_t before = s.vsim().get_json("/vsim/trace").size();
  std::vector<std::string> args = {"create", "ubuntu", name};
  args.insert(args.end(), options.begin(), options.end());
  status = s.ostrel(args).status;
  auto trace = s.vsim().get_json("/vsim/trace");
  std::map<std::string, int> methods;
  for (size_t i = before; i < trace.size(); ++i) ++methods[trace[i]["method"].get<std::string>()];
  return methods;
}

void addresses(const char* server, const std::vector<std::string>& flags, const std::vector<std::string>& routes) {
  ScenarioOptions o;
  // The pool hands each clone the next guest's address (one per run); the
  // fixed address is the first guest's.
  o.guests = 3;
  o.vsim_flags = flags;
  Scenario s(o);
  s.write_config();
  const std::string ip = s.guests().ip(1);
  std::printf("%s: one machine to ready on a test guest (-ip %s/24 -gw 127.0.0.1 -dns 127.0.0.53)\n", server,
              ip.c_str());
  std::printf("%-32s %6s %6s  %s\n", "options", "calls", "+", "calls per method (difference where it differs)");
  int status = 0, k = 0;
  const auto base = run_calls(s, "base", {}, status);
  int base_total = 0;
  for (const auto& [m, n] : base) base_total += n;
  std::printf("%-32s %6d %+6d  ", "(none)", base_total, 0);
  for (const auto& [m, n] : base) std::printf("%s=%d ", m.c_str(), n);
  std::printf("%s\n", status == 0 ? "" : "(not ready!)");
  for (const auto& route : routes) {
    std::vector<std::string> options = {"-ip", ip + "/24", "-gw", "127.0.0.1", "-dns", "127.0.0.53", "-ip-by", route};
    const auto calls = run_calls(s, "fixed" + std::to_string(++k), options, status);
    int total = 0;
    std::string per;
    for (const auto& [m, n] : calls) {
      total += n;
      auto b = base.find(m);
      const int diff = n - (b == base.end() ? 0 : b->second);
      per += m + "=" + std::to_string(n) + (diff ? " (" + std::string(diff > 0 ? "+" : "") + std::to_string(diff) + ")" : "") + " ";
    }
    for (const auto& [m, n] : base)
      if (!calls.count(m)) per += m + "=0 (-" + std::to_string(n) + ") ";
    std::printf("%-32s %6d %+6d  %s%s\n", ("-ip ... -ip-by " + route).c_str(), total, total - base_total,
                per.c_str(), status == 0 ? "" : "(not ready!)");
  }
  std::printf("\n");
}

// A machine made by customization on a namespace guest, after `others`
// customized machines have filled the event history: the calls from the end
// of the clone to the end of the customization wait, per method.
void customization_wait(int others) {
  ScenarioOptions o;
  o.guests = 1;
  o.guest_options.addresses = {"10.0.0.11"};
  o.vsim_flags = {"-ip-pool", "192.0.2.1", "-customization-delay", "3s"};
  // The other machines' customizations fail, so that they end without a
  // login; each leaves its two events in the history.
  for (int k = 1; k <= others; ++k) {
    o.vsim_flags.push_back("-customization-fail");
    o.vsim_flags.push_back("db-" + std::to_string(k));
  }
  Scenario s(o);
  s.write_config();
  if (others > 0) s.ostrel({"create", "ubuntu", "db", "-n", std::to_string(others), "-ip", "10.1.0.1/16", "-w", "16"});
  const size_t before = s.vsim().get_json("/vsim/trace").size();
  auto r = s.ostrel({"create", "ubuntu", "web", "-ip", "10.0.0.11/24"});
  auto trace = s.vsim().get_json("/vsim/trace");
  std::map<std::string, int> methods;
  bool cloned = false, waiting = false;
  int polls = 0, other = 0;
  for (size_t i = before; i < trace.size(); ++i) {
    const std::string method = trace[i]["method"];
    if (method == "CloneVM_Task") cloned = true;
    if (!cloned) continue;
    if (method == "QueryEvents") waiting = true, ++polls;
    else if (waiting && method == "RetrievePropertiesEx") break;  // the address wait's first read
    else if (waiting) ++other;
    ++methods[method];
  }
  std::string per;
  for (const auto& [m, n] : methods) per += m + "=" + std::to_string(n) + " ";
  std::printf("%6d earlier customizations: %3d polls, %d QueryEvents per poll, %d other calls in the wait, "
              "status %d; from the clone request to the wait's end: %s\n",
              others, polls, polls ? methods["QueryEvents"] / polls : 0, other, r.status, per.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "placement") {
    const std::string before = argc > 2 ? argv[2] : "";
    placement(5, before);
    placement(50, before);
    return 0;
  }
  const std::string earlier = argc > 1 ? argv[1] : "";
  inventory(100, 5, 5, earlier);
  inventory(10000, 500, 200, earlier);
  placement(5, earlier);
  placement(50, earlier);
  addresses("vCenter", {}, {"customization", "cloud-init"});
  addresses("standalone host", {"-model", "ESX", "-esx-refuse-clone"}, {"cloud-init"});
  std::printf("customization wait (the guest's customization takes 6 s):\n");
  customization_wait(0);
  customization_wait(48);
  return 0;
}
