// Figures of the real-VM test guests and of a create on them. Not a test:
// prints figures. Needs the guest image (scripts/vm-image) and root.
//
//   vm_bench [boot [N]] [create]     default: boot 1, boot 3, create
//
// 1. boot N: N guests booted at once; per guest the time from QEMU's start
//    to the guest agent's first report of the address, to the SSH banner and
//    to the guest's ready line, then a graceful reboot (ctrl-alt-delete):
//    request to the kernel's restart line, to the new system's banner and to
//    its ready line.
// 2. create: `ostrel create ubuntu web -n 3` on three real guests that the
//    clones' power-on boots: the wall time beside, per machine, its guest's
//    boot and reboot times (from the serial console) and the sequence's fixed
//    pauses; the tool's own CPU time per machine.
//
// OSTREL_VM_VCPUS sets the guests' processors (default: see VmOptions); run under
// `taskset -c 0,1` for a 2-core machine's figures.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "support/process.h"
#include "support/scenario.h"
#include "support/vms.h"
#include "support/vsim.h"

using namespace ostrel::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

double since(VmClock::time_point from) {
  return std::chrono::duration<double>(VmClock::now() - from).count();
}

// True when ip:22 sends an SSH banner within a short time.
bool banner(const std::string& ip) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(22);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  timeval tv{1, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  bool ok = false;
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    char buf[4];
    size_t got = 0;
    ssize_t n;
    while (got < 4 && (n = read(s, buf + got, 4 - got)) > 0) got += static_cast<size_t>(n);
    ok = got == 4 && std::string(buf, 4) == "SSH-";
  }
  close(s);
  return ok;
}

// Seconds from `from` until the guest sends a banner (probing every 200 ms).
double until_banner(const std::string& ip, VmClock::time_point from, std::chrono::seconds limit) {
  while (since(from) < static_cast<double>(limit.count())) {
    if (banner(ip)) return since(from);
    std::this_thread::sleep_for(200ms);
  }
  return NAN;
}

bool restarted(const VmPool& vms, int k, VmClock::time_point after) {
  for (const auto& line : vms.console(k))
    if (line.time >= after && line.text.find("reboot: Restarting system") != std::string::npos) return true;
  return false;
}

void boot(int n) {
  VmOptions o;
  VmPool vms(n, o);
  std::printf("boot %d at once (%s, %d vCPU, %d MiB each)\n", n, vms.accel().c_str(), o.vcpus, o.memory_mib);
  std::vector<std::future<double>> banners;
  for (int k = 1; k <= n; ++k) {
    vms.start(k);
    auto start = *vms.started_at(k);
    banners.push_back(std::async(std::launch::async, [&vms, k, start] { return until_banner(vms.ip(k), start, 300s); }));
  }
  std::vector<double> boot_banner;
  for (auto& b : banners) boot_banner.push_back(b.get());
  for (int k = 1; k <= n; ++k) vms.wait_ready(k, 1, 300s);
  std::this_thread::sleep_for(2s);

  std::vector<std::future<double>> back;
  for (int k = 1; k <= n; ++k) {
    vms.reboot(k);
    auto request = vms.reboots_requested(k).back();
    back.push_back(std::async(std::launch::async, [&vms, k, request] {
      while (!restarted(vms, k, request) && since(request) < 300) std::this_thread::sleep_for(50ms);
      return until_banner(vms.ip(k), request, 300s);
    }));
  }
  std::vector<double> reboot_banner;
  for (auto& b : back) reboot_banner.push_back(b.get());
  for (int k = 1; k <= n; ++k) vms.wait_ready(k, 2, 300s);

  std::printf("%-6s %12s %12s %12s %12s %14s %13s\n", "guest", "boot:agent", "boot:banner", "boot:ready",
              "reboot:down", "reboot:banner", "reboot:ready");
  for (int k = 1; k <= n; ++k) {
    auto r = vms.reboot_seconds(k);
    auto agent = vms.address_reported_at(k);
    std::printf("%-6d %12.1f %12.1f %12.1f %12.1f %14.1f %13.1f\n", k,
                agent ? std::chrono::duration<double>(*agent - *vms.started_at(k)).count() : NAN,
                boot_banner[static_cast<size_t>(k - 1)], vms.boot_seconds(k), r.empty() ? NAN : r[0].down,
                reboot_banner[static_cast<size_t>(k - 1)], r.empty() ? NAN : r[0].ready);
  }
  std::printf("\n");
}

