// Figures of the login to a guest that is down and silent (packets to its
// port 22 dropped, as on a real network while a machine boots): the time
// from the guest's sshd listening to the tool's session at its prompt,
// the median and the largest of 20 down times, for
//  - the first login (guest::first_login, with its retry pause), and
//  - the login after the reboot (guest::reconnect, the reconnect window,
//    with the boot id of the system before the reboot).
// Each down time is drawn between 1 and 3 s, so that sshd comes up at any
// phase of the attempts; the attempts' own record gives how many attempts
// were made and how many of them were given up early.
//
// Last, the login records of a whole create on such a guest, as its creation
// log holds them.
//
// Run as root (the guests need namespaces and iptables): build/login_bench [runs]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "guest/configure.h"
#include "guest/ssh.h"
#include "support/guests.h"
#include "support/log_capture.h"
#include "support/scenario.h"

namespace {

namespace fs = std::filesystem;
using namespace ostrel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Figures {
  std::vector<double> after_listen;  // s
  std::vector<double> handshake;     // from the TCP connection to the prompt, s
  int attempts = 0, given_up = 0;
};

// Attempts and given-up attempts in the login's record.
void count(const test::LogCapture& logs, Figures& f) {
  for (const auto& r : logs.records()) {
    int at = 0, early = 0;
    double first = 0, took = 0;
    size_t p = r.text.find("at attempt ");
    if (p == std::string::npos) continue;
    if (std::sscanf(r.text.c_str() + p, "at attempt %d (%d given up early), %lf s after the first attempt; the "
                                        "handshake took %lf s",
                    &at, &early, &first, &took) == 4) {
      f.attempts += at;
      f.given_up += early;
      f.handshake.push_back(took);
    }
  }
}

void report(const char* what, const Figures& f) {
  std::printf("%-22s %6zu %10.3f %10.3f %10.3f %9.1f %9.1f\n", what, f.after_listen.size(), median(f.after_listen),
              *std::max_element(f.after_listen.begin(), f.after_listen.end()),
              f.handshake.empty() ? 0.0 : median(f.handshake), double(f.attempts) / f.after_listen.size(),
              double(f.given_up) / f.after_listen.size());
}

// A whole create on a silent guest, its sshd up 3 s after the pool's start
// and 6.5 s after the reboot request: the creation log's records of the
// logins, the DEBUG records included.
void excerpt() {
  test::ScenarioOptions o;
  o.guests = 1;
  o.vsim_flags = {"-ip-delay", "0s"};
  o.guest_options.silent_down = true;
  o.guest_options.all.start_delay = 3s;
  o.guest_options.reboot_delay = 6500ms;
  test::Scenario s(o);
  s.write_config();
  auto r = s.ostrel({"create", "ubuntu", "web"});
  std::printf("\ncreate ubuntu web on a silent guest (status %d), the creation log's login records:\n", r.status);
  std::istringstream log(s.creation_log("web.log"));
  for (std::string line; std::getline(log, line);)
    if (line.find("[SSH]") != std::string::npos || line.find("Rebooting") != std::string::npos)
      std::printf("%s\n", line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  test::GuestOptions options;
  options.silent_down = true;
  test::GuestPool pool(1, options);
  const std::string dir = (fs::temp_directory_path() / ("ostrel-login-bench-" + std::to_string(getpid()))).string();
  fs::create_directories(dir);
  pool.write_key(dir);
  ssh::Params params;
  params.host = pool.ip(1);
  params.key_file = dir + "/rsa";
  params.name = "web";
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> down_ms(1000, 3000);

  Figures first, again;
  for (int i = 0; i < runs; ++i) {
    {
      pool.reboot(1, std::chrono::milliseconds(down_ms(random)));
      test::LogCapture logs;
      auto shell = guest::first_login(params, clock::now(), "[web] ");
      first.after_listen.push_back(std::chrono::duration<double>(Clock::now() - pool.listening_since(1)).count());
      count(logs, first);
      shell->close();
    }
    {
      const std::string boot_id = pool.boot_id(1);
      pool.reboot(1, std::chrono::milliseconds(down_ms(random)));
      test::LogCapture logs;
      auto shell = guest::reconnect(params, boot_id);
      if (!shell) {
        std::printf("the guest did not come back\n");
        return 1;
      }
      again.after_listen.push_back(std::chrono::duration<double>(Clock::now() - pool.listening_since(1)).count());
      count(logs, again);
      shell->close();
    }
  }
  std::printf("login to a silent guest, sshd listening to the session at its prompt (%d down times of 1-3 s)\n",
              runs);
  std::printf("%-22s %6s %10s %10s %10s %9s %9s\n", "login", "runs", "median s", "max s", "handshake", "attempts",
              "given up");
  report("first login", first);
  report("after the reboot", again);
  std::printf("(handshake: from the TCP connection to the prompt, s, median; attempts and given up: per login)\n");
  excerpt();
  fs::remove_all(dir);
  return 0;
}
