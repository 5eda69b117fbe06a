// The create command: its creation log, the lookups that must all succeed
// before anything is cloned, and the pool of workers (two, or as many as -w
// says) that clone and prepare one machine per name.

#include <map>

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

// The names the command works with, as the server shows them unescaped: a
// "%2f" typed is a '/', as the server itself reads it.
struct Names {
  std::string template_name;  // the base name with the template suffix
  std::string new_name;
};

// What the lookups found, and what the report or the batch is made of.
struct Prepared {
  create::Request request;
  create::Existing existing;
  create::Placement placement;
  create::Shape shaped;
};

// The configuration, the log-in, the plan files, and the check run's look
// at the key file and the files the command would write.
Done log_in_and_load(Ostrel& program, create::CheckRun& check) {
  const Runtime& rt = runtime();
  try {
    program._load_config();
  } catch (const ProgramExit& exit) {
    // Without a configuration nothing would go.
    throw ProgramExit{check.active() ? 1 : exit.status, exit.reason};
  }
  if (auto connected = program._connect(); !connected) return connected;
  log::info("Loading...");
  program._load_yml();
  check.check_files(rt, "rsa");
  return {};
}

// The inventory scan, the option checks and the clash rule, the placement,
// then the shaping: the one clone specification of the command.
OrStop<Prepared> prepare(Ostrel& program, const Names& names) {
  const Runtime& rt = runtime();
  vim::Session& session = *program.si;
  const auto datacenter = machines::configured_datacenter(session, program.content->root_folder, program.config);
  if (!datacenter) return datacenter.stop();
  program._cache_vms(names.template_name, *datacenter);
  const bool standalone_host = program.content->api_type == "HostAgent";
  auto request = create::read_request(rt, names.new_name, standalone_host);
  if (!request) return request.stop();
  auto existing = create::sort_existing(request->names, program.vm_by_name, program.template_,
                                        flag_given(rt.args, rt.dropped_options, "skip-existing"));
  if (!existing) return existing.stop();
  if (!program.template_) return stop_with("Template: " + names.template_name + " - not found");
  log::debug("template found");
  const vim::MoRef& template_ref = program.template_->ref;

  auto placement = create::find_placement(session, datacenter->ref, create::placement_request(rt, program.config),
                                          existing->to_make);
  if (!placement) return placement.stop();
  auto shaped = create::shape_clone(rt.args, session, {datacenter->ref, template_ref, names.template_name, standalone_host},
                                    *placement, request->addressing.get(), request->names);
  if (!shaped) return shaped.stop();
  if (auto stop = placement->run->recommend(session, template_ref, shaped->folder, shaped->clone_spec)) return *stop;
  return Prepared{std::move(*request), std::move(*existing), std::move(*placement), std::move(*shaped)};
}

// What the check run reports instead of cloning; returns its status.
int report_check(create::CheckRun& check, const Prepared& prepared, const std::string& template_name) {
  const create::Addressing* addressing = prepared.request.addressing.get();
  check.add_lines(prepared.placement.run->check_lines());
  if (addressing) check.add_lines(create::addressing_lines(*addressing, prepared.request.names));
  return check.finish(prepared.existing.to_make, template_name, prepared.request.workers,
                      create::clone_settings(runtime().args, prepared.placement, prepared.shaped, addressing));
}

// Hands the names to the workers, each running the machine job over the
// program's clone and configuration sequence, and waits for them.
void start_machines(Ostrel& program, create::Run& run, Prepared prepared, const std::string& new_name) {
  create::Placement& placement = prepared.placement;
  if (auto record = placement.run->record(); !record.empty()) log::info(record);
  // -spread's rule holds the machines left as they are too.
  std::map<std::string, vim::MoRef> left;
  for (const auto& name : prepared.existing.left)
    if (const auto& held = machines::held_by(program.vm_by_name, name); !held.empty()) left[name] = held.front().ref;
  placement.run->set_rule(new_name, std::move(left));
  const create::Addressing* addressing = prepared.request.addressing.get();
  const bool by_cloud_init = addressing && addressing->route == create::AddressRoute::CloudInit;
  create::MachineJob job;
  job.destfolder = program.si->object(prepared.shaped.folder);
  job.base = prepared.shaped.clone_spec;
  job.addressing = prepared.request.addressing;
  job.adapters = prepared.shaped.adapters;
  job.run_id = by_cloud_init ? guest::new_run_id() : std::string();
  job.plans = &program.cmds;
  job.placement = placement.run;
  job.clone = [&program](const std::string& name, const vim::Object& folder, const vim::CloneSpec& spec) {
    return program._clone(name, folder, spec);
  };
  job.configure = [&program](const vim::Object& vm, const guest::MachineContext& machine) {
    return program._configure(vm, machine);
  };
  run.start(program.si, prepared.request, std::move(prepared.existing), std::move(job));
}

}  // namespace

int Ostrel::_create() {
  const Runtime& rt = runtime();
  if (rt.argv.size() < 4) return usage(rt);
  const Names names{vim::unescaped_name(rt.argv[2] + std::string(machines::TEMPLATE_SUFFIX)),
                    vim::unescaped_name(rt.argv[3])};
  log::add_file_sink_fd(machines::claim_command_log(names.new_name));
  warn_unused_options(rt.args, rt.dropped_options, "create");
  create::CheckRun check(create::check_requested(rt), cmds);
  const auto* o = option_values(rt.args, "o");
  run_ = std::make_unique<create::Run>(o && !check.active() ? std::optional(o->front()) : std::nullopt);

  if (auto loaded = log_in_and_load(*this, check); !loaded) return run_->stop(loaded.stop());
  auto prepared = prepare(*this, names);
  if (!prepared) return run_->stop(prepared.stop());
  if (check.active()) return report_check(check, *prepared, names.template_name);
  // Ctrl-C ends the wait for the workers; the machines in work are then
  // carried to their end by the program's end (_finish_create).
  start_machines(*this, *run_, std::move(*prepared), names.new_name);
  return _finish_create();
}

}  // namespace ostrel
