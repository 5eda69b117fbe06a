// The simulator's placement world (-placement) on the wire, as a tool meets
// a vCenter: the host-folder tree in one traversal, clusters with and
// without DRS, host states and their machines, datastore mounts, datastore
// clusters; world files it refuses; where a clone goes and the faults that
// refuse it; Storage DRS recommendations; a cluster's rules; the schema
// check of these requests.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/failure.h"
#include "server/vim.h"
#include "server/vim_wire.h"
#include "server/xml.h"
#include "support/process.h"
#include "support/session.h"
#include "support/vsim.h"

namespace ostrel {
namespace {

using nlohmann::json;
using test::log_in;
using vim::MoRef;

// The 64-bit type matters: the sum checked for pod1, (50 + 80 + 900) * GIB, is 1,105,954,078,720
// and would overflow a 32-bit int.
constexpr long long GIB = 1LL << 30;

// Folders East/Labs holding a cluster without DRS (hosts in each state),
// a DRS cluster, a standalone host; datastores mounted on some hosts, read-
// only or inaccessible on others, one in maintenance, one mounted nowhere;
// datastore clusters with Storage DRS, without, and with Storage DRS that
// recommends nothing or fails.
const char* const WORLD = R"({
  "host_folder": [
    {"folder": "East", "children": [
      {"folder": "Labs", "children": [
        {"cluster": "Lab", "drs": false, "rules_fail": true,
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
    {"name": "orphan"},
    {"name": "ds-4", "mounts": ["Prod-esx1", "Prod-esx2", "Prod-esx3"]},
    {"name": "ds-5", "mounts": ["Prod-esx1", "Prod-esx2", "Prod-esx3"]}
  ],
  "datastore_clusters": [
    {"name": "pod1", "members": ["ds-1", "ds-2", "ds-3"]},
    {"name": "pod-manual", "sdrs": false, "members": ["shared1"]},
    {"name": "pod-none", "recommend": "none", "members": ["ds-4"]},
    {"name": "pod-fail", "recommend": "fault", "members": ["ds-5"]}
  ]
})";

// One object of a read: its type and each property's <val>, kept.
struct Obj {
  // The managed object type as the server names it, such as HostSystem. Together with the name
  // property it forms the key in Read::by_name.
  std::string type;
  // Each value has its own small document held by shared_ptr, because a pugi::xml_document cannot
  // be copied while Obj and Read are returned by value. Copies of an Obj share the documents, and
  // a node from val() stays usable only while one of those copies lives.
  std::map<std::string, std::shared_ptr<pugi::xml_document>> props;
  // A property that was not answered gives a null node. pugixml lets a null node be asked for
  // children, attributes and text and answers with empty ones, so the long child() chains in the
  // tests need no checks and end in "" or an empty list.
  pugi::xml_node val(const std::string& path) const {
    auto it = props.find(path);
    return it == props.end() ? pugi::xml_node() : it->second->document_element();
  }
  // A missing property and an empty one both read as "", so a comparison with an expected
  // non-empty text fails for either.
  std::string text(const std::string& path) const { return val(path).text().as_string(); }
  // Keeps the server's order, which the tests compare, and drops the reference types, since objs
  // is keyed by the reference value alone.
  std::vector<std::string> refs(const std::string& path) const {
    std::vector<std::string> out;
    for (const auto& r : vim::wire::morefs(val(path))) out.push_back(r.value);
    return out;
  }
};

// Objects by reference value, and their names to find them by.
struct Read {
  // Keyed by reference value, so iteration follows the values and not the order of the answer.
  // Code that needs the server's order goes through refs().
  std::map<std::string, Obj> objs;
  // Names are not unique here: Lab and Prod both have a pool called web, and for such a pair the
  // object kept last replaces the earlier one. Use this map for names that occur once for their
  // type; World::pool finds the others by their parent.
  std::map<std::string, std::string> by_name;  // "Type name" → reference value
  // Throws with the missing type and name, so that a test ends with a readable reason. The
  // reference returned points into objs and is valid as long as this Read is.
  const Obj& named(const std::string& type, const std::string& name) const {
    auto it = by_name.find(type + " " + name);
    if (it == by_name.end()) throw std::runtime_error("no " + type + " " + name);
    return objs.at(it->second);
  }
  // A reference that was not part of the read comes back as "?" and its value instead of being
  // dropped, so the list keeps its length and the failed comparison shows which object was
  // unknown.
  std::vector<std::string> names(const std::vector<std::string>& refs) const {
    std::vector<std::string> out;
    for (const auto& r : refs) out.push_back(objs.count(r) ? objs.at(r).text("name") : "?" + r);
    return out;
  }
};

// Stores one answered object. The values are deep copies because a pugi node is a mere handle into
// the answer's document, and the tests read them long after the callback has returned. An object
// handed in twice is merged: its new properties are added or replace the old ones.
void keep(Read& read, const vim::wire::ObjectContent& o) {
  Obj& obj = read.objs[o.obj.value];
  obj.type = o.obj.type;
  for (const auto& [name, val] : o.props) {
    auto doc = std::make_shared<pugi::xml_document>();
    doc->append_copy(val);
    obj.props[name] = doc;
  }
  // This comes after the loop because the name is itself one of the properties just stored. Each
  // read that uses keep() therefore has to ask for "name"; without it the key would be the type
  // and a blank.
  read.by_name[obj.type + " " + obj.text("name")] = o.obj.value;
}

// The host-folder tree in one read: folders over childEntity, compute
// resources over host and resourcePool, pools over resourcePool.
Read host_tree(vim::Session& s, const MoRef& host_folder) {
  using vim::wire::Traversal;
  Read read;
  // Clusters need an entry of their own because configurationEx is a property of
  // ClusterComputeResource that a plain ComputeResource does not have.
  std::vector<vim::wire::PropSpec> props = {
      {"Folder", {"name", "childEntity"}},
      {"ClusterComputeResource", {"name", "configurationEx", "host", "resourcePool"}},
      {"ComputeResource", {"name", "host", "resourcePool"}},
      {"HostSystem", {"name", "runtime.connectionState", "runtime.inMaintenanceMode", "vm"}},
      {"ResourcePool", {"name", "parent"}},
      {"VirtualApp", {"name", "parent"}},
  };
  // The traversals refer to each other by name, which makes them recursive: "folders" selects
  // itself and so goes from the host folder to East, Labs and Lab, while "pools" goes on to
  // "children", which repeats itself from Resources to web to deep. "hosts" selects nothing
  // further, so the walk ends there. The start folder must be among the results too, since a test
  // looks up its childEntity.
  vim::wire::ObjSpec start{host_folder, false,
                           Traversal{"Folder", "childEntity", "folders", {"folders", "hosts", "pools"}},
                           {Traversal{"ComputeResource", "host", "hosts"},
                            Traversal{"ComputeResource", "resourcePool", "pools", {"children"}},
                            Traversal{"ResourcePool", "resourcePool", "children", {"children"}}}};
  s.retrieve(props, {start}, [&](const vim::wire::ObjectContent& o) { keep(read, o); });
  return read;
}

struct Datacenter {
  // host_folder is where host_tree starts. datastore_folder is searched for datastore clusters and
  // is also the expected parent of a datastore that belongs to none.
  MoRef host_folder, datastore_folder;
  // Taken from the datacenter's own datastore property, not from the folder's children, so it also
  // lists datastores whose parent is a datastore cluster, such as ds-2 in pod1.
  std::vector<MoRef> datastores;
};

// Looks at the direct children of the root folder and takes the first datacenter; one inside a
// folder would not be found.
Datacenter datacenter(vim::Session& s) {
  for (const MoRef& dc : s.read_refs(s.content().root_folder, "childEntity"))
    if (dc.type == "Datacenter")
      return {*s.read_ref(dc, "hostFolder"), *s.read_ref(dc, "datastoreFolder"), s.read_refs(dc, "datastore")};
  throw std::runtime_error("no datacenter");
}

// Each datastore's name, mounts and summary; each datastore cluster's.
Read storage(vim::Session& s, const Datacenter& dc) {
  Read read;
  // The references are already known, so each datastore is named as an object of its own and no
  // traversal is needed.
  std::vector<vim::wire::ObjSpec> objs;
  for (const MoRef& ds : dc.datastores) objs.push_back({ds});
  s.retrieve({{"Datastore", {"name", "host", "summary", "parent"}}}, objs,
             [&](const vim::wire::ObjectContent& o) { keep(read, o); });
  // Datastore clusters are not in the datacenter's datastore list, so they are picked by type from
  // the children of the datastore folder. Both reads go into the same Read, whose keys begin with
  // the type and so keep a cluster and a datastore of the same name apart.
  std::vector<vim::wire::ObjSpec> pods;
  for (const MoRef& c : s.read_refs(dc.datastore_folder, "childEntity"))
    if (c.type == "StoragePod") pods.push_back({c});
  s.retrieve({{"StoragePod", {"name", "childEntity", "podStorageDrsEntry", "summary"}}}, pods,
             [&](const vim::wire::ObjectContent& o) { keep(read, o); });
  return read;
}

// A datastore's mounts as "HOST mode accessible", by host name.
std::vector<std::string> mounts(const Obj& ds, const Read& tree) {
  // Needs the tree as well as the datastore because a mount names its host by reference only. The
  // mounts stay in the server's order: for shared1 the four readWrite mounts come first and the
  // one from read_only_on last, as the test expects.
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
  // The distributed port group is there for the switch checks further down in this test; the tests
  // that follow start the simulator without it.
  test::Vsim sim({"-placement", WORLD, "-dv-portgroup", "dvs/pg"});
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
  // The actual type is given by the xsi:type attribute on the value element itself, which is still
  // there because keep() copies the whole element and not just its children.
  EXPECT_EQ(std::string(lab.val("configurationEx").attribute("xsi:type").value()), "ClusterConfigInfoEx");
  // Compared as text rather than with as_bool(), which would turn a missing element into false and
  // let this line pass without any drsConfig.
  EXPECT_EQ(lab.val("configurationEx").child("drsConfig").child("enabled").text().as_string(), std::string("false"));
  EXPECT_EQ(prod.val("configurationEx").child("drsConfig").child("enabled").text().as_string(), std::string("true"));
  EXPECT_EQ(tree.names(lab.refs("host")), (std::vector<std::string>{"Lab-esx1", "Lab-esx2", "Lab-esx3", "Lab-esx4"}));
  // A standalone host sits below a ComputeResource of the same name, so the lookup is for that and
  // not for the HostSystem.
  EXPECT_EQ(tree.named("ComputeResource", "esx-solo").refs("host").size(), 1u);

  // The expected values are texts as they stand on the wire, so "false" is told apart from an
  // absent property, which would read as "".
  struct HostCase {
    const char* name;
    const char* connection;
    const char* maintenance;
    size_t vms;
  };
  // The machine counts follow WORLD: a host without "vms" has 0, Lab-esx1 has 2, and the one
  // machine of the default host is ubuntu-template, which is checked by name below. Lab-esx2 sets
  // no key but its name and so shows the defaults, connected and not in maintenance.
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
  // An expected datastore. The mounts are in the form that mounts() returns and in the server's
  // order.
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
    // Skipped for datastore1 and orphan, for which the table holds -1 because WORLD sets no size
    // for them.
    if (c.free_gib >= 0) EXPECT_EQ(ds.val("summary").child("freeSpace").text().as_llong(), c.free_gib * GIB);
    EXPECT_EQ(ds.val("summary").child("maintenanceMode").text().as_string(), std::string(c.maintenance));
    // A member of a datastore cluster has the cluster as its parent in place of the folder:
    // shared1 must point to pod-manual, and labds to the datastore folder.
    EXPECT_EQ(ds.text("parent"),
              *c.parent ? store.by_name.at(std::string("StoragePod ") + c.parent) : dc.datastore_folder.value);
  }
  const Obj& pod1 = store.named("StoragePod", "pod1");
  EXPECT_EQ(store.names(pod1.refs("childEntity")), (std::vector<std::string>{"ds-1", "ds-2", "ds-3"}));
  // Returns the text of the flag, so a missing element gives "", which matches neither "true" nor
  // "false" below.
  auto sdrs = [](const Obj& pod) {
    pugi::xml_node config = pod.val("podStorageDrsEntry").child("storageDrsConfig").child("podConfig");
    return std::string(config.child("enabled").text().as_string());
  };
  EXPECT_EQ(sdrs(pod1), "true");
  EXPECT_EQ(sdrs(store.named("StoragePod", "pod-manual")), "false");
  // The cluster's free space is the sum over its members and includes ds-3, although that one is
  // in maintenance and is not recommended for a clone: 50 + 80 + 900 = 1030 GiB.
  EXPECT_EQ(pod1.val("summary").child("freeSpace").text().as_llong(), (50 + 80 + 900) * GIB);

  // Every host is a member of the distributed switch, so that a clone on
  // any of them may use its port groups.
  std::vector<MoRef> switches;
  // The network folder also holds networks and port groups, so the type decides. Matching its end
  // accepts both the base type DistributedVirtualSwitch and VmwareDistributedVirtualSwitch.
  for (const MoRef& d : s->read_refs(s->content().root_folder, "childEntity"))
    for (const MoRef& net : s->read_refs(*s->read_ref(d, "networkFolder"), "childEntity"))
      if (net.type.ends_with("DistributedVirtualSwitch")) switches.push_back(net);
  ASSERT_EQ(switches.size(), 1u);
  // One default host, four in Lab, three in Prod and esx-solo make 9. The host in maintenance and
  // the disconnected one count as well, so a host added to WORLD changes this number.
  EXPECT_EQ(s->read_refs(switches[0], "summary.hostMember").size(), 9u);

  // The inspection API: each machine's host and datastore, each host's
  // machines and mounts.
  json filler = sim.machine("Lab-esx1-vm2");
  EXPECT_EQ(filler["host"], "Lab-esx1");
  EXPECT_EQ(filler["datastore"], "labds");
  EXPECT_EQ(filler["compute_resource"], "Lab");
  EXPECT_EQ(sim.machine("ubuntu-template")["host"], "esx-01.vsim");
  // Put into a map by name so that the checks do not depend on the order in which the hosts are
  // listed.
  std::map<std::string, json> hosts;
  for (const json& h : sim.get_json("/vsim/hosts")) hosts[h["name"]] = h;
  EXPECT_EQ(hosts["Lab-esx2"]["path"], "East/Labs/Lab");
  EXPECT_EQ(hosts["Lab-esx2"]["datastores"], json::array({"labds", "shared1 (readOnly)"}));
  EXPECT_EQ(hosts["Prod-esx1"]["vms"], json::array({"Prod-esx1-vm1"}));
  EXPECT_EQ(hosts["Prod-esx1"]["drs"], true);
}

TEST(PlacementWorld, TheDefaultHostCanComeLast) {
  // This world has no datastores, which is accepted because none of its hosts asks for machines; a
  // host with "vms" and no mount is refused, as the next test shows.
  test::Vsim sim({"-placement", R"({"default_host": "last",
      "host_folder": [{"folder": "Sites", "children": [{"host": "esx-a"}]},
                      {"cluster": "C", "hosts": [{"name": "c1"}]}]})"});
  auto s = log_in(sim);
  auto children = s->read_refs_with_names(datacenter(*s).host_folder, "childEntity");
  std::vector<std::string> names;
  for (const auto& [ref, name] : children) names.push_back(ref.type + " " + name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"Folder Sites", "ClusterComputeResource C", "ComputeResource esx-01.vsim"}));
}

// Runs the simulator's program directly instead of through Vsim, because the start itself is
// expected to fail and its exit status and output are what is checked. The -placement argument is
// either the JSON text or a path; the last case gives a path.
TEST(PlacementWorld, AWorldFileThatCannotBeBuiltStopsTheStartWithItsReason) {
  struct Case {
    const char* what;
    std::string world;
    // A part of the message on standard error, not the whole of it.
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
    // Were a bad world accepted, the simulator would go on serving, so the time limit keeps the
    // test from hanging. Standard output must stay empty, with the reason on standard error.
    test::RunResult r = test::run({OSTREL_VSIM, "-placement", c.world, "-datastore-root", dir.path},
                                  {.limit = std::chrono::seconds(30)});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
  }
  // The world given here is an empty object, so the refusal can only be about the model and not
  // about something in the world.
  test::RunResult esx = test::run({OSTREL_VSIM, "-model", "ESX", "-placement", "{}", "-datastore-root", dir.path},
                                  {.limit = std::chrono::seconds(30)});
  EXPECT_NE(esx.err.find("-placement needs the VPX model"), std::string::npos) << esx.err;
}

// The final info of a task, once it is neither queued nor running.
vim::TaskInfo finished(vim::Session& s, const MoRef& task) {
  // Waits up to 300 times 20 ms, about 6 seconds plus the time of the calls. A task that ended in
  // error is returned like a successful one, so the caller has to look at its state.
  for (int i = 0; i < 300; ++i) {
    vim::TaskInfo info = s.task_info(task);
    if (info.state != "queued" && info.state != "running") return info;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("the task " + task.value + " never ended");
}

// The world's references by name, for building requests.
struct World {
  // Must stay declared before dc: members are initialised in the order of declaration, and dc is
  // read through *s.
  std::shared_ptr<vim::Session> s;
  Datacenter dc;
  // Read once in the constructor and not refreshed. Clones made later are missing from the hosts'
  // vm lists here, so tests ask the simulator again for those; references and names are what these
  // reads are for.
  Read tree, store;
  MoRef vm_folder, template_vm, storage_manager;

  explicit World(const test::Vsim& sim) : s(log_in(sim)), dc(datacenter(*s)) {
    tree = host_tree(*s, dc.host_folder);
    store = storage(*s, dc);
    for (const MoRef& d : s->read_refs(s->content().root_folder, "childEntity"))
      if (d.type == "Datacenter") vm_folder = *s->read_ref(d, "vmFolder");
    // The reference comes from the inspection API, because none of the reads above walks the
    // machine folders.
    template_vm = {"VirtualMachine", sim.machine("ubuntu-template")["ref"]};
    auto sc = s->call("RetrieveServiceContent", "<_this type=\"ServiceInstance\">ServiceInstance</_this>");
    storage_manager = vim::xml::moref(sc.document_element().child("returnval").child("storageResourceManager"));
  }
  // "Type name" of the tree or the storage read, as a reference element.
  std::string ref(const std::string& tag, const std::string& type, const std::string& name) const {
    // Storage objects and compute objects come from two different reads, so the type chooses
    // between them. An unknown name makes at() throw. It is unsuited to the pool web, whose name
    // occurs twice; use pool() for that.
    const Read& r = type == "Datastore" || type == "StoragePod" ? store : tree;
    return "<" + tag + " type=\"" + type + "\">" + r.by_name.at(type + " " + name) + "</" + tag + ">";
  }
  // A clone location: the datastore of that name, the pool element, and
  // the host of that name where one is given.
  std::string at(const std::string& datastore, const std::string& pool, const std::string& host = "") const {
    // The order datastore, pool, host is the one the schema prescribes for a relocate
    // specification; the schema test at the end shows a host before its pool being refused. The
    // pool argument is a finished element from pool(), not a name.
    return ref("datastore", "Datastore", datastore) + pool + (host.empty() ? "" : ref("host", "HostSystem", host));
  }
  // The root pool of a compute resource, or one of its pools by name.
  std::string pool(const std::string& compute, const std::string& name = "") const {
    // compute has to be a cluster or a standalone host of the world. As the caller does not say
    // which, both types are tried.
    const Obj* cr = nullptr;
    for (const char* type : {"ClusterComputeResource", "ComputeResource"})
      if (tree.by_name.count(std::string(type) + " " + compute)) cr = &tree.named(type, compute);
    std::string root = cr->text("resourcePool");
    if (name.empty()) return "<pool type=\"ResourcePool\">" + root + "</pool>";
    // The parent is compared as well as the name, which tells Lab's web from Prod's. Only pools
    // directly below the root pool match, so deep, which lies under web, is not found this way.
    for (const auto& [value, obj] : tree.objs)
      if (obj.type == "ResourcePool" && obj.text("name") == name && obj.text("parent") == root)
        return "<pool type=\"ResourcePool\">" + value + "</pool>";
    throw std::runtime_error("no pool " + name);
  }
  // Clones the template with this location, powered on; the task's final
  // info.
  vim::TaskInfo clone(const std::string& name, const std::string& location) {
    // The request is written out as XML so that the location reaches the server just as the test
    // composed it, including an empty one or one with a datastore cluster in the datastore's
    // place. A refused location shows in the task's error.
    auto answer = s->call("CloneVM_Task", "<_this type=\"VirtualMachine\">" + template_vm.value +
                                              "</_this><folder type=\"Folder\">" + vm_folder.value + "</folder><name>" +
                                              name + "</name><spec><location>" + location +
                                              "</location><template>false</template><powerOn>true</powerOn></spec>");
    return finished(*s, vim::xml::moref(answer.document_element().child("returnval")));
  }
};

TEST(PlacementWorld, AClonesLocationIsCheckedAndTheCloneRegisteredOnItsHost) {
  // All cases share this simulator and run in their written order, which the DRS cases depend on:
  // each clone made adds a machine to its host and so changes the next choice.
  test::Vsim sim({"-placement", WORLD});
  World w(sim);
  struct Case {
    const char* what;
    std::string location;
    std::string fault;  // the task's error type; "" for a clone made
    std::string host;   // where it is registered; for InvalidArgument the
                        // property named ("" for spec.location.host)
  };
  // For the four DRS cases Prod's hosts start with 1, 0 and 0 machines. The first clone goes to
  // Prod-esx2, giving 1, 1, 0; the second to Prod-esx3, giving 1, 1, 1; the third, on a tie, to
  // Prod-esx1, giving 2, 1, 1. The last may use only the mounts of ds-1, Prod-esx1 and Prod-esx2,
  // and takes the latter.
  const std::vector<Case> cases = {
      {"a cluster without DRS and no host", w.at("labds", w.pool("Lab")), "InvalidArgument", ""},
      {"a cluster without DRS, its host given", w.at("labds", w.pool("Lab", "web"), "Lab-esx1"), "", "Lab-esx1"},
      {"a host outside the pool's cluster", w.at("labds", w.pool("Lab"), "Prod-esx1"), "InvalidArgument", ""},
      {"a host in maintenance mode", w.at("labds", w.pool("Lab"), "Lab-esx3"), "InvalidHostState", ""},
      {"a host not connected", w.at("labds", w.pool("Lab"), "Lab-esx4"), "HostNotConnected", ""},
      {"a datastore the host does not mount", w.at("ds-3", w.pool("Prod"), "Prod-esx1"),
       "DatastoreNotWritableOnHost", ""},
      {"a datastore inaccessible on the host", w.at("ds-2", w.pool("Prod"), "Prod-esx1"),
       "DatastoreNotWritableOnHost", ""},
      {"a datastore the host mounts read-only", w.at("shared1", w.pool("Lab"), "Lab-esx2"),
       "DatastoreNotWritableOnHost", ""},
      {"a datastore in maintenance", w.at("ds-3", w.pool("Prod"), "Prod-esx3"), "InvalidDatastoreState", ""},
      {"a datastore cluster as the datastore", w.ref("datastore", "StoragePod", "pod1") + w.pool("Prod"),
       "InvalidArgument", "datastore"},
      {"a DRS cluster whose hosts cannot reach the datastore", w.at("labds", w.pool("Prod")), "NoCompatibleHost",
       ""},
      {"a standalone host's pool", w.at("shared1", w.pool("esx-solo", "solo-pool")), "", "esx-solo"},
      {"a standalone host that does not mount the datastore", w.at("labds", w.pool("esx-solo")),
       "DatastoreNotWritableOnHost", ""},
      {"the template's own place", "", "", "esx-01.vsim"},
      // DRS: the eligible host with the fewest machines, in host order on a
      // tie (Prod-esx1 holds a machine, the others none).
      {"DRS, first", w.at("shared1", w.pool("Prod", "web")), "", "Prod-esx2"},
      {"DRS, second", w.at("shared1", w.pool("Prod", "web")), "", "Prod-esx3"},
      {"DRS, third", w.at("shared1", w.pool("Prod")), "", "Prod-esx1"},
      {"DRS, only hosts that mount the datastore", w.at("ds-1", w.pool("Prod")), "", "Prod-esx2"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The number is the case's position counted from 1, refused cases included. The checks after
    // the loop name clone-2, clone-14 and clone-18, so a case inserted earlier means changing
    // those numbers.
    std::string name = "clone-" + std::to_string(++n);
    vim::TaskInfo info = w.clone(name, c.location);
    json made = sim.machine(name);
    if (!c.fault.empty()) {
      EXPECT_EQ(info.state, "error");
      EXPECT_EQ(info.error_type, c.fault) << info.error_text;
      // Here the host column holds the property that the message must name: "datastore" looks for
      // spec.location.datastore, and "" stands for spec.location.host.
      if (c.fault == "InvalidArgument")
        EXPECT_NE(info.error_text.find(std::string("spec.location.") + (c.host.empty() ? "host" : c.host)),
                  std::string::npos)
            << info.error_text;
      // A refused clone must leave no machine behind; the inspection API answers null for a name
      // it does not have.
      EXPECT_TRUE(made.is_null()) << made;
      continue;
    }
    // Stops the test here on failure, since made would be null and the lines below read its
    // fields.
    ASSERT_EQ(info.state, "success") << info.error_type << ": " << info.error_text;
    EXPECT_EQ(made["host"], c.host);
    EXPECT_EQ(made["power_state"], "poweredOn");
    // Fetched anew for each clone, because the list changes with it. The placement is checked from
    // three sides: the machine's host, the host's list of machines, and runtime.host as the
    // protocol answers it.
    std::map<std::string, json> hosts;
    for (const json& h : sim.get_json("/vsim/hosts")) hosts[h["name"]] = h;
    json on = hosts[c.host]["vms"];
    EXPECT_NE(std::find(on.begin(), on.end(), name), on.end()) << on;
    EXPECT_EQ(w.s->read_ref({"VirtualMachine", made["ref"]}, "runtime.host")->value,
              w.tree.by_name.at("HostSystem " + c.host));
  }
  // The datastore each clone was made on.
  EXPECT_EQ(sim.machine("clone-2")["datastore"], "labds");
  // clone-18 is the DRS case on ds-1, and clone-14 the one with an empty location, which stays on
  // the template's datastore1.
  EXPECT_EQ(sim.machine("clone-18")["datastore"], "ds-1");
  EXPECT_EQ(sim.machine("clone-18")["compute_resource"], "Prod");
  EXPECT_EQ(sim.machine("clone-14")["datastore"], "datastore1");
}

TEST(PlacementWorld, StorageDrsRecommendsTheMembersThePlacementReachesMostFreeFirst) {
  test::Vsim sim({"-placement", WORLD});
  World w(sim);
  // A clone's storage placement: the pool and host of its clone
  // specification, the datastore cluster to choose from.
  auto recommend = [&](const std::string& pod, const std::string& location) {
    // The location carries a pool and perhaps a host but no datastore, as that is what is being
    // asked for. The call recommends and clones nothing, so these cases do not influence one
    // another.
    return w.s->call("RecommendDatastores",
                     "<_this type=\"StorageResourceManager\">" + w.storage_manager.value +
                         "</_this><storageSpec><type>clone</type><vm type=\"VirtualMachine\">" + w.template_vm.value +
                         "</vm><podSelectionSpec>" + w.ref("storagePod", "StoragePod", pod) +
                         "</podSelectionSpec><cloneSpec><location>" + location +
                         "</location><template>false</template><powerOn>false</powerOn></cloneSpec>"
                         "<cloneName>web-1</cloneName><folder type=\"Folder\">" +
                         w.vm_folder.value + "</folder></storageSpec>");
  };
  struct Case {
    const char* what;
    std::string pod, location;
    std::vector<std::string> destinations;  // in the answer's order
    std::string fault;                      // a fault answered instead; "" for none
    std::string drs_fault;                  // the type in drsFault when nothing is recommended
  };
  // In the second case the host Prod-esx1 mounts ds-1 and has ds-2 marked inaccessible, so ds-1
  // alone is left of pod1. Lab's hosts mount labds and shared1, neither of which is in pod1, so
  // there the answer has no recommendation and carries a fault inside it.
  const std::vector<Case> cases = {
      // ds-3 has most space but is in maintenance; ds-2 before ds-1.
      {"a DRS cluster's pool", "pod1", w.pool("Prod"), {"ds-2", "ds-1"}, "", ""},
      {"a host that cannot reach one of them", "pod1", w.pool("Prod") + w.ref("host", "HostSystem", "Prod-esx1"),
       {"ds-1"}, "", ""},
      {"a cluster none of whose hosts mounts a member", "pod1", w.pool("Lab"), {}, "", "NoCompatibleDatastore"},
      {"a datastore cluster without Storage DRS", "pod-manual", w.pool("Prod"), {}, "InvalidArgument", ""},
      {"Storage DRS that recommends nothing", "pod-none", w.pool("Prod"), {}, "", "NoCompatibleDatastore"},
      {"Storage DRS that fails", "pod-fail", w.pool("Prod"), {}, "SystemError", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Some refusals are faults of the call itself and arrive as an exception. If an expected fault
    // does not come, the comparison right after the call fails; if an unexpected one comes, the
    // handler compares it with "" and fails with its text.
    try {
      auto answer = recommend(c.pod, c.location);
      EXPECT_EQ(c.fault, "");
      pugi::xml_node result = answer.document_element().child("returnval");
      std::vector<std::string> got;
      for (pugi::xml_node r : result.children("recommendations")) {
        pugi::xml_node action = r.child("action");
        EXPECT_EQ(std::string(action.attribute("xsi:type").value()), "StoragePlacementAction");
        EXPECT_EQ(r.child("target").text().as_string(), w.store.by_name.at("StoragePod " + c.pod));
        // The destination is a reference, turned into a name through the storage read so that a
        // mismatch shows datastore names.
        got.push_back(w.store.objs.at(action.child("destination").text().as_string()).text("name"));
      }
      EXPECT_EQ(got, c.destinations);
      // The element fault occurs twice because the outer one pairs the fault with its message and
      // the inner one is the typed fault. With recommendations present the chain ends in a null
      // node and gives "", which is what those cases expect.
      pugi::xml_node drs_fault = result.child("drsFault").child("faultsByVm").child("fault").child("fault");
      EXPECT_EQ(std::string(drs_fault.attribute("xsi:type").value()), c.drs_fault);
    } catch (const ServerFault& f) {
      EXPECT_EQ(f.fault_type(), c.fault) << f.what();
    }
  }
}

TEST(PlacementWorld, AClustersRulesAreAddedEditedAndRemovedAsConfigurationExHoldsThem) {
  test::Vsim sim({"-placement", WORLD});
  World w(sim);
  // Finished reference elements for web-1 to web-3, at indexes 0 to 2, ready to be placed in a
  // rule. Cloning asserts success, because the rules need machines that exist.
  std::vector<std::string> vms;
  for (int i = 1; i <= 3; ++i) {
    std::string name = "web-" + std::to_string(i);
    ASSERT_EQ(w.clone(name, w.at("shared1", w.pool("Prod"))).state, "success");
    vms.push_back("<vm type=\"VirtualMachine\">" + sim.machine(name)["ref"].get<std::string>() + "</vm>");
  }
  // Reconfigures a cluster with one rule change; the task's final info.
  auto change = [&](const std::string& cluster, const std::string& rule_spec) {
    // With modify true the specification is applied as a change to the present configuration, so
    // what it leaves out is kept. The spec needs its xsi:type because rulesSpec belongs to the
    // cluster's specification and not to the general one.
    auto answer = w.s->call("ReconfigureComputeResource_Task",
                            w.ref("_this", "ClusterComputeResource", cluster) +
                                "<spec xsi:type=\"ClusterConfigSpecEx\"><rulesSpec>" + rule_spec +
                                "</rulesSpec></spec><modify>true</modify>");
    return finished(*w.s, vim::xml::moref(answer.document_element().child("returnval")));
  };
  auto rule = [](const std::string& head, const std::vector<std::string>& members) {
    // The machines follow the head because they belong to the anti-affinity type, whose elements
    // come after those inherited from the general rule. For an edit the key goes in front of the
    // head for the same reason of order.
    std::string out = "<info xsi:type=\"ClusterAntiAffinityRuleSpec\">" + head;
    for (const auto& m : members) out += m;
    return out + "</info>";
  };
  const std::string head = "<enabled>true</enabled><name>ostrel-web</name><mandatory>false</mandatory>";
  // Asks the simulator at each call, so held has to be assigned again after every change.
  auto rules = [&] { return sim.get_json("/vsim/rules?cluster=Prod"); };

  EXPECT_EQ(change("Prod", "<operation>add</operation>" + rule(head, {vms[0], vms[1]})).state, "success");
  json held = rules();
  ASSERT_EQ(held.size(), 1u) << held;
  EXPECT_EQ(held[0]["name"], "ostrel-web");
  EXPECT_EQ(held[0]["type"], "ClusterAntiAffinityRuleSpec");
  EXPECT_EQ(held[0]["enabled"], true);
  EXPECT_EQ(held[0]["mandatory"], false);
  EXPECT_EQ(held[0]["vms"], json::array({"web-1", "web-2"}));
  // The server chooses the key when the rule is added. The edit and the removal below address the
  // rule by it, so it is taken from the answer and not assumed.
  int key = held[0]["key"];
  // As the cluster's configurationEx answers it.
  auto config = w.s->read_property({{"ClusterComputeResource", w.tree.by_name.at("ClusterComputeResource Prod")}},
                                   "configurationEx");
  ASSERT_EQ(config.size(), 1u);
  // The first rule element of the cluster's configuration, compared with the inspection API's
  // view. The ruleUuid is the server's own, so it is only required not to be empty.
  pugi::xml_node r = config[0].value.document_element().child("rule");
  EXPECT_EQ(std::string(r.attribute("xsi:type").value()), "ClusterAntiAffinityRuleSpec");
  EXPECT_EQ(r.child("key").text().as_int(), key);
  EXPECT_EQ(r.child("name").text().as_string(), std::string("ostrel-web"));
  EXPECT_FALSE(std::string(r.child("ruleUuid").text().as_string()).empty());

  struct Case {
    const char* what;
    std::string cluster, spec;
    std::string fault;                // the task's error type; "" for a change made
    std::vector<std::string> after;   // the rule's machines afterwards; empty: no rule
  };
  const std::string by_key = "<key>" + std::to_string(key) + "</key>";
  // The cases build on each other, and the last column is Prod's rule after that step. A refused
  // change must leave it as it was: the second add keeps web-1 and web-2, the edit brings in
  // web-3, and the next three failures, the one on Lab included, keep all three machines until the
  // removal.
  const std::vector<Case> cases = {
      {"a second rule of the same name", "Prod", "<operation>add</operation>" + rule(head, {vms[2]}),
       "InvalidArgument", {"web-1", "web-2"}},
      {"an edit by the rule's key", "Prod",
       "<operation>edit</operation>" + rule(by_key + head, {vms[0], vms[1], vms[2]}), "", {"web-1", "web-2", "web-3"}},
      {"an edit of a key that is no rule's", "Prod",
       "<operation>edit</operation>" + rule("<key>999</key>" + head, {vms[0]}), "InvalidArgument",
       {"web-1", "web-2", "web-3"}},
      {"a rule with a machine that does not exist", "Prod",
       "<operation>add</operation>" +
           rule("<enabled>true</enabled><name>other</name>", {vms[0], "<vm type=\"VirtualMachine\">vm-999</vm>"}),
       "InvalidArgument", {"web-1", "web-2", "web-3"}},
      {"a cluster whose rule changes fail", "Lab",
       "<operation>add</operation>" + rule(head, {vms[0], vms[1]}), "SystemError", {"web-1", "web-2", "web-3"}},
      {"a removal by key", "Prod",
       "<operation>remove</operation><removeKey xsi:type=\"xsd:int\">" + std::to_string(key) + "</removeKey>", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vim::TaskInfo info = change(c.cluster, c.spec);
    EXPECT_EQ(info.state, c.fault.empty() ? "success" : "error") << info.error_text;
    EXPECT_EQ(info.error_type, c.fault) << info.error_text;
    held = rules();
    if (c.after.empty()) {
      EXPECT_EQ(held, json::array());
      continue;
    }
    ASSERT_EQ(held.size(), 1u) << held;
    // The key must survive the edit, because later changes find the rule by it.
    EXPECT_EQ(held[0]["key"], key);
    EXPECT_EQ(held[0]["vms"], json(c.after));
  }
  // Lab has rules_fail in WORLD, so its failed change must not have left a rule there either.
  EXPECT_EQ(sim.get_json("/vsim/rules?cluster=Lab"), json::array());

  // A machine removed leaves the rules it was in; the rule stays.
  ASSERT_EQ(change("Prod", "<operation>add</operation>" + rule(head, {vms[0], vms[1]})).state, "success");
  // The clones were powered on, and a machine that is running cannot be destroyed, so powering off
  // is requested first.
  MoRef web2{"VirtualMachine", sim.machine("web-2")["ref"]};
  for (MoRef task : {w.s->power_off_vm(web2), w.s->destroy(web2)}) ASSERT_EQ(finished(*w.s, task).state, "success");
  held = rules();
  ASSERT_EQ(held.size(), 1u) << held;
  EXPECT_EQ(held[0]["vms"], json::array({"web-1"}));
}

// The schema check knows the placement requests: their conforming forms
// pass, and the mistakes a client could make in them are refused.
TEST(PlacementWorld, PlacementRequestsAreCheckedAgainstTheSchema) {
  test::Vsim sim({"-placement", WORLD});
  // Six of the ten requests below break the schema on purpose, and the test goes on to read the
  // violations they leave.
  sim.allow_schema_violations();
  auto envelope = [](const std::string& inner) {
    // The bodies are posted as raw text, so mistakes can be sent that a session would not make.
    // The xsi and xsd prefixes are declared here because the bodies use them in xsi:type
    // attributes and in their values.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><soapenv:Envelope "
           "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body>" +
           inner + "</soapenv:Body></soapenv:Envelope>";
  };
  auto clone = [](const std::string& location) {
    // References such as f, d and p are made up, since the shape of the request is what counts.
    // For this reason the status of a conforming request is not compared.
    return "<CloneVM_Task xmlns=\"urn:vim25\"><_this type=\"VirtualMachine\">vm-1</_this><folder type=\"Folder\">f"
           "</folder><name>web</name><spec><location>" +
           location + "</location><template>false</template><powerOn>false</powerOn></spec></CloneVM_Task>";
  };
  auto recommend = [](const std::string& spec) {
    return "<RecommendDatastores xmlns=\"urn:vim25\"><_this type=\"StorageResourceManager\">StorageResourceManager"
           "</_this><storageSpec>" +
           spec + "</storageSpec></RecommendDatastores>";
  };
  auto reconfigure = [](const std::string& spec) {
    return "<ReconfigureComputeResource_Task xmlns=\"urn:vim25\"><_this type=\"ClusterComputeResource\">c</_this>" +
           spec + "<modify>true</modify></ReconfigureComputeResource_Task>";
  };
  // Whole elements, so that a case can change their order by changing the order of the terms, as
  // DS + HOST + POOL does.
  const std::string DS = "<datastore type=\"Datastore\">d</datastore>", POOL = "<pool type=\"ResourcePool\">p</pool>",
                    HOST = "<host type=\"HostSystem\">h</host>";
  const std::string POD = "<podSelectionSpec><storagePod type=\"StoragePod\">s</storagePod></podSelectionSpec>";
  const std::string RULE = "<rulesSpec><operation>add</operation><info xsi:type=\"ClusterAntiAffinityRuleSpec\">"
                           "<enabled>true</enabled><name>r</name><mandatory>false</mandatory>"
                           "<vm type=\"VirtualMachine\">vm-1</vm></info></rulesSpec>";
  struct Case {
    const char* what;
    std::string method_xml;
    // A part of the message that the simulator records for the request.
    std::string problem;  // "" when the body conforms
  };
  const std::vector<Case> cases = {
      {"a clone with its host", clone(DS + POOL + HOST), ""},
      {"a clone whose host comes before its pool", clone(DS + HOST + POOL),
       "Element pool is out of the sequence order of data object of type VirtualMachineRelocateSpec"},
      {"a storage placement as a clone sends it",
       recommend("<type>clone</type><vm type=\"VirtualMachine\">vm-1</vm>" + POD +
                 "<cloneSpec><location>" + POOL + HOST +
                 "</location><template>false</template><powerOn>false</powerOn></cloneSpec><cloneName>web</cloneName>"
                 "<resourcePool type=\"ResourcePool\">p</resourcePool><host type=\"HostSystem\">h</host>"
                 "<folder type=\"Folder\">f</folder>"),
       ""},
      {"a storage placement without its pod selection", recommend("<type>clone</type><cloneName>web</cloneName>"),
       "Required property podSelectionSpec is missing from data object of type StoragePlacementSpec"},
      {"a storage placement with the folder before the clone name",
       recommend("<type>clone</type>" + POD + "<folder type=\"Folder\">f</folder><cloneName>web</cloneName>"),
       "Element cloneName is out of the sequence order of data object of type StoragePlacementSpec"},
      {"a rule added as a tool adds it", reconfigure("<spec xsi:type=\"ClusterConfigSpecEx\">" + RULE + "</spec>"),
       ""},
      {"a cluster specification without its type", reconfigure("<spec>" + RULE + "</spec>"),
       "Unexpected element rulesSpec in data object of type ComputeResourceConfigSpec"},
      {"a rule without its type",
       reconfigure("<spec xsi:type=\"ClusterConfigSpecEx\"><rulesSpec><operation>add</operation><info>"
                   "<name>r</name><vm type=\"VirtualMachine\">vm-1</vm></info></rulesSpec></spec>"),
       "Unexpected element vm in data object of type ClusterRuleInfo"},
      {"a removal key without its type",
       reconfigure("<spec xsi:type=\"ClusterConfigSpecEx\"><rulesSpec><operation>remove</operation>"
                   "<removeKey>1</removeKey></rulesSpec></spec>"),
       "A value of type xsd:anyType needs its xsi:type"},
      {"the tree read's traversals",
       "<RetrievePropertiesEx xmlns=\"urn:vim25\"><_this type=\"PropertyCollector\">propertyCollector</_this>"
       "<specSet><propSet><type>HostSystem</type><pathSet>vm</pathSet></propSet><objectSet><obj type=\"Folder\">"
       "group-h4</obj><selectSet xsi:type=\"TraversalSpec\"><name>folders</name><type>Folder</type><path>childEntity"
       "</path><selectSet><name>folders</name></selectSet><selectSet><name>hosts</name></selectSet></selectSet>"
       "<selectSet xsi:type=\"TraversalSpec\"><name>hosts</name><type>ComputeResource</type><path>host</path>"
       "</selectSet></objectSet></specSet><options/></RetrievePropertiesEx>",
       ""},
  };
  // The simulator's list of violations grows over the whole run, so each case is judged by the
  // list's length. A conforming request must leave the length unchanged, and a refused one must
  // raise it by exactly one.
  size_t refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [status, answer] = sim.post_sdk(envelope(c.method_xml));
    json violations = sim.get_json("/vsim/schema")["violations"];
    if (c.problem.empty()) {
      EXPECT_EQ(violations.size(), refused) << violations.dump(1);
      continue;
    }
    ++refused;
    // An assertion that stops the test, because back() below needs a list that is not empty and
    // must be this request's entry.
    ASSERT_EQ(violations.size(), refused) << answer;
    EXPECT_EQ(status, 500);
    const json& problems = violations.back()["problems"];
    // Each faulty body contains a single mistake, so a second problem would mean that the check
    // objects to something that conforms.
    ASSERT_EQ(problems.size(), 1u) << problems.dump(1);
    EXPECT_NE(problems[0].get<std::string>().find(c.problem), std::string::npos) << problems[0];
  }
}

}  // namespace
}  // namespace ostrel
