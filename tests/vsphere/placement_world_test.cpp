// The simulator's placement world (-placement) read on the wire as a tool
// reads a vCenter: the host-folder tree in one traversal, clusters with and
// without DRS, host states and their machines, datastore mounts, datastore
// clusters; and world files it refuses.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "server/vim.h"
#include "server/vim_wire.h"
#include "server/xml.h"
#include "support/process.h"
#include "support/vsim.h"

namespace ostrel {
namespace {

using nlohmann::json;
using vim::MoRef;

constexpr long long GIB = 1LL << 30;

// Folders East/Labs holding a cluster without DRS (hosts in each state),
// a DRS cluster, a standalone host; datastores mounted on some hosts, read-
// only or inaccessible on others, one in maintenance, one mounted nowhere;
// a datastore cluster with Storage DRS and one without.
const char* const WORLD = R"({
  "host_folder": [
    {"folder": "East", "children": [
      {"folder": "Labs", "children": [
        {"cluster": "Lab", "drs": false,
         "hosts": [{"name": "Lab-esx1", "vms": 2}, {"name": "Lab-esx2"},
                   {"name": "Lab-esx3", "maintenance": true}, {"name": "Lab-esx4", "connected": false}],
         "pools": [{"name": "web", "pools": [{"name": "deep"}]}, {"vapp": "app1"}]}]}]},
    {"cluster": "Prod",
     "hosts": [{"name": "Prod-esx1", "vms": 1}, {"name": "Prod-esx2"}, {"name": "Prod-esx3"}],
     "pools": [{"name": "web"}]},
    {"host": "esx-solo", "vms": 1, "pools": [{"name": "solo-pool"}]}
  ],
  "datastores": [
    {"name": "labds", "free_gib": 500, "mounts": ["Lab-esx1", "Lab-esx2", "Lab-esx3", "Lab-esx4"]},
    {"name": "shared1", "free_gib": 100, "mounts": ["Prod-esx1", "Prod-esx2", "Prod-esx3", "esx-solo"],
     "read_only_on": ["Lab-esx2"]},
    {"name": "ds-1", "free_gib": 50, "mounts": ["Prod-esx1", "Prod-esx2"]},
    {"name": "ds-2", "free_gib": 80, "mounts": ["Prod-esx2", "Prod-esx3"], "inaccessible_on": ["Prod-esx1"]},
    {"name": "ds-3", "free_gib": 900, "mounts": ["Prod-esx3"], "maintenance": "inMaintenance"},
    {"name": "orphan"}
  ],
  "datastore_clusters": [
    {"name": "pod1", "members": ["ds-1", "ds-2", "ds-3"]},
    {"name": "pod-manual", "sdrs": false, "members": ["shared1"]}
  ]
})";

std::shared_ptr<vim::Session> log_in(const test::Vsim& sim) {
  vim::LoginParams p;
  p.server = "127.0.0.1";
  p.port = sim.port();
  p.user = sim.user();
  p.password = Secret(sim.password());
  p.insecure = true;
  return vim::Session::login(p);
}

// One object of a read: its type and each property's <val>, kept.
struct Obj {
  std::string type;
  std::map<std::string, std::shared_ptr<pugi::xml_document>> props;
  pugi::xml_node val(const std::string& path) const {
    auto it = props.find(path);
    return it == props.end() ? pugi::xml_node() : it->second->document_element();
  }
  std::string text(const std::string& path) const { return val(path).text().as_string(); }
  std::vector<std::string> refs(const std::string& path) const {
    std::vector<std::string> out;
    for (const auto& r : vim::wire::morefs(val(path))) out.push_back(r.value);
    return out;
  }
};

// Objects by reference value, and their names to find them by.
struct Read {
  std::map<std::string, Obj> objs;
  std::map<std::string, std::string> by_name;  // "Type name" → reference value
  const Obj& named(const std::string& type, const std::string& name) const {
    auto it = by_name.find(type + " " + name);
    if (it == by_name.end()) throw std::runtime_error("no " + type + " " + name);
    return objs.at(it->second);
  }
  std::vector<std::string> names(const std::vector<std::string>& refs) const {
    std::vector<std::string> out;
    for (const auto& r : refs) out.push_back(objs.count(r) ? objs.at(r).text("name") : "?" + r);
    return out;
  }
};

