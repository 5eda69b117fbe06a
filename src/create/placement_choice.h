#pragma once
// Where the machines of one create go, decided over what the server holds
// (server/host_tree.h) before the first clone: the resource pool named by
// -pool or the configuration, the host of -host, the datastore or datastore
// cluster of -ds or the configuration, the hosts that can take machines,
// and one host per machine where the tool chooses (a cluster without DRS,
// -spread). No server call is made here: what needs one (Storage DRS's
// recommendation) is left for the caller, with what to ask.

#include <optional>
#include <string>
#include <vector>

#include "server/host_tree.h"

namespace ostrel::create::placement {

using vim::MoRef;
using vim::placement::Compute;
using vim::placement::HostTree;
using vim::placement::Storage;

// What the command line and the configuration ask for. Unset: not given.
struct Request {
  std::optional<std::string> pool_option;      // -pool
  std::optional<std::string> pool_configured;  // "resource_pool" (empty or null: unset)
  std::optional<std::string> host;             // -host
  std::optional<std::string> ds_option;        // -ds
  std::string ds_configured;                   // "datastore"
  bool spread = false;                         // -spread
};

// How the datastore of each machine is found.
enum class DatastoreKind {
  Datastore,      // one datastore named
  PodStorageDrs,  // a datastore cluster with Storage DRS: asked per machine
  PodFreeSpace,   // a datastore cluster without it: its member with the most free space
};

enum class HostsKind {
  Standalone,  // the standalone host's own: no host is set
  Drs,         // DRS places each machine
  Ostrel,      // the tool chose each machine's host (a cluster without DRS)
  Given,       // -host
  Spread,      // one host per machine (-spread)
};

struct Machine {
  std::string name;
  MoRef host;       // empty: the server places it
  MoRef datastore;  // empty: Storage DRS is asked (DatastoreKind::PodStorageDrs)
};

struct Plan {
  MoRef pool;
  std::string pool_path;  // below the host folder, names escaped ("East/Labs/Lab/web")
  const Compute* compute = nullptr;
  MoRef pod;              // the datastore cluster, if one is named
  std::string ds_name;    // the datastore or datastore cluster as named
  DatastoreKind ds_kind = DatastoreKind::Datastore;
  HostsKind hosts_kind = HostsKind::Standalone;
  std::vector<MoRef> eligible;  // the compute resource's hosts that can take machines, host-folder order
  std::vector<Machine> machines;  // one per name to make, in order
  MoRef datastore;  // every machine's, unless Storage DRS chooses per machine
  std::string warning;            // the WARNING to log ("" for none)
  // Whether the operator asked for anything, or the tool chose hosts: the
  // Placement record is written then.
  bool shown = false;
  // A VM anti-affinity rule is asked for (-spread on a DRS cluster, with a
  // host per machine and two machines or more).
  bool rule = false;
};

// Either a plan or the ERROR record that stops the command.
struct Decision {
  std::optional<Plan> plan;
  std::string error;
  // How far the lookups came: the pool was found, the datastore (or
  // datastore cluster) was found.
  bool pool_found = false;
  bool datastore_found = false;
};

// The first compute resource of the host folder tree, walked depth first in
// childEntity order; null when there is none.
const Compute* first_compute(const HostTree& tree);
// The compute resource that owns `pool` (a root pool or one below it).
const Compute* owner_of(const HostTree& tree, const MoRef& pool);
// The path of `pool` below the host folder: the folders, the compute
// resource, the pools below its root pool, each name escaped (a '/' inside
// one written %2f).
std::string pool_path(const HostTree& tree, const MoRef& pool);

// The pool named by `value`: first a child pool of the first compute
// resource's root pool of that name; failing that, with `/` in it (or from
// -pool, `from_option`), a path below the host folder (a compute resource's
// root pool may be written "Resources"); failing that, from -pool and
// without `/`, a compute resource of that name anywhere, else a pool of
// that name anywhere, which must be one. vApps are no pools here. The
// error is the ERROR record's text.
struct PoolLookup {
  MoRef pool;
  std::string error;
};
PoolLookup find_pool(const HostTree& tree, const std::string& value, bool from_option);

// Checks and chooses, in this order: pool, host, datastore (or datastore
// cluster), eligible hosts, -spread. `names` are the machines to make, in
// order.
Decision decide(const HostTree& tree, const Storage& storage, const Request& request,
                const std::vector<std::string>& names);

// "Placement: pool 'PATH' (KIND), DATASTORE, HOSTS".
std::string placement_record(const HostTree& tree, const Storage& storage, const Plan& plan);
// What the record of `machine` says of its datastore ("ds-2 (Storage DRS)"),
// "" where the tool did not choose it.
std::string chosen_datastore_words(const Storage& storage, const Plan& plan, const Machine& machine);
// The check run's line of a machine: "web-1: host Lab-esx1, datastore labds".
std::string check_line(const HostTree& tree, const Storage& storage, const Plan& plan, const Machine& machine);
// Whether the tool chose the machines' hosts (their "Host:" records).
bool hosts_chosen(const Plan& plan);

}  // namespace ostrel::create::placement
