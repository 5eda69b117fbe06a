#pragma once
// The machines of one create command in work: a pool of workers that clones
// and prepares one machine per name, in the order of the names, and what
// became of each machine.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "create/pool.h"
#include "create/progress.h"
#include "guest/outcome.h"

namespace ostrel::create {

// How far the job of one machine got, and where its configuration sequence
// ended.
struct MachineResult {
  enum class Stage {
    NotStarted,   // no worker took the name
    Cloning,      // ended in the clone: no machine came back
    Configuring,  // a failure left the sequence before its guard (name or address reads)
    Configured,   // the sequence returned `outcome`
  };
  Stage stage = Stage::NotStarted;
  guest::Outcome outcome;
};

// True when the machine is ready: its sequence reached its end and every
// plan ran through.
bool is_ready(const MachineResult& result);

class Batch {
 public:
  using Job = std::function<MachineResult(const std::string& name)>;

  // Starts `workers` workers that run `job` once per name, in order. On a
  // terminal a status line shows the machines' progress until join().
  Batch(std::vector<std::string> names, size_t workers, Job job);

  // Waits until every job has ended, calling `tick` every `interval`. On the
  // main thread Ctrl-C ends the wait and raises Interrupt; the jobs go on.
  void wait(std::chrono::milliseconds interval, const std::function<void()>& tick);
  // Waits until every job has ended and the workers have stopped, then
  // erases the status line; not interruptible.
  void join();
  // Leaves out the names no worker has taken yet (they stay NotStarted);
  // returns how many.
  size_t cancel_waiting();

  const std::vector<std::string>& names() const { return names_; }
  // What became of each machine, in the order of the names; whole after
  // join().
  const std::vector<MachineResult>& results() const { return results_; }

 private:
  static std::vector<std::function<void()>> jobs_for(Batch& batch, Job job);

  std::vector<std::string> names_;
  std::vector<MachineResult> results_;  // each written by the one job of its name
  std::unique_ptr<ProgressLine> progress_;  // null when the console is no terminal
  WorkerPool pool_;                     // last: stopped before the results and the line go
};

}  // namespace ostrel::create
