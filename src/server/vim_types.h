#pragma once
// The vSphere data the operations hand around: managed object references,
// the service content and the clone specification.

#include <memory>
#include <string>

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
};

struct RelocateSpec {
  MoRef datastore;
  MoRef pool;
};

struct CloneSpec {
  RelocateSpec location;
  bool power_on = false;
};

}  // namespace ostrel::vim
