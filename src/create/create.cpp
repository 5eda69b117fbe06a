// The create command: its creation log, the lookups that must all succeed
// before anything is cloned, and the pool of workers (two, or as many as -w
// says) that clone and prepare one machine per name.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "common/ending.h"
#include "common/failure.h"
#include "common/log.h"
#include "common/options.h"
#include "common/quote.h"
#include "common/runtime.h"
#include "config/record.h"
#include "common/output.h"
#include "create/batch.h"
#include "create/check.h"
#include "create/result_table.h"
#include "create/results_file.h"
#include "create/shaping.h"
#include "ostrel.h"
#include "server/vim.h"

namespace ostrel {

namespace {

// Machines prepared at once: two unless -w says otherwise, at most 16.
constexpr size_t DEFAULT_WORKERS = 2;
constexpr unsigned long MAX_WORKERS = 16;
// How often the main thread keeps the server session alive while it waits:
// vCenter drops a session after about 30 minutes without a call.
constexpr std::chrono::minutes KEEPALIVE_INTERVAL{5};
// More machines than this in one command is surely a typing error.
constexpr unsigned long MAX_COUNT = 100000;

// A name as a file name: vSphere names may hold "/", which must not lead the
// creation log out of its directory; it is written as vSphere escapes it.
std::string file_name_of(const std::string& name) {
  std::string out;
  for (char c : name) out += c == '/' ? std::string("%2f") : std::string(1, c);
  return out;
}

// Claims the creation log: "{name}.log", else "{name} ({k}).log" with the
// smallest k whose name is free. Each name is taken with an exclusive create,
// so that two commands started at once never share a file.
int claim_creation_log(const std::string& new_name) {
  const auto dir = runtime().logdir / "by-new_name";
  const std::string base = file_name_of(new_name);
  for (unsigned long k = 0;; ++k) {
    std::string file = k == 0 ? base + ".log" : base + " (" + std::to_string(k) + ").log";
    int fd = ::open((dir / file).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    const int err = errno;
    if (err != EEXIST) throw errno_error(err, (dir / file).string());
  }
}

std::string format_set(const std::set<std::string>& names) {
  if (names.empty()) return "set()";
  std::string out = "{";
  bool first = true;
  for (const auto& n : names) {
    if (!first) out += ", ";
    first = false;
    out += quote(n);
  }
  return out + "}";
}

// The first of `candidates` whose name is exactly `name`.
std::optional<vim::MoRef> find_named(const std::vector<std::pair<vim::MoRef, std::string>>& candidates,
                                     const std::string& name) {
  for (const auto& [ref, n] : candidates)
    if (n == name) return ref;
  return std::nullopt;
}

// Stops the command on a failed lookup: one ERROR record, status 1.
int stop_on(const std::string& message) {
  log::error(message);
  return 1;
}

// Keeps the server session alive while the main thread waits for the
// workers: a failure is reported and the wait goes on.
void keep_alive(vim::Session& session) {
  try {
    session.current_time();
  } catch (const std::exception& e) {
    log::warning("Keeping the server session alive failed: " + describe(e));
  }
}

}  // namespace

void Ostrel::_cache_vms(const std::string& template_name, const vim::Object& datacenter) {
  log::debug("Checking VMs.");
  vm_list.clear();
  template_.reset();
  auto& session = *datacenter.session;
  auto vm_folder = session.read_ref(datacenter.ref, "vmFolder");
  if (!vm_folder) throw Failure("LookupError", "the datacenter has no vmFolder");
  vim::MoRef view = session.create_container_view(*vm_folder, {"VirtualMachine"}, true);
  std::vector<std::pair<vim::MoRef, std::string>> machines;
  try {
    machines = session.view_objects_with_names(view, "VirtualMachine");
  } catch (...) {
    try {
      session.destroy_view(view);
    } catch (const std::exception&) {
      // The failure that brought us here is the one to report.
    }
    throw;
  }
  session.destroy_view(view);
  for (auto& [ref, name] : machines) {
    if (name == template_name) template_ = datacenter.session->object(ref);
    vm_list.insert(name);
  }
  log::debug(format_set(vm_list));
  log::debug(template_ ? "Template: " + quote(template_name) + " (" + template_->ref.value + ")"
                       : std::string("Template: None"));
}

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
  const std::string template_name = rt.argv[2] + "-template";
  const std::string new_name = rt.argv[3];

  log::add_file_sink_fd(claim_creation_log(new_name));
  warn_unused_options(rt.args, rt.dropped_options, "create");
  create::CheckRun check(create::check_requested(rt), cmds);

  try {
    _load_config();
  } catch (const ProgramExit& exit) {
    // Without a configuration nothing would go.
    throw ProgramExit{check.active() ? 1 : exit.status};
  }
  if (!_connect()) return 1;
  log::info("Loading...");
  _load_yml();
  check.check_files(rt, "rsa");

  auto& session = *si;
  const std::string dc_name = config::text(config, "datacenter").value_or("None");
  std::optional<vim::MoRef> dc_ref;
  for (const auto& [ref, name] : session.read_refs_with_names(content->root_folder, "childEntity"))
    if (ref.type == "Datacenter" && name == dc_name) {
      dc_ref = ref;
      break;
    }
  if (!dc_ref) return stop_on("Datacenter not found: " + dc_name);
  log::debug("datacenter found");
  const vim::Object datacenter = si->object(*dc_ref);

