#include "server/copy_route.h"

#include <openssl/rand.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "common/failure.h"
#include "common/log.h"
#include "common/quote.h"
#include "server/clone_shape.h"
#include "server/vim_wire.h"
#include "server/xml.h"

namespace ostrel::vim::copy_route {

namespace {

using xml::append_element;
using xml::append_moref;

// Devices a host gives every new machine by itself, under the same keys on
// every machine (PCI 100, IDE 200/201, PS/2 300, SIO 400, video 500,
// keyboard 600, pointing device 700, VMCI 12000). Adding them again would
// give the machine a second set; devices of the template that hang on them
// keep their controller keys.
const std::set<std::string> HOST_DEVICES = {
    "VirtualPCIController",  "VirtualIDEController",  "VirtualPS2Controller",
    "VirtualSIOController",  "VirtualKeyboard",       "VirtualPointingDevice",
    "VirtualMachineVideoCard", "VirtualMachineVMCIDevice",
};

// What identifies the template's disk file or its history; the copy is a
// disk of its own, found by its file name.
const char* const DISK_BACKING_DROPPED[] = {
    "datastore", "backingObjectId", "uuid", "contentId", "changeId", "parent",
    "deltaDiskFormat", "deltaGrainSize", "deltaDiskFormatVariant", "keyId",
};
// These sit on the disk device itself, beside its backing, so they are dropped from a different
// node than the list above.
const char* const DISK_DROPPED[] = {"diskObjectId", "vDiskId", "nativeUnmanagedLinkedClone"};
// A distributed port is the template's; the host assigns the new adapter one.
const char* const PORT_DROPPED[] = {"portKey", "connectionCookie"};

// Serves backings as well as devices. A node without the attribute, or a null node, gives an empty
// string.
std::string type_of(pugi::xml_node device) { return device.attribute("xsi:type").value(); }

// A device without a key reads as 0.
long long key_of(pugi::xml_node device) { return device.child("key").text().as_llong(); }

// The backing's type is looked at first, then thin before eager. A flag that is absent reads as
// false, so a backing with neither flag gives "preallocated".
std::string disk_type(pugi::xml_node backing) {
  std::string t = type_of(backing);
  if (t == "VirtualDiskSeSparseBackingInfo") return "seSparse";
  if (backing.child("thinProvisioned").text().as_bool()) return "thin";
  if (backing.child("eagerlyScrub").text().as_bool()) return "eagerZeroedThick";
  return "preallocated";
}

// Other controllers, and an empty type from a disk whose controller is not in the list, fall
// through to "lsiLogic".
std::string adapter_type(const std::string& controller_type) {
  if (controller_type == "VirtualBusLogicController") return "busLogic";
  if (controller_type == "VirtualIDEController") return "ide";
  return "lsiLogic";
}

// Loops because child() finds only the first match, and a name such as a controller's "device" can
// occur many times. Does nothing when there is none.
void drop(pugi::xml_node node, const char* name) {
  while (pugi::xml_node c = node.child(name)) node.remove_child(c);
}

std::string print(pugi::xml_node node) {
  std::ostringstream out;
  node.print(out, "", pugi::format_raw);
  return out.str();
}

MoRef task_of(const pugi::xml_document& answer) {
  return xml::moref(answer.document_element().child("returnval"));
}

// The manual range's fourth byte runs from 0x00 to 0x3f.
constexpr unsigned char MANUAL_MAC_FIRST_BYTE_MASK = 0x3f;

// The addresses this program has chosen for machines it made, which the
// host lists only once their CreateVM_Task has run: machines made at the
// same time must not choose the same.
std::mutex& chosen_mutex() {
  static std::mutex m;
  return m;
}
std::set<std::string>& chosen() {
  static std::set<std::string> macs;
  return macs;
}

// The datacenter that holds a folder: its parent, or further up.
MoRef datacenter_of(Session& session, MoRef ref) {
  // An object without a parent gives an empty reference, which ends the walk; the limit of 64 ends
  // it should the parents form a loop. A reference that is already a datacenter costs no read.
  for (int depth = 0; !ref.empty() && ref.type != "Datacenter" && depth < 64; ++depth)
    ref = session.read_ref(ref, "parent").value_or(MoRef{});
  // Empty when no datacenter was reached; the request bodies below then leave the datacenter out.
  return ref.type == "Datacenter" ? ref : MoRef{};
}

// What the route has made so far for one machine, and its removal.
struct Made {
  // The first three members are references, so the session, the name and the datacenter must
  // outlive this object.
  Session& session;
  const std::string& name;
  const MoRef& datacenter;
  std::string folder;  // set once the folder exists
  // Set once the create task has named the machine, so that a later failure destroys it.
  std::optional<MoRef> vm;

