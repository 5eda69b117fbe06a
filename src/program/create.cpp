// The create command: its creation log, the lookups that must all succeed
// before anything is cloned, and the pool of workers (two, or as many as -w
// says) that clone and prepare one machine per name.

#include "common/failure.h"
#include "common/log.h"
#include "common/options.h"
#include "common/runtime.h"
#include "create/check.h"
#include "create/machine_job.h"
#include "create/placement.h"
#include "create/request.h"
#include "create/run.h"
#include "create/shaping.h"
#include "guest/cloud_init_boot.h"
#include "guest/outcome.h"
#include "machines/command_log.h"
#include "machines/names.h"
#include "machines/scan.h"
#include "program/ostrel.h"
#include "server/entity_name.h"

namespace ostrel {

namespace {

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
  const auto* o = option_values(rt.args, "o");
  run_ = std::make_unique<create::Run>(o && !check.active() ? std::optional(o->front()) : std::nullopt);
  create::Run& run = *run_;

  try {
    _load_config();
  } catch (const ProgramExit& exit) {
    // Without a configuration nothing would go.
    throw ProgramExit{check.active() ? 1 : exit.status, exit.reason};
  }
  if (auto connected = _connect(); !connected) return run.stop(connected.stop());
  log::info("Loading...");
  _load_yml();
  check.check_files(rt, "rsa");

  const auto datacenter = machines::configured_datacenter(*si, content->root_folder, config);
  if (!datacenter) return run.stop(datacenter.stop());
  _cache_vms(template_name, *datacenter);
  const bool standalone_host = content->api_type == "HostAgent";
  const auto request = create::read_request(rt, new_name, standalone_host);
  if (!request) return run.stop(request.stop());
  auto existing = create::sort_existing(request->names, vm_by_name, template_,
                                        flag_given(rt.args, rt.dropped_options, "skip-existing"));
  if (!existing) return run.stop(existing.stop());
  if (!template_) return run.stop(stop_with("Template: " + template_name + " - not found"));
  log::debug("template found");

  // Placement, then shaping: the one clone specification of the command.
  const auto placement =
      create::find_placement(*si, datacenter->ref, create::placement_request(rt, config), existing->to_make);
  if (!placement) return run.stop(placement.stop());
  const create::Addressing* addressing = request->addressing.get();
  const auto shaped = create::shape_clone(rt.args, *si, {datacenter->ref, template_->ref, template_name, standalone_host},
                                          *placement, addressing, request->names);
  if (!shaped) return run.stop(shaped.stop());
  if (auto stop = placement->run->recommend(*si, template_->ref, shaped->folder, shaped->clone_spec))
    return run.stop(*stop);

  if (check.active()) {
    check.add_lines(placement->run->check_lines());
    if (addressing) check.add_lines(create::addressing_lines(*addressing, request->names));
    return check.finish(existing->to_make, template_name, request->workers,
                        create::clone_settings(rt.args, *placement, *shaped, addressing));
  }
  if (auto record = placement->run->record(); !record.empty()) log::info(record);
  // -spread's rule holds the machines left as they are too.
  std::map<std::string, vim::MoRef> left;
  for (const auto& name : existing->left)
    if (const auto& held = machines::held_by(vm_by_name, name); !held.empty()) left[name] = held.front().ref;
  placement->run->set_rule(new_name, std::move(left));
  const bool by_cloud_init = addressing && addressing->route == create::AddressRoute::CloudInit;
  create::MachineJob job;
  job.destfolder = si->object(shaped->folder);
  job.base = shaped->clone_spec;
  job.addressing = request->addressing;
  job.adapters = shaped->adapters;
  job.run_id = by_cloud_init ? guest::new_run_id() : std::string();
  job.plans = &cmds;
  job.placement = placement->run;
  job.clone = [this](const std::string& name, const vim::Object& folder, const vim::CloneSpec& spec) {
    return _clone(name, folder, spec);
  };
  job.configure = [this](const vim::Object& vm, const guest::MachineContext& machine) {
    return _configure(vm, machine);
  };
  // Ctrl-C ends the wait for the workers; the machines in work are then
  // carried to their end by the program's end (_finish_create).
  run.start(si, *request, std::move(*existing), std::move(job));
  return _finish_create();
}

}  // namespace ostrel
