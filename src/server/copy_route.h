#pragma once
// Making a machine where the server cannot clone: a standalone ESXi host
// has no CloneVM_Task (cloning is a vCenter service). The copy route gives
// the same result by the calls such a host accepts: a folder for the machine
// on the datastore, a full copy of each of the template's disks into it, a
// new machine built from the template's configuration with its disks
// pointing at the copies and its network adapters given new addresses, and
// power-on. Whatever the route made is removed again when a step fails.

#include <pugixml.hpp>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/failure.h"
#include "server/vim.h"
#include "server/vim_config.h"

namespace ostrel::vim::copy_route {

// What the route reads of the template, the datastore and the folder in one
// property read.
struct Source {
  pugi::xml_document devices;  // config.hardware.device (<val>, namespaces resolved)
  std::string guest_id;
  std::string version;   // "vmx-19"; "" when unset
  std::string firmware;  // "bios", "efi"; "" when unset
  int num_cpus = 1;
  int cores_per_socket = 0;  // 0: unset
  long long memory_mb = 0;
  std::string datastore_name;  // of the chosen datastore
  MoRef folder_parent;         // parent of the destination folder
  // The template's extraConfig options under guestinfo., which the new
  // machine carries as a clone would (the rest of extraConfig names the
  // template's own files and state). Their values are never logged.
  std::vector<ExtraOption> guestinfo;
};

// One disk of the template and where its copy goes.
struct DiskCopy {
  std::string source;        // "[ds] tmpl/tmpl.vmdk"
  std::string dest;          // "[ds] name/name.vmdk"
  std::string disk_type;     // VirtualDiskType of the copy: "thin", "preallocated"...
  std::string adapter_type;  // "lsiLogic", "busLogic" or "ide"
};

// The new machine: the copies to make and the CreateVM_Task configuration
// (a VirtualMachineConfigSpec's content) that uses them.
struct Plan {
  std::string folder;  // "[ds] name"
  std::vector<DiskCopy> disks;
  std::string config_xml;
};

// Datastore paths of the new machine's files.
std::string folder_path(const std::string& datastore, const std::string& name);
std::string vmx_path(const std::string& datastore, const std::string& name);
// The k-th disk (from 0): "name.vmdk", then "name_1.vmdk", ... as a host
// names the disks of a machine.
std::string disk_path(const std::string& datastore, const std::string& name, size_t k);

// Addresses for the new machine's adapters where the host would leave them
// unset until the first power-on (a host generates an adapter's address
// then): `count` addresses of VMware's range for addresses set by hand,
// 00:50:56:00:00:00 to 00:50:56:3f:ff:ff, chosen at random, in lower case,
// each unlike every one of `taken` (lower case) and unlike each other.
std::vector<std::string> manual_macs(size_t count, const std::set<std::string>& taken);

// The addresses of every network adapter of the host's machines (in lower
// case), in one property read through the folders from the root folder.
std::set<std::string> read_macs(Session& session);

// Builds the plan from what was read. The devices every new machine gets
// from the host itself (PCI, IDE, PS/2 and SIO controllers, keyboard,
// pointing device, video card, VMCI) are left to the host; the others are
// added with temporary (negative) keys, controller references following
// them; disks point at their copies; network adapters get generated
// addresses (the k-th adapter the k-th of `macs`, set by hand, where
// given); the template's guestinfo options go along. A configuration
// change of the clone specification sets the CPUs, memory and notes, and
// puts the first adapter on its network.
Plan plan(const Source& source, const std::string& name,
          const std::optional<ConfigChange>& shaped = std::nullopt, const std::vector<std::string>& macs = {});

// The number of network adapters of the template.
size_t adapter_count(const Source& source);

// Request bodies, everything escaped. `datacenter` may be empty (left out).
std::string read_body(const MoRef& collector, const MoRef& vm, const MoRef& datastore,
                      const MoRef& folder);
std::string make_directory_body(const MoRef& file_manager, const std::string& path,
                                const MoRef& datacenter);
std::string copy_disk_body(const MoRef& disk_manager, const DiskCopy& disk, const MoRef& datacenter);
std::string create_vm_body(const MoRef& folder, const std::string& config_xml, const MoRef& pool);
std::string delete_file_body(const MoRef& file_manager, const std::string& path,
                             const MoRef& datacenter);
std::string destroy_body(const MoRef& vm);

// Reads the answer of read_body's call.
Source read_source(const pugi::xml_document& answer, const MoRef& vm, const MoRef& datastore,
                   const MoRef& folder);

// The outcome of the route: the new machine, or the text of the fault that
// ended it (what the route made is removed by then). A step the server
// refused (a folder of that name already on the datastore, say) keeps its
// fault, trace included.
struct Outcome {
  std::optional<MoRef> vm;
  std::string error_text;
  std::optional<ServerFault> refusal;
};

// Runs the route for `name` into `folder` on the clone specification's
// datastore and pool, shaped by its configuration change, powering the
// machine on when the clone request asks. A machine left powered off gets
// adapter addresses set by hand (manual_macs): the caller reads them before
// the first power-on, when a host would not have made them yet. A
// specification with a snapshot
// (a linked clone) is refused before anything is made.
// Each task is followed like the clone task: a read at once, then one a
// second. A task that fails and a step the server refuses end the route as
// a failed clone task ends a clone; any other failure (a lost connection, a
// read the server refuses) passes on. Either way after the removal.
Outcome make(Session& session, const MoRef& template_vm, const std::string& name,
             const MoRef& folder, const CloneSpec& spec);

}  // namespace ostrel::vim::copy_route
