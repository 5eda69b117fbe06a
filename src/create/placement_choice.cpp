#include "create/placement_choice.h"

#include <algorithm>
#include <map>

#include "common/failure.h"
#include "common/quote.h"
#include "server/entity_name.h"

namespace ostrel::create::placement {

namespace {

using vim::placement::Datastore;
using vim::placement::Folder;
using vim::placement::Host;
using vim::placement::Pod;
using vim::placement::Pool;

std::vector<std::string> split_path(const std::string& value) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t slash = value.find('/', start);
    parts.push_back(vim::unescaped_name(value.substr(start, slash == std::string::npos ? std::string::npos : slash - start)));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

// The pools directly below `parent`, vApps left out.
std::vector<const Pool*> child_pools(const HostTree& tree, const MoRef& parent) {
  std::vector<const Pool*> out;
  for (const auto& p : tree.pools)
    if (p.parent == parent && !p.vapp) out.push_back(&p);
  return out;
}

// The name of a folder or compute resource of the tree ("" when it is
// neither).
std::string entity_name(const HostTree& tree, const MoRef& ref) {
  if (const Folder* f = tree.folder(ref)) return f->name;
  if (const Compute* c = tree.compute(ref)) return c->name;
  return {};
}

// The folder whose children hold `ref`, or null.
const Folder* parent_folder(const HostTree& tree, const MoRef& ref) {
  for (const auto& f : tree.folders)
    if (std::find(f.children.begin(), f.children.end(), ref) != f.children.end()) return &f;
  return nullptr;
}

// The path of a compute resource below the host folder, names escaped.
std::string compute_path(const HostTree& tree, const Compute& compute) {
  std::string path = vim::escaped_name(compute.name);
  for (const Folder* f = parent_folder(tree, compute.ref); f && !(f->ref == tree.host_folder);
       f = parent_folder(tree, f->ref))
    path = vim::escaped_name(f->name) + "/" + path;
  return path;
}

// Whether `pool` lies below a vApp (or is one).
bool in_vapp(const HostTree& tree, const Pool& pool) {
  for (const Pool* p = &pool; p; p = tree.pool(p->parent))
    if (p->vapp) return true;
  return false;
}

void first_compute_below(const HostTree& tree, const Folder& folder, const Compute*& found) {
  for (const auto& child : folder.children) {
    if (found) return;
    if (const Compute* c = tree.compute(child)) found = c;
    else if (const Folder* f = tree.folder(child)) first_compute_below(tree, *f, found);
  }
}

std::string not_found(const std::string& value) { return "Resource pool not found: " + value; }

// The pools that a path of names below the host folder reaches.
std::vector<MoRef> pools_at_path(const HostTree& tree, const std::vector<std::string>& names) {
  // Where the walk stands: folders and compute resources, then pools.
  std::vector<MoRef> at = {tree.host_folder};
  for (const auto& name : names) {
    std::vector<MoRef> next;
    for (const auto& ref : at) {
      if (const Folder* f = tree.folder(ref)) {
        for (const auto& child : f->children)
          if ((tree.folder(child) || tree.compute(child)) && entity_name(tree, child) == name) next.push_back(child);
      } else if (const Compute* c = tree.compute(ref)) {
        for (const Pool* p : child_pools(tree, c->root_pool))
          if (p->name == name) next.push_back(p->ref);
        // The form that writes the compute resource's root pool as
        // "Resources" (Prod/Resources/web).
        if (name == "Resources") next.push_back(c->root_pool);
      } else {
        for (const Pool* p : child_pools(tree, ref))
          if (p->name == name) next.push_back(p->ref);
      }
    }
    at = std::move(next);
  }
  std::vector<MoRef> pools;
  for (const auto& ref : at) {
    if (const Compute* c = tree.compute(ref)) pools.push_back(c->root_pool);
    else if (tree.pool(ref)) pools.push_back(ref);
  }
  return pools;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

const Host* host_named(const HostTree& tree, const std::string& name) {
  const std::string wanted = vim::unescaped_name(name);
  for (const auto& h : tree.hosts)
    if (h.name == wanted) return &h;
  return nullptr;
}

bool takes_machines(const Host& host) { return host.connection == "connected" && !host.maintenance; }

// Why `host` cannot take machines, as the ERROR record says it; "" when it can.
std::string host_refusal(const Host& host) {
  if (host.maintenance) return "Error: the host " + quote(host.name) + " is in maintenance mode.";
  if (host.connection != "connected") return "Error: the host " + quote(host.name) + " is not connected.";
  return {};
}

std::string pod_error(const Pod& pod, const Compute& compute) {
  return "Error: no datastore of the datastore cluster " + quote(pod.name) + " is mounted on a host of " +
         quote(compute.name) + " that can take the machines.";
}

}  // namespace

const Compute* first_compute(const HostTree& tree) {
  const Compute* found = nullptr;
  if (const Folder* root = tree.folder(tree.host_folder)) first_compute_below(tree, *root, found);
  return found;
}

const Compute* owner_of(const HostTree& tree, const MoRef& pool) {
  for (const Pool* p = tree.pool(pool); p; p = tree.pool(p->parent))
    for (const auto& c : tree.computes)
      if (c.root_pool == p->ref) return &c;
  return nullptr;
}

std::string pool_path(const HostTree& tree, const MoRef& pool) {
  std::vector<std::string> names;
  for (const Pool* p = tree.pool(pool); p; p = tree.pool(p->parent)) {
    for (const auto& c : tree.computes)
      if (c.root_pool == p->ref) {
        std::string path = compute_path(tree, c);
        for (auto it = names.rbegin(); it != names.rend(); ++it) path += "/" + vim::escaped_name(*it);
        return path;
      }
    names.push_back(p->name);
  }
  return {};
}

PoolLookup find_pool(const HostTree& tree, const std::string& value, bool from_option) {
  // As the configuration has always been read: a child of the first
  // compute resource's root pool.
  if (const Compute* first = first_compute(tree)) {
    const std::string wanted = vim::unescaped_name(value);
    for (const Pool* p : child_pools(tree, first->root_pool))
      if (p->name == wanted) return {p->ref, ""};
  }
  const bool has_slash = value.find('/') != std::string::npos;
  if (from_option || has_slash) {
    auto at_path = pools_at_path(tree, split_path(value));
    if (!at_path.empty()) return {at_path.front(), ""};
  }
  if (!from_option || has_slash) return {{}, not_found(value)};

  const std::string wanted = vim::unescaped_name(value);
  std::vector<MoRef> found;
  for (const auto& c : tree.computes)
    if (c.name == wanted) found.push_back(c.root_pool);
  if (found.empty())
    for (const auto& p : tree.pools)
      if (p.name == wanted && !in_vapp(tree, p) && owner_of(tree, p.ref) && !(owner_of(tree, p.ref)->root_pool == p.ref))
        found.push_back(p.ref);
  if (found.empty()) return {{}, not_found(value)};
  if (found.size() > 1) {
    std::vector<std::string> paths;
    for (const auto& ref : found) paths.push_back(pool_path(tree, ref));
    std::sort(paths.begin(), paths.end());
    return {{}, "Error: -pool " + quote(value) + " names " + std::to_string(found.size()) + " pools: " +
                    joined(paths) + "; give its path."};
  }
  return {found.front(), ""};
}

namespace {

// What the steps of decide() build up, each on what the ones before it
// found.
struct Draft {
  const HostTree& tree;
  const Storage& storage;
  const Request& request;
  const std::vector<std::string>& names;
  Plan plan{};
  const Host* given = nullptr;           // the host of -host
  const Datastore* datastore = nullptr;  // the one named, or the member chosen by free space
  const Pod* pod = nullptr;              // the datastore cluster named, where no datastore is
  // The compute resource's hosts that can take machines: connected and out
  // of maintenance (only the one named, with -host).
  std::vector<const Host*> usable{};
  std::vector<const Host*> eligible{};  // of those, the ones that mount the datastore
  std::vector<MoRef> hosts{};           // each machine's; empty where the server places it
};

Decision refused(std::string text, bool pool_found, bool datastore_found) {
  return Decision{std::nullopt, std::move(text), pool_found, datastore_found};
}

// The pool of -pool, else of the configuration, where either names one.
std::string named_pool(Draft& d) {
  const auto& value = d.request.pool_option ? d.request.pool_option : d.request.pool_configured;
  if (!value) return {};
  auto found = find_pool(d.tree, *value, d.request.pool_option.has_value());
  if (found.error.empty()) d.plan.pool = found.pool;
  return found.error;
}

std::string named_host(Draft& d) {
  if (!d.request.host) return {};
  d.given = host_named(d.tree, *d.request.host);
  return d.given ? "" : "Host not found: " + *d.request.host;
}

// Without a pool named: the root pool of the compute resource that holds
// the host of -host, else of the first one. Then the pool's compute
// resource and path.
void settle_compute(Draft& d) {
  if (d.plan.pool.empty()) {
    const Compute* compute = nullptr;
    if (d.given) {
      for (const auto& c : d.tree.computes)
        if (std::find(c.hosts.begin(), c.hosts.end(), d.given->ref) != c.hosts.end()) compute = &c;
    } else {
      compute = first_compute(d.tree);
    }
    if (!compute) throw LookupError("the datacenter's host folder holds no compute resource");
    d.plan.pool = compute->root_pool;
  }
  d.plan.compute = owner_of(d.tree, d.plan.pool);
  if (!d.plan.compute) throw LookupError("the resource pool has no compute resource");
  d.plan.pool_path = pool_path(d.tree, d.plan.pool);
}

// The host of -host must belong to the pool's compute resource and take
// machines.
std::string given_host_fits(const Draft& d) {
  if (!d.given) return {};
  const Compute& compute = *d.plan.compute;
  if (std::find(compute.hosts.begin(), compute.hosts.end(), d.given->ref) == compute.hosts.end())
    return "Error: the host " + quote(d.given->name) + " is not a host of " + quote(compute.name) + ".";
  return host_refusal(*d.given);
}

// The datastore, or the datastore cluster; a datastore of the name comes
// first.
std::string named_datastore(Draft& d) {
  d.plan.ds_name = d.request.ds_option.value_or(d.request.ds_configured);
  const std::string wanted = vim::unescaped_name(d.plan.ds_name);
  for (const auto& ds : d.storage.datastores)
    if (!d.datastore && ds.name == wanted) d.datastore = &ds;
  if (!d.datastore)
    for (const auto& p : d.storage.pods)
      if (!d.pod && p.name == wanted) d.pod = &p;
  if (!d.datastore && !d.pod) return "Datastore not found: " + d.plan.ds_name;
  return {};
}

std::vector<const Host*> mounting(const std::vector<const Host*>& hosts, const Datastore& ds) {
  std::vector<const Host*> out;
  for (const Host* h : hosts)
    if (ds.writable_on(h->ref)) out.push_back(h);
  return out;
}

std::string eligible_for_datastore(Draft& d) {
  d.eligible = mounting(d.usable, *d.datastore);
  if (!d.eligible.empty()) return {};
  if (d.given)
    return "Error: the host " + quote(d.given->name) + " does not mount the datastore " + quote(d.datastore->name) +
           ".";
  return "Error: no host of " + quote(d.plan.compute->name) +
         " that is connected and out of maintenance mounts the datastore " + quote(d.datastore->name) + ".";
}

// Over the cluster's members in normal mode: with Storage DRS, the hosts
// that mount any of them; without it, those that mount the member with the
// most free space, which becomes the machines' datastore.
std::string eligible_in_pod(Draft& d) {
  d.plan.pod = d.pod->ref;
  d.plan.ds_kind = d.pod->storage_drs ? DatastoreKind::PodStorageDrs : DatastoreKind::PodFreeSpace;
  const Datastore* best = nullptr;
  for (const auto& member : d.pod->members) {
    const Datastore* ds = d.storage.datastore(member);
    if (!ds || ds->maintenance != "normal" || mounting(d.usable, *ds).empty()) continue;
    if (d.plan.ds_kind == DatastoreKind::PodStorageDrs) {
      // Any member will do for Storage DRS: a host that mounts one can take a machine.
      for (const Host* h : mounting(d.usable, *ds))
        if (std::find(d.eligible.begin(), d.eligible.end(), h) == d.eligible.end()) d.eligible.push_back(h);
    } else if (!best || ds->free_space > best->free_space) {
      best = ds;
    }
  }
  if (best) {
    d.datastore = best;
    d.eligible = mounting(d.usable, *best);
  }
  if (d.eligible.empty()) return pod_error(*d.pod, *d.plan.compute);
  // In host-folder order, whichever member brought them in.
  std::vector<const Host*> ordered;
  for (const Host* h : d.usable)
    if (std::find(d.eligible.begin(), d.eligible.end(), h) != d.eligible.end()) ordered.push_back(h);
  d.eligible = std::move(ordered);
  return {};
}

// The hosts that can take machines, then those of them that mount the
// datastore (or a member of the datastore cluster).
std::string eligible_hosts(Draft& d) {
  for (const auto& ref : d.plan.compute->hosts)
    if (const Host* h = d.tree.host(ref); h && takes_machines(*h) && (!d.given || h == d.given)) d.usable.push_back(h);
  auto error = d.datastore ? eligible_for_datastore(d) : eligible_in_pod(d);
  if (!error.empty()) return error;
  for (const Host* h : d.eligible) d.plan.eligible.push_back(h->ref);
  return {};
}

// -spread, with two machines or more: the eligible hosts with the fewest
// machines first, one per machine as long as they last.
std::string spread_hosts(Draft& d) {
  const Compute& compute = *d.plan.compute;
  const size_t machines = d.names.size();
  if (d.eligible.size() < 2)
    return "Error: -spread needs two or more hosts that can take the machines; " + quote(compute.name) + " has " +
           std::to_string(d.eligible.size()) + ".";
  d.plan.hosts_kind = HostsKind::Spread;
  std::vector<const Host*> order = d.eligible;
  std::stable_sort(order.begin(), order.end(), [](const Host* a, const Host* b) { return a->vms < b->vms; });
  for (size_t i = 0; i < machines; ++i) d.hosts[i] = order[i % order.size()]->ref;
  if (machines > order.size())
    d.plan.warning = "-spread: " + std::to_string(machines) + " machines on " + std::to_string(order.size()) +
                     " hosts of " + quote(compute.name) + "; some share a host.";
  else
    d.plan.rule = compute.cluster && compute.drs;
  return {};
}

// A cluster without DRS needs the host of each clone: the one with the
// fewest machines, counting those placed here; ties in host-folder order.
void fewest_machines_hosts(Draft& d) {
  d.plan.hosts_kind = HostsKind::Ostrel;
  std::map<const Host*, size_t> count;
  for (const Host* h : d.eligible) count[h] = h->vms;
  for (auto& host : d.hosts) {
    const Host* best = d.eligible.front();
    for (const Host* h : d.eligible)
      if (count[h] < count[best]) best = h;
    ++count[best];
    host = best->ref;
  }
}

// Where each machine runs.
std::string machine_hosts(Draft& d) {
  const Compute& compute = *d.plan.compute;
  d.hosts.assign(d.names.size(), MoRef{});
  if (d.given) {
    d.plan.hosts_kind = HostsKind::Given;
    std::fill(d.hosts.begin(), d.hosts.end(), d.given->ref);
  } else if (d.request.spread && d.names.size() > 1) {
    return spread_hosts(d);
  } else if (!compute.cluster) {
    d.plan.hosts_kind = HostsKind::Standalone;
  } else if (compute.drs) {
    d.plan.hosts_kind = HostsKind::Drs;
    // One machine to make leaves the hosts to DRS, but -skip-existing may
    // leave others of the command there: the rule keeps them all apart once
    // they are two or more.
    d.plan.rule = d.request.spread;
  } else {
    fewest_machines_hosts(d);
  }
  return {};
}

// One record per machine, in the order of the names, and whether the
// Placement record is written.
Plan machine_records(Draft& d) {
  Plan& plan = d.plan;
  if (plan.ds_kind != DatastoreKind::PodStorageDrs) plan.datastore = d.datastore->ref;
  for (size_t i = 0; i < d.names.size(); ++i) plan.machines.push_back({d.names[i], d.hosts[i], plan.datastore});
  plan.shown = d.request.pool_option || d.request.host || d.request.ds_option || d.request.spread ||
               plan.hosts_kind == HostsKind::Ostrel;
  return std::move(plan);
}

}  // namespace

Decision decide(const HostTree& tree, const Storage& storage, const Request& request,
                const std::vector<std::string>& names) {
  if (request.spread && request.host) return refused("Error: -spread and -host exclude each other.", false, false);
  Draft d{tree, storage, request, names};
  if (auto error = named_pool(d); !error.empty()) return refused(error, false, false);
  if (auto error = named_host(d); !error.empty()) return refused(error, false, false);
  settle_compute(d);
  if (auto error = given_host_fits(d); !error.empty()) return refused(error, false, false);
  if (auto error = named_datastore(d); !error.empty()) return refused(error, true, false);
  if (auto error = eligible_hosts(d); !error.empty()) return refused(error, true, true);
  if (auto error = machine_hosts(d); !error.empty()) return refused(error, true, true);
  return {machine_records(d), "", true, true};
}

bool hosts_chosen(const Plan& plan) {
  return plan.hosts_kind == HostsKind::Ostrel || plan.hosts_kind == HostsKind::Spread;
}

std::string placement_record(const HostTree& tree, const Storage& storage, const Plan& plan) {
  const Compute& compute = *plan.compute;
  std::string kind = !compute.cluster ? "standalone host" : compute.drs ? "cluster, DRS" : "cluster without DRS";
  std::string ds;
  if (plan.pod.empty()) {
    const auto* d = storage.datastore(plan.datastore);
    ds = "datastore " + quote(d ? d->name : vim::unescaped_name(plan.ds_name));
  } else {
    std::string pod_name = vim::unescaped_name(plan.ds_name);
    for (const auto& p : storage.pods)
      if (p.ref == plan.pod) pod_name = p.name;
    ds = "datastore cluster " + quote(pod_name) +
         (plan.ds_kind == DatastoreKind::PodStorageDrs ? " (Storage DRS)" : " (most free space)");
  }
  std::string hosts;
  switch (plan.hosts_kind) {
    case HostsKind::Standalone: {
      const Host* h = compute.hosts.empty() ? nullptr : tree.host(compute.hosts.front());
      hosts = h ? "host " + quote(h->name) : "the standalone host";
      break;
    }
    case HostsKind::Drs: hosts = "hosts chosen by DRS"; break;
    case HostsKind::Ostrel: hosts = "hosts chosen by ostrel"; break;
    case HostsKind::Given: {
      // The host of -host is the one eligible host, also when every machine
      // was left as it was.
      const Host* h = plan.eligible.empty() ? nullptr : tree.host(plan.eligible.front());
      hosts = "host " + quote(h ? h->name : std::string());
      break;
    }
    case HostsKind::Spread: hosts = "one host per machine (-spread)"; break;
  }
  return "Placement: pool " + quote(plan.pool_path) + " (" + kind + "), " + ds + ", " + hosts;
}

std::string chosen_datastore_words(const Storage& storage, const Plan& plan, const Machine& machine) {
  if (plan.ds_kind == DatastoreKind::Datastore) return {};
  const auto* d = storage.datastore(machine.datastore);
  return (d ? d->name : machine.datastore.value) +
         (plan.ds_kind == DatastoreKind::PodStorageDrs ? " (Storage DRS)" : " (most free space)");
}

std::string check_line(const HostTree& tree, const Storage& storage, const Plan& plan, const Machine& machine) {
  std::string host;
  if (const Host* h = tree.host(machine.host)) host = "host " + h->name;
  else if (plan.hosts_kind == HostsKind::Drs) host = "host chosen by DRS";
  else if (const Host* h = plan.compute->hosts.empty() ? nullptr : tree.host(plan.compute->hosts.front()))
    host = "host " + h->name;
  const auto* d = storage.datastore(machine.datastore);
  const std::string ds = d ? d->name : vim::unescaped_name(plan.ds_name);
  return machine.name + ": " + host + ", datastore " + ds;
}

}  // namespace ostrel::create::placement