void keep(Read& read, const vim::wire::ObjectContent& o) {
  Obj& obj = read.objs[o.obj.value];
  obj.type = o.obj.type;
  for (const auto& [name, val] : o.props) {
    auto doc = std::make_shared<pugi::xml_document>();
    doc->append_copy(val);
    obj.props[name] = doc;
  }
  read.by_name[obj.type + " " + obj.text("name")] = o.obj.value;
}

// The host-folder tree in one read: folders over childEntity, compute
// resources over host and resourcePool, pools over resourcePool.
Read host_tree(vim::Session& s, const MoRef& host_folder) {
  using vim::wire::Traversal;
  Read read;
  std::vector<vim::wire::PropSpec> props = {
      {"Folder", {"name", "childEntity"}},
      {"ClusterComputeResource", {"name", "configurationEx", "host", "resourcePool"}},
      {"ComputeResource", {"name", "host", "resourcePool"}},
      {"HostSystem", {"name", "runtime.connectionState", "runtime.inMaintenanceMode", "vm"}},
      {"ResourcePool", {"name", "parent"}},
      {"VirtualApp", {"name", "parent"}},
  };
  vim::wire::ObjSpec start{host_folder, false,
                           Traversal{"Folder", "childEntity", "folders", {"folders", "hosts", "pools"}},
                           {Traversal{"ComputeResource", "host", "hosts"},
                            Traversal{"ComputeResource", "resourcePool", "pools", {"children"}},
                            Traversal{"ResourcePool", "resourcePool", "children", {"children"}}}};
  s.retrieve(props, {start}, [&](const vim::wire::ObjectContent& o) { keep(read, o); });
  return read;
}

struct Datacenter {
  MoRef host_folder, datastore_folder;
  std::vector<MoRef> datastores;
};

Datacenter datacenter(vim::Session& s) {
  for (const MoRef& dc : s.read_refs(s.content().root_folder, "childEntity"))
    if (dc.type == "Datacenter")
      return {*s.read_ref(dc, "hostFolder"), *s.read_ref(dc, "datastoreFolder"), s.read_refs(dc, "datastore")};
  throw std::runtime_error("no datacenter");
}

// Each datastore's name, mounts and summary; each datastore cluster's.
Read storage(vim::Session& s, const Datacenter& dc) {
  Read read;
  std::vector<vim::wire::ObjSpec> objs;
  for (const MoRef& ds : dc.datastores) objs.push_back({ds});
  s.retrieve({{"Datastore", {"name", "host", "summary", "parent"}}}, objs,
             [&](const vim::wire::ObjectContent& o) { keep(read, o); });
  std::vector<vim::wire::ObjSpec> pods;
  for (const MoRef& c : s.read_refs(dc.datastore_folder, "childEntity"))
    if (c.type == "StoragePod") pods.push_back({c});
  s.retrieve({{"StoragePod", {"name", "childEntity", "podStorageDrsEntry", "summary"}}}, pods,
             [&](const vim::wire::ObjectContent& o) { keep(read, o); });
  return read;
}

// A datastore's mounts as "HOST mode accessible", by host name.
std::vector<std::string> mounts(const Obj& ds, const Read& tree) {
  std::vector<std::string> out;
  for (pugi::xml_node m : ds.val("host").children("DatastoreHostMount")) {
    pugi::xml_node info = m.child("mountInfo");
    std::string host = m.child("key").text().as_string();
    out.push_back(tree.names({host})[0] + " " + info.child("accessMode").text().as_string() + " " +
                  (info.child("accessible").text().as_bool() ? "accessible" : "inaccessible"));
  }
  return out;
}