  _cache_vms(template_name, datacenter);

  std::vector<std::string> new_names;
  if (const auto* n = option_values(rt.args, "n")) {
    auto count = whole_number(n->front());
    if (!count || *count > MAX_COUNT)
      return stop_on("Error: the count after -n must be a whole number from 0 to " +
                     std::to_string(MAX_COUNT) + ", not " + quote(n->front()) + ".");
    for (unsigned long k = 1; k <= *count; ++k) new_names.push_back(new_name + "-" + std::to_string(k));
  } else {
    new_names.push_back(new_name);
  }
  size_t workers = DEFAULT_WORKERS;
  if (const auto* w = option_values(rt.args, "w")) {
    auto count = whole_number(w->front());
    if (!count || *count < 1 || *count > MAX_WORKERS)
      return stop_on("Error: the count after -w must be a whole number from 1 to " +
                     std::to_string(MAX_WORKERS) + ", not " + quote(w->front()) + ".");
    workers = *count;
  }

  for (const auto& name : new_names)
    if (vm_list.count(name)) return stop_on("Error: " + quote(name) + " already exist.");

  if (!template_) return stop_on("Template: " + template_name + " - not found");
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
    if (!found) return stop_on("Resource pool not found: " + *pool_name);
    pool_ref = *found;
    log::debug("resource_pool found");
  } else {
    log::debug("Use default resource_pool");
  }

  const std::string ds_name = config::text(config, "datastore").value_or("None");
  auto datastore = find_named(session.read_refs_with_names(datacenter.ref, "datastore"), ds_name);
  if (!datastore) return stop_on("Datastore not found: " + ds_name);
  log::debug("datastore found");

  auto vm_folder = session.read_ref(datacenter.ref, "vmFolder");
  auto shaped = create::shape(rt.args, session,
                              {datacenter.ref, template_->ref, template_name, *vm_folder,
                               content->api_type == "HostAgent"},
                              vim::CloneSpec{vim::RelocateSpec{*datastore, pool_ref}, true});
  if (!shaped) return 1;
  if (!shaped->description.empty()) log::info(shaped->description);
  const vim::Object destfolder = si->object(shaped->folder);
  const vim::CloneSpec clone_spec = shaped->clone_spec;

  if (check.active()) {
    std::vector<std::string> settings = {"datastore " + quote(ds_name),
                                         pool_name && !pool_name->empty() ? "resource pool " + quote(*pool_name)
                                                                          : std::string("the default resource pool")};
    if (!option_values(rt.args, "folder")) settings.push_back("the datacenter's VM folder");
    const std::string shaping_words = "Clone settings: ";
    if (shaped->description.starts_with(shaping_words)) settings.push_back(shaped->description.substr(shaping_words.size()));
    settings.push_back("powered on");
    return check.finish(new_names, template_name, workers, settings);
  }

  using Stage = create::MachineResult::Stage;
  auto _caf = [this, destfolder, clone_spec](const std::string& name) {
    create::MachineResult result;
    result.stage = Stage::Cloning;
    try {
      if (auto vm = _clone(name, destfolder, clone_spec)) {
        result.stage = Stage::Configuring;
        result.outcome = _configure(*vm);
        result.stage = Stage::Configured;
      }
    } catch (const std::exception& e) {
      log::error_trace_prefixed("[" + name + "] ", e);
    }
    return result;
  };
  if (new_names.empty()) return 0;

  machine_count_ = new_names.size();
  if (option_values(rt.args, "n"))
    for (size_t k = 0; k < new_names.size(); ++k) machine_index_[new_names[k]] = std::to_string(k + 1);
  workers = std::min(workers, new_names.size());
  batch_ = std::make_unique<create::Batch>(std::move(new_names), workers, _caf);
  // Ctrl-C ends this wait; the machines in work are then carried to their
  // end by the program's end (_finish_create).
  batch_->wait(KEEPALIVE_INTERVAL, [this] { keep_alive(*si); });
  return _finish_create();
}

int Ostrel::_finish_create() {
  if (!batch_) return 0;
  // Every machine handed over is carried to its end. A further Ctrl-C here
  // leaves out the names no worker has taken yet; the machines in work go on.
  for (;;) {
    try {
      batch_->wait(KEEPALIVE_INTERVAL, [this] { keep_alive(*si); });
      break;
    } catch (const Interrupt&) {
      if (size_t left = batch_->cancel_waiting())
        log::info("Interrupted again: " + std::to_string(left) + (left == 1 ? " machine" : " machines") +
                  " not started yet left out");
    }
  }
  batch_->join();
  if (const auto* o = option_values(runtime().args, "o"))
    create::write_results_file(o->front(), batch_->names(), batch_->results());
  // On the console alone (it holds the root passwords), as the last thing
  // the command prints: after the logout of the server sessions.
  auto table = std::make_shared<Secret>(
      create::result_table(batch_->names(), batch_->results(), isatty(STDOUT_FILENO) == 1));
  ending::add_final_action([table] { print(table->view()); });
  int status = 0;
  for (const auto& result : batch_->results())
    if (!create::is_ready(result)) status = 1;
  batch_.reset();
  return status;
}

}  // namespace ostrel
