#include "destroy/destroy.h"

#include <unistd.h>

#include <memory>

#include "common/ending.h"
#include "common/failure.h"
#include "common/log.h"
#include "common/options.h"
#include "common/output.h"
#include "common/quote.h"
#include "common/runtime.h"
#include "common/terminal.h"
#include "destroy/removal_result.h"
#include "machines/batch.h"
#include "machines/command_log.h"
#include "machines/keep_alive.h"
#include "machines/names.h"
#include "machines/scan.h"
#include "machines/spread_rule.h"
#include "machines/table.h"
#include "server/entity_name.h"
#include "server/removal.h"
#include "server/vim.h"

namespace ostrel::destroy {

namespace {

// A machine found for removal, with what the question shows of it.
struct Target {
  std::string name;
  vim::MoRef ref;
  std::string power_state;
  std::string folder;
};

// Reads the power state and the folder name of each target: two round trips
// for all of them.
void read_states(vim::Session& session, std::vector<Target>& targets) {
  std::vector<vim::MoRef> refs;
  for (const auto& t : targets) refs.push_back(t.ref);
  const auto states = vim::read_states(session, refs);
  for (size_t i = 0; i < targets.size(); ++i) {
    targets[i].power_state = states[i].power_state;
    targets[i].folder = states[i].folder;
  }
}

// Shows what would be removed and asks; true only for the answer "yes".
bool confirmed(const std::vector<Target>& targets) {
  machines::Table listing({"NAME", "POWER", "FOLDER"}, 0);
  size_t on = 0;
  // The state and the folder's name are the server's words; the table
  // holds views of them until it is printed.
  std::vector<std::pair<std::string, std::string>> shown;
  shown.reserve(targets.size());
  for (const auto& t : targets) {
    const auto& [state, folder] =
        shown.emplace_back(t.power_state.empty() ? "-" : escape_outside(t.power_state), escape_outside(t.folder));
    listing.add_row({t.name, state, folder}, machines::Hue::None);
    if (vim::powered_on(t.power_state)) ++on;
  }
  print(listing.text("", false).view());
  const std::string question = "Remove " + machines::machine_count_words(targets.size()) + " (" +
                               std::to_string(on) + " powered on)? Type yes to go on: ";
  try {
    return terminal::read_line(question) == "yes";
  } catch (const EndOfInput&) {
    print_line("");
    return false;
  }
}

}  // namespace

int usage(const Runtime& rt) {
  warn_unused_options(rt.args, rt.dropped_options, "destroy");
  log::info("Usage: " + rt.program() + " destroy new_name [-n VMs count] [-yes 1]");
  return 0;
}

std::optional<Request> read_request(const Runtime& rt) {
  // As create reads it: a "%2f" typed is a '/', as the server reads it.
  const std::string new_name = vim::unescaped_name(rt.argv[2]);
  log::add_file_sink_fd(machines::claim_command_log("destroy " + new_name));
  warn_unused_options(rt.args, rt.dropped_options, "destroy");

  // -yes must carry a value: a bare -yes is dropped by the option scan, and
  // a removal is not done on a word the tool did not take.
  Request request;
  request.new_name = new_name;
  request.yes = option_values(rt.args, "yes") != nullptr;
  const bool can_ask = isatty(STDIN_FILENO) == 1 && isatty(STDOUT_FILENO) == 1;
  if (!request.yes && !can_ask) {
    log::error("Error: destroy asks before it removes; give -yes 1 where no one can answer.");
    return std::nullopt;
  }
  auto names = machines::machine_names(new_name, rt.args);
  if (!names) return std::nullopt;
  request.names = std::move(*names);
  const auto workers = machines::worker_count(rt.args);
  if (!workers) return std::nullopt;
  request.workers = *workers;
  return request;
}

namespace {

// The machines found for the names, and a not-found result in the place of
// each name none holds; nothing when a name is a template's or held by
// several machines (one ERROR record).
std::optional<std::vector<Target>> find_targets(const std::vector<std::string>& names,
                                                const machines::MachinesByName& held_names,
                                                std::vector<RemovalResult>& results) {
  std::vector<Target> targets;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    const auto& held = machines::held_by(held_names, name);
    if (held.empty()) {
      results[i].stage = RemovalResult::Stage::NotFound;
      continue;
    }
    for (const auto& machine : held)
      // A standalone host has no templates of its own: there the machine
      // create clones from is an ordinary one, known by its name.
      if (machine.is_template || name.ends_with(machines::TEMPLATE_SUFFIX)) {
        log::error("Error: " + quote(name) + " is a template; destroy removes virtual machines only.");
        return std::nullopt;
      }
    if (held.size() > 1) {
      log::error("Error: " + std::to_string(held.size()) + " machines are named " + quote(name) +
                 "; destroy removes a name only when one machine holds it.");
      return std::nullopt;
    }
    targets.push_back({name, held.front().ref, "", ""});
  }
  for (size_t i = 0; i < names.size(); ++i)
    if (results[i].stage == RemovalResult::Stage::NotFound) log::warning("Machine not found: " + names[i]);
  return targets;
}

// Removes the targets with the worker pool; returns what became of each, in
// their order. Ctrl-C leaves out the machines not started yet; a removal in
// work on the server is carried to its end.
std::vector<RemovalResult> remove_targets(vim::Session& session, const std::vector<Target>& targets, size_t workers) {
  std::map<std::string, vim::MoRef> refs;
  std::vector<std::string> found;
  for (const auto& t : targets) {
    refs[t.name] = t.ref;
    found.push_back(t.name);
  }
  auto job = [&session, refs](const std::string& name) {
    const std::string prefix = "[" + name + "] ";
    log::info(prefix + "Removing");
    const vim::Removal removal = vim::remove_machine(session, refs.at(name), prefix);
    if (removal.removed) {
      log::success(prefix + "Removed");
      return RemovalResult{RemovalResult::Stage::Removed, ""};
    }
    log::error(prefix + "Not removed: " + log::outside(removal.fault_text));
    return RemovalResult{RemovalResult::Stage::Failed, removal.fault_type};
  };
  machines::Batch<RemovalResult> batch(found, std::min(workers, found.size()), job, ending, false);
  for (;;) {
    try {
      batch.wait(machines::KEEPALIVE_INTERVAL, [&session] { machines::keep_alive(session); });
      break;
    } catch (const Interrupt&) {
      if (size_t left = batch.cancel_waiting())
        log::info("Interrupted: " + machines::machine_count_words(left) + " not started yet left out");
    }
  }
  batch.join();
  return batch.results();
}

}  // namespace

