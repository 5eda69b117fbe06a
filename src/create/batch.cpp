/*
 * Runs one job per name on a worker pool. The results vector gets its full size up front and each
 * job assigns only the slot of its own index, so results line up with names whatever order the
 * jobs end in.
 */
#include "create/batch.h"

#include "common/log.h"
#include "common/progress.h"

namespace ostrel::create {

bool is_ready(const MachineResult& result) {
  return result.stage == MachineResult::Stage::Configured &&
         result.outcome.end == guest::End::Ready && result.outcome.failed_plans.empty();
}

// Members are built in the order the class declares them, so names_ and results_ exist before
// pool_ receives jobs that refer to them.
Batch::Batch(std::vector<std::string> names, size_t workers, Job job)
    : names_(std::move(names)),
      results_(names_.size()),
      progress_(log::status_line_shown() ? std::make_unique<ProgressLine>(names_) : nullptr),
      pool_(workers, jobs_for(*this, std::move(job))) {}

std::vector<std::function<void()>> Batch::jobs_for(Batch& batch, Job job) {
  std::vector<std::function<void()>> jobs;
  for (size_t i = 0; i < batch.names_.size(); ++i)
    jobs.emplace_back([&batch, job, i] {
      const std::string& name = batch.names_[i];
      progress::started(name);
      batch.results_[i] = job(name);
      progress::ended(name, is_ready(batch.results_[i]));
    });
  return jobs;
}

void Batch::wait(std::chrono::milliseconds interval, const std::function<void()>& tick) {
  pool_.wait(interval, tick);
}

void Batch::join() {
  pool_.join();
  progress_.reset();
}

size_t Batch::cancel_waiting() {
  size_t left = pool_.cancel_waiting();
  if (progress_) progress_->leave_out_waiting();
  return left;
}

}  // namespace ostrel::create
