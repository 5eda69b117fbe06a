// The inventory scan: every machine below the datacenter's VM folder, by
// name, with one container view, and the template among them.

#include "machines/scan.h"

#include "common/failure.h"
#include "common/log.h"
#include "common/quote.h"
#include "server/entity_name.h"

namespace ostrel {

namespace {

// Writes the names in the set's order, as {a, b} with each one quoted; an empty set becomes
// "set()", not "{}".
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

}  // namespace

const std::vector<vim::ScannedMachine>& machines::held_by(const MachinesByName& by_name, const std::string& name) {
  // The result is a reference, so a name without machines needs an empty vector that outlives the
  // call. A found one points into `by_name` and is valid only as long as that entry.
  static const std::vector<vim::ScannedMachine> none;
  auto it = by_name.find(name);
  return it == by_name.end() ? none : it->second;
}

bool machines::is_template(const vim::ScannedMachine& machine, const std::optional<vim::Object>& template_machine) {
  // The second test compares references, not names: another machine that merely shares the
  // template's name does not count by it.
  return machine.is_template || (template_machine && template_machine->ref == machine.ref);
}

std::optional<vim::MoRef> machines::find_datacenter(vim::Session& session, const vim::MoRef& root_folder,
                                                    const std::string& name) {
  // Only the name asked for is unescaped here; `n` is compared as the session returns it.
  const std::string wanted = vim::unescaped_name(name);
  for (const auto& [ref, n] : session.read_refs_with_names(root_folder, "childEntity"))
    if (ref.type == "Datacenter" && n == wanted) return ref;
  return std::nullopt;
}

OrStop<vim::Object> machines::configured_datacenter(vim::Session& session, const vim::MoRef& root_folder,
                                                   const std::optional<ConfigRecord>& config) {
  const std::string name = config::text(config, "datacenter").value_or("None");
  auto found = find_datacenter(session, root_folder, name);
  if (!found) return stop_with("Datacenter not found: " + name);
  log::debug("datacenter found");
  return session.object(*found);
}

machines::Inventory machines::scan_inventory(const vim::Object& datacenter, const std::string& template_name) {
  log::debug("Checking VMs.");
  Inventory inventory;
  auto& session = *datacenter.session;
  auto vm_folder = session.read_ref(datacenter.ref, "vmFolder");
  // Thrown, unlike a datacenter that is not found, which comes back as a stop.
  if (!vm_folder) throw LookupError("the datacenter has no vmFolder");
  // The view must be destroyed on both ways out, after a failed read as well as after a good one.
  vim::MoRef view = session.create_container_view(*vm_folder, {"VirtualMachine"}, true);
  std::vector<vim::ScannedMachine> machines;
  try {
    machines = session.view_machines(view);
  } catch (...) {
    try {
      session.destroy_view(view);
    } catch (const std::exception&) {
      // The failure that brought us here is the one to report.
    }
    // The inner handler has ended by now, so this rethrows the failure of view_machines, not one
    // from destroy_view.
    throw;
  }
  // Here a failure does go to the caller, since no earlier one would be hidden by it.
  session.destroy_view(view);
  for (auto& machine : machines) {
    // When several machines hold this name, the last one in the scan's order is kept.
    if (machine.name == template_name) inventory.template_machine = session.object(machine.ref);
    inventory.names.insert(machine.name);
    // The machine is moved from here, so its name and reference must be read before this line. The
    // key lookup is finished before push_back moves the machine.
    inventory.by_name[machine.name].push_back(std::move(machine));
  }
  log::debug(format_set(inventory.names));
  log::debug(inventory.template_machine ? "Template: " + quote(template_name) + " (" +
                                              inventory.template_machine->ref.value + ")"
                                        : std::string("Template: None"));
  return inventory;
}

}  // namespace ostrel
