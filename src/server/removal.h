#pragma once
// Removing a machine from the server: power it off when it runs (or is
// suspended), wait until the server reports it off, then destroy it with its
// files. A powered-on machine's Destroy_Task fails with InvalidPowerState,
// and a power-off task may end before runtime.powerState says so.

#include <string>
#include <vector>

#include "server/vim.h"

namespace ostrel::vim {

// How a removal ended.
struct Removal {
  bool removed = false;
  std::string fault_type;  // when not removed: the fault's type ("InvalidPowerState", "TimeoutError"...)
  std::string fault_text;  // and its text
};

// Removes the machine `vm`; `prefix` ("[web-2] ") begins its records (the
// power-off, at INFO). A step that fails ends the removal with its fault;
// nothing is raised, so that a caller with many machines goes on.
Removal remove_machine(Session& session, const MoRef& vm, const std::string& prefix);

// What the question before a removal shows of a machine.
struct MachineState {
  std::string power_state;  // runtime.powerState; empty when not reported
  std::string folder;       // the name of its parent folder; "-" without one
};

// The power state and the folder name of each machine of `vms`, in their
// order, in two round trips for all of them.
std::vector<MachineState> read_states(Session& session, const std::vector<MoRef>& vms);

// A machine's power state counts as on when it is not off: a suspended
// machine holds memory on disk and cannot be destroyed as it is.
bool powered_on(const std::string& power_state);

}  // namespace ostrel::vim
