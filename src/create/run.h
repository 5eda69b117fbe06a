#pragma once
// The run state of one create command, from the moment its -o file is owed
// to the program's end: why it stopped before cloning, or the machines in
// work and what became of each. The program object holds one only while
// the command runs.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/stop.h"
#include "create/machine_job.h"
#include "create/machine_result.h"
#include "create/request.h"
#include "server/vim.h"

namespace ostrel::create {

class Run {
 public:
  // `results_file`: the -o file, written however the command ends (none
  // for a check run or without -o), so that an earlier run's file never
  // passes for this one's.
  explicit Run(std::optional<std::string> results_file);
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Notes why the command stopped before cloning (the first reason counts);
  // returns the command's status, 1.
  int stop(const StopReason& reason);

  // Hands the names of `request` but those of `existing.left` to the
  // workers, each running `job` (completed here with what the plans see of
  // the command), and waits until every job has ended; Ctrl-C ends the wait
  // (Interrupt passes on); finish() then carries the machines to their end.
  void start(std::shared_ptr<vim::Session> session, const Request& request, Existing existing, MachineJob job);

  // Carries every machine handed to the workers to its end (a Ctrl-C
  // meanwhile leaves out the names not started yet, a second stops the
  // machines in work at their next wait), removes the failed ones with
  // -cleanup, writes the -o and -known-hosts files and leaves the result
  // table for the program's last output. A command that stopped before
  // cloning writes its -o file with the reason. Returns the command's
  // status: 0 when every machine made ended ready (or there was none).
  int finish();

 private:
  // Carries every machine handed over to its end.
  void wait_for_machines();
  // Notes where each machine made runs and lies, and keeps the command's
  // machines apart (-spread).
  void place(std::vector<MachineResult>& made) const;
  // What became of every name of the command, in order, each under its
  // name: the batch's results, the names left as they are.
  std::vector<MachineResult> results() const;

  std::optional<std::string> results_owed_;  // the -o file until it is written
  std::optional<StopReason> stop_reason_;    // why the command stopped before cloning
  std::shared_ptr<vim::Session> session_;    // the session the jobs use
  // Every name of the command, in order, and those it left as they were
  // (-skip-existing); the batch holds the others.
  std::vector<std::string> command_names_;
  std::set<std::string> skipped_;
  std::shared_ptr<const MachineJob> job_;
  std::unique_ptr<Batch> batch_;  // last: its workers stop before the rest goes
};

}  // namespace ostrel::create
