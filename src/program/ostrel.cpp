// The program object's main: the dispatch of the commands.

#include "program/ostrel.h"

#include "common/failure.h"
#include "common/log.h"
#include "common/output.h"
#include "common/quote.h"
#include "common/runtime.h"
#include "create/run.h"
#include "guest/outcome.h"

namespace ostrel {

Ostrel::Ostrel() = default;
Ostrel::~Ostrel() = default;

int Ostrel::main() {
  const Runtime& rt = runtime();
  log::debug("Command line: " + quote_list(rt.argv));
  log::debug("args=" + format_options(rt.args));
  try {
    const std::string command = rt.argv.size() > 1 ? rt.argv[1] : "";
    if (command == "init") {
      warn_unused_options(rt.args, rt.dropped_options, command);
      _console(true);
    } else if (command == "config") {
      warn_unused_options(rt.args, rt.dropped_options, command);
      _console();
    } else if (command == "create") {
      return _create();
    } else if (command == "destroy") {
      return _destroy();
    } else {
      print_line("Usage: " + rt.program() + " [init|config|create|destroy]");
    }
  } catch (const Interrupt&) {
    log::info("Exited by KeyboardInterrupt");
    if (run_) run_->stop(StopReason{"Exited by KeyboardInterrupt"});
  } catch (const ProgramExit& exit) {
    if (run_ && !exit.reason.empty()) run_->stop(StopReason{exit.reason});
    throw;
  }
  return 0;
}

int Ostrel::_finish_create() {
  if (!run_) return 0;
  const int status = run_->finish();
  run_.reset();
  return status;
}

}  // namespace ostrel