// Seconds since midnight of a record's time stamp.
double stamp(const std::string& line) {
  int h, m, s, ms;
  size_t at = line.find_first_of("0123456789");
  if (at == std::string::npos || std::sscanf(line.c_str() + at + 11, "%d:%d:%d.%d", &h, &m, &s, &ms) != 4)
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

void create() {
  VmOptions o;
  VmPool vms(3, o);
  std::string pool = vms.ip(1) + "," + vms.ip(2) + "," + vms.ip(3);
  Vsim vsim({"-ip-pool", pool, "-power-on-hook", vms.power_on_hook(), "-reboot-hook", vms.reboot_hook(),
             "-guest-posted"});
  // The clones' addresses as the guests' agents report them.
  vms.report_agent_to([&vsim](const nlohmann::json& guest) { vsim.post("/vsim/guest", guest.dump()); });
  struct Unhook {
    VmPool& vms;
    ~Unhook() { vms.report_agent_to({}); }
  } unhook{vms};
  TempHome home;
  std::string work = home.path + "/work";
  fs::create_directories(work);
  vms.write_key(work);
  write_tool_config(home, vsim);
  write_file(work + "/plan.yml",
             "before-reboot:\n  b:\n    - echo one\n    - echo two\nafter-reboot:\n  a:\n    - echo three\n");
  RunOptions options;
  options.cwd = work;
  options.stdin_text = std::string(Scenario::PASSPHRASE) + "\n";
  options.env["HOME"] = home.path;
  options.limit = std::chrono::seconds(1500);
  auto r = run({"/usr/bin/time", "-f", "CPU=%U+%S WALL=%e", OSTREL_BINARY, "create", "ubuntu", "web", "-n", "3",
                "-f", "plan.yml"},
               options);
  std::smatch m;
  std::regex_search(r.err, m, std::regex(R"(CPU=([0-9.]+)\+([0-9.]+) WALL=([0-9.]+))"));
  double cpu = m.empty() ? NAN : std::stod(m[1]) + std::stod(m[2]);
  double wall = m.empty() ? NAN : std::stod(m[3]);
  const std::string log = read_file(home.path + "/.ostrel/logs/by-new_name/web.log");
  std::printf("create -n 3 on real guests (%s, %d vCPU each): status %d, wall %.1f s\n", vms.accel().c_str(),
              o.vcpus, r.status, wall);
  std::printf("%-6s %8s %8s %8s %8s %8s %8s %8s %10s\n", "name", "span s", "clone", "boot", "pause", "reboot",
              "retry", "rest", "handshake");
  for (int i = 1; i <= 3; ++i) {
    const std::string tag = "[web-" + std::to_string(i) + "] ";
    double start = time_of(log, tag + "Cloning from");
    double cloned = time_of(log, tag + "Cloned");
    double rebooting = time_of(log, tag + "Rebooting");
    double back = time_of(log, tag + "[SSH] Connected to", true);
    double end = time_of(log, tag, true);
    const int k = vms.guest_named("web-" + std::to_string(i));
    double boot_s = k ? vms.boot_seconds(k) : NAN;
    auto reboots = k ? vms.reboot_seconds(k) : std::vector<VmPool::RebootTimes>{};
    double reboot_s = reboots.empty() ? NAN : reboots[0].ready;
    // The retry pauses: from the end of the 5 s pause to the login on the
    // new system, less the part of it the guest was still rebooting.
    double retry = std::max(0.0, back - rebooting - 5.0 - std::max(0.0, reboot_s - 5.0));
    double clone = std::floor(cloned - start);
    double rest = end - start - clone - boot_s - 5.0 - std::max(0.0, reboot_s - 5.0) - retry;
    // The login after the reboot: its record gives the handshake's own time,
    // from the TCP connection to the shell's prompt.
    double handshake = NAN;
    {
      std::istringstream in(log);
      std::smatch hm;
      const std::regex record(std::regex_replace(tag, std::regex(R"([\[\]])"), "\\$&") +
                              R"(\[SSH\] Logged in to .* the handshake took ([0-9.]+) s)");
      for (std::string line; std::getline(in, line);)
        if (std::regex_search(line, hm, record)) handshake = std::stod(hm[1]);
    }
    std::printf("web-%d  %8.1f %8.0f %8.1f %8.1f %8.1f %8.1f %8.1f %10.2f\n", i, end - start, clone, boot_s, 5.0,
                reboot_s, retry, rest, handshake);
  }
  std::printf("(boot: power-on to the guest's ready line; reboot: request to the new system's ready line;\n"
              " rest: logins and plan commands on the guest, the tool's own time among them;\n"
              " handshake: the login after the reboot, from its TCP connection to the shell's prompt)\n");
  std::printf("the tool's own CPU time: %.3f s in all, %.0f ms per machine (target < 500 ms)\n", cpu,
              cpu / 3 * 1000);
  // Each login's own record from the creation log (the home goes with the
  // run): its attempts, those given up early and the handshake's time.
  std::printf("logins, from the creation log:\n");
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find("[SSH] Logged in to") != std::string::npos || line.find("[SSH] No login to") != std::string::npos)
      std::printf("  %s\n", line.c_str());
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (std::string why = VmPool::unavailable(); !why.empty()) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  std::vector<std::string> what(argv + 1, argv + argc);
  if (what.empty()) what = {"boot", "1", "boot", "3", "create"};
  for (size_t i = 0; i < what.size(); ++i) {
    if (what[i] == "boot") {
      int n = 1;
      if (i + 1 < what.size() && std::isdigit(static_cast<unsigned char>(what[i + 1][0]))) n = std::stoi(what[++i]);
      boot(n);
    } else if (what[i] == "create") {
      create();
    }
  }
  return 0;
}
