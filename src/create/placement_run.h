#pragma once
// The placement of one create run as the command carries it: the host
// folder tree and the storage read once, the plan chosen over them, Storage
// DRS's answers, the records, and after the run the VM anti-affinity rule
// of -spread.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/stop.h"
#include "create/placement_choice.h"
#include "server/vim.h"

namespace ostrel::create {

// The options of create read here, in the order the manual names them.
inline constexpr const char* PLACEMENT_OPTIONS[] = {"pool", "host", "ds", "spread"};

class RunPlacement {
 public:
  // Reads the host folder tree and the storage of the datacenter (two round
  // trips), then checks and chooses as placement::decide does, logging the
  // records of the lookups (the pool's and the datastore's DEBUG records, a
  // WARNING of -spread). A check that fails logs its ERROR record and is
  // the stop.
  static OrStop<RunPlacement> find(vim::Session& session, const vim::MoRef& datacenter,
                                   const placement::Request& request, const std::vector<std::string>& names);
  RunPlacement(RunPlacement&&) = default;
  RunPlacement& operator=(RunPlacement&&) = default;
  // The plan points into the tree it was chosen over: no copies.
  RunPlacement(const RunPlacement&) = delete;
  RunPlacement& operator=(const RunPlacement&) = delete;

  // Asks Storage DRS for each machine's datastore where a datastore cluster
  // with Storage DRS is named (one call per machine), with the clone
  // specification the machines are made with. A machine without one logs
  // one ERROR record and is the stop.
  std::optional<StopReason> recommend(vim::Session& session, const vim::MoRef& template_vm, const vim::MoRef& folder,
                                      const vim::CloneSpec& clone_spec);

  const vim::MoRef& pool() const { return plan_.pool; }
  // The datastore the shared clone specification carries: the one named,
  // or the datastore cluster's member chosen for every machine; empty where
  // Storage DRS chooses per machine.
  vim::MoRef shared_datastore() const;

  // The Placement record, "" when none is due.
  std::string record() const;
  // The check run's lines: the Placement record and one line per machine
  // (none when no record is due).
  std::vector<std::string> check_lines() const;
  // The machine's copy of the clone specification with its pool, host and
  // datastore.
  vim::CloneSpec spec_for(const std::string& name, vim::CloneSpec spec) const;
  // Logs the machine's "Host:" and "Datastore:" records where the tool
  // chose them. Both are safe from several workers at once (they only read).
  void log_choices(const std::string& name) const;

  // Names of a host and of the datastore of a machine, for the results.
  std::string host_name(const vim::MoRef& host) const;
  std::string datastore_of(const std::string& name) const;

  // What -spread's rule is named after (the new name) and the machines of
  // the command that were there already (-skip-existing), by name, which it
  // holds too. Set before the workers start.
  void set_rule(const std::string& new_name, std::map<std::string, vim::MoRef> left);
  // A machine left as it was, by its name; nothing for another.
  std::optional<vim::MoRef> left_machine(const std::string& name) const;
  // After the run (and any -cleanup): the anti-affinity rule of -spread on
  // a DRS cluster, holding `machines` (every machine of the command that
  // exists, in the order of the names), when there are two or more. A rule
  // that cannot be set is one WARNING.
  void keep_apart(vim::Session& session, const std::vector<vim::MoRef>& machines) const;

 private:
  RunPlacement() = default;
  vim::placement::HostTree tree_;
  vim::placement::Storage storage_;
  placement::Plan plan_;
  std::map<std::string, size_t> index_;  // machine name → plan_.machines
  std::string rule_name_;
  std::map<std::string, vim::MoRef> left_;
};

}  // namespace ostrel::create
