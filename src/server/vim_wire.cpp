/*
 * Builds the request bodies of vSphere calls as XML text and reads the answers into plain structs.
 * Optional parts that are unset leave no element, and the rest are appended in the order the
 * schema gives, so new elements must go in at their schema position. For a property read,
 * object_content first splits one object into named values; the value that find picks out then
 * goes to a reader such as task_info, guest_net or morefs. Absent children read as empty values,
 * except where object_content and service_content throw.
 */
#include "server/vim_wire.h"

#include <charconv>

#include "common/failure.h"
#include "server/xml.h"

namespace ostrel::vim::wire {

using xml::append_element;
using xml::append_moref;

std::string retrieve_body(const MoRef& collector, const std::vector<PropSpec>& props,
                          const std::vector<ObjSpec>& objects) {
  std::string b;
  b.reserve(256 + objects.size() * 64);
  append_moref(b, "_this", collector);
  b += "<specSet>";
  for (const auto& p : props) {
    b += "<propSet>";
    append_element(b, "type", p.type);
    for (const auto& path : p.paths) append_element(b, "pathSet", path);
    b += "</propSet>";
  }
  for (const auto& o : objects) {
    b += "<objectSet>";
    append_moref(b, "obj", o.obj);
    append_element(b, "skip", o.skip ? "true" : "false");
    auto traversal = [&](const Traversal& t) {
      // TraversalSpec: name (of SelectionSpec), type, path, skip, selectSet.
      b += "<selectSet xsi:type=\"TraversalSpec\">";
      // An unnamed traversal cannot be followed by others, so it gets no name element rather than
      // an empty one.
      if (!t.name.empty()) append_element(b, "name", t.name);
      append_element(b, "type", t.type);
      append_element(b, "path", t.path);
      append_element(b, "skip", "false");
      // Each followed name becomes a selectSet with a name and no xsi:type, a reference to a
      // traversal defined elsewhere in the request. That is how a folder traversal can follow
      // itself down a tree without being nested in itself.
      for (const auto& f : t.follow) {
        b += "<selectSet>";
        append_element(b, "name", f);
        b += "</selectSet>";
      }
      b += "</selectSet>";
    };
    if (o.traversal) traversal(*o.traversal);
    for (const auto& t : o.more) traversal(t);
    b += "</objectSet>";
  }
  b += "</specSet><options><maxObjects>" + std::to_string(MAX_OBJECTS) + "</maxObjects></options>";
  return b;
}

std::string continue_body(const MoRef& collector, const std::string& token) {
  std::string b;
  append_moref(b, "_this", collector);
  append_element(b, "token", token);
  return b;
}

std::string clone_body(const MoRef& vm, const MoRef& folder, const std::string& name,
                       const CloneSpec& spec) {
  std::string b;
  append_moref(b, "_this", vm);
  append_moref(b, "folder", folder);
  append_element(b, "name", name);
  b += "<spec>" + clone_spec_body(spec) + "</spec>";
  return b;
}

std::string clone_spec_body(const CloneSpec& spec) {
  // VirtualMachineCloneSpec: location, template, config, customization,
  // powerOn, snapshot; within the RelocateSpec datastore, diskMoveType,
  // pool, host.
  std::string b = "<location>";
  // An empty reference means unset, so a default CloneSpec gives an empty location element.
  if (!spec.location.datastore.empty()) append_moref(b, "datastore", spec.location.datastore);
  if (!spec.location.disk_move_type.empty())
    append_element(b, "diskMoveType", spec.location.disk_move_type);
  if (!spec.location.pool.empty()) append_moref(b, "pool", spec.location.pool);
  if (!spec.location.host.empty()) append_moref(b, "host", spec.location.host);
  b += "</location>";
  append_element(b, "template", "false");
  if (spec.config) b += "<config>" + config_change_body(*spec.config) + "</config>";
  if (spec.customization) b += "<customization>" + customization_body(*spec.customization) + "</customization>";
  append_element(b, "powerOn", spec.power_on ? "true" : "false");
  if (spec.snapshot) append_moref(b, "snapshot", *spec.snapshot);
  return b;
}

std::string config_change_body(const ConfigChange& change) {
  // VirtualMachineConfigSpec: annotation, numCPUs, numCoresPerSocket,
  // memoryMB, deviceChange.
  std::string b;
  // Presence decides here, not content: an annotation set to an empty string is still written,
  // whereas an unset one leaves no element.
  if (change.annotation) append_element(b, "annotation", *change.annotation);
  if (change.num_cpus) append_element(b, "numCPUs", std::to_string(*change.num_cpus));
  if (change.num_cores_per_socket)
    append_element(b, "numCoresPerSocket", std::to_string(*change.num_cores_per_socket));
  if (change.memory_mb) append_element(b, "memoryMB", std::to_string(*change.memory_mb));
  // The device is finished XML and goes in unescaped, so whoever builds it must have escaped the
  // text within. The edit depends on this string alone; setting network without it sends no device
  // change.
  if (!change.nic_device_xml.empty())
    b += "<deviceChange><operation>edit</operation>" + change.nic_device_xml + "</deviceChange>";
  return b;
}

std::string customization_body(const Customization& c) {
  // CustomizationSpec: options, identity, globalIPSettings, nicSettingMap.
  std::string b = "<identity xsi:type=\"CustomizationLinuxPrep\">";
  // CustomizationLinuxPrep: hostName, domain, timeZone, hwClockUTC.
  b += "<hostName xsi:type=\"CustomizationFixedName\">";
  append_element(b, "name", c.host_name);
  b += "</hostName>";
  append_element(b, "domain", c.domain);
  append_element(b, "hwClockUTC", "true");
  b += "</identity><globalIPSettings>";
  for (const auto& suffix : c.dns_suffixes) append_element(b, "dnsSuffixList", suffix);
  for (const auto& server : c.dns_servers) append_element(b, "dnsServerList", server);
  b += "</globalIPSettings>";
  // One mapping per adapter, told apart by position because no macAddress is written. With
  // adapters at 3, the first gets the fixed address and the other two DHCP; with 0, no
  // nicSettingMap is written.
  for (size_t i = 0; i < c.adapters; ++i) {
    // CustomizationAdapterMapping: macAddress, adapter (CustomizationIPSettings:
    // ip, subnetMask, gateway, ...).
    b += "<nicSettingMap><adapter>";
    if (i == 0) {
      b += "<ip xsi:type=\"CustomizationFixedIp\">";
      append_element(b, "ipAddress", c.ip_address);
      b += "</ip>";
      append_element(b, "subnetMask", c.subnet_mask);
      if (!c.gateway.empty()) append_element(b, "gateway", c.gateway);
    } else {
      b += "<ip xsi:type=\"CustomizationDhcpIpGenerator\"></ip>";
    }
    b += "</adapter></nicSettingMap>";
  }
  return b;
}

std::string query_events_body(const MoRef& event_manager, const MoRef& entity,
                              const std::vector<std::string>& types) {
  // EventFilterSpec: entity (EventFilterSpecByEntity: entity, recursion), ...,
  // eventTypeId.
  std::string b;
  append_moref(b, "_this", event_manager);
  b += "<filter><entity>";
  append_moref(b, "entity", entity);
  append_element(b, "recursion", "self");
  b += "</entity>";
  for (const auto& type : types) append_element(b, "eventTypeId", type);
  b += "</filter>";
  return b;
}

std::vector<Event> events(pugi::xml_node response) {
  std::vector<Event> out;
  for (pugi::xml_node e : response.children("returnval")) {
    Event event;
    event.type = e.attribute("xsi:type").value();
    const std::string key = xml::child_text(e, "key");
    // from_chars leaves event.key at its initial value when the text is empty, not a number or too
    // large; the event is still kept.
    std::from_chars(key.data(), key.data() + key.size(), event.key);
    event.reason = xml::child_text(e, "reason");
    event.message = xml::child_text(e, "fullFormattedMessage");
    out.push_back(std::move(event));
  }
  return out;
}

pugi::xml_node ObjectContent::find(std::string_view name) const {
  // The first match wins. A property the answer lacks gives a null node, which tests false and has
  // no children.
  for (const auto& [n, v] : props)
    if (n == name) return v;
  return {};
}

ObjectContent object_content(pugi::xml_node objects) {
  ObjectContent c;
  c.obj = xml::moref(objects.child("obj"));
  // Checked before any value is read: one unreadable property fails the whole object, and only the
  // first is reported. For path name on Folder group-d1 the message ends with "(reading name of
  // Folder group-d1)".
  for (pugi::xml_node m : objects.children("missingSet")) {
    auto f = xml::localized_fault(m.child("fault"));
    throw ServerFault(f.type, f.message + " (reading " + xml::child_text(m, "path") + " of " +
                                  c.obj.type + " " + c.obj.value + ")");
  }
  // The nodes are handles into the parsed document, which must stay alive as long as props is
  // used.
  for (pugi::xml_node p : objects.children("propSet"))
    c.props.emplace_back(xml::child_text(p, "name"), p.child("val"));
  return c;
}

std::string page_token(pugi::xml_node returnval) { return xml::child_text(returnval, "token"); }

ServiceContent service_content(pugi::xml_node r) {
  ServiceContent c;
  pugi::xml_node about = r.child("about");
  c.full_name = xml::child_text(about, "fullName");
  c.api_version = xml::child_text(about, "apiVersion");
  c.api_type = xml::child_text(about, "apiType");
  c.root_folder = xml::moref(r.child("rootFolder"));
  c.property_collector = xml::moref(r.child("propertyCollector"));
  c.view_manager = xml::moref(r.child("viewManager"));
  c.session_manager = xml::moref(r.child("sessionManager"));
  c.file_manager = xml::moref(r.child("fileManager"));
  c.virtual_disk_manager = xml::moref(r.child("virtualDiskManager"));
  c.event_manager = xml::moref(r.child("eventManager"));
  c.storage_resource_manager = xml::moref(r.child("storageResourceManager"));
  // Just these three are required. Other references may stay empty, so code that uses one, such as
  // event_manager, must expect that.
  if (c.property_collector.empty() || c.session_manager.empty() || c.root_folder.empty())
    throw ProtocolError("the service content lacks the session manager, property "
                        "collector or root folder");
  return c;
}

TaskInfo task_info(pugi::xml_node val) {
  TaskInfo t;
  t.state = xml::child_text(val, "state");
  // An error element counts whatever the state says. The branch after it gives a task in state
  // error a text even when no fault came with it.
  if (pugi::xml_node err = val.child("error")) {
    auto f = xml::localized_fault(err);
    t.error_type = f.type;
    t.error_text = "vim.fault." + f.type + ": " + f.message;
  } else if (t.state == "error") {
    t.error_type = "SystemError";
    t.error_text = "vim.fault.SystemError: the task failed without reporting a fault";
  }
  pugi::xml_node result = val.child("result");
  // A reference carries a plain type attribute next to its xsi:type; a string result has only the
  // latter and leaves result unset.
  if (result && result.attribute("type")) t.result = xml::moref(result);
  return t;
}

std::vector<GuestNic> guest_net(pugi::xml_node val) {
  std::vector<GuestNic> nics;
  for (pugi::xml_node nic : val.children("GuestNicInfo")) {
    GuestNic g;
    if (nic.child("deviceConfigId")) {
      // Trimmed, as a server may write the value between blanks.
      std::string text = xml::child_text(nic, "deviceConfigId");
      // For text that is all blanks the search gives npos, so this erases everything; on the next
      // line npos + 1 wraps to 0 and the string stays empty.
      text.erase(0, text.find_first_not_of(" \t\r\n"));
      text.erase(text.find_last_not_of(" \t\r\n") + 1);
      int value = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      // Both checks are needed: from_chars would accept the 40 of "40x", and comparing end rejects
      // such a partial read. On failure the key stays unset, which differs from a key of -1.
      if (ec == std::errc() && end == text.data() + text.size()) g.device_config_id = value;
    }
    pugi::xml_node ip = nic.child("ipConfig");
    g.has_ip_config = static_cast<bool>(ip);
    // The outer ipAddress is an entry and the inner one its text. Addresses listed directly under
    // the adapter are not read.
    for (pugi::xml_node a : ip.children("ipAddress")) g.addresses.push_back(xml::child_text(a, "ipAddress"));
    nics.push_back(std::move(g));
  }
  return nics;
}

std::vector<MoRef> morefs(pugi::xml_node val) {
  std::vector<MoRef> refs;
  for (pugi::xml_node r : val.children("ManagedObjectReference")) refs.push_back(xml::moref(r));
  return refs;
}

}  // namespace ostrel::vim::wire
