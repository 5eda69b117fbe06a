#pragma once
// What the guest configuration sequence is told of the machine it
// prepares: who the machine is (its name, from the command line, never read
// back from the server), what its plans see, and what the run's machines
// share.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "guest/distinct.h"
#include "guest/fixed_address.h"
#include "guest/plan_table.h"

namespace ostrel::guest {

struct MachineContext {
  std::string name;
  const plans::PlanTable& plans;  // the plans whose phases run on it
  // What its plans see as OSTREL_INDEX (its number with -n; empty without)
  // and OSTREL_COUNT (the machines of the command).
  std::string index = {};
  size_t count = 1;
  bool new_identity = false;  // it makes its own host keys and machine id
  // The run's first holders of each host key and machine id, shared by the
  // workers; null: the machine is compared with none.
  FirstHolders* first_holders = nullptr;
  // Made with a fixed address: what the address wait waits for.
  std::optional<FixedAddress> fixed = {};
};

// The variables every session of the machine exports for its plans:
// OSTREL_NAME, OSTREL_INDEX, OSTREL_COUNT and OSTREL_IPV4 (`ipv4`, the login
// address).
std::vector<std::pair<std::string, std::string>> plan_values(const MachineContext& machine, const std::string& ipv4);

}  // namespace ostrel::guest
