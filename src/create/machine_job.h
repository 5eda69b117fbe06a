#pragma once
// The job of one machine of a create command, run by a worker: the clone,
// the cloud-init metadata when the fixed address goes that way, and the
// guest configuration sequence.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "create/addressing.h"
#include "create/machine_result.h"
#include "create/placement_run.h"
#include "guest/machine_context.h"
#include "server/vim_types.h"

namespace ostrel::create {

// What every job of the command shares. Made before the workers start and
// only read by them.
struct MachineJob {
  vim::Object destfolder;     // receives the new machines
  vim::CloneSpec base;        // the command's clone specification
  std::shared_ptr<const Addressing> addressing;  // null: no fixed addresses
  size_t adapters = 0;        // the template's network adapters, when counted
  std::string run_id;         // with cloud-init: this run's part of each instance id
  const plans::PlanTable* plans = nullptr;  // the plans every machine runs
  // What the plans of each machine see as OSTREL_INDEX (its number with -n)
  // and OSTREL_COUNT; the numbers are those of the whole command, names left
  // as they are counted.
  std::map<std::string, std::string> index;
  size_t count = 1;
  bool new_identity = false;  // -new-identity
  // Which machine of the run first showed each host key and machine id;
  // shared by the workers, locked inside.
  std::shared_ptr<guest::FirstHolders> first_holders = std::make_shared<guest::FirstHolders>();
  // Each machine's host and datastore where they are its own; null: the
  // base's for every machine.
  std::shared_ptr<const RunPlacement> placement = nullptr;

  // The program's operations the job runs: the clone (nothing when it
  // failed, which it has logged) and the configuration sequence.
  std::function<std::optional<vim::Object>(const std::string& name, const vim::Object& folder,
                                           const vim::CloneSpec& spec)>
      clone;
  std::function<guest::Outcome(const vim::Object& vm, const guest::MachineContext& machine)> configure;
};

// The clone specification of the machine `name`: `base`, with the
// machine's own guest customization (for `adapters` adapters) when its
// fixed address goes by customization, and made powered off when it goes by
// cloud-init, since the metadata names the adapters' MACs, which exist only
// once the machine does (it is powered on once the metadata is written).
vim::CloneSpec spec_for(const vim::CloneSpec& base, const Addressing* addressing, const std::string& name,
                        size_t adapters);

// What the configuration sequence of `name` waits for: its fixed address,
// and whether a customization ends first; nothing without fixed addresses.
std::optional<guest::FixedAddress> fixed_for(const Addressing* addressing, const std::string& name);

// What the configuration sequence of the machine `name` is told.
guest::MachineContext context_for(const MachineJob& job, const std::string& name);

// Runs the job of `name` to its end: every failure of the machine ends in
// its result (logged with its trace), the second Ctrl-C in an interrupted
// one.
MachineResult make_machine(const MachineJob& job, const std::string& name);

}  // namespace ostrel::create
