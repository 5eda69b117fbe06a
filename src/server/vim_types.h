#pragma once
// The vSphere data the operations hand around: managed object references,
// the service content and the clone specification.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::vim {

// A managed object reference: its type ("VirtualMachine") and its value
// ("vm-42"), exactly as the server names it.
struct MoRef {
  std::string type;
  std::string value;
  bool empty() const { return value.empty(); }
  friend bool operator==(const MoRef&, const MoRef&) = default;
};

class Session;

// A machine of an inventory scan: its reference, its name and whether it is
// a template (config.template).
struct ScannedMachine {
  MoRef ref;
  std::string name;
  bool is_template = false;
};

// A managed object together with the session through which it is reached,
// so that an operation given only the object can still talk to the server.
struct Object {
  std::shared_ptr<Session> session;
  MoRef ref;
};

// What RetrieveServiceContent answers that the program uses.
struct ServiceContent {
  std::string full_name;    // about.fullName
  std::string api_version;  // about.apiVersion
  std::string api_type;     // about.apiType: "HostAgent" (ESXi) or "VirtualCenter"
  MoRef root_folder;
  MoRef property_collector;
  MoRef view_manager;
  MoRef session_manager;
  MoRef file_manager;
  MoRef virtual_disk_manager;
  MoRef event_manager;
  MoRef storage_resource_manager;
};

struct RelocateSpec {
  MoRef datastore;
  MoRef pool;
  std::string disk_move_type = {};  // "" leaves it out; "createNewChildDiskBacking" for a linked clone
  MoRef host = {};                  // empty leaves it out: the pool's compute resource places the machine
};

// The network an adapter is put on: a standard port group, by its name and
// reference, or a distributed port group, by its switch's uuid and its key.
struct NetworkBacking {
  std::string device_name;
  MoRef network;
  std::string switch_uuid;
  std::string portgroup_key;
  bool distributed() const { return !switch_uuid.empty(); }
};

// What a clone changes of the template's configuration; each unset part is
// left out of the request.
struct ConfigChange {
  std::optional<int> num_cpus;
  std::optional<int> num_cores_per_socket;  // set only where the template's does not divide num_cpus
  std::optional<long long> memory_mb;
  std::optional<std::string> annotation;
  // The first network adapter's new network, and that adapter as the
  // template has it with the new backing in place (a <device> element), for
  // the clone's device edit.
  std::optional<NetworkBacking> network;
  std::string nic_device_xml;
};

// The guest customization of a Linux clone (a CustomizationSpec): its host
// name and domain, the name servers, and one setting per network adapter of
// the template in device order, a fixed address for the first and DHCP for
// every other.
struct Customization {
  std::string host_name;
  std::string domain;
  std::vector<std::string> dns_servers;
  std::vector<std::string> dns_suffixes;
  std::string ip_address;
  std::string subnet_mask;
  std::string gateway;  // empty: no gateway
  size_t adapters = 1;  // the template's network adapters
};

struct CloneSpec {
  RelocateSpec location;
  bool power_on = false;
  std::optional<ConfigChange> config = {};
  std::optional<Customization> customization = {};
  std::optional<MoRef> snapshot = {};  // a linked clone's snapshot of the template
};

}  // namespace ostrel::vim