int remove(vim::Session& session, const Request& request, const machines::MachinesByName& held,
           const vim::MoRef& datacenter) {
  const auto& names = request.names;
  std::vector<RemovalResult> results(names.size());
  auto targets = find_targets(names, held, results);
  if (!targets) return 1;
  int status = 0;
  if (targets->empty()) {
    status = 1;
  } else {
    read_states(session, *targets);
    if (!request.yes && !confirmed(*targets)) {
      log::info("Nothing removed.");
      return 1;
    }
    const auto removed = remove_targets(session, *targets, request.workers);
    for (size_t i = 0, k = 0; i < names.size(); ++i)
      if (results[i].stage != RemovalResult::Stage::NotFound) results[i] = removed.at(k++);
    for (const auto& r : results)
      if (r.stage == RemovalResult::Stage::Failed || r.stage == RemovalResult::Stage::NotStarted) status = 1;
    // -spread's rule goes with the last of its machines.
    std::vector<vim::MoRef> gone;
    for (size_t i = 0; i < targets->size(); ++i)
      if (removed.at(i).stage == RemovalResult::Stage::Removed) gone.push_back((*targets)[i].ref);
    machines::remove_spread_rule(session, datacenter, request.new_name, gone, held);
  }
  // The last thing the command prints, after the logout records, as
  // create's table.
  auto table = std::make_shared<Secret>(removal_table(names, results, isatty(STDOUT_FILENO) == 1));
  ending::add_final_action([table] { print(table->view()); });
  return status;
}

}  // namespace ostrel::destroy
