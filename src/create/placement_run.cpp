/*
 * Carries one placement plan from the moment it is chosen until the run has ended. The factory
 * reads the inventory and fills the plan. Where Storage DRS decides, a second step must write each
 * machine's datastore into that plan before specifications or names are taken from it. The later
 * lookups go by machine name through an index of positions in the plan's machine list, so that
 * list must not be reordered or shortened afterwards. The anti-affinity rule is handled last, with
 * a name that has to be set beforehand.
 */
#include "create/placement_run.h"

#include "common/log.h"
#include "common/quote.h"
#include "machines/spread_rule.h"

namespace ostrel::create {

using placement::DatastoreKind;

OrStop<RunPlacement> RunPlacement::find(vim::Session& session, const vim::MoRef& datacenter,
                                        const placement::Request& request, const std::vector<std::string>& names) {
  RunPlacement run;
  run.tree_ = vim::placement::read_host_tree(session, datacenter);
  run.storage_ = vim::placement::read_storage(session, datacenter);
  // The decision is made over the members of `run`, not over locals, because the plan points into
  // the tree and both have to live equally long.
  auto decision = placement::decide(run.tree_, run.storage_, request, names);
  // Both lookup records come before the plan is checked, so a decision that fails later still
  // shows which lookups succeeded.
  if (decision.pool_found)
    log::debug(request.pool_option || request.pool_configured ? "resource_pool found" : "Use default resource_pool");
  if (decision.datastore_found) log::debug("datastore found");
  if (!decision.plan) return stop_with(decision.error);
  run.plan_ = std::move(*decision.plan);
  if (!run.plan_.warning.empty()) log::warning(run.plan_.warning);
  // For machines web-1 and web-2 the index holds web-1 → 0 and web-2 → 1. If a name came twice,
  // the later position would win.
  for (size_t i = 0; i < run.plan_.machines.size(); ++i) run.index_[run.plan_.machines[i].name] = i;
  return run;
}

std::optional<StopReason> RunPlacement::recommend(vim::Session& session, const vim::MoRef& template_vm,
                                                  const vim::MoRef& folder, const vim::CloneSpec& clone_spec) {
  // For every other kind of datastore no call is made and the datastores stay as the decision set
  // them.
  if (plan_.ds_kind != DatastoreKind::PodStorageDrs) return std::nullopt;
  // The name given in the request stands in for the error text when the pod is not among those
  // read.
  std::string pod_name = plan_.ds_name;
  for (const auto& p : storage_.pods)
    if (p.ref == plan_.pod) pod_name = p.name;
  for (auto& machine : plan_.machines) {
    // Each machine starts from a fresh copy with the datastore cleared, so the request carries no
    // datastore of its own and nothing from the previous machine.
    vim::CloneSpec spec = clone_spec;
    spec.location.datastore = {};
    spec.location.pool = plan_.pool;
    spec.location.host = machine.host;
    auto answer = vim::placement::recommend_datastore(session, {template_vm, folder, machine.name, spec, plan_.pod});
    // The first refusal ends the loop: earlier machines keep their answers in the plan, later ones
    // are not asked about.
    if (!answer.datastore)
      return stop_with("Error: Storage DRS recommended no datastore of " + quote(pod_name) + " for " + machine.name +
                       ": " + answer.reason);
    machine.datastore = *answer.datastore;
  }
  return std::nullopt;
}

vim::MoRef RunPlacement::shared_datastore() const { return plan_.datastore; }

std::string RunPlacement::record() const {
  return plan_.shown ? placement::placement_record(tree_, storage_, plan_) : std::string();
}

std::vector<std::string> RunPlacement::check_lines() const {
  if (!plan_.shown) return {};
  std::vector<std::string> lines = {record()};
  for (const auto& m : plan_.machines) lines.push_back(placement::check_line(tree_, storage_, plan_, m));
  return lines;
}

vim::CloneSpec RunPlacement::spec_for(const std::string& name, vim::CloneSpec spec) const {
  auto it = index_.find(name);
  // A name outside the plan gets its specification back unchanged.
  if (it == index_.end()) return spec;
  const placement::Machine& m = plan_.machines[it->second];
  spec.location.pool = plan_.pool;
  spec.location.host = m.host;
  spec.location.datastore = m.datastore;
  return spec;
}

void RunPlacement::log_choices(const std::string& name) const {
  auto it = index_.find(name);
  if (it == index_.end()) return;
  const placement::Machine& m = plan_.machines[it->second];
  if (placement::hosts_chosen(plan_))
    if (const auto* h = tree_.host(m.host)) log::info("[" + name + "] Host: " + h->name);
  if (auto words = placement::chosen_datastore_words(storage_, plan_, m); !words.empty())
    log::info("[" + name + "] Datastore: " + words);
}

std::string RunPlacement::host_name(const vim::MoRef& host) const {
  const auto* h = tree_.host(host);
  return h ? h->name : std::string();
}

std::string RunPlacement::datastore_of(const std::string& name) const {
  auto it = index_.find(name);
  // An unknown name falls back to the shared datastore; a reference that the storage read does not
  // hold gives an empty name.
  const auto* ds = storage_.datastore(it == index_.end() ? plan_.datastore : plan_.machines[it->second].datastore);
  return ds ? ds->name : std::string();
}

void RunPlacement::set_rule(const std::string& new_name, std::map<std::string, vim::MoRef> left) {
  rule_name_ = machines::spread_rule_name(new_name);
  left_ = std::move(left);
}

std::optional<vim::MoRef> RunPlacement::left_machine(const std::string& name) const {
  auto it = left_.find(name);
  return it == left_.end() ? std::nullopt : std::optional(it->second);
}

void RunPlacement::keep_apart(vim::Session& session, const std::vector<vim::MoRef>& machines) const {
  // The rule name is empty until set_rule has run, so without that call nothing is set here.
  if (!plan_.rule || machines.size() < 2 || rule_name_.empty()) return;
  // The pointer is dereferenced unchecked: a plan that asks for a rule must also name its compute
  // resource.
  const auto& cluster = *plan_.compute;
  const std::string& name = rule_name_;
  std::optional<int> key;
  // These are the rules as they were read in find. A match by name passes its key on, so the
  // existing rule is edited; no match leaves the key empty and a rule is added.
  for (const auto& r : cluster.rules)
    if (r.name == name) key = r.key;
  const std::string fault = vim::placement::set_anti_affinity_rule(session, cluster.ref, name, machines, key);
  if (!fault.empty()) {
    log::warning("The anti-affinity rule " + quote(name) + " could not be " + (key ? "edited" : "added") + " on " +
                 quote(cluster.name) + ": " + fault + "; the machines may share a host later");
    return;
  }
  log::info("Anti-affinity rule " + quote(name) + " on " + quote(cluster.name) + " keeps " +
            std::to_string(machines.size()) + " machines apart");
}

}  // namespace ostrel::create