TEST(PlacementWorld, TreeHostsMountsAndPodsReadAsOnAvCenter) {
  test::Vsim sim({"-placement", WORLD});
  auto s = log_in(sim);
  Datacenter dc = datacenter(*s);
  Read tree = host_tree(*s, dc.host_folder);

  // The default host first, then the file's entries in their order.
  const Obj& top = tree.objs.at(dc.host_folder.value);
  EXPECT_EQ(tree.names(top.refs("childEntity")),
            (std::vector<std::string>{"esx-01.vsim", "East", "Prod", "esx-solo"}));
  const Obj& labs = tree.named("Folder", "Labs");
  EXPECT_EQ(tree.names(labs.refs("childEntity")), (std::vector<std::string>{"Lab"}));

  // DRS as configurationEx holds it, read whole.
  const Obj& lab = tree.named("ClusterComputeResource", "Lab");
  const Obj& prod = tree.named("ClusterComputeResource", "Prod");
  EXPECT_EQ(std::string(lab.val("configurationEx").attribute("xsi:type").value()), "ClusterConfigInfoEx");
  EXPECT_EQ(lab.val("configurationEx").child("drsConfig").child("enabled").text().as_string(), std::string("false"));
  EXPECT_EQ(prod.val("configurationEx").child("drsConfig").child("enabled").text().as_string(), std::string("true"));
  EXPECT_EQ(tree.names(lab.refs("host")), (std::vector<std::string>{"Lab-esx1", "Lab-esx2", "Lab-esx3", "Lab-esx4"}));
  EXPECT_EQ(tree.named("ComputeResource", "esx-solo").refs("host").size(), 1u);

  struct HostCase {
    const char* name;
    const char* connection;
    const char* maintenance;
    size_t vms;
  };
  for (const HostCase& h : std::vector<HostCase>{{"esx-01.vsim", "connected", "false", 1},
                                                 {"Lab-esx1", "connected", "false", 2},
                                                 {"Lab-esx2", "connected", "false", 0},
                                                 {"Lab-esx3", "connected", "true", 0},
                                                 {"Lab-esx4", "disconnected", "false", 0},
                                                 {"Prod-esx1", "connected", "false", 1},
                                                 {"esx-solo", "connected", "false", 1}}) {
    SCOPED_TRACE(h.name);
    const Obj& host = tree.named("HostSystem", h.name);
    EXPECT_EQ(host.text("runtime.connectionState"), h.connection);
    EXPECT_EQ(host.text("runtime.inMaintenanceMode"), h.maintenance);
    EXPECT_EQ(host.refs("vm").size(), h.vms);
  }

  // Pools below each compute resource's root pool; a vApp is a VirtualApp.
  const Obj& deep = tree.named("ResourcePool", "deep");
  const Obj& web = tree.objs.at(deep.text("parent"));
  const std::string lab_root = lab.val("resourcePool").text().as_string();
  EXPECT_EQ(web.text("name"), "web");
  EXPECT_EQ(web.text("parent"), lab_root);
  EXPECT_EQ(tree.objs.at(lab_root).text("name"), "Resources");
  EXPECT_EQ(tree.named("VirtualApp", "app1").text("parent"), lab_root);

  // Mounts, space and maintenance as the file gives them.
  Read store = storage(*s, dc);
  struct StoreCase {
    const char* name;
    long long free_gib;  // -1: not set by the file
    const char* maintenance;
    std::vector<std::string> mounts;
    const char* parent;  // the datastore cluster, "" for the datastore folder
  };
  for (const StoreCase& c : std::vector<StoreCase>{
           {"datastore1", -1, "normal", {"esx-01.vsim readWrite accessible"}, ""},
           {"labds", 500, "normal",
            {"Lab-esx1 readWrite accessible", "Lab-esx2 readWrite accessible", "Lab-esx3 readWrite accessible",
             "Lab-esx4 readWrite accessible"},
            ""},
           {"shared1", 100, "normal",
            {"Prod-esx1 readWrite accessible", "Prod-esx2 readWrite accessible", "Prod-esx3 readWrite accessible",
             "esx-solo readWrite accessible", "Lab-esx2 readOnly accessible"},
            "pod-manual"},
           {"ds-2", 80, "normal",
            {"Prod-esx2 readWrite accessible", "Prod-esx3 readWrite accessible", "Prod-esx1 readWrite inaccessible"},
            "pod1"},
           {"ds-3", 900, "inMaintenance", {"Prod-esx3 readWrite accessible"}, "pod1"},
           {"orphan", -1, "normal", {}, ""}}) {
    SCOPED_TRACE(c.name);
    const Obj& ds = store.named("Datastore", c.name);
    EXPECT_EQ(mounts(ds, tree), c.mounts);
    if (c.free_gib >= 0) EXPECT_EQ(ds.val("summary").child("freeSpace").text().as_llong(), c.free_gib * GIB);
    EXPECT_EQ(ds.val("summary").child("maintenanceMode").text().as_string(), std::string(c.maintenance));
    EXPECT_EQ(ds.text("parent"),
              *c.parent ? store.by_name.at(std::string("StoragePod ") + c.parent) : dc.datastore_folder.value);
  }
  const Obj& pod1 = store.named("StoragePod", "pod1");
  EXPECT_EQ(store.names(pod1.refs("childEntity")), (std::vector<std::string>{"ds-1", "ds-2", "ds-3"}));
  auto sdrs = [](const Obj& pod) {
    return std::string(pod.val("podStorageDrsEntry").child("storageDrsConfig").child("podConfig").child("enabled").text().as_string());
  };
  EXPECT_EQ(sdrs(pod1), "true");
  EXPECT_EQ(sdrs(store.named("StoragePod", "pod-manual")), "false");
  EXPECT_EQ(pod1.val("summary").child("freeSpace").text().as_llong(), (50 + 80 + 900) * GIB);

  // The inspection API: each machine's host and datastore, each host's
  // machines and mounts.
  json filler = sim.machine("Lab-esx1-vm2");
  EXPECT_EQ(filler["host"], "Lab-esx1");
  EXPECT_EQ(filler["datastore"], "labds");
  EXPECT_EQ(filler["compute_resource"], "Lab");
  EXPECT_EQ(sim.machine("ubuntu-template")["host"], "esx-01.vsim");
  std::map<std::string, json> hosts;
  for (const json& h : sim.get_json("/vsim/hosts")) hosts[h["name"]] = h;
  EXPECT_EQ(hosts["Lab-esx2"]["path"], "East/Labs/Lab");
  EXPECT_EQ(hosts["Lab-esx2"]["datastores"], json::array({"labds", "shared1 (readOnly)"}));
  EXPECT_EQ(hosts["Prod-esx1"]["vms"], json::array({"Prod-esx1-vm1"}));
  EXPECT_EQ(hosts["Prod-esx1"]["drs"], true);
}

