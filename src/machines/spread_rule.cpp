/*
 * Drops a command's anti-affinity rule once no surviving machine is in it. The survivors are the
 * earlier scan minus the machines removed; the host tree is then read once and each compute
 * resource searched for the rule's derived name. A fault returned for one is logged and the loop
 * goes on.
 */
#include "machines/spread_rule.h"

#include <algorithm>

#include "common/log.h"
#include "common/quote.h"
#include "server/host_tree.h"

namespace ostrel::machines {

std::string spread_rule_name(const std::string& new_name) { return "ostrel-" + new_name; }

void remove_spread_rule(vim::Session& session, const vim::MoRef& datacenter, const std::string& new_name,
                        const std::vector<vim::MoRef>& removed, const MachinesByName& scanned) {
  if (removed.empty() || session.content().api_type == "HostAgent") return;
  const std::string name = spread_rule_name(new_name);
  // The machines still there: those of the scan that were not removed.
  std::vector<vim::MoRef> left;
  // Machines of every name count, so a rule that also holds a survivor named otherwise stays.
  for (const auto& [machine_name, held] : scanned)
    for (const auto& m : held)
      if (std::find(removed.begin(), removed.end(), m.ref) == removed.end()) left.push_back(m.ref);
  const auto tree = vim::placement::read_host_tree(session, datacenter);
  for (const auto& compute : tree.computes)
    for (const auto& rule : compute.rules) {
      if (rule.name != name) continue;
      // For a rule over A and B, with A removed and B absent from the scan, this is true; had B
      // been scanned and not removed, it is false. A rule without machines gives true.
      const bool none_left = std::none_of(rule.vms.begin(), rule.vms.end(), [&](const vim::MoRef& vm) {
        return std::find(left.begin(), left.end(), vm) != left.end();
      });
      if (!none_left) continue;
      // The rule is removed by its key; an empty string back means success.
      const std::string fault = vim::placement::remove_rule(session, compute.ref, rule.key);
      if (fault.empty())
        log::info("Anti-affinity rule " + quote(name) + " removed from " + quote(compute.name));
      else
        log::warning("The anti-affinity rule " + quote(name) + " could not be removed from " + quote(compute.name) +
                     ": " + fault);
    }
}

}  // namespace ostrel::machines
