#pragma once
// The request bodies the typed calls send and the readers of their answers,
// apart from the transport so that they can be checked on canned XML.

#include <pugixml.hpp>

#include <string>
#include <vector>

#include "server/vim.h"

namespace ostrel::vim::wire {

// Objects per page of a property read; the server may send fewer. Large
// enough that a datacenter of ten thousand machines is scanned in one page
// (each further page is a round trip), small enough that a page stays a few
// MiB whatever the inventory.
inline constexpr int MAX_OBJECTS = 10000;

// One property specification: a managed object type and its paths.
struct PropSpec {
  std::string type;
  std::vector<std::string> paths;
};

// One traversal from a starting object over one of its properties.
struct Traversal {
  std::string type;  // the starting object's type
  std::string path;  // the property that lists the objects to visit
  // A name other traversals follow it by, and the names of the traversals
  // followed from the objects it visits (a folder tree: "folders" over
  // Folder.childEntity, following "folders").
  std::string name = {};
  std::vector<std::string> follow = {};
};

// The start of a property read: an object, whether it is reported itself,
// and the traversals from it (`more` after `traversal`; a named traversal is
// defined there once and followed by its name).
struct ObjSpec {
  MoRef obj;
  bool skip = false;
  std::optional<Traversal> traversal;
  std::vector<Traversal> more = {};
};

// RetrievePropertiesEx's body (specSet and options), elements in the WSDL's
// order.
std::string retrieve_body(const MoRef& collector, const std::vector<PropSpec>& props,
                          const std::vector<ObjSpec>& objects);
// The body of ContinueRetrievePropertiesEx and of CancelRetrievePropertiesEx,
// which take the same two elements: _this, then token.
std::string continue_body(const MoRef& collector, const std::string& token);

// CloneVM_Task's body.
std::string clone_body(const MoRef& vm, const MoRef& folder, const std::string& name,
                       const CloneSpec& spec);
// The content of a VirtualMachineCloneSpec (a clone's `spec`).
std::string clone_spec_body(const CloneSpec& spec);
// The content of a clone's `config` (a VirtualMachineConfigSpec): the fields
// the change sets, in the WSDL's order.
std::string config_change_body(const ConfigChange& change);

// The content of a clone's `customization` (a CustomizationSpec), elements
// and types in the WSDL's order.
std::string customization_body(const Customization& customization);

// QueryEvents' body: the events of `entity` itself of the given types.
std::string query_events_body(const MoRef& event_manager, const MoRef& entity,
                              const std::vector<std::string>& types);
// The events of a QueryEvents answer, in the answer's order.
std::vector<Event> events(pugi::xml_node response);

// One object of a property answer (`objects` element). A missingSet raises
// ServerFault with the inner fault.
struct ObjectContent {
  MoRef obj;
  std::vector<std::pair<std::string, pugi::xml_node>> props;  // name → <val>
  pugi::xml_node find(std::string_view name) const;
};
ObjectContent object_content(pugi::xml_node objects);

// A RetrieveResult (`returnval` of either retrieve call): its objects and the
// token for the next page ("" on the last one).
std::string page_token(pugi::xml_node returnval);

ServiceContent service_content(pugi::xml_node returnval);
TaskInfo task_info(pugi::xml_node val);
std::vector<GuestNic> guest_net(pugi::xml_node val);
// The references of an ArrayOfManagedObjectReference <val>.
std::vector<MoRef> morefs(pugi::xml_node val);

}  // namespace ostrel::vim::wire