TEST(PlacementWorld, TheDefaultHostCanComeLast) {
  test::Vsim sim({"-placement", R"({"default_host": "last",
      "host_folder": [{"folder": "Sites", "children": [{"host": "esx-a"}]}, {"cluster": "C", "hosts": [{"name": "c1"}]}]})"});
  auto s = log_in(sim);
  auto children = s->read_refs_with_names(datacenter(*s).host_folder, "childEntity");
  std::vector<std::string> names;
  for (const auto& [ref, name] : children) names.push_back(ref.type + " " + name);
  EXPECT_EQ(names, (std::vector<std::string>{"Folder Sites", "ClusterComputeResource C", "ComputeResource esx-01.vsim"}));
}

TEST(PlacementWorld, AWorldFileThatCannotBeBuiltStopsTheStartWithItsReason) {
  struct Case {
    const char* what;
    std::string world;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a key the world does not know", R"({"host_folder": [{"cluster": "C", "hots": []}]})", "unknown field \"hots\""},
      {"an entry that is two things", R"({"host_folder": [{"cluster": "C", "host": "h"}]})",
       "names 2 of folder, cluster and host"},
      {"a mount on a host the world lacks", R"({"datastores": [{"name": "d", "mounts": ["nowhere"]}]})",
       "datastore \"d\": no host \"nowhere\""},
      {"a datastore cluster member that is no datastore",
       R"({"datastore_clusters": [{"name": "p", "members": ["nothing"]}]})", "no datastore \"nothing\""},
      {"filler machines on a host without a datastore", R"({"host_folder": [{"host": "h", "vms": 1}]})",
       "the host mounts no datastore"},
      {"a host named twice", R"({"host_folder": [{"host": "h"}, {"cluster": "C", "hosts": [{"name": "h"}]}]})",
       "host \"h\" named twice"},
      {"a file that is not there", "/nonexistent/world.json", "no such file"},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::RunResult r = test::run({OSTREL_VSIM, "-placement", c.world, "-datastore-root", dir.path},
                                  {.limit = std::chrono::seconds(30)});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
  }
  test::RunResult esx = test::run({OSTREL_VSIM, "-model", "ESX", "-placement", "{}", "-datastore-root", dir.path},
                                  {.limit = std::chrono::seconds(30)});
  EXPECT_NE(esx.err.find("-placement needs the VPX model"), std::string::npos) << esx.err;
}

}  // namespace
}  // namespace ostrel