  // Removes the machine, then the folder with the copies; logs each removal
  // and each removal that failed. Never raises a failure of its own, so
  // that the failure that led here is the one reported.
  void remove() {
    const std::string prefix = "[" + name + "] ";
    if (vm) {
      try {
        TaskInfo info = follow_task(session, task_of(session.call("Destroy_Task", destroy_body(*vm))));
        if (info.state == "success")
          log::info(prefix + "Removed the new machine");
        else
          log::warning(prefix + "Could not remove the new machine: " + log::outside(info.error_text));
      } catch (const std::exception& e) {
        log::warning(prefix + "Could not remove the new machine: " + log::outside(describe(e)));
      }
    }
    if (folder.empty()) return;
    const MoRef& fm = session.content().file_manager;
    try {
      TaskInfo info = follow_task(session, task_of(session.call("DeleteDatastoreFile_Task",
                                                           delete_file_body(fm, folder, datacenter))));
      // Destroying the machine may have taken its folder with it.
      if (info.state == "success" || (vm && info.error_type == "FileNotFound"))
        log::info(prefix + "Removed the folder " + quote(folder) + " with the disks copied into it");
      else
        log::warning(prefix + "Could not remove the folder " + quote(folder) + ": " + log::outside(info.error_text));
    } catch (const std::exception& e) {
      log::warning(prefix + "Could not remove the folder " + quote(folder) + ": " + log::outside(describe(e)));
    }
  }
};

}  // namespace

// Datastore path form: datastore "ds1" and name "web" give "[ds1] web".
std::string folder_path(const std::string& datastore, const std::string& name) {
  return "[" + datastore + "] " + name;
}

std::string vmx_path(const std::string& datastore, const std::string& name) {
  return folder_path(datastore, name) + "/" + name + ".vmx";
}

// The first disk bears the machine's name alone and later ones a number: for "web", k = 0 gives
// web/web.vmdk and k = 1 gives web/web_1.vmdk. k counts the disks in list order and has nothing to
// do with their device keys.
std::string disk_path(const std::string& datastore, const std::string& name, size_t k) {
  std::string file = k == 0 ? name + ".vmdk" : name + "_" + std::to_string(k) + ".vmdk";
  return folder_path(datastore, name) + "/" + file;
}

std::vector<std::string> manual_macs(size_t count, const std::set<std::string>& taken) {
  std::vector<std::string> out;
  std::set<std::string> used = taken;
  while (out.size() < count) {
    unsigned char b[3];
    if (RAND_bytes(b, sizeof b) != 1) throw RandomError("No random bytes for an adapter's address");
    char text[18];
    std::snprintf(text, sizeof text, "00:50:56:%02x:%02x:%02x", b[0] & MANUAL_MAC_FIRST_BYTE_MASK, b[1], b[2]);
    if (used.insert(text).second) out.emplace_back(text);
  }
  return out;
}

std::set<std::string> read_macs(Session& session) {
  std::set<std::string> macs;
  const MoRef root = session.content().root_folder;
  // The machines of every datacenter's folder tree (a host has one
  // datacenter, ha-datacenter).
  const wire::Traversal folders{"Folder", "childEntity", "folders", {"folders", "machines"}};
  const wire::Traversal machines{"Datacenter", "vmFolder", "machines", {"folders"}};
  session.retrieve({{"VirtualMachine", {"config.hardware.device"}}}, {{root, true, folders, {machines}}},
                   [&](const wire::ObjectContent& c) {
                     pugi::xml_node devices = c.find("config.hardware.device");
                     for (pugi::xml_node d : devices.children("VirtualDevice")) {
                       if (!shape::is_nic(d)) continue;
                       std::string mac = xml::child_text(d, "macAddress");
                       for (char& ch : mac) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                       if (!mac.empty()) macs.insert(std::move(mac));
                     }
                   });
  return macs;
}

size_t adapter_count(const Source& source) { return shape::nic_count(source.devices.document_element()); }

Plan plan(const Source& source, const std::string& name, const std::optional<ConfigChange>& shaped,
          const std::vector<std::string>& macs) {
  Plan p;
  bool network_set = false;  // the first adapter is the one put on the new network
  size_t adapter = 0;        // the adapters seen so far
  p.folder = folder_path(source.datastore_name, name);
  pugi::xml_node list = source.devices.document_element();

  std::map<long long, std::string> types;  // every device's key → type
  std::set<long long> added;               // keys of the devices sent
  for (pugi::xml_node d : list.children("VirtualDevice")) {
    types[key_of(d)] = type_of(d);
    if (!HOST_DEVICES.count(type_of(d))) added.insert(key_of(d));
  }
  auto new_key = [&](long long k) { return added.count(k) ? -k : k; };

  pugi::xml_document changes;
  for (pugi::xml_node d : list.children("VirtualDevice")) {
    if (!added.count(key_of(d))) continue;
    pugi::xml_node change = changes.append_child("deviceChange");
    change.append_child("operation").text().set("add");
    pugi::xml_node dev = change.append_copy(d);
    dev.set_name("device");
    drop(dev, "deviceInfo");
    drop(dev, "device");  // a controller's list of the template's device keys
    dev.child("key").text().set(std::to_string(-key_of(d)).c_str());
    if (pugi::xml_node ck = dev.child("controllerKey"))
      ck.text().set(std::to_string(new_key(ck.text().as_llong())).c_str());

    if (type_of(d) == "VirtualDisk") {
      pugi::xml_node backing = dev.child("backing");
      std::string source_file = backing.child("fileName").text().get();
      if (source_file.empty())
        throw ValueError("a disk of the template has no file to copy");
      DiskCopy copy{source_file, disk_path(source.datastore_name, name, p.disks.size()),
                    disk_type(backing),
                    adapter_type(types[d.child("controllerKey").text().as_llong()])};
      backing.child("fileName").text().set(copy.dest.c_str());
      for (const char* n : DISK_BACKING_DROPPED) drop(backing, n);
      for (const char* n : DISK_DROPPED) drop(dev, n);
      p.disks.push_back(std::move(copy));
    } else if (shape::is_nic(d)) {
      if (shaped && shaped->network && !network_set) {
        shape::set_backing(dev, *shaped->network);
        network_set = true;
      }
      drop(dev, "macAddress");
      drop(dev, "externalId");
      const std::string* mac = adapter < macs.size() ? &macs[adapter] : nullptr;
      ++adapter;
      pugi::xml_node at = dev.child("addressType");
      if (!at) {
        // In the WSDL's order: after the device's own fields, before macAddress
        // and the adapter's later fields.
        pugi::xml_node before;
        for (const char* n : {"wakeOnLanEnabled", "resourceAllocation", "uptCompatibilityEnabled"})
          if (!before) before = dev.child(n);
        at = before ? dev.insert_child_before("addressType", before) : dev.append_child("addressType");
      }
      at.text().set(mac ? "manual" : "generated");
      if (mac) dev.insert_child_after("macAddress", at).text().set(mac->c_str());
      if (pugi::xml_node port = dev.child("backing").child("port"))
        for (const char* n : PORT_DROPPED) drop(port, n);
    }
  }

  std::string& c = p.config_xml;
  append_element(c, "name", name);
  if (!source.version.empty()) append_element(c, "version", source.version);
  append_element(c, "guestId", source.guest_id);
  if (shaped && shaped->annotation) append_element(c, "annotation", *shaped->annotation);
  c += "<files>";
  append_element(c, "vmPathName", vmx_path(source.datastore_name, name));
  c += "</files>";
  const int num_cpus = shaped && shaped->num_cpus ? *shaped->num_cpus : source.num_cpus;
  append_element(c, "numCPUs", std::to_string(num_cpus));
  // Cores per socket must divide the CPUs: the template's count is kept
  // only where it still does.
  if (source.cores_per_socket > 0 && num_cpus % source.cores_per_socket == 0)
    append_element(c, "numCoresPerSocket", std::to_string(source.cores_per_socket));
  append_element(c, "memoryMB",
                 std::to_string(shaped && shaped->memory_mb ? *shaped->memory_mb : source.memory_mb));
  for (pugi::xml_node change : changes.children()) c += print(change);
  c += wire::extra_config_xml(source.guestinfo);
  if (!source.firmware.empty()) append_element(c, "firmware", source.firmware);
  return p;
}

// Asks for the template, the datastore and the folder in one request. The paths must match those
// read_source looks up, where a path not asked for looks just like one the server did not report.
std::string read_body(const MoRef& collector, const MoRef& vm, const MoRef& datastore,
                      const MoRef& folder) {
  return wire::retrieve_body(
      collector,
      {{vm.type,
        {"config.hardware.device", "config.guestId", "config.version", "config.firmware",
         "config.hardware.numCPU", "config.hardware.numCoresPerSocket", "config.hardware.memoryMB",
         "config.extraConfig"}},
       {datastore.type, {"name"}},
       {folder.type, {"parent"}}},
      {{vm, false, std::nullopt}, {datastore, false, std::nullopt}, {folder, false, std::nullopt}});
}

Source read_source(const pugi::xml_document& answer, const MoRef& vm, const MoRef& datastore,
                   const MoRef& folder) {
  Source s;
  bool saw_devices = false;
  pugi::xml_node r = answer.document_element().child("returnval");
  for (pugi::xml_node o : r.children("objects")) {
    wire::ObjectContent c = wire::object_content(o);
    auto text = [&](const char* path) {
      pugi::xml_node v = c.find(path);
      return std::string(v ? v.text().get() : "");
    };
    if (c.obj == vm) {
      if (pugi::xml_node v = c.find("config.hardware.device")) {
        s.devices.append_copy(v);
        saw_devices = true;
      }
      s.guest_id = text("config.guestId");
      s.version = text("config.version");
      s.firmware = text("config.firmware");
      if (pugi::xml_node v = c.find("config.hardware.numCPU")) s.num_cpus = v.text().as_int();
      if (pugi::xml_node v = c.find("config.hardware.numCoresPerSocket"))
        s.cores_per_socket = v.text().as_int();
      if (pugi::xml_node v = c.find("config.hardware.memoryMB")) s.memory_mb = v.text().as_llong();
      for (pugi::xml_node o : c.find("config.extraConfig").children("OptionValue")) {
        std::string key = xml::child_text(o, "key");
        if (key.starts_with("guestinfo.")) s.guestinfo.push_back({std::move(key), xml::child_text(o, "value")});
      }
    }
    if (c.obj == datastore) s.datastore_name = text("name");
    if (c.obj == folder) {
      if (pugi::xml_node v = c.find("parent")) s.folder_parent = xml::moref(v);
    }
  }
  if (!saw_devices || s.datastore_name.empty() || s.memory_mb <= 0)
    throw ProtocolError("the server did not report the template's configuration or the datastore's name");
  return s;
}

std::string make_directory_body(const MoRef& file_manager, const std::string& path,
                                const MoRef& datacenter) {
  std::string b;
  append_moref(b, "_this", file_manager);
  append_element(b, "name", path);
  if (!datacenter.empty()) append_moref(b, "datacenter", datacenter);
  // The new folder lies directly in the datastore's root, so there is no parent to create.
  append_element(b, "createParentDirectories", "false");
  return b;
}

std::string copy_disk_body(const MoRef& disk_manager, const DiskCopy& disk, const MoRef& datacenter) {
  std::string b;
  append_moref(b, "_this", disk_manager);
  append_element(b, "sourceName", disk.source);
  if (!datacenter.empty()) append_moref(b, "sourceDatacenter", datacenter);
  append_element(b, "destName", disk.dest);
  if (!datacenter.empty()) append_moref(b, "destDatacenter", datacenter);
  b += "<destSpec xsi:type=\"VirtualDiskSpec\">";
  append_element(b, "diskType", disk.disk_type);
  append_element(b, "adapterType", disk.adapter_type);
  b += "</destSpec>";
  // Without force, a file already at the destination makes the copy fail instead of being
  // overwritten.
  append_element(b, "force", "false");
  return b;
}

std::string create_vm_body(const MoRef& folder, const std::string& config_xml, const MoRef& pool) {
  std::string b;
  append_moref(b, "_this", folder);
  // The configuration is finished XML from plan(), so it goes in as it is; escaping it again would
  // turn its tags into text.
  b += "<config>" + config_xml + "</config>";
  append_moref(b, "pool", pool);
  return b;
}

std::string delete_file_body(const MoRef& file_manager, const std::string& path,
                             const MoRef& datacenter) {
  std::string b;
  append_moref(b, "_this", file_manager);
  append_element(b, "name", path);
  if (!datacenter.empty()) append_moref(b, "datacenter", datacenter);
  return b;
}

std::string destroy_body(const MoRef& vm) {
  std::string b;
  append_moref(b, "_this", vm);
  return b;
}

Outcome make(Session& session, const MoRef& template_vm, const std::string& name,
             const MoRef& folder, const CloneSpec& spec) {
  const ServiceContent& content = session.content();
  if (content.file_manager.empty() || content.virtual_disk_manager.empty())
    throw ProtocolError("the server has no file manager or virtual disk manager");
  // Child disks of the template's would need the snapshot's disk chain,
  // which a host alone cannot hand over; the create command refuses -link
  // on a standalone host before this point.
  if (spec.snapshot)
    throw ValueError("a standalone host cannot make linked clones");
  const std::string prefix = "[" + name + "] ";

  Source source = read_source(
      session.call("RetrievePropertiesEx", read_body(content.property_collector, template_vm,
                                                     spec.location.datastore, folder)),
      template_vm, spec.location.datastore, folder);
  MoRef datacenter = datacenter_of(session, source.folder_parent);
  // A host makes a generated address only at the first power-on; the
  // caller that leaves the machine off reads the addresses before then
  // (the cloud-init metadata names them), so they are set here.
  std::vector<std::string> macs;
  if (!spec.power_on) {
    if (const size_t n = adapter_count(source)) {
      std::lock_guard lock(chosen_mutex());
      std::set<std::string> taken = read_macs(session);
      taken.insert(chosen().begin(), chosen().end());
      macs = manual_macs(n, taken);
      chosen().insert(macs.begin(), macs.end());
      for (size_t k = 0; k < macs.size(); ++k)
        log::debug(prefix + "Network adapter " + std::to_string(k + 1) + " gets the address " + macs[k]);
    }
  }
  Plan p = plan(source, name, spec.config, macs);

  Made made{session, name, datacenter, {}, std::nullopt};
  auto fail = [&](const TaskInfo& info) {
    made.remove();
    return Outcome{std::nullopt, info.error_text, std::nullopt};
  };
  // Starts one step; a fault the server answers instead is kept, as the
  // route's failure.
  std::optional<ServerFault> refusal;
  auto start = [&](const char* method, const std::string& body) -> std::optional<pugi::xml_document> {
    try {
      return session.call(method, body);
    } catch (const ServerFault& f) {
      refusal = f;
      return std::nullopt;
    }
  };
  auto refused = [&] {
    made.remove();
    return Outcome{std::nullopt, describe(*refusal), refusal};
  };
  try {
    if (!start("MakeDirectory", make_directory_body(content.file_manager, p.folder, datacenter)))
      return refused();
    made.folder = p.folder;
    log::debug(prefix + "Made the folder " + quote(p.folder));

    for (const DiskCopy& disk : p.disks) {
      log::debug(prefix + "Copying disk " + quote(disk.source) + " to " + quote(disk.dest) + " (" +
                 disk.disk_type + ")");
      auto copying =
          start("CopyVirtualDisk_Task", copy_disk_body(content.virtual_disk_manager, disk, datacenter));
      if (!copying) return refused();
      TaskInfo info = follow_task(session, task_of(*copying));
      if (info.state != "success") return fail(info);
      log::debug(prefix + "Copied disk " + quote(disk.dest));
    }

    auto creating = start("CreateVM_Task", create_vm_body(folder, p.config_xml, spec.location.pool));
    if (!creating) return refused();
    TaskInfo created = follow_task(session, task_of(*creating));
    if (created.state != "success") return fail(created);
    if (!created.result)
      throw ProtocolError("the task that made " + quote(name) + " named no machine");
    made.vm = *created.result;
    log::debug(prefix + "Made the machine from the template's configuration");

    if (spec.power_on) {
      auto powering = start("PowerOnVM_Task", wire::power_on_body(*made.vm));
      if (!powering) return refused();
      TaskInfo on = follow_task(session, task_of(*powering));
      if (on.state != "success") return fail(on);
      log::debug(prefix + "Powered on");
    }
    return Outcome{made.vm, {}, std::nullopt};
  } catch (const Stopped&) {
    // The server's task in work goes on: what it works on is not removed
    // under it, and neither is anything made before.
    log::warning(prefix + "Interrupted; the server's task in work goes on, and what the copy made so far is left" +
                 (made.folder.empty() ? std::string() : " (the folder " + quote(made.folder) + ")"));
    throw;
  } catch (...) {
    made.remove();
    throw;
  }
}

}  // namespace ostrel::vim::copy_route
