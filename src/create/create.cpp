// The create command: its creation log, the lookups that must all succeed
// before anything is cloned, and the pool of workers (two, or as many as -w
// says) that clone and prepare one machine per name.

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "common/ending.h"
#include "common/failure.h"
#include "common/interrupt.h"
#include "common/log.h"
#include "common/options.h"
#include "common/output.h"
#include "common/runtime.h"
#include "create/check.h"
#include "create/cleanup.h"
#include "create/known_hosts.h"
#include "create/machine_job.h"
#include "create/machine_result.h"
#include "create/placement.h"
#include "create/request.h"
#include "create/result_table.h"
#include "create/results_file.h"
#include "create/shaping.h"
#include "guest/cloud_init_boot.h"
#include "machines/command_log.h"
#include "machines/keep_alive.h"
#include "machines/names.h"
#include "machines/scan.h"
#include "ostrel.h"
#include "server/entity_name.h"
#include "server/vim.h"

namespace ostrel {

namespace {

using machines::keep_alive;
using machines::KEEPALIVE_INTERVAL;

int usage(const Runtime& rt) {
  warn_unused_options(rt.args, rt.dropped_options, "create");
  log::info("Usage: " + rt.program() +
            " create template_name new_name [-n VMs count] [[-f <file with commands>] ...]");
  log::info("Mark: template search on target host with '-template' suffix (%template_name%-template)");
  return 0;
}

}  // namespace

int Ostrel::_create() {
  const Runtime& rt = runtime();
  if (rt.argv.size() < 4) return usage(rt);
  // Names as the server shows them unescaped: a "%2f" typed is a '/', as
  // the server itself reads it.
  const std::string template_name = vim::unescaped_name(rt.argv[2] + std::string(machines::TEMPLATE_SUFFIX));
  const std::string new_name = vim::unescaped_name(rt.argv[3]);

  log::add_file_sink_fd(machines::claim_command_log(new_name));
  warn_unused_options(rt.args, rt.dropped_options, "create");
  create::CheckRun check(create::check_requested(rt), cmds);
  // From here on the -o file is written however the command ends, so that
  // an earlier run's file never passes for this one's.
  if (const auto* o = option_values(rt.args, "o"); o && !check.active()) {
    results_owed_ = o->front();
    errors_before_create_ = log::error_count();
  }

  try {
    _load_config();
  } catch (const ProgramExit& exit) {
    // Without a configuration nothing would go.
    throw ProgramExit{check.active() ? 1 : exit.status};
  }
  if (!_connect()) return stop_before_cloning(StopReason{log::last_error()});
  log::info("Loading...");
  _load_yml();
  check.check_files(rt, "rsa");

  const auto datacenter = machines::configured_datacenter(*si, content->root_folder, config);
  if (!datacenter) return stop_before_cloning(datacenter.stop());
  _cache_vms(template_name, *datacenter);
  const bool standalone_host = content->api_type == "HostAgent";
  auto request = create::read_request(rt, new_name, standalone_host);
  if (!request) return stop_before_cloning(request.stop());
  const auto existing = create::sort_existing(request->names, vm_by_name, template_,
                                              flag_given(rt.args, rt.dropped_options, "skip-existing"));
  if (!existing) return stop_before_cloning(existing.stop());
  if (!template_) return stop_before_cloning(stop_with("Template: " + template_name + " - not found"));
  log::debug("template found");

  const auto placement = create::find_placement(*si, datacenter->ref, config);
  if (!placement) return stop_before_cloning(placement.stop());
  const create::Addressing* addressing = request->addressing.get();
  const auto shaped = create::shape_clone(rt.args, *si, {datacenter->ref, template_->ref, template_name, standalone_host},
                                          *placement, addressing, request->names);
  if (!shaped) return stop_before_cloning(shaped.stop());

  if (check.active()) {
    if (addressing) check.add_lines(create::addressing_lines(*addressing, request->names));
    return check.finish(existing->to_make, template_name, request->workers,
                        create::clone_settings(rt.args, *placement, *shaped, addressing));
  }
  const bool by_cloud_init = addressing && addressing->route == create::AddressRoute::CloudInit;
  auto job = std::make_shared<const create::MachineJob>(create::MachineJob{
      si->object(shaped->folder), shaped->clone_spec, request->addressing, shaped->adapters,
      by_cloud_init ? guest::new_run_id() : std::string(),
      [this](const std::string& name, const vim::Object& folder, const vim::CloneSpec& spec) {
        return _clone(name, folder, spec);
      },
      [this](const vim::Object& vm, const std::string&, const guest::FixedAddress* fixed) {
        return _configure(vm, fixed);
      }});
  return start_batch(std::move(*request), existing->to_make, existing->left, std::move(job));
}

int Ostrel::start_batch(create::Request request, std::vector<std::string> to_make, const std::vector<std::string>& left,
                        std::shared_ptr<const create::MachineJob> job) {
  if (request.names.empty()) {
    if (results_owed_) create::write_results_file(*std::exchange(results_owed_, std::nullopt), {}, {});
    return 0;
  }
  new_identity_ = request.new_identity;
  // The numbers are those of the whole command, skipped names counted.
  machine_count_ = request.names.size();
  if (option_values(runtime().args, "n"))
    for (size_t k = 0; k < request.names.size(); ++k) machine_index_[request.names[k]] = std::to_string(k + 1);
  command_names_ = request.names;
  skipped_.insert(left.begin(), left.end());
  if (!to_make.empty()) {
    const size_t workers = std::min(request.workers, to_make.size());
    batch_ = std::make_unique<create::Batch>(
        std::move(to_make), workers, [job](const std::string& name) { return create::make_machine(*job, name); },
        create::ending);
    // Ctrl-C ends this wait; the machines in work are then carried to their
    // end by the program's end (_finish_create).
    batch_->wait(KEEPALIVE_INTERVAL, [this] { keep_alive(*si); });
  }
  return _finish_create();
}

int Ostrel::stop_before_cloning(const StopReason& reason) {
  stop_reason_ = reason.text;
  return 1;
}

int Ostrel::_finish_create() {
  if (command_names_.empty()) {
    // The command stopped before cloning: on an ERROR, on Ctrl-C, or on a
    // failure that ended the program.
    if (results_owed_) {
      if (!stop_reason_)
        stop_reason_ = log::error_count() > errors_before_create_ ? log::last_error()
                                                                  : std::string("stopped before cloning");
      create::write_results_file(*std::exchange(results_owed_, std::nullopt), {}, {}, stop_reason_);
    }
    return 0;
  }
  // Every machine handed over is carried to its end. A further Ctrl-C here
  // leaves out the names no worker has taken yet and stops the machines in
  // work at their next wait (interrupt::request_stop); a command running on
  // a guest is let finish, a server's task is left to the server.
  for (; batch_;) {
    try {
      batch_->wait(KEEPALIVE_INTERVAL, [this] { keep_alive(*si); });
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
  std::vector<create::MachineResult> results = command_results();
  const Runtime& rt = runtime();
  if (flag_given(rt.args, rt.dropped_options, "cleanup"))
    create::clean_up(*si, command_names_, results, machines::worker_count(rt.args).value_or(machines::DEFAULT_WORKERS));
  if (results_owed_)
    create::write_results_file(*std::exchange(results_owed_, std::nullopt), command_names_, results);
  if (const auto* k = option_values(runtime().args, "known-hosts"))
    create::write_known_hosts(k->front(), create::known_machines(command_names_, results));
  // On the console alone (it holds the root passwords), as the last thing
  // the command prints: after the logout of the server sessions.
  auto table =
      std::make_shared<Secret>(create::result_table(command_names_, results, isatty(STDOUT_FILENO) == 1));
  ending::add_final_action([table] { print(table->view()); });
  int status = 0;
  for (const auto& result : results)
    if (!create::is_ready(result) && result.stage != create::MachineResult::Stage::Skipped) status = 1;
  batch_.reset();
  command_names_.clear();
  return status;
}

std::vector<create::MachineResult> Ostrel::command_results() const {
  std::vector<create::MachineResult> results;
  size_t made = 0;
  for (const auto& name : command_names_) {
    if (skipped_.count(name)) {
      results.push_back({create::MachineResult::Stage::Skipped, {}, std::nullopt});
    } else {
      results.push_back(batch_ ? batch_->results().at(made) : create::MachineResult{});
      ++made;
    }
  }
  return results;
}

}  // namespace ostrel
