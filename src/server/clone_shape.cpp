#include "server/clone_shape.h"

#include <map>
#include <set>
#include <sstream>

#include "common/failure.h"
#include "common/quote.h"
#include "server/entity_name.h"
#include "server/vim_wire.h"
#include "server/xml.h"

namespace ostrel::vim::shape {

namespace {

using xml::append_element;
using xml::append_moref;
using wire::ObjectContent;
using wire::Traversal;

const std::set<std::string> NIC_TYPES = {
    "VirtualE1000",   "VirtualE1000e",  "VirtualPCNet32",       "VirtualVmxnet",
    "VirtualVmxnet2", "VirtualVmxnet3", "VirtualVmxnet3Vrdma",  "VirtualSriovEthernetCard",
};

// Orders by type and then by value, so references with equal values but different types stay
// separate keys.
struct MoRefLess {
  bool operator()(const MoRef& a, const MoRef& b) const {
    return a.type != b.type ? a.type < b.type : a.value < b.value;
  }
};

// The traversal of a folder tree: from a folder over its children, again
// from each child that is a folder.
const Traversal FOLDER_TREE{"Folder", "childEntity", "folders", {"folders"}};

}  // namespace

Networks read_networks(Session& session, const MoRef& datacenter, const MoRef& vm) {
  Networks out;
  std::vector<MoRef> list;
  std::map<MoRef, Network, MoRefLess> found;
  std::map<MoRef, std::string, MoRefLess> switch_uuid;
  std::map<MoRef, MoRef, MoRefLess> switch_of;  // port group → its switch
  bool saw_devices = false;
  session.retrieve(
      {{datacenter.type, {"network"}},
       {"Network", {"name"}},
       {"DistributedVirtualPortgroup", {"key", "config.distributedVirtualSwitch"}},
       {"DistributedVirtualSwitch", {"uuid"}},
       {vm.type, {"config.hardware.device"}}},
      {{datacenter, false, Traversal{datacenter.type, "network"},
        {Traversal{datacenter.type, "networkFolder", "", {"folders"}}, FOLDER_TREE}},
       {vm, false, std::nullopt}},
      [&](const ObjectContent& c) {
        if (c.obj == datacenter) {
          if (pugi::xml_node v = c.find("network")) list = wire::morefs(v);
          return;
        }
        if (c.obj == vm) {
          if (pugi::xml_node v = c.find("config.hardware.device")) {
            out.devices.append_copy(v);
            saw_devices = true;
          }
          return;
        }
        if (pugi::xml_node v = c.find("uuid")) switch_uuid[c.obj] = v.text().get();
        if (pugi::xml_node v = c.find("name")) {
          Network& n = found[c.obj];
          n.ref = c.obj;
          n.server_name = v.text().get();
          n.name = unescaped_name(n.server_name);
          if (pugi::xml_node k = c.find("key")) n.portgroup_key = k.text().get();
          if (pugi::xml_node s = c.find("config.distributedVirtualSwitch")) switch_of[c.obj] = xml::moref(s);
        }
      });
  if (!saw_devices)
    throw ProtocolError("the server did not report the template's devices");
  for (const auto& ref : list) {
    auto it = found.find(ref);
    if (it == found.end()) continue;  // removed in between
    Network n = it->second;
    if (auto s = switch_of.find(ref); s != switch_of.end()) {
      auto u = switch_uuid.find(s->second);
      if (u == switch_uuid.end())
        throw LookupError("the switch of the distributed port group " + quote(n.name) +
                              " was not found in the datacenter's network folder");
      n.switch_uuid = u->second;
    }
    out.list.push_back(std::move(n));
  }
  return out;
}

CloneBase read_clone_base(Session& session, const MoRef& datacenter, const MoRef& vm) {
  CloneBase out;
  bool saw_folder = false;
  session.retrieve({{datacenter.type, {"vmFolder"}}, {vm.type, {"config.hardware.numCoresPerSocket"}}},
                   {{datacenter, false, std::nullopt}, {vm, false, std::nullopt}}, [&](const ObjectContent& c) {
                     if (c.obj == datacenter) {
                       if (pugi::xml_node v = c.find("vmFolder")) {
                         out.vm_folder = xml::moref(v);
                         saw_folder = true;
                       }
                     } else if (c.obj == vm) {
                       if (pugi::xml_node v = c.find("config.hardware.numCoresPerSocket"))
                         out.cores_per_socket = v.text().as_int();
                     }
                   });
  if (!saw_folder) throw LookupError("the datacenter has no vmFolder");
  return out;
}

std::vector<std::pair<MoRef, std::string>> read_folders(Session& session, const MoRef& root) {
  std::vector<FolderEntry> folders;
  session.retrieve({{"Folder", {"name", "parent"}}}, {{root, true, FOLDER_TREE}},
                   [&](const ObjectContent& c) {
                     FolderEntry f{c.obj, {}, {}};
                     // Unescaped here and escaped again in folder_paths, so a path has one
                     // spelling however the server wrote the name.
                     if (pugi::xml_node v = c.find("name")) f.name = unescaped_name(v.text().get());
                     if (pugi::xml_node v = c.find("parent")) f.parent = xml::moref(v);
                     folders.push_back(std::move(f));
                   });
  return folder_paths(folders, root);
}

std::vector<std::pair<MoRef, std::string>> read_snapshots(Session& session, const MoRef& vm) {
  auto values = session.read_property({vm}, "snapshot");
  // No value for the property gives an empty list, not a failure.
  if (values.empty()) return {};
  return snapshot_list(values.front().value.document_element());
}

// Lists each snapshot before its children, and siblings in the server's order.
std::vector<std::pair<MoRef, std::string>> snapshot_list(pugi::xml_node snapshot_info) {
  std::vector<std::pair<MoRef, std::string>> out;
  // Depth-first without recursion: a deep tree cannot exhaust the stack.
  std::vector<pugi::xml_node> stack;
  auto push_children = [&](pugi::xml_node parent, const char* name) {
    std::vector<pugi::xml_node> kids;
    for (pugi::xml_node t : parent.children(name)) kids.push_back(t);
    // Pushed last to first because the stack hands out the latest entry first: for siblings A and
    // B, A is on top, and A's children then go above B, which gives A, A's children, B.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  };
  push_children(snapshot_info, "rootSnapshotList");
  while (!stack.empty()) {
    pugi::xml_node tree = stack.back();
    stack.pop_back();
    out.emplace_back(xml::moref(tree.child("snapshot")), xml::child_text(tree, "name"));
    push_children(tree, "childSnapshotList");
  }
  return out;
}

// Gives each folder its path below `root`, in the order of the input; a folder whose parents do
// not lead to the root is left out. Each path found is kept in `paths`, so a later folder climbs
// only as far as the first ancestor already known.
std::vector<std::pair<MoRef, std::string>> folder_paths(const std::vector<FolderEntry>& folders,
                                                        const MoRef& root) {
  std::map<MoRef, const FolderEntry*, MoRefLess> by_ref;
  for (const auto& f : folders) by_ref[f.ref] = &f;
  std::map<MoRef, std::optional<std::string>, MoRefLess> paths;  // known so far; nullopt: unreachable
  std::vector<std::pair<MoRef, std::string>> out;
  for (const auto& f : folders) {
    // Up the parents to the root or to a folder whose path is known.
    std::vector<const FolderEntry*> chain;
    std::optional<std::string> base;
    const FolderEntry* at = &f;
    std::set<MoRef, MoRefLess> seen;
    for (;;) {
      if (auto p = paths.find(at->ref); p != paths.end()) {
        // May be nullopt: below an unreachable folder the whole chain is unreachable too.
        base = p->second;
        break;
      }
      // Without this check, two folders naming each other as parent would keep the loop running
      // for ever.
      if (!seen.insert(at->ref).second) break;  // a cycle: unreachable
      chain.push_back(at);
      if (at->parent == root) {
        // Empty but set, unlike nullopt: the root is reached and adds nothing to the path, so its
        // direct children get no leading slash.
        base = std::string();
        break;
      }
      auto up = by_ref.find(at->parent);
      // The parent is not among the folders read, so base stays nullopt and the chain is recorded
      // as unreachable.
      if (up == by_ref.end()) break;
      at = up->second;
    }
    // `chain` runs from f upwards; the known base is above its last entry.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      // For b inside a inside the root, the chain is {b, a} and base is empty. Walked from the
      // back, a gets "a" and then b gets "a/b". Escaping each name before joining keeps a slash
      // inside a name apart from the separator.
      if (base) {
        const std::string name = escaped_name((*it)->name);
        base = base->empty() ? name : *base + "/" + name;
      }
      paths[(*it)->ref] = base;
    }
    // An entry is there by now in either case: found at the first step of the climb, or written by
    // the loop above.
    if (auto p = paths[f.ref]) out.emplace_back(f.ref, *p);
  }
  return out;
}

// The child elements catch an adapter whose type is not in NIC_TYPES.
bool is_nic(pugi::xml_node device) {
  return NIC_TYPES.count(device.attribute("xsi:type").value()) || device.child("addressType") ||
         device.child("macAddress");
}

// Returns an empty node, which tests false, when there is no adapter.
pugi::xml_node first_nic(pugi::xml_node devices) {
  for (pugi::xml_node d : devices.children("VirtualDevice"))
    if (is_nic(d)) return d;
  return {};
}

size_t nic_count(const Networks& networks) { return nic_count(networks.devices.document_element()); }

std::optional<std::string> first_nic_edit(const Networks& networks, const NetworkBacking& network) {
  pugi::xml_node nic = first_nic(networks.devices.document_element());
  if (!nic) return std::nullopt;
  return nic_edit_device(nic, network);
}

size_t read_nic_count(Session& session, const MoRef& vm) {
  auto devices = session.read_property({vm}, "config.hardware.device");
  return devices.empty() ? 0 : nic_count(devices.front().value.document_element());
}

size_t nic_count(pugi::xml_node devices) {
  size_t n = 0;
  for (pugi::xml_node d : devices.children("VirtualDevice"))
    if (is_nic(d)) ++n;
  return n;
}

// A distributed port group is named by switch uuid and group key, both needed together; other
// networks go by device name and reference.
std::string backing_xml(const NetworkBacking& network) {
  std::string b;
  if (network.distributed()) {
    // VirtualEthernetCardDistributedVirtualPortBackingInfo: port
    // (DistributedVirtualSwitchPortConnection: switchUuid, portgroupKey).
    b += "<backing xsi:type=\"VirtualEthernetCardDistributedVirtualPortBackingInfo\"><port>";
    append_element(b, "switchUuid", network.switch_uuid);
    append_element(b, "portgroupKey", network.portgroup_key);
    b += "</port></backing>";
  } else {
    // VirtualEthernetCardNetworkBackingInfo: deviceName, useAutoDetect, network.
    b += "<backing xsi:type=\"VirtualEthernetCardNetworkBackingInfo\">";
    append_element(b, "deviceName", network.device_name);
    append_moref(b, "network", network.network);
    b += "</backing>";
  }
  return b;
}

void set_backing(pugi::xml_node device, const NetworkBacking& network) {
  pugi::xml_document parsed;
  const std::string text = backing_xml(network);
  if (!parsed.load_buffer(text.data(), text.size()))
    throw ValueError("the adapter backing did not parse");
  pugi::xml_node old = device.child("backing");
  if (old) {
    device.insert_copy_before(parsed.document_element(), old);
    device.remove_child(old);
    return;
  }
  // VirtualDevice: key, deviceInfo, backing, connectable, ...
  pugi::xml_node after = device.child("deviceInfo") ? device.child("deviceInfo") : device.child("key");
  if (after)
    device.insert_copy_after(parsed.document_element(), after);
  else
    device.prepend_copy(parsed.document_element());
}

// Works on a copy, so the caller's device stays as read and can serve for further machines. The
// element is renamed because a device change carries its device under that name.
std::string nic_edit_device(pugi::xml_node device, const NetworkBacking& network) {
  pugi::xml_document doc;
  pugi::xml_node dev = doc.append_copy(device);
  dev.set_name("device");
  set_backing(dev, network);
  // Only a manually set MAC address is kept. Any other, also where addressType is missing, is
  // removed so that the clone does not ask for the template's address.
  if (std::string(dev.child("addressType").text().get()) != "manual")
    while (pugi::xml_node m = dev.child("macAddress")) dev.remove_child(m);
  std::ostringstream out;
  // Raw format adds no indentation or line breaks, so the text can go straight into a request.
  dev.print(out, "", pugi::format_raw);
  return out.str();
}

}  // namespace ostrel::vim::shape
