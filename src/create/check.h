#pragma once
// The check run of create (-check with any value): everything up to the
// clone runs as usual (log-in, plan files, lookups), the key file is read
// as the logins would read it, and instead of starting the workers the
// command prints what it would do. Nothing is cloned, no guest is touched.
// Every ERROR record logged during the check is a check that failed.

#include <string>
#include <vector>

#include "common/runtime.h"
#include "create/addressing.h"
#include "create/placement.h"
#include "create/shaping.h"
#include "guest/plan_table.h"

namespace ostrel::create {

// True when the command line asks for a check run: -check with a value, or
// -check given last or before another option (which the option scan drops),
// since a real run where the operator asked for a check would clone.
bool check_requested(const Runtime& rt);

class CheckRun {
 public:
  // Inactive unless `active`: then every call is a no-op and nothing is
  // printed. Active: logs that the command is a check run.
  CheckRun(bool active, const plans::PlanTable& cmds);
  // When the command stopped before finish() (a failed lookup), prints what
  // the check saw up to there; nothing while a failure passes through.
  ~CheckRun();
  CheckRun(const CheckRun&) = delete;
  CheckRun& operator=(const CheckRun&) = delete;

  bool active() const { return active_; }

  // Reads the key file and checks the destinations of the results file (-o)
  // and of the known_hosts file (-known-hosts), one ERROR record for each
  // that would fail.
  void check_files(const Runtime& rt, const std::string& key_file);

  // Lines the report prints right after the clone settings (the
  // machines' addresses), in order.
  void add_lines(std::vector<std::string> lines);

  // What the command would do once every lookup has passed; prints the
  // report and returns the status: 0 when no check failed, 1 otherwise.
  int finish(const std::vector<std::string>& names, const std::string& template_name, size_t workers,
             const std::vector<std::string>& clone_settings);

 private:
  int report(const std::vector<std::string>* names, const std::string& template_name, size_t workers,
             const std::vector<std::string>& clone_settings);

  bool active_;
  bool finished_ = false;
  const plans::PlanTable& cmds_;
  size_t errors_at_start_ = 0;
  std::string key_words_;  // what the key file check found
  std::string known_hosts_words_;  // whether the -known-hosts file can be written
  std::vector<std::string> named_plans_;  // the -f values, in order
  std::vector<std::string> extra_lines_;  // add_lines(), in order
};

// What the report names of the clone, in order: the placement, the VM
// folder unless -folder is given, the clone settings of the options, how
// the addresses go, and the power-on.
std::vector<std::string> clone_settings(const OptionTable& args, const Placement& placement, const Shape& shaped,
                                        const Addressing* addressing);

// The plain description of the phase `key` ("before-reboot" or
// "after-reboot") of every plan: one line per plan, its blocks beneath with
// their step counts. A plan whose phase would fail logs one ERROR record.
std::vector<std::string> describe_phase(const plans::PlanTable& cmds, const std::string& key);

}  // namespace ostrel::create
