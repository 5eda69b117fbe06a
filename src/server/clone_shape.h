#pragma once
// What shaping a clone reads of the server, each in one round trip whatever
// the size of the inventory: the datacenter's networks with what an
// adapter's backing needs, the folders below the VM folder with their paths,
// the template's snapshots. And the parts of the request built from them: a
// network adapter with a new backing.

#include <pugixml.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/vim.h"

namespace ostrel::vim::shape {

// A network of the datacenter's `network` list: a standard port group
// (Network), a distributed port group or another kind (OpaqueNetwork).
struct Network {
  MoRef ref;
  std::string name;         // unescaped (server/entity_name.h)
  std::string server_name;  // as the server keeps it, which a backing names
  std::string portgroup_key;  // distributed port groups: their key
  std::string switch_uuid;    // and their switch's uuid
};

struct Networks {
  std::vector<Network> list;   // in the order of the datacenter's list
  pugi::xml_document devices;  // the machine's config.hardware.device (<val>), namespaces resolved
};

// The datacenter's networks, the uuid of each switch in its network folder
// (and folders below), and `vm`'s devices, in one property read.
Networks read_networks(Session& session, const MoRef& datacenter, const MoRef& vm);
// The number of network adapters among the devices read.
size_t nic_count(const Networks& networks);
// The first network adapter read as a device edit onto `network` (as
// nic_edit_device makes it); nothing when the machine has no adapter.
std::optional<std::string> first_nic_edit(const Networks& networks, const NetworkBacking& network);

// The number of `vm`'s network adapters, in one property read.
size_t read_nic_count(Session& session, const MoRef& vm);

// What every clone needs of the datacenter and the template, in one
// property read: the datacenter's VM folder and the template's cores per
// socket (0 when the server reports none), which -cpu must respect.
struct CloneBase {
  MoRef vm_folder;
  int cores_per_socket = 0;
};
CloneBase read_clone_base(Session& session, const MoRef& datacenter, const MoRef& vm);

// Every folder below `root`, at any depth, with its path of names below
// `root` ("lab/web"; a '/' or '%' inside a name written %2f or %25, as
// folder_path_form writes it), in one property read.
std::vector<std::pair<MoRef, std::string>> read_folders(Session& session, const MoRef& root);

// `vm`'s snapshots with their names, depth-first in the order of the tree;
// empty when it has none. One property read.
std::vector<std::pair<MoRef, std::string>> read_snapshots(Session& session, const MoRef& vm);

// The snapshots of a VirtualMachineSnapshotInfo (`snapshot` <val>),
// depth-first in tree order.
std::vector<std::pair<MoRef, std::string>> snapshot_list(pugi::xml_node snapshot_info);

// One folder as read: its name (unescaped) and its parent.
struct FolderEntry {
  MoRef ref;
  std::string name;
  MoRef parent;
};
// The path of each folder below `root` ("a/b"), in the order given; a
// folder whose chain of parents does not reach `root` is left out.
std::vector<std::pair<MoRef, std::string>> folder_paths(const std::vector<FolderEntry>& folders,
                                                        const MoRef& root);

// Whether a device of a device list is a network adapter.
bool is_nic(pugi::xml_node device);
// The first network adapter of a device list (<val> of config.hardware.device),
// or a null node.
pugi::xml_node first_nic(pugi::xml_node devices);
// The number of network adapters of a device list.
size_t nic_count(pugi::xml_node devices);

// The adapter backing for a network: a <backing> element with its xsi:type.
std::string backing_xml(const NetworkBacking& network);
// Puts `network` in place of the adapter's backing, in the element's place.
void set_backing(pugi::xml_node device, const NetworkBacking& network);
// The adapter as a <device> element of a device edit: the template's
// adapter with the new backing. Its address is left for the server to give
// (a manually set one stays).
std::string nic_edit_device(pugi::xml_node device, const NetworkBacking& network);

}  // namespace ostrel::vim::shape
