#pragma once
// Typed vSphere calls over one logged-in session. A Session is safe to use
// from several threads at once: calls run concurrently (one transfer handle
// per thread, shared connections and TLS sessions), never serialised behind
// one lock for their whole duration.

#include <pugixml.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/secret.h"
#include "server/vim_types.h"

namespace ostrel::soap {
struct Endpoint;
}

namespace ostrel::vim {

namespace wire {
struct PropSpec;
struct ObjSpec;
struct ObjectContent;
}  // namespace wire

// How long making a connection (TCP and TLS handshake) may take, and how long
// an open call may go without receiving anything. A loaded vCenter can be
// slow to accept and take minutes over a large property read.
struct Limits {
  std::chrono::milliseconds connect{30'000};
  std::chrono::seconds idle{300};
};
// The limits of log-ins that set none (those of `_connect`). Only tests
// change them, to reach the time-out paths quickly.
Limits& default_limits();

struct LoginParams {
  std::string server;  // host name or address
  int port = 443;      // the configuration's "port" when set
  std::string user;
  Secret password;
  bool insecure = false;  // true: the certificate is not validated
  std::string pin;        // see soap::Endpoint
  std::string ca_file;
  // Unset: default_limits().
  std::optional<Limits> limits;
};

// The transport's endpoint of a log-in.
soap::Endpoint endpoint(const LoginParams& params);

// One object's property, as the server answered it.
struct PropertyValue {
  MoRef obj;
  std::string path;
  pugi::xml_document value;  // the <val> element, namespaces resolved
};

struct TaskInfo {
  std::string state;       // "queued", "running", "success" or "error"
  std::string error_text;  // the fault's text form when state is "error"
  std::string error_type;  // the fault's type ("NotSupported"...) when state is "error"
  std::optional<MoRef> result;  // a MoRef result (the new machine of a clone)
};

struct GuestNic {
  // deviceConfigId: the key of the machine's virtual adapter (4000 and up),
  // or -1 for an interface the guest made itself (a container bridge, a
  // tunnel). Nothing when the server left it out.
  std::optional<int> device_config_id;
  bool has_ip_config = false;
  std::vector<std::string> addresses;  // ipConfig.ipAddress[].ipAddress, in order
};

// One event of the server's history, as far as the program reads it.
struct Event {
  std::string type;     // its type name ("CustomizationSucceeded")
  long long key = 0;    // rises with each new event
  std::string reason;   // CustomizationFailed and its subtypes, from API 7.0
  std::string message;  // fullFormattedMessage
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Retrieves the service content (no log-in needed) and logs in. Raises
  // ServerFault for a fault, CertificateError, TimeoutError, ConnectionError.
  // The password is never logged.
  static std::shared_ptr<Session> login(const LoginParams& params);
  ~Session();

  // Ends the session on the server (once; later calls do nothing).
  void logout();
  // The service content read at log-in.
  const ServiceContent& content() const;
  // Freshly retrieved service content.
  ServiceContent retrieve_content();

  Object object(MoRef ref) { return Object{shared_from_this(), std::move(ref)}; }

  // Reads one property path of many objects in one RetrievePropertiesEx,
  // paged with ContinueRetrievePropertiesEx; answers in the order of `objs`
  // with an entry for each object that has the property set. A property the
  // server could not read (missingSet) raises ServerFault.
  // `value.document_element()` is the <val> element itself (its xsi:type and
  // `type` attributes, its content).
  std::vector<PropertyValue> read_property(const std::vector<MoRef>& objs, const std::string& path);
  // One property read of any shape (server/vim_wire.h), through all its
  // pages: each object of the answer goes to `each` while its page is alive.
  void retrieve(const std::vector<wire::PropSpec>& props, const std::vector<wire::ObjSpec>& objects,
                const std::function<void(const wire::ObjectContent&)>& each);
  // The names read below are unescaped (server/entity_name.h): "a/b" for
  // the "a%2fb" the server keeps.
  // `name` of each object, in the order given (one round trip, paged).
  std::vector<std::string> read_names(const std::vector<MoRef>& objs);
  // A machine's `name`, `config.uuid` (its firmware UUID, which the guest
  // sees in its SMBIOS tables) and `runtime.host` in one round trip. The
  // UUID is empty when the server reports none, the name when the machine
  // has none, the host when it runs on none.
  struct MachineIdentity {
    std::string name;
    std::string uuid;
    MoRef host;
  };
  MachineIdentity read_machine_identity(const MoRef& vm);
  // A list of MoRefs held by a property (childEntity, datastore, resourcePool,
  // view...). Empty when unset.
  std::vector<MoRef> read_refs(const MoRef& obj, const std::string& path);
  // A single MoRef property (hostFolder, vmFolder, parent...).
  std::optional<MoRef> read_ref(const MoRef& obj, const std::string& path);
  // Each child of `obj`'s list property `path` with its name, in the list's
  // order, in one round trip (a traversal from the object). An object the
  // server lists but no longer reports is left out.
  std::vector<std::pair<MoRef, std::string>> read_refs_with_names(const MoRef& obj,
                                                                   const std::string& path);

  MoRef create_container_view(const MoRef& container, const std::vector<std::string>& types,
                              bool recursive);
  void destroy_view(const MoRef& view);
  // The machines of a container view with their names, in the order of the
  // view's `view` list, in one round trip (paged).
  std::vector<std::pair<MoRef, std::string>> view_objects_with_names(const MoRef& view,
                                                                     const std::string& type);
  // The virtual machines of a container view with their names and whether
  // each is a template, in the order of the view's `view` list, in one round
  // trip (paged).
  std::vector<ScannedMachine> view_machines(const MoRef& view);

  // Starts CloneVM_Task; returns the task at once.
  MoRef clone_vm(const MoRef& vm, const MoRef& folder, const std::string& name,
                 const CloneSpec& spec);
  // A fresh read of the task's info.
  TaskInfo task_info(const MoRef& task);
  // A fresh read of guest.net.
  std::vector<GuestNic> guest_net(const MoRef& vm);
  void reboot_guest(const MoRef& vm);
  // The events of `entity` itself whose type is one of `types`, in one
  // QueryEvents call, in the order the server answers them.
  std::vector<Event> entity_events(const MoRef& entity, const std::vector<std::string>& types);
  // A fresh read of runtime.powerState: "poweredOn", "poweredOff" or
  // "suspended".
  std::string power_state(const MoRef& vm);
  // Starts PowerOffVM_Task; returns the task at once.
  MoRef power_off_vm(const MoRef& vm);
  // Starts Destroy_Task, which removes the object (a machine with its
  // files); returns the task at once.
  MoRef destroy(const MoRef& obj);
  // CurrentTime: a cheap call that keeps the session alive.
  void current_time();

  // One raw call: the body of the method element (already escaped) goes
  // inside <method xmlns="urn:vim25">; answers the parsed returnval's parent
  // (the document's element is "{method}Response", namespaces resolved, see
  // server/xml.h for the helpers that read it).
  // For the typed calls above and for the rarer ones (file and disk managers,
  // CreateVM_Task, PowerOnVM_Task, Destroy_Task).
  pugi::xml_document call(const std::string& method, const std::string& body_xml);

  struct Impl;

 private:
  explicit Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// XML-escapes a text for an element's content or an attribute value.
std::string xml_escape(std::string_view text);

}  // namespace ostrel::vim
