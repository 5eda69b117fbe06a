#pragma once
// The VM anti-affinity rule that create's -spread adds to a DRS cluster for
// the machines named after one new name, and its removal by destroy.

#include <string>
#include <vector>

#include "machines/scan.h"
#include "server/vim.h"

namespace ostrel::machines {

// "ostrel-NAME": the rule of the machines named after `new_name`.
std::string spread_rule_name(const std::string& new_name);

// Removes the rule of the machines named after `new_name` from each cluster
// of the datacenter that holds it, once none of its machines is left: each
// is among `removed`, or was not in the inventory `scanned` before the
// removal (gone already). One INFO record for each rule removed, one
// WARNING for each that could not be. One property read on a vCenter, none
// on a standalone host or when nothing was removed.
void remove_spread_rule(vim::Session& session, const vim::MoRef& datacenter, const std::string& new_name,
                        const std::vector<vim::MoRef>& removed, const MachinesByName& scanned);

}  // namespace ostrel::machines
