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
#include "common/quote.h"
#include "common/runtime.h"
#include "common/utf8.h"
#include "config/record.h"
#include "common/output.h"
#include "create/addressing.h"
#include "create/check.h"
#include "create/cleanup.h"
#include "create/machine_result.h"
#include "create/known_hosts.h"
#include "create/result_table.h"
#include "create/results_file.h"
#include "create/shaping.h"
#include "guest/cloud_init_boot.h"
#include "machines/command_log.h"
#include "machines/keep_alive.h"
#include "machines/names.h"
#include "machines/scan.h"
#include "guest/fixed_address.h"
#include "ostrel.h"
#include "server/clone_shape.h"
#include "server/entity_name.h"
#include "server/vim.h"

namespace ostrel {

namespace {

using machines::keep_alive;
using machines::KEEPALIVE_INTERVAL;

// The first of `candidates` (names as read, unescaped) whose name is
// exactly `name`, which may be written either way.
std::optional<vim::MoRef> find_named(const std::vector<std::pair<vim::MoRef, std::string>>& candidates,
                                     const std::string& name) {
  const std::string wanted = vim::unescaped_name(name);
  for (const auto& [ref, n] : candidates)
    if (n == wanted) return ref;
  return std::nullopt;
}

// What cloud-init sets the first adapter of the machine `name` to.
guest::StaticNetwork static_network(const create::Addressing& addressing, const std::string& name) {
  return {*addressing.address_of(name), addressing.prefix, addressing.gateway, addressing.dns, addressing.domain};
}

}  // namespace

int Ostrel::_create() {
  const Runtime& rt = runtime();
  if (rt.argv.size() < 4) {
    warn_unused_options(rt.args, rt.dropped_options, "create");
    log::info("Usage: " + rt.program() +
              " create template_name new_name [-n VMs count] [[-f <file with commands>] ...]");
    log::info(
        "Mark: template search on target host with '-template' suffix (%template_name%-template)");
    return 0;
  }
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
  if (!_connect()) return stop_before_cloning();
  log::info("Loading...");
  _load_yml();
  check.check_files(rt, "rsa");

  auto& session = *si;
  const std::string dc_name = config::text(config, "datacenter").value_or("None");
  auto dc_ref = machines::find_datacenter(session, content->root_folder, dc_name);
  if (!dc_ref) return stop_before_cloning("Datacenter not found: " + dc_name);
  log::debug("datacenter found");
  const vim::Object datacenter = si->object(*dc_ref);

  _cache_vms(template_name, datacenter);

  auto names = machines::machine_names(new_name, rt.args);
  if (!names) return stop_before_cloning();
  std::vector<std::string> new_names = std::move(*names);
  // The name goes into the clone request as XML text, which cannot carry
  // control characters.
  if (!utf8_without_controls(new_name))
    return stop_before_cloning("Error: the new name must be UTF-8 without control characters, not " + quote(new_name) + ".");
  const auto worker_count = machines::worker_count(rt.args);
  if (!worker_count) return stop_before_cloning();
  size_t workers = *worker_count;
  const bool standalone_host = content->api_type == "HostAgent";
  auto address_check = create::check_addressing(rt.args, new_names, standalone_host);
  if (!address_check.error.empty()) return stop_before_cloning(address_check.error);
  // Shared by the jobs, which only read it.
  std::shared_ptr<const create::Addressing> addressing;
  if (address_check.addressing)
    addressing = std::make_shared<const create::Addressing>(std::move(*address_check.addressing));
  const std::string address_words =
      addressing ? "addresses by " + std::string(create::route_word(addressing->route)) : std::string();
  const bool by_cloud_init = addressing && addressing->route == create::AddressRoute::CloudInit;

  // With -skip-existing a name held by one machine that is no template is
  // left as it is; any other name that exists stops the command.
  const bool skip_existing = flag_given(rt.args, rt.dropped_options, "skip-existing");
  std::vector<std::string> existing;
  for (const auto& name : new_names) {
    const auto& held = machines::held_by(vm_by_name, name);
    if (held.empty()) continue;
    if (!skip_existing || held.size() > 1 || machines::is_template(held.front(), template_))
      return stop_before_cloning("Error: " + quote(name) + " already exist.");
    existing.push_back(name);
  }
  std::vector<std::string> to_make;
  for (const auto& name : new_names)
    if (std::find(existing.begin(), existing.end(), name) == existing.end()) to_make.push_back(name);
  if (!existing.empty()) log::info("Existing, left as they are: " + machines::name_list(existing));

  if (!template_) return stop_before_cloning("Template: " + template_name + " - not found");
  log::debug("template found");

  auto host_folder = session.read_ref(datacenter.ref, "hostFolder");
  if (!host_folder) throw Failure("LookupError", "the datacenter has no hostFolder");
  auto compute = session.read_refs(*host_folder, "childEntity");
  if (compute.empty()) throw Failure("LookupError", "the datacenter's hostFolder is empty");
  auto root_pool = session.read_ref(compute.front(), "resourcePool");
  if (!root_pool) throw Failure("LookupError", "the first compute resource has no resource pool");
  vim::MoRef pool_ref = *root_pool;
  const auto pool_name = config::text(config, "resource_pool");
  if (pool_name && !pool_name->empty()) {
    auto found = find_named(session.read_refs_with_names(*root_pool, "resourcePool"), *pool_name);
    if (!found) return stop_before_cloning("Resource pool not found: " + *pool_name);
    pool_ref = *found;
    log::debug("resource_pool found");
  } else {
    log::debug("Use default resource_pool");
  }

  const std::string ds_name = config::text(config, "datastore").value_or("None");
  auto datastore = find_named(session.read_refs_with_names(datacenter.ref, "datastore"), ds_name);
  if (!datastore) return stop_before_cloning("Datastore not found: " + ds_name);
  log::debug("datastore found");

  const auto base = vim::shape::read_clone_base(session, datacenter.ref, template_->ref);
  auto shaped = create::shape(rt.args, session,
                              {datacenter.ref, template_->ref, template_name, base.vm_folder, standalone_host,
                               addressing != nullptr, base.cores_per_socket},
                              vim::CloneSpec{vim::RelocateSpec{*datastore, pool_ref}, true});
  if (!shaped) return stop_before_cloning();
  if (!shaped->description.empty())
    log::info(shaped->description + (addressing ? ", " + address_words : std::string()));
  if (addressing && !new_names.empty()) log::info(create::addressing_record(*addressing, new_names));
  const vim::Object destfolder = si->object(shaped->folder);
  const vim::CloneSpec clone_spec = shaped->clone_spec;

  if (check.active()) {
    std::vector<std::string> settings = {"datastore " + quote(ds_name),
                                         pool_name && !pool_name->empty() ? "resource pool " + quote(*pool_name)
                                                                          : std::string("the default resource pool")};
    if (!option_values(rt.args, "folder")) settings.push_back("the datacenter's VM folder");
    const std::string shaping_words = "Clone settings: ";
    if (shaped->description.starts_with(shaping_words)) settings.push_back(shaped->description.substr(shaping_words.size()));
    if (addressing) {
      settings.push_back(address_words);
      check.add_lines(create::addressing_lines(*addressing, new_names));
    }
    settings.push_back(by_cloud_init ? "powered on once the cloud-init metadata is written" : "powered on");
    return check.finish(to_make, template_name, workers, settings);
  }

  using Stage = create::MachineResult::Stage;
  // Each machine's instance id is its name and this run's id.
  const std::string run_id = by_cloud_init ? guest::new_run_id() : std::string();
  const size_t adapters = shaped->adapters;
  auto _caf = [this, destfolder, clone_spec, addressing, by_cloud_init, run_id, adapters](const std::string& name) {
    create::MachineResult result;
    result.stage = Stage::Cloning;
    bool made = false;
    try {
      // With fixed addresses each job clones with a copy of the
      // specification that carries its machine's own addressing.
      std::optional<guest::FixedAddress> fixed;
      vim::CloneSpec spec = clone_spec;
      if (addressing) {
        fixed = guest::FixedAddress{*addressing->address_of(name), false};
        if (addressing->route == create::AddressRoute::Customization) {
          spec.customization = create::customization_for(*addressing, name, adapters);
          fixed->customization = true;
        }
      }
      // The metadata names the adapters' MACs, which exist only once the
      // machine does: it is made powered off and powered on once the
      // metadata is written.
      if (by_cloud_init) spec.power_on = false;
      if (auto vm = _clone(name, destfolder, spec)) {
        made = true;
        result.vm = vm->ref;
        if (by_cloud_init &&
            !guest::boot_with_metadata(*vm, name, name + "-" + run_id, static_network(*addressing, name)))
          return result;
        result.stage = Stage::Configuring;
        result.outcome = _configure(*vm, fixed ? &*fixed : nullptr);
        result.stage = Stage::Configured;
      }
    } catch (const Stopped&) {
      // The second Ctrl-C in a server task of the machine, which is left to
      // the server (_clone says so for its own).
      if (made && result.stage == Stage::Cloning)
        log::warning("[" + name + "] Interrupted; the server's task in work goes on, and the machine is left as it is");
      result.outcome.end = guest::End::Interrupted;
    } catch (const std::exception& e) {
      log::error_trace_prefixed("[" + name + "] ", e);
    }
    return result;
  };
  if (new_names.empty()) {
    if (results_owed_) create::write_results_file(*std::exchange(results_owed_, std::nullopt), {}, {});
    return 0;
  }

  // Any value asks for it; so does the option given last without one, as a
  // new identity asked for and left out would leave the clones alike.
  new_identity_ = option_values(rt.args, "new-identity") != nullptr ||
                  std::find(rt.dropped_options.begin(), rt.dropped_options.end(), "new-identity") !=
                      rt.dropped_options.end();
  // The numbers are those of the whole command, skipped names counted.
  machine_count_ = new_names.size();
  if (option_values(rt.args, "n"))
    for (size_t k = 0; k < new_names.size(); ++k) machine_index_[new_names[k]] = std::to_string(k + 1);
  command_names_ = new_names;
  skipped_.insert(existing.begin(), existing.end());
  if (!to_make.empty()) {
    workers = std::min(workers, to_make.size());
    batch_ = std::make_unique<create::Batch>(std::move(to_make), workers, _caf, create::ending);
    // Ctrl-C ends this wait; the machines in work are then carried to their
    // end by the program's end (_finish_create).
    batch_->wait(KEEPALIVE_INTERVAL, [this] { keep_alive(*si); });
  }
  return _finish_create();
}

int Ostrel::stop_before_cloning(const std::optional<std::string>& message) {
  if (message) log::error(*message);
  stop_reason_ = log::last_error();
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
