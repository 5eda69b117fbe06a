// The demo: the real ostrel create against the bundled vSphere simulator and
// three sandboxed test guests, in a temporary home, then everything stopped.
// Runs as root (network and mount namespaces).

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>

#include "support/scenario.h"

using namespace ostrel::test;

int main() {
  if (geteuid() != 0) {
    std::cerr << "The demo makes network and mount namespaces: run it as root.\n";
    return 1;
  }
  std::cout << "Starting the vSphere simulator and three test guests...\n" << std::flush;
  Scenario s;
  s.write_config();
  s.write_plan("plan.yml", read_file(std::string(OSTREL_SOURCE_DIR) + "/examples/plan.yml"));
  std::cout << "Simulator on https://" << s.vsim().host() << ":" << s.vsim().port()
            << "/sdk; guests at " << s.guests().ip(1) << ", " << s.guests().ip(2) << ", "
            << s.guests().ip(3) << ".\n"
            << "Configuration in " << s.home().path << "/.ostrel/config.json (passphrase '"
            << Scenario::PASSPHRASE << "', piped in).\n\n"
            << "$ ostrel create ubuntu web -n 3 -f plan.yml\n"
            << std::flush;

  int in[2];
  if (pipe(in) != 0) return 1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    close(in[0]);
    // The child must drop its copy of the write end too; while it stayed open, reading standard
    // input to the end would never finish.
    close(in[1]);
    setsid();  // no controlling terminal: the passphrase comes from the pipe
    // _exit ends the child without running destructors or flushing streams, which belong to the
    // parent's copy of the scenario.
    if (chdir(s.workdir().c_str()) != 0) _exit(126);
    setenv("HOME", s.home().path.c_str(), 1);
    execl(OSTREL_BINARY, "ostrel", "create", "ubuntu", "web", "-n", "3", "-f", "plan.yml",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  std::string pass = std::string(Scenario::PASSPHRASE) + "\n";
  // The passphrase line is far smaller than a pipe's buffer, so this write does not wait for the
  // child to read.
  [[maybe_unused]] ssize_t n = write(in[1], pass.data(), pass.size());
  // With the last write end closed, the child sees end of input right after the one line.
  close(in[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal has no exit status and counts as 1; 127 here means the exec itself
  // failed.
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;

  std::cout << "\nostrel exited with status " << code << ". On the guests now:\n";
  for (int k = 1; k <= 3; ++k)
    std::cout << "  " << s.guests().ip(k) << ": /etc/hostname = "
              << s.guests().read_guest_file(k, "/etc/hostname") << std::flush;
  auto sessions = nlohmann::json::parse(s.vsim().get("/vsim/sessions"));
  std::cout << "Sessions left open on the server: " << sessions.size() << "\n"
            << "Logs: " << s.home().path << "/.ostrel/logs (removed with the demo's home)\n"
            << "Stopping the simulator and the guests.\n";
  return code;
}
