#include "create/run.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <utility>

#include "common/ending.h"
#include "common/failure.h"
#include "common/interrupt.h"
#include "common/log.h"
#include "common/options.h"
#include "common/output.h"
#include "common/runtime.h"
#include "create/cleanup.h"
#include "create/known_hosts.h"
#include "create/result_table.h"
#include "create/results_file.h"
#include "machines/keep_alive.h"
#include "machines/names.h"

namespace ostrel::create {

using machines::keep_alive;
using machines::KEEPALIVE_INTERVAL;

Run::Run(std::optional<std::string> results_file) : results_owed_(std::move(results_file)) {}

Run::~Run() = default;

int Run::stop(const StopReason& reason) {
  if (!stop_reason_) stop_reason_ = reason;
  return 1;
}

void Run::start(std::shared_ptr<vim::Session> session, const Request& request, Existing existing, MachineJob job) {
  if (request.names.empty()) {
    if (results_owed_) write_results_file(*std::exchange(results_owed_, std::nullopt), {}, {});
    return;
  }
  session_ = std::move(session);
  job.new_identity = request.new_identity;
  job.count = request.names.size();
  if (request.numbered)
    for (size_t k = 0; k < request.names.size(); ++k) job.index[request.names[k]] = std::to_string(k + 1);
  job_ = std::make_shared<const MachineJob>(std::move(job));
  command_names_ = request.names;
  skipped_.insert(existing.left.begin(), existing.left.end());
  if (!existing.to_make.empty()) {
    const size_t workers = std::min(request.workers, existing.to_make.size());
    batch_ = std::make_unique<Batch>(
        std::move(existing.to_make), workers,
        [job = job_](const std::string& name) { return make_machine(*job, name); }, ending);
    batch_->wait(KEEPALIVE_INTERVAL, [this] { keep_alive(*session_); });
  }
}

int Run::finish() {
  if (command_names_.empty()) {
    // The command stopped before cloning: on an ERROR, on Ctrl-C, or on a
    // failure that ended the program.
    if (results_owed_)
      write_results_file(*std::exchange(results_owed_, std::nullopt), {}, {},
                         stop_reason_ ? stop_reason_->text : std::string("stopped before cloning"));
    return 0;
  }
  wait_for_machines();
  std::vector<MachineResult> made = results();
  const Runtime& rt = runtime();
  if (flag_given(rt.args, rt.dropped_options, "cleanup"))
    clean_up(*session_, command_names_, made, machines::worker_count(rt.args).value_or(machines::DEFAULT_WORKERS));
  if (job_ && job_->placement) place(made);
  if (results_owed_) write_results_file(*std::exchange(results_owed_, std::nullopt), command_names_, made);
  if (const auto* k = option_values(rt.args, "known-hosts"))
    write_known_hosts(k->front(), known_machines(command_names_, made));
  // On the console alone (it holds the root passwords), as the last thing
  // the command prints: after the logout of the server sessions.
  auto table = std::make_shared<Secret>(result_table(command_names_, made, isatty(STDOUT_FILENO) == 1));
  ending::add_final_action([table] { print(table->view()); });
  int status = 0;
  for (const auto& result : made)
    if (!is_ready(result) && result.stage != MachineResult::Stage::Skipped) status = 1;
  batch_.reset();
  command_names_.clear();
  return status;
}

void Run::wait_for_machines() {
  // A further Ctrl-C here leaves out the names no worker has taken yet and
  // stops the machines in work at their next wait (interrupt::request_stop);
  // a command running on a guest is let finish, a server's task is left to
  // the server.
  for (; batch_;) {
    try {
      batch_->wait(KEEPALIVE_INTERVAL, [this] { keep_alive(*session_); });
      break;
    } catch (const Interrupt&) {
      if (size_t left = batch_->cancel_waiting())
        log::info("Interrupted again: " + std::to_string(left) + (left == 1 ? " machine" : " machines") +
                  " not started yet left out");
      if (!interrupt::stop_requested()) {
        interrupt::request_stop();
        log::info("Interrupted again: the machines in work stop now; a command running on a guest is let finish");
      }
    }
  }
  if (batch_) batch_->join();
}

void Run::place(std::vector<MachineResult>& made) const {
  const RunPlacement& placement = *job_->placement;
  std::vector<vim::MoRef> existing;  // the command's machines that are there now, in name order
  for (auto& r : made) {
    if (r.stage == MachineResult::Stage::Skipped) {
      if (auto vm = placement.left_machine(r.name)) existing.push_back(*vm);
    } else if (r.vm) {
      r.host = placement.host_name(r.outcome.host);
      r.datastore = placement.datastore_of(r.name);
      if (!r.removed) existing.push_back(*r.vm);
    }
  }
  placement.keep_apart(*session_, existing);
}

std::vector<MachineResult> Run::results() const {
  std::map<std::string, const MachineResult*> by_name;
  if (batch_)
    for (size_t i = 0; i < batch_->names().size(); ++i) by_name[batch_->names()[i]] = &batch_->results()[i];
  std::vector<MachineResult> out;
  for (const auto& name : command_names_) {
    MachineResult result;
    if (skipped_.count(name))
      result.stage = MachineResult::Stage::Skipped;
    else if (auto it = by_name.find(name); it != by_name.end())
      result = *it->second;
    // A name no worker took has no result of its own yet.
    result.name = name;
    out.push_back(std::move(result));
  }
  return out;
}

}  // namespace ostrel::create
