#pragma once
// The machines of one command in work: a pool of workers that runs one job
// per name, in the order of the names, and keeps what each job returned.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/progress.h"
#include "machines/pool.h"
#include "machines/progress.h"

namespace ostrel::machines {

// `Result` is what the job of one name returns; a value-initialised Result
// stands for a name no worker took.
template <class Result>
class Batch {
 public:
  using Job = std::function<Result(const std::string& name)>;
  // How a job's result counts on the status line.
  using Ending = progress::Ending (*)(const Result&);

  // Starts `workers` workers that run `job` once per name, in order. On a
  // terminal, with `status_line`, a status line shows the machines'
  // progress until join().
  Batch(std::vector<std::string> names, size_t workers, Job job, Ending ending, bool status_line = true)
      : names_(std::move(names)),
        results_(names_.size()),
        progress_(status_line && log::status_line_shown() ? std::make_unique<ProgressLine>(names_) : nullptr),
        pool_(workers, jobs_for(*this, std::move(job), ending)) {}

  // Waits until every job has ended, calling `tick` every `interval`. On the
  // main thread Ctrl-C ends the wait and raises Interrupt; the jobs go on.
  void wait(std::chrono::milliseconds interval, const std::function<void()>& tick) {
    pool_.wait(interval, tick);
  }
  // Waits until every job has ended and the workers have stopped, then
  // erases the status line; not interruptible.
  void join() {
    pool_.join();
    progress_.reset();
  }
  // Leaves out the names no worker has taken yet (their results stay as
  // made); returns how many.
  size_t cancel_waiting() {
    size_t left = pool_.cancel_waiting();
    if (progress_) progress_->leave_out_waiting();
    return left;
  }

  const std::vector<std::string>& names() const { return names_; }
  // What became of each machine, in the order of the names; whole after
  // join().
  const std::vector<Result>& results() const { return results_; }

 private:
  static std::vector<std::function<void()>> jobs_for(Batch& batch, Job job, Ending ending) {
    std::vector<std::function<void()>> jobs;
    for (size_t i = 0; i < batch.names_.size(); ++i)
      jobs.emplace_back([&batch, job, ending, i] {
        const std::string& name = batch.names_[i];
        progress::started(name);
        batch.results_[i] = job(name);
        progress::ended(name, ending(batch.results_[i]));
      });
    return jobs;
  }

  std::vector<std::string> names_;
  std::vector<Result> results_;  // each written by the one job of its name
  std::unique_ptr<ProgressLine> progress_;  // null when the console is no terminal
  WorkerPool pool_;                         // last: stopped before the results and the line go
};

}  // namespace ostrel::machines
