// Plan execution: one phase of every plan, in the order of the plan table,
// on an open shell session.

#include <chrono>

#include "common/interrupt.h"
#include "common/log.h"
#include "common/progress.h"
#include "common/runtime.h"
#include "guest/plans.h"
#include "guest/ssh.h"

namespace ostrel::plans {

namespace {

// The commands of the phase over every plan, for the progress view; a plan
// that would fail counts with none.
size_t phase_steps(const PlanTable& cmds, const std::string& key) {
  size_t steps = 0;
  for (const auto& [path, document] : cmds.entries()) {
    try {
      Budget budget;
      auto value = phase(document, key);
      if (!value) continue;
      for (const auto& [block, items] : blocks(*value, budget))
        steps += commands(block, items, budget).size();
    } catch (const std::exception&) {
    }
  }
  return steps;
}

}  // namespace

std::vector<std::string> execute_phase(const PlanTable& cmds, const std::string& name, ssh::Shell& ssh, bool _pre) {
  std::vector<std::string> failed;
  const std::string key = _pre ? "before-reboot" : "after-reboot";
  const std::string tag = "[" + name + "] ";
  const std::chrono::duration<double> read_limit(timeout);
  const std::string total = std::to_string(phase_steps(cmds, key));
  size_t step = 0;
  for (const auto& [path, document] : cmds.entries()) {
    // Each plan under its own guard: a failure skips the rest of this plan
    // in this phase, and the next plan follows on the same session.
    try {
      Budget budget;
      auto value = phase(document, key);
      if (_pre) log::info(tag + "[YML] Executing " + file_name(path) + "..");
      if (!value) {
        log::debug(tag + "[YML] Block '" + key + "' not found. Skipping..");
        continue;
      }
      for (const auto& [block, items] : blocks(*value, budget)) {
        const auto commands = plans::commands(block, items, budget);
        const std::string count = std::to_string(commands.size());
        log::info(tag + "[YML] " + block + ". Steps: " + count + ".");
        for (size_t i = 0; i < commands.size(); ++i) {
          // After the second Ctrl-C no further command is sent; the caller
          // stops the machine.
          if (interrupt::stop_requested()) return failed;
          const std::string& command = commands[i];
          log::debug("executing: " + command);
          if (!_pre) log::info(tag + "< " + command);
          progress::step(name, key + " " + std::to_string(++step) + "/" + total);
          const std::string output = ssh.send_timed(command, read_limit);
          log::debug(log::outside(output));
          if (_pre)
            log::info(tag + "[YML] " + block + ": " + std::to_string(i + 1) + "/" + count);
          else
            log::info(tag + "> " + log::outside(output));
        }
      }
    } catch (const std::exception& e) {
      log::error_trace_prefixed(tag, e);
      failed.push_back(path);
    }
  }
  return failed;
}

}  // namespace ostrel::plans
