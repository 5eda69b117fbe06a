#include "server/host_tree.h"

#include <algorithm>

#include "common/failure.h"
#include "server/entity_name.h"
#include "server/vim_config.h"
#include "server/vim_wire.h"
#include "server/xml.h"

namespace ostrel::vim::placement {

namespace {

using vim::wire::ObjectContent;
using vim::wire::Traversal;
using xml::append_element;
using xml::append_moref;

template <class T>
const T* find_ref(const std::vector<T>& items, const MoRef& ref) {
  for (const auto& item : items)
    if (item.ref == ref) return &item;
  return nullptr;
}

std::string name_of(const ObjectContent& c) {
  pugi::xml_node v = c.find("name");
  return v ? unescaped_name(v.text().get()) : std::string();
}

std::vector<MoRef> refs_of(const ObjectContent& c, std::string_view path) {
  pugi::xml_node v = c.find(path);
  return v ? vim::wire::morefs(v) : std::vector<MoRef>{};
}

bool is_compute(const std::string& type) { return type == "ComputeResource" || type == "ClusterComputeResource"; }
bool is_pool(const std::string& type) { return type == "ResourcePool" || type == "VirtualApp"; }

// The text of a task's fault, or "" for a task that succeeded; a fault of
// the request itself the same way.
template <class Start>
std::string run_task(Session& session, Start start) {
  try {
    TaskInfo info = follow_task(session, start());
    if (info.state == "success") return "";
    return info.error_text;
  } catch (const ServerFault& f) {
    return describe(f);
  }
}

}  // namespace

const Folder* HostTree::folder(const MoRef& ref) const { return find_ref(folders, ref); }
const Compute* HostTree::compute(const MoRef& ref) const { return find_ref(computes, ref); }
const Host* HostTree::host(const MoRef& ref) const { return find_ref(hosts, ref); }
const Pool* HostTree::pool(const MoRef& ref) const { return find_ref(pools, ref); }

HostTree read_host_tree(Session& session, const MoRef& datacenter) {
  HostTree tree;
  const Traversal folders{"Folder", "childEntity", "folders", {"folders", "hosts", "pools"}};
  const Traversal hosts{"ComputeResource", "host", "hosts"};
  const Traversal roots{"ComputeResource", "resourcePool", "pools", {"children"}};
  const Traversal children{"ResourcePool", "resourcePool", "children", {"children"}};
  session.retrieve(
      {{datacenter.type, {"hostFolder"}},
       {"Folder", {"name", "childEntity"}},
       {"ComputeResource", {"name", "host", "resourcePool"}},
       {"ClusterComputeResource", {"configurationEx"}},
       {"HostSystem", {"name", "runtime.connectionState", "runtime.inMaintenanceMode", "vm"}},
       {"ResourcePool", {"name", "parent"}}},
      {{datacenter, false, Traversal{datacenter.type, "hostFolder", "", {"folders"}}, {folders, hosts, roots, children}}},
      [&](const ObjectContent& c) {
        const std::string& type = c.obj.type;
        if (c.obj == datacenter) {
          if (pugi::xml_node v = c.find("hostFolder")) tree.host_folder = xml::moref(v);
        } else if (type == "Folder") {
          tree.folders.push_back({c.obj, name_of(c), refs_of(c, "childEntity")});
        } else if (is_compute(type)) {
          Compute compute{c.obj, name_of(c), type == "ClusterComputeResource", false, {}, refs_of(c, "host"), {}};
          if (pugi::xml_node v = c.find("resourcePool")) compute.root_pool = xml::moref(v);
          if (pugi::xml_node v = c.find("configurationEx")) {
            compute.drs = wire::drs_enabled(v);
            compute.rules = wire::rules(v);
          }
          tree.computes.push_back(std::move(compute));
        } else if (type == "HostSystem") {
          Host host{c.obj, name_of(c), {}, false, refs_of(c, "vm").size()};
          if (pugi::xml_node v = c.find("runtime.connectionState")) host.connection = v.text().get();
          if (pugi::xml_node v = c.find("runtime.inMaintenanceMode")) host.maintenance = v.text().as_bool();
          tree.hosts.push_back(std::move(host));
        } else if (is_pool(type)) {
          Pool pool{c.obj, name_of(c), {}, type == "VirtualApp"};
          if (pugi::xml_node v = c.find("parent")) pool.parent = xml::moref(v);
          tree.pools.push_back(std::move(pool));
        }
      });
  if (tree.host_folder.empty()) throw LookupError("the datacenter has no hostFolder");
  return tree;
}

bool Datastore::writable_on(const MoRef& host) const {
  for (const auto& m : mounts)
    if (m.host == host) return m.mounted && m.accessible && m.access_mode == "readWrite";
  return false;
}

const Datastore* Storage::datastore(const MoRef& ref) const { return find_ref(datastores, ref); }

Storage read_storage(Session& session, const MoRef& datacenter) {
  Storage storage;
  std::vector<MoRef> order;
  std::vector<Datastore> read;
  const Traversal folders{"Folder", "childEntity", "dsfolders", {"dsfolders"}};
  session.retrieve(
      {{datacenter.type, {"datastore"}},
       {"Datastore", {"name", "summary", "host"}},
       {"StoragePod", {"name", "childEntity", "podStorageDrsEntry"}}},
      {{datacenter, false, Traversal{datacenter.type, "datastore"},
        {Traversal{datacenter.type, "datastoreFolder", "", {"dsfolders"}}, folders}}},
      [&](const ObjectContent& c) {
        if (c.obj == datacenter) {
          order = refs_of(c, "datastore");
        } else if (c.obj.type == "Datastore") {
          Datastore ds{c.obj, name_of(c), 0, "normal", {}};
          if (pugi::xml_node s = c.find("summary")) {
            ds.free_space = s.child("freeSpace").text().as_llong();
            if (pugi::xml_node m = s.child("maintenanceMode")) ds.maintenance = m.text().get();
          }
          if (pugi::xml_node v = c.find("host")) ds.mounts = wire::mounts(v);
          read.push_back(std::move(ds));
        } else if (c.obj.type == "StoragePod") {
          Pod pod{c.obj, name_of(c), false, refs_of(c, "childEntity")};
          if (pugi::xml_node e = c.find("podStorageDrsEntry"))
            pod.storage_drs = e.child("storageDrsConfig").child("podConfig").child("enabled").text().as_bool();
          storage.pods.push_back(std::move(pod));
        }
      });
  // In the datacenter's order; a datastore the list names but the read did
  // not report is gone from the server (removed in between).
  for (const auto& ref : order)
    if (const Datastore* ds = find_ref(read, ref)) storage.datastores.push_back(*ds);
  return storage;
}

Recommendation recommend_datastore(Session& session, const ClonePlacement& placement) {
  const MoRef& manager = session.content().storage_resource_manager;
  if (manager.empty()) return {std::nullopt, "the server has no storage resource manager"};
  try {
    auto doc = session.call("RecommendDatastores", wire::recommend_body(manager, placement));
    return wire::recommendation(doc.document_element().child("returnval"));
  } catch (const ServerFault& f) {
    return {std::nullopt, describe(f)};
  }
}

std::string set_anti_affinity_rule(Session& session, const MoRef& cluster, const std::string& name,
                                   const std::vector<MoRef>& vms, std::optional<int> existing_key) {
  return run_task(session, [&] {
    auto doc = session.call("ReconfigureComputeResource_Task", wire::rule_body(cluster, name, vms, existing_key));
    return xml::moref(doc.document_element().child("returnval"));
  });
}

std::string remove_rule(Session& session, const MoRef& cluster, int key) {
  return run_task(session, [&] {
    auto doc = session.call("ReconfigureComputeResource_Task", wire::remove_rule_body(cluster, key));
    return xml::moref(doc.document_element().child("returnval"));
  });
}

namespace wire {

std::string recommend_body(const MoRef& manager, const ClonePlacement& p) {
  // StoragePlacementSpec: type, priority, vm, podSelectionSpec, cloneSpec,
  // cloneName, configSpec, relocateSpec, resourcePool, host, folder.
  std::string b;
  append_moref(b, "_this", manager);
  b += "<storageSpec>";
  append_element(b, "type", "clone");
  append_moref(b, "vm", p.vm);
  b += "<podSelectionSpec>";
  append_moref(b, "storagePod", p.pod);
  b += "</podSelectionSpec>";
  b += "<cloneSpec>" + vim::wire::clone_spec_body(p.clone_spec) + "</cloneSpec>";
  append_element(b, "cloneName", p.clone_name);
  if (!p.clone_spec.location.pool.empty()) append_moref(b, "resourcePool", p.clone_spec.location.pool);
  if (!p.clone_spec.location.host.empty()) append_moref(b, "host", p.clone_spec.location.host);
  append_moref(b, "folder", p.folder);
  b += "</storageSpec>";
  return b;
}

Recommendation recommendation(pugi::xml_node returnval) {
  for (pugi::xml_node r : returnval.children("recommendations"))
    for (pugi::xml_node a : r.children("action"))
      if (std::string_view(a.attribute("xsi:type").value()) == "StoragePlacementAction")
        if (pugi::xml_node d = a.child("destination"); d && d.attribute("type")) return {xml::moref(d), ""};
  // No recommendation: the server's faults say why, where it gave any.
  std::string reason;
  for (pugi::xml_node f : returnval.child("drsFault").children("faultsByVm"))
    for (pugi::xml_node fault : f.children("fault")) {
      std::string text = xml::localized_fault(fault).message;
      if (text.empty()) text = xml::localized_fault(fault).type;
      if (!text.empty()) reason += (reason.empty() ? "" : "; ") + text;
    }
  return {std::nullopt, reason.empty() ? std::string("no recommendation") : reason};
}

namespace {

// A ClusterConfigSpecEx of one rule change: ComputeResourceConfigSpec's
// fields (none set), then rulesSpec, whose ClusterRuleSpec is the
// ArrayUpdateSpec's operation and removeKey, then info.
std::string rules_spec_body(const MoRef& cluster, const std::string& rule_spec) {
  std::string b;
  append_moref(b, "_this", cluster);
  b += "<spec xsi:type=\"ClusterConfigSpecEx\"><rulesSpec>" + rule_spec + "</rulesSpec></spec>";
  append_element(b, "modify", "true");
  return b;
}

}  // namespace

std::string rule_body(const MoRef& cluster, const std::string& name, const std::vector<MoRef>& vms,
                      std::optional<int> existing_key) {
  // ClusterAntiAffinityRuleSpec: ClusterRuleInfo's key, status, enabled,
  // name, mandatory, userCreated, inCompliance, ruleUuid; then vm.
  std::string s;
  append_element(s, "operation", existing_key ? "edit" : "add");
  s += "<info xsi:type=\"ClusterAntiAffinityRuleSpec\">";
  if (existing_key) append_element(s, "key", std::to_string(*existing_key));
  append_element(s, "enabled", "true");
  append_element(s, "name", name);
  append_element(s, "mandatory", "false");
  for (const auto& vm : vms) append_moref(s, "vm", vm);
  s += "</info>";
  return rules_spec_body(cluster, s);
}

std::string remove_rule_body(const MoRef& cluster, int key) {
  std::string s;
  append_element(s, "operation", "remove");
  s += "<removeKey xsi:type=\"xsd:int\">" + std::to_string(key) + "</removeKey>";
  return rules_spec_body(cluster, s);
}

std::vector<Rule> rules(pugi::xml_node configuration) {
  std::vector<Rule> out;
  for (pugi::xml_node r : configuration.children("rule")) {
    Rule rule;
    rule.key = r.child("key").text().as_int();
    rule.type = r.attribute("xsi:type").value();
    rule.name = xml::child_text(r, "name");
    for (pugi::xml_node vm : r.children("vm")) rule.vms.push_back(xml::moref(vm));
    out.push_back(std::move(rule));
  }
  return out;
}

bool drs_enabled(pugi::xml_node configuration) {
  return configuration.child("drsConfig").child("enabled").text().as_bool();
}

std::vector<Mount> mounts(pugi::xml_node host_mounts) {
  std::vector<Mount> out;
  for (pugi::xml_node m : host_mounts.children("DatastoreHostMount")) {
    pugi::xml_node info = m.child("mountInfo");
    // mounted and accessible are optional: a server that leaves them out
    // reports a mount in use.
    pugi::xml_node mounted = info.child("mounted"), accessible = info.child("accessible");
    out.push_back({xml::moref(m.child("key")), !mounted || mounted.text().as_bool(),
                   !accessible || accessible.text().as_bool(), xml::child_text(info, "accessMode")});
  }
  return out;
}

}  // namespace wire

}  // namespace ostrel::vim::placement
