#pragma once
// The lookups every command over machines begins with: the datacenter by
// its name among the root folder's children, the inventory scan, and the
// machines it found under a name.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/stop.h"
#include "config/record.h"
#include "server/vim.h"

namespace ostrel::machines {

using MachinesByName = std::map<std::string, std::vector<vim::ScannedMachine>>;

// Every machine below a datacenter's VM folder.
struct Inventory {
  std::set<std::string> names;  // the name of every machine
  // The same machines under their names (a name may be held by several),
  // each with whether it is a template.
  MachinesByName by_name;
  std::optional<vim::Object> template_machine;  // the one named as the template asked for
};

// Scans every machine below the datacenter's VM folder with one container
// view (destroyed after the scan, also when it fails), and picks the
// machine named `template_name`.
Inventory scan_inventory(const vim::Object& datacenter, const std::string& template_name);

// The machines of the scan that hold `name` exactly (none, one, or several
// in different folders).
const std::vector<vim::ScannedMachine>& held_by(const MachinesByName& by_name, const std::string& name);

// True when the machine is a template, or the one the command clones from
// (`template_machine`), which no command may take for one of its machines.
bool is_template(const vim::ScannedMachine& machine, const std::optional<vim::Object>& template_machine);

// The first child of the root folder that is a datacenter named exactly
// `name` (compared unescaped, server/entity_name.h), or nothing.
std::optional<vim::MoRef> find_datacenter(vim::Session& session, const vim::MoRef& root_folder,
                                          const std::string& name);

// The datacenter the configuration names ("datacenter"; the text None when
// it holds no value), found as find_datacenter finds it: logged at DEBUG, or
// one ERROR record and the stop.
OrStop<vim::Object> configured_datacenter(vim::Session& session, const vim::MoRef& root_folder,
                                          const std::optional<ConfigRecord>& config);

}  // namespace ostrel::machines
