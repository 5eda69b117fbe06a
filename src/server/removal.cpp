#include "server/removal.h"

#include <map>

#include "common/clock.h"
#include "common/failure.h"
#include "common/log.h"
#include "common/runtime.h"
#include "server/vim_config.h"
#include "server/vim_wire.h"
#include "server/xml.h"

namespace ostrel::vim {

namespace {

constexpr clock::Seconds POLL_INTERVAL{1.0};
// How long the server may take to report a machine off after its power-off
// task ended.
constexpr clock::Seconds POWER_OFF_LIMIT{static_cast<double>(timeout)};

Removal refused(const std::string& type, const std::string& text) { return Removal{false, type, text}; }

Removal refused(const TaskInfo& info) { return refused(info.error_type, info.error_text); }

// Waits until runtime.powerState reads poweredOff; false when the limit passed.
bool wait_powered_off(Session& session, const MoRef& vm) {
  const auto deadline = clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(POWER_OFF_LIMIT);
  for (;;) {
    if (session.power_state(vm) == "poweredOff") return true;
    if (clock::now() >= deadline) return false;
    clock::pause(POLL_INTERVAL);
  }
}

}  // namespace

bool powered_on(const std::string& power_state) { return power_state != "poweredOff"; }

Removal remove_machine(Session& session, const MoRef& vm, const std::string& prefix) {
  try {
    const std::string state = session.power_state(vm);
    if (powered_on(state)) {
      log::info(prefix + "Powering off (" + log::outside(state) + ")");
      TaskInfo off = follow_task(session, session.power_off_vm(vm));
      // The machine may have gone off by itself in between: then the task
      // fails with InvalidPowerState and the machine is off all the same.
      if (off.state != "success" && !(off.error_type == "InvalidPowerState" && session.power_state(vm) == "poweredOff"))
        return refused(off);
      if (!wait_powered_off(session, vm))
        return refused("TimeoutError", "the server did not report the machine powered off within " +
                                           std::to_string(timeout) + " s");
      log::info(prefix + "Powered off");
    }
    TaskInfo destroyed = follow_task(session, session.destroy(vm));
    if (destroyed.state != "success") return refused(destroyed);
    return Removal{true, "", ""};
  } catch (const ServerFault& f) {
    return refused(f.fault_type(), describe(f));
  } catch (const Failure& f) {
    return refused(f.kind(), describe(f));
  }
}

std::vector<MachineState> read_states(Session& session, const std::vector<MoRef>& vms) {
  std::vector<wire::ObjSpec> objects;
  for (const auto& vm : vms) objects.push_back({vm, false, std::nullopt});
  std::map<std::string, std::pair<std::string, MoRef>> read;  // ref value → state, parent
  session.retrieve({{"VirtualMachine", {"runtime.powerState", "parent"}}}, objects,
                   [&](const wire::ObjectContent& c) {
                     auto& [state, parent] = read[c.obj.value];
                     if (pugi::xml_node v = c.find("runtime.powerState")) state = v.text().get();
                     if (pugi::xml_node v = c.find("parent")) parent = xml::moref(v);
                   });
  std::vector<MachineState> states;
  std::vector<MoRef> parents;
  for (const auto& vm : vms) {
    states.push_back({read[vm.value].first, "-"});
    if (!read[vm.value].second.empty()) parents.push_back(read[vm.value].second);
  }
  const auto names = session.read_names(parents);
  for (size_t i = 0, k = 0; i < vms.size(); ++i)
    if (!read[vms[i].value].second.empty()) states[i].folder = names.at(k++);
  return states;
}

}  // namespace ostrel::vim
