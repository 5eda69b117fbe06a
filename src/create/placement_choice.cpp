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

Decision decide(const HostTree& tree, const Storage& storage, const Request& request,
                const std::vector<std::string>& names) {
  bool pool_found = false, datastore_found = false;
  auto refuse = [&](std::string text) { return Decision{std::nullopt, std::move(text), pool_found, datastore_found}; };
  if (request.spread && request.host) return refuse("Error: -spread and -host exclude each other.");
  Plan plan;

  // The pool, and the host where one is named.
  const std::optional<std::string>& pool_value = request.pool_option ? request.pool_option : request.pool_configured;
  const Host* given = nullptr;
  if (pool_value) {
    auto found = find_pool(tree, *pool_value, request.pool_option.has_value());
    if (!found.error.empty()) return refuse(found.error);
    plan.pool = found.pool;
  }
  if (request.host) {
    given = host_named(tree, *request.host);
    if (!given) return refuse("Host not found: " + *request.host);
  }
  if (plan.pool.empty()) {
    const Compute* compute = nullptr;
    if (given) {
      for (const auto& c : tree.computes)
        if (std::find(c.hosts.begin(), c.hosts.end(), given->ref) != c.hosts.end()) compute = &c;
    } else {
      compute = first_compute(tree);
    }
    if (!compute) throw LookupError("the datacenter's host folder holds no compute resource");
    plan.pool = compute->root_pool;
  }
  plan.compute = owner_of(tree, plan.pool);
  if (!plan.compute) throw LookupError("the resource pool has no compute resource");
  const Compute& compute = *plan.compute;
  plan.pool_path = pool_path(tree, plan.pool);
  if (given) {
    if (std::find(compute.hosts.begin(), compute.hosts.end(), given->ref) == compute.hosts.end())
      return refuse("Error: the host " + quote(given->name) + " is not a host of " + quote(compute.name) + ".");
    if (auto refusal = host_refusal(*given); !refusal.empty()) return refuse(refusal);
  }

  pool_found = true;

  // The datastore, or the datastore cluster; a datastore of the name comes
  // first.
  plan.ds_name = request.ds_option.value_or(request.ds_configured);
  const std::string ds_wanted = vim::unescaped_name(plan.ds_name);
  const Datastore* datastore = nullptr;
  const Pod* pod = nullptr;
  for (const auto& ds : storage.datastores)
    if (!datastore && ds.name == ds_wanted) datastore = &ds;
  if (!datastore)
    for (const auto& p : storage.pods)
      if (!pod && p.name == ds_wanted) pod = &p;
  if (!datastore && !pod) return refuse("Datastore not found: " + plan.ds_name);
  datastore_found = true;

  // The hosts that can take machines: connected and out of maintenance
  // (only the one named, with -host), then those that mount the datastore.
  std::vector<const Host*> usable;
  for (const auto& ref : compute.hosts)
    if (const Host* h = tree.host(ref); h && takes_machines(*h) && (!given || h == given)) usable.push_back(h);
  auto mounting = [&](const Datastore& ds) {
    std::vector<const Host*> out;
    for (const Host* h : usable)
      if (ds.writable_on(h->ref)) out.push_back(h);
    return out;
  };
  std::vector<const Host*> eligible;
  if (datastore) {
    eligible = mounting(*datastore);
    if (eligible.empty()) {
      if (given)
        return refuse("Error: the host " + quote(given->name) + " does not mount the datastore " +
                      quote(datastore->name) + ".");
      return refuse("Error: no host of " + quote(compute.name) +
                    " that is connected and out of maintenance mounts the datastore " + quote(datastore->name) + ".");
    }
  } else {
    plan.pod = pod->ref;
    plan.ds_kind = pod->storage_drs ? DatastoreKind::PodStorageDrs : DatastoreKind::PodFreeSpace;
    const Datastore* best = nullptr;
    for (const auto& member : pod->members) {
      const Datastore* ds = storage.datastore(member);
      if (!ds || ds->maintenance != "normal" || mounting(*ds).empty()) continue;
      if (plan.ds_kind == DatastoreKind::PodStorageDrs) {
        // Any member will do for Storage DRS: a host that mounts one can take a machine.
        for (const Host* h : mounting(*ds))
          if (std::find(eligible.begin(), eligible.end(), h) == eligible.end()) eligible.push_back(h);
      } else if (!best || ds->free_space > best->free_space) {
        best = ds;
      }
    }
    if (best) {
      datastore = best;
      eligible = mounting(*best);
    }
    if (eligible.empty()) return refuse(pod_error(*pod, compute));
    // In host-folder order, whichever member brought them in.
    std::vector<const Host*> ordered;
    for (const Host* h : usable)
      if (std::find(eligible.begin(), eligible.end(), h) != eligible.end()) ordered.push_back(h);
    eligible = std::move(ordered);
  }
  for (const Host* h : eligible) plan.eligible.push_back(h->ref);

  // Where each machine runs.
  const bool spread = request.spread && names.size() > 1;
  std::vector<MoRef> hosts(names.size());
  if (given) {
    plan.hosts_kind = HostsKind::Given;
    std::fill(hosts.begin(), hosts.end(), given->ref);
  } else if (spread) {
    if (eligible.size() < 2)
      return refuse("Error: -spread needs two or more hosts that can take the machines; " + quote(compute.name) +
                    " has " + std::to_string(eligible.size()) + ".");
    plan.hosts_kind = HostsKind::Spread;
    std::vector<const Host*> order = eligible;
    std::stable_sort(order.begin(), order.end(), [](const Host* a, const Host* b) { return a->vms < b->vms; });
    for (size_t i = 0; i < names.size(); ++i) hosts[i] = order[i % order.size()]->ref;
    if (names.size() > order.size())
      plan.warning = "-spread: " + std::to_string(names.size()) + " machines on " + std::to_string(order.size()) +
                     " hosts of " + quote(compute.name) + "; some share a host.";
    else
      plan.rule = compute.cluster && compute.drs;
  } else if (!compute.cluster) {
    plan.hosts_kind = HostsKind::Standalone;
  } else if (compute.drs) {
    plan.hosts_kind = HostsKind::Drs;
  } else {
    // A cluster without DRS needs the host of each clone: the one with the
    // fewest machines, counting those placed here; ties in host-folder order.
    plan.hosts_kind = HostsKind::Ostrel;
    std::map<const Host*, size_t> count;
    for (const Host* h : eligible) count[h] = h->vms;
    for (size_t i = 0; i < names.size(); ++i) {
      const Host* best = eligible.front();
      for (const Host* h : eligible)
        if (count[h] < count[best]) best = h;
      ++count[best];
      hosts[i] = best->ref;
    }
  }

  if (plan.ds_kind != DatastoreKind::PodStorageDrs) plan.datastore = datastore->ref;
  for (size_t i = 0; i < names.size(); ++i) plan.machines.push_back({names[i], hosts[i], plan.datastore});
  plan.shown = request.pool_option || request.host || request.ds_option || request.spread ||
               plan.hosts_kind == HostsKind::Ostrel;
  return {std::move(plan), "", true, true};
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
      const Host* h = plan.machines.empty() ? nullptr : tree.host(plan.machines.front().host);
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
