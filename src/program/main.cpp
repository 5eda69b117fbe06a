// Start-up: the working and log directories, the run log, the option scan,
// the console sink, then the program object's main. Also the top level that
// turns an unhandled failure into a trace on standard error and status 1.

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "common/ending.h"
#include "common/exposure.h"
#include "common/failure.h"
#include "common/interrupt.h"
#include "common/log.h"
#include "common/quote.h"
#include "common/runtime.h"
#include "program/ostrel.h"

namespace fs = std::filesystem;
using namespace ostrel;

namespace {

fs::path home_directory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  throw FileError("Could not determine home directory.");
}

// "debug-05.03.2024_14-07.09.log" for 5 March 2024, 14:07:09 local time.
std::string run_log_name() {
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char buf[64];
  std::snprintf(buf, sizeof buf, "debug-%02d.%02d.%04d_%02d-%02d.%02d.log", local.tm_mday,
                local.tm_mon + 1, local.tm_year + 1900, local.tm_hour, local.tm_min,
                local.tm_sec);
  return buf;
}

void print_failure(const std::exception& e, const Place& caught) {
  std::string out;
  // The description may carry a server's or a guest's text.
  for (const auto& line : trace_lines(e, caught)) out += escape_outside(line) + "\n";
  std::fputs(out.c_str(), stderr);
  std::fflush(stderr);
}

void start_up(int argc, char** argv) {
  Runtime& rt = runtime();
  rt.argv.assign(argv, argv + argc);
  if (rt.argv.empty()) rt.argv.push_back("ostrel");
  rt.workdir = home_directory() / ".ostrel";
  rt.logdir = rt.workdir / "logs";
  create_private_directories(rt.logdir / "by-new_name");
  log::reset_sinks();
  log::add_file_sink(rt.logdir / run_log_name());
  auto scan = scan_options(std::vector<std::string>(rt.argv.begin() + 1, rt.argv.end()));
  rt.args = std::move(scan.table);
  rt.dropped_options = scan.dropped;
  for (const auto& key : scan.dropped) log::warning("Ignored invalid parameter: " + key);
  bool debug = option_values(rt.args, "debug") != nullptr;
  log::add_console_sink(debug ? log::Level::Debug : log::Level::Info);
  log::debug("Logger initialized");
}

}  // namespace

int main(int argc, char** argv) {
  forbid_core_dumps();
  // A closed pipe to a guest or a server must be an error, not a signal.
  signal(SIGPIPE, SIG_IGN);
  interrupt::install();
  try {
    start_up(argc, argv);
  } catch (const std::exception& e) {
    print_failure(e, Place::here());
    return 1;
  }

  int status = 0;
  {
    Ostrel program;
    try {
      status = program.main();
    } catch (const ProgramExit& exit) {
      status = exit.status;
    } catch (const Interrupt&) {
      // An interrupt outside main's own guard (at the very end): nothing left to stop.
    } catch (const std::exception& e) {
      print_failure(e, Place::here());
      status = 1;
    }
    // The end, in this order: the create command's machines are carried to
    // their end, then every server session is logged out, the latest first.
    program._finish_create();
    ending::run_exit_actions();
  }
  std::fflush(stdout);
  return status;
}
