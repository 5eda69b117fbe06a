// The program object's operations on the guests: the plan files, their
// phases on a shell, the addresses and the configuration sequence.

#include "common/runtime.h"
#include "guest/configure.h"
#include "guest/plans.h"
#include "program/ostrel.h"

namespace ostrel {

void Ostrel::_load_yml(bool test) { plans::load_plans(cmds, runtime().args, test); }

std::vector<std::string> Ostrel::_execute_yml(const std::string& name, ssh::Shell& ssh, bool _pre) {
  return plans::execute_phase(cmds, name, ssh, _pre);
}

std::pair<std::vector<std::string>, std::vector<std::string>> Ostrel::_get_vm_ip(const vim::Object& vm) {
  return guest::address_lists(vm.session->guest_net(vm.ref));
}

guest::Outcome Ostrel::_configure(const vim::Object& vm, const guest::MachineContext& machine) {
  return guest::configure(vm, machine);
}

}  // namespace ostrel
