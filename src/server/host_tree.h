#pragma once
// Where machines can go, as the server holds it, each read in one round
// trip whatever the size of the inventory: the datacenter's host folder
// tree (folders, compute resources with their hosts and pools, clusters'
// DRS setting and rules) and its storage (datastores with their mounts,
// datastore clusters with their members). And the calls that act on
// placement: Storage DRS's recommendation for a clone, and a cluster's VM
// anti-affinity rules.

#include <pugixml.hpp>

#include <optional>
#include <string>
#include <vector>

#include "server/vim.h"

namespace ostrel::vim::placement {

struct Host {
  MoRef ref;
  std::string name;  // unescaped
  std::string connection;  // runtime.connectionState: "connected", "disconnected", "notResponding"
  bool maintenance = false;  // runtime.inMaintenanceMode
  size_t vms = 0;            // machines registered on it (`vm`)
};

// A rule of a cluster (configurationEx.rule) as far as the program uses it.
struct Rule {
  int key = 0;
  std::string type;  // its xsi:type ("ClusterAntiAffinityRuleSpec")
  std::string name;
  std::vector<MoRef> vms;
};

// A folder, a compute resource (a cluster or a standalone host's) or a
// resource pool of the host folder tree.
struct Folder {
  MoRef ref;
  std::string name;
  std::vector<MoRef> children;  // childEntity, in its order
};

struct Compute {
  MoRef ref;
  std::string name;
  bool cluster = false;  // a ClusterComputeResource
  bool drs = false;      // clusters: configurationEx.drsConfig.enabled
  MoRef root_pool;
  std::vector<MoRef> hosts;  // `host`, in its order
  std::vector<Rule> rules;
};

struct Pool {
  MoRef ref;
  std::string name;
  MoRef parent;
  bool vapp = false;  // a VirtualApp, which the tool does not take as a pool
};

struct HostTree {
  MoRef host_folder;
  std::vector<Folder> folders;
  std::vector<Compute> computes;
  std::vector<Host> hosts;
  std::vector<Pool> pools;  // root pools included, in the answer's order

  const Folder* folder(const MoRef& ref) const;
  const Compute* compute(const MoRef& ref) const;
  const Host* host(const MoRef& ref) const;
  const Pool* pool(const MoRef& ref) const;
};

// The datacenter's host folder and everything below it, in one property read
// (a traversal over Folder.childEntity, ComputeResource.host and
// resourcePool, ResourcePool.resourcePool). A cluster's configurationEx is
// read whole: a real server may refuse a path into it, where the property
// is declared as the base type.
HostTree read_host_tree(Session& session, const MoRef& datacenter);

struct Mount {
  MoRef host;
  bool mounted = false;
  bool accessible = false;
  std::string access_mode;  // "readWrite" or "readOnly"
};

struct Datastore {
  MoRef ref;
  std::string name;  // unescaped
  long long free_space = 0;        // summary.freeSpace, bytes
  std::string maintenance = "normal";  // summary.maintenanceMode
  std::vector<Mount> mounts;       // `host`
  // Whether `host` mounts it so that machines can be made on it: mounted,
  // accessible and read-write.
  bool writable_on(const MoRef& host) const;
};

// A datastore cluster (StoragePod).
struct Pod {
  MoRef ref;
  std::string name;
  bool storage_drs = false;  // podStorageDrsEntry.storageDrsConfig.podConfig.enabled
  std::vector<MoRef> members;  // childEntity, in its order
};

struct Storage {
  std::vector<Datastore> datastores;  // in the order of the datacenter's `datastore` list
  std::vector<Pod> pods;              // depth first in the datastore folder tree
  const Datastore* datastore(const MoRef& ref) const;
};

// The datacenter's datastores (name, summary, mounts) and the datastore
// clusters of its datastore folder tree, in one property read.
Storage read_storage(Session& session, const MoRef& datacenter);

// The StoragePlacementSpec of a clone into a datastore cluster: the
// template, the folder and name of the new machine, the clone
// specification (its pool and, where chosen, its host), and the pod.
struct ClonePlacement {
  MoRef vm;
  MoRef folder;
  std::string clone_name;
  CloneSpec clone_spec;
  MoRef pod;
};

// What Storage DRS answered: the datastore of the first recommendation, or
// the reason there is none.
struct Recommendation {
  std::optional<MoRef> datastore;
  std::string reason;
};

// StorageResourceManager.RecommendDatastores for one clone. A fault of the
// server comes back as the reason, not raised.
Recommendation recommend_datastore(Session& session, const ClonePlacement& placement);

// Adds the VM anti-affinity rule `name` holding `vms` to the cluster, or,
// where `existing_key` is given, edits that rule to hold them; enabled, not
// mandatory. Follows the reconfiguration task; answers its fault's text, or
// "" on success. A fault of the request comes back the same way.
std::string set_anti_affinity_rule(Session& session, const MoRef& cluster, const std::string& name,
                                   const std::vector<MoRef>& vms, std::optional<int> existing_key);
// Removes the rule of key `key` from the cluster; answers as above.
std::string remove_rule(Session& session, const MoRef& cluster, int key);

namespace wire {
// The request bodies of the calls above and the readers of their answers
// and of a cluster's and a datastore's properties, apart from the
// transport (for tests).
std::string recommend_body(const MoRef& manager, const ClonePlacement& placement);
Recommendation recommendation(pugi::xml_node returnval);
std::string rule_body(const MoRef& cluster, const std::string& name, const std::vector<MoRef>& vms,
                      std::optional<int> existing_key);
std::string remove_rule_body(const MoRef& cluster, int key);
// The rules of a ClusterConfigInfoEx <val>, and whether DRS is on there.
std::vector<Rule> rules(pugi::xml_node configuration);
bool drs_enabled(pugi::xml_node configuration);
std::vector<Mount> mounts(pugi::xml_node host_mounts);
}  // namespace wire

}  // namespace ostrel::vim::placement
