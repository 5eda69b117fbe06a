/*
 * Runs pool lookup and placement decisions against a small in-memory inventory and compares the
 * results with literal names and record texts. World builds that inventory from compute resources,
 * pools, datastores and datastore clusters, tied together only by reference values. Two tables
 * carry most of the cases, one for find_pool and one for decide; shorter tests cover ambiguous
 * names, the found flags and the texts for single machines. The expected hosts and datastores
 * follow from the machine counts, mounts and free space in World, so changing one of these can
 * shift the results of several cases.
 */
#include "create/placement_choice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::create::placement {
namespace {

using vim::placement::Datastore;
using vim::placement::Folder;
using vim::placement::Host;
using vim::placement::Mount;
using vim::placement::Pod;
using vim::placement::Pool;

MoRef folder_ref(const std::string& v) { return {"Folder", v}; }
// The reference value differs from the display name ("host-Lab-esx1" for Lab-esx1), so chosen
// hosts are mapped back through World::host_name before they are compared.
MoRef host_ref(const std::string& name) { return {"HostSystem", "host-" + name}; }
// The prefix is added even to names that already start with it: the datastore "ds-1" gets the
// value "ds-ds-1". Mounts and pod members have to be built with these helpers too, or their
// references would match nothing.
MoRef ds_ref(const std::string& name) { return {"Datastore", "ds-" + name}; }

// A host folder of a site that groups its clusters in folders:
//   East/Labs/Lab     cluster without DRS: Lab-esx1 (2 machines), Lab-esx2
//                     (maintenance), Lab-esx3 (not connected), Lab-esx4 (1);
//                     pools web, web/deep, the vApp app1 with a pool inner
//   Prod              DRS cluster: Prod-esx1 (3), Prod-esx2 (1),
//                     Prod-esx3 (maintenance), Prod-esx4 (0); pools web, a/b
//   esx-solo          a standalone host, pool solo-pool
// The first compute resource, depth first, is Lab.
struct World {
  HostTree tree;
  Storage storage;

  World() {
    tree.host_folder = folder_ref("group-h1");
    // Child order matters here. east stands before prod, so the depth-first walk goes group-h1,
    // east, labs, lab and meets Lab before Prod, although Prod is nearer the top. The compute
    // references repeat the types and ids that add_compute builds below.
    tree.folders = {{folder_ref("group-h1"), "host", {folder_ref("east"), {"ClusterComputeResource", "prod"},
                                                      {"ComputeResource", "solo"}}},
                    {folder_ref("east"), "East", {folder_ref("labs")}},
                    {folder_ref("labs"), "Labs", {{"ClusterComputeResource", "lab"}}}};
    // Only Lab-esx1 and Lab-esx4 are connected and out of maintenance. Their counts, 2 and 1, put
    // Lab-esx4 first, so three machines are expected on Lab-esx4, Lab-esx1, Lab-esx4.
    add_compute("lab", "Lab", true, false,
                {{"Lab-esx1", "connected", false, 2}, {"Lab-esx2", "connected", true, 0},
                 {"Lab-esx3", "disconnected", false, 0}, {"Lab-esx4", "connected", false, 1}});
    // The usable hosts hold 3, 1 and 0 machines, so the order by fewest machines (Prod-esx4,
    // Prod-esx2, Prod-esx1) has no ties and is the reverse of the listed order. Prod-esx3 also
    // holds 0 but is in maintenance, so it has to drop out before counts are compared.
    add_compute("prod", "Prod", true, true,
                {{"Prod-esx1", "connected", false, 3}, {"Prod-esx2", "connected", false, 1},
                 {"Prod-esx3", "connected", true, 0}, {"Prod-esx4", "connected", false, 0}});
    add_compute("solo", "esx-solo", false, false, {{"esx-solo", "connected", false, 5}});
    add_pool("lab-web", "web", "lab-root");
    // One level below a child of the root pool: a configured "deep" misses it, while -pool "deep"
    // reaches it through the search of the whole tree.
    add_pool("lab-deep", "deep", "lab-web");
    add_pool("app1", "app1", "lab-root", true);
    // An ordinary resource pool whose parent is a vApp. Its own flag is false, so it can be ruled
    // out only through its parent.
    add_pool("inner", "inner", "app1");
    // Shares its name with Lab's pool. A plain "web" stops at the first compute resource, so this
    // one is reached by its path, Prod/web.
    add_pool("prod-web", "web", "prod-root");
    // The slash belongs to the name. Paths write it as Prod/a%2fb, which keeps it apart from a
    // separator.
    add_pool("prod-ab", "a/b", "prod-root");
    add_pool("solo-pool", "solo-pool", "solo-root");

    // Lab-esx3 is left out on purpose of order: with -host Lab-esx3 both the connection and the
    // mount are wrong, and the expected error names the connection, so that check has to come
    // first.
    add_ds("labds", 100, {"Lab-esx1", "Lab-esx2", "Lab-esx4"});
    // Its Lab mounts are on the host in maintenance and the disconnected one. The mount on
    // Prod-esx1 belongs to another compute resource, so Lab ends up with no eligible host.
    add_ds("shared1", 100, {"Lab-esx2", "Lab-esx3", "Prod-esx1"});
    add_ds("prodds", 100, {"Prod-esx1", "Prod-esx2", "Prod-esx3", "Prod-esx4"});
    add_ds("solods", 100, {"esx-solo"});
    // Mounted in both clusters, so the same datastore cluster gives different answers: for Prod,
    // ds-2 wins with 400 against 300; for Lab, ds-1 is the only member mounted, which leaves
    // Lab-esx1 as the only host.
    add_ds("ds-1", 300, {"Prod-esx1", "Prod-esx2", "Lab-esx1"});
    add_ds("ds-2", 400, {"Prod-esx2"});
    // Has the most free space of pod1's members but is in maintenance. Choosing by free space
    // alone would give ds-3 where the cases expect ds-2.
    add_ds("ds-3", 900, {"Prod-esx1", "Prod-esx2"}, "inMaintenance");
    // Mounted read-only on Lab-esx1, and not accessible on Lab-esx4.
    add_ds("odd", 100, {});
    // Replaces the empty mounts of the datastore added last, so "odd" must still be at the back of
    // the list when this runs. Each mount fails for a different reason: the first by its access
    // mode, the second by its accessible flag.
    storage.datastores.back().mounts = {{host_ref("Lab-esx1"), true, true, "readOnly"},
                                        {host_ref("Lab-esx4"), true, false, "readWrite"}};
    // The boolean says whether Storage DRS is on. pod2 has it, so its machines get no datastore in
    // the plan; pod1 and pod3 go by free space. pod3 has no usable member for Lab: ds-3 is in
    // maintenance and not mounted there, and neither mount of odd counts.
    storage.pods = {{{"StoragePod", "pod1"}, "pod1", false, {ds_ref("ds-1"), ds_ref("ds-2"), ds_ref("ds-3")}},
                    {{"StoragePod", "pod2"}, "pod2", true, {ds_ref("ds-1"), ds_ref("ds-2")}},
                    {{"StoragePod", "pod3"}, "pod3", false, {ds_ref("ds-3"), ds_ref("odd")}}};
  }

  struct HostSpec {
    std::string name, connection;
    bool maintenance;
    // Machines already on the host; the tool's choice of hosts starts from the lowest count.
    size_t vms;
  };
  // Registers a compute resource with its hosts and root pool. The root pool's id is the given id
  // plus "-root", which is the parent that later add_pool calls name, as in "lab-root".
  void add_compute(const std::string& id, const std::string& name, bool cluster, bool drs,
                   const std::vector<HostSpec>& hosts) {
    Compute c{{cluster ? "ClusterComputeResource" : "ComputeResource", id}, name, cluster, drs,
              {"ResourcePool", id + "-root"}, {}, {}};
    for (const auto& h : hosts) {
      c.hosts.push_back(host_ref(h.name));
      tree.hosts.push_back({host_ref(h.name), h.name, h.connection, h.maintenance, h.vms});
    }
    // Has to come before the move below, because c.root_pool and c.ref are still read here. The
    // parent is the compute resource itself, which links the chain of pools to the folder tree.
    // The name "Resources" is accepted in a given path but left out of the paths that pool_path
    // returns.
    tree.pools.push_back({c.root_pool, "Resources", c.ref, false});
    tree.computes.push_back(std::move(c));
  }
  // The parent's type is worked out from its id: only "app1" is taken as a vApp. Another vApp with
  // child pools would need this test extended, or the children's parent references would carry the
  // wrong type.
  void add_pool(const std::string& id, const std::string& name, const std::string& parent, bool vapp = false) {
    tree.pools.push_back({{vapp ? "VirtualApp" : "ResourcePool", id}, name,
                          {parent == "app1" ? "VirtualApp" : "ResourcePool", parent}, vapp});
  }
  void add_ds(const std::string& name, long long free_gib, const std::vector<std::string>& hosts,
              const std::string& maintenance = "normal") {
    // Free space is given in GiB and stored in bytes: 100 << 30 is 107,374,182,400. That exceeds a
    // 32-bit integer, hence the long long parameter.
    Datastore ds{ds_ref(name), name, free_gib << 30, maintenance, {}};
    // These mounts are usable in full: both flags set and read-write. Cases that need a weaker
    // mount overwrite the list afterwards, as is done for "odd".
    for (const auto& h : hosts) ds.mounts.push_back({host_ref(h), true, true, "readWrite"});
    storage.datastores.push_back(std::move(ds));
  }

  // Gives "-" for an empty reference and also for one the tree does not hold. In the decide table
  // it stands for a machine whose host is left to the server.
  std::string host_name(const MoRef& ref) const {
    const Host* h = tree.host(ref);
    return h ? h->name : "-";
  }
  std::string ds_name(const MoRef& ref) const {
    const Datastore* d = storage.datastore(ref);
    return d ? d->name : "-";
  }
};

TEST(FirstCompute, IsFoundDepthFirstThroughFolders) {
  World w;
  ASSERT_NE(first_compute(w.tree), nullptr);
  EXPECT_EQ(first_compute(w.tree)->name, "Lab");
  // A host folder that holds only an empty folder has none.
  HostTree empty;
  empty.host_folder = folder_ref("h");
  // The walk has to enter the child folder, find nothing in it and come back with null instead of
  // stopping at the first child.
  empty.folders = {{folder_ref("h"), "host", {folder_ref("f")}}, {folder_ref("f"), "f", {}}};
  EXPECT_EQ(first_compute(empty), nullptr);
}

TEST(FindPool, ByNameByPathAndAnywhere) {
  World w;
  struct Case {
    std::string value;
    bool from_option;
    std::string path;   // of the pool found
    std::string error;  // or the ERROR record
  };
  // The same value can end differently by source. "deep" is no child of Lab's root pool and has no
  // slash, so the configured form fails at once, while -pool goes on to search the tree.
  // "East/Labs" is a path that exists but ends at a folder, so it names no pool.
  const std::vector<Case> cases = {
      // A child of the first compute resource's root pool, as always.
      {"web", false, "East/Labs/Lab/web", ""},
      {"web", true, "East/Labs/Lab/web", ""},
      // A plain configured name is searched only there.
      {"deep", false, "", "Resource pool not found: deep"},
      {"solo-pool", false, "", "Resource pool not found: solo-pool"},
      // Paths below the host folder, with or without govc's Resources.
      {"Prod", true, "Prod", ""},
      {"Prod/web", false, "Prod/web", ""},
      {"Prod/Resources/web", true, "Prod/web", ""},
      {"East/Labs/Lab/web/deep", false, "East/Labs/Lab/web/deep", ""},
      {"East/Labs/Lab/Resources", true, "East/Labs/Lab", ""},
      {"Prod/a%2fb", true, "Prod/a%2fb", ""},
      {"Prod/nothing", false, "", "Resource pool not found: Prod/nothing"},
      {"East/Labs", true, "", "Resource pool not found: East/Labs"},
      // Anywhere, from -pool only: a compute resource first, then a pool.
      {"Lab", true, "East/Labs/Lab", ""},
      {"esx-solo", true, "esx-solo", ""},
      {"deep", true, "East/Labs/Lab/web/deep", ""},
      {"solo-pool", true, "esx-solo/solo-pool", ""},
      // vApps and what lies in them are no pools.
      {"app1", true, "", "Resource pool not found: app1"},
      {"inner", true, "", "Resource pool not found: inner"},
      {"East/Labs/Lab/app1", true, "", "Resource pool not found: East/Labs/Lab/app1"},
      // Names are compared exactly.
      {"WEB", true, "", "Resource pool not found: WEB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value + (c.from_option ? " (-pool)" : " (configured)"));
    auto found = find_pool(w.tree, c.value, c.from_option);
    EXPECT_EQ(found.error, c.error);
    // A failed lookup leaves the pool empty, and the path is then taken as "" without calling
    // pool_path, so each row checks both the error and the path.
    EXPECT_EQ(found.pool.empty() ? "" : pool_path(w.tree, found.pool), c.path);
  }
}

TEST(FindPool, ANameOfSeveralPoolsAsksForThePath) {
  World w;
  // Lab's web is the first compute resource's, so it is found by the
  // first step; without it the name is ambiguous.
  std::erase_if(w.tree.pools, [](const Pool& p) { return p.ref.value == "lab-deep"; });
  // With lab-deep gone, these two are the only pools named deep, and no compute resource has that
  // name to settle it first. They are added solo first, yet the message lists Prod first, so its
  // order does not follow tree.pools.
  w.tree.pools.push_back({{"ResourcePool", "solo-deep"}, "deep", {"ResourcePool", "solo-pool"}, false});
  w.tree.pools.push_back({{"ResourcePool", "prod-deep"}, "deep", {"ResourcePool", "prod-web"}, false});
  EXPECT_EQ(find_pool(w.tree, "deep", true).error,
            "Error: -pool 'deep' names 2 pools: Prod/web/deep, esx-solo/solo-pool/deep; give its path.");
}

// A row for an error gives only the first member; the others stay empty and are not compared, as
// there is no plan to read.
struct Expected {
  std::string error;                    // the ERROR record, or:
  std::vector<std::string> hosts;       // each machine's host ("-": none set)
  std::vector<std::string> datastores;  // each machine's datastore ("-": Storage DRS's)
  std::string record;                   // the Placement record ("" when none is due)
  // The defaults of this member and the next let rows without a warning or a rule end at the
  // record.
  std::string warning = "";
  bool rule = false;
};

struct DecideCase {
  std::string title;
  Request request;
  // How many machines are to be made, which may be 0: the placement is still decided and its
  // record expected, with empty lists of machines.
  size_t machines;
  Expected expected;
};

// The parameters are ordered for short rows, not as in Request, where pool_configured comes
// second. Several members share one type, so a wrong order in the braces below would still
// compile. With no datastore given, "labds" applies, which suits Lab but is not mounted on Prod,
// so the Prod rows name their own.
Request req(std::optional<std::string> pool, std::optional<std::string> host, std::optional<std::string> ds,
            bool spread = false, std::string configured_ds = "labds", std::optional<std::string> configured_pool = {}) {
  return Request{pool, configured_pool, host, ds, configured_ds, spread};
}

TEST(Decide, ChecksAndChoicesInTheirOrder) {
  // Rows rely on the order of the checks. With -pool Lab and -host Prod-esx1, the host exists and
  // is usable, so membership in the pool's compute resource is what fails. For -spread on five
  // machines, the three Prod hosts are used in order and then again from the start: Prod-esx4,
  // Prod-esx2, Prod-esx1, Prod-esx4, Prod-esx2.
  const std::vector<DecideCase> cases = {
      {"the first compute resource without options: the tool chooses the hosts",
       req({}, {}, {}), 3,
       {"", {"Lab-esx4", "Lab-esx1", "Lab-esx4"}, {"labds", "labds", "labds"},
        "Placement: pool 'East/Labs/Lab' (cluster without DRS), datastore 'labds', hosts chosen by ostrel"}},
      {"a DRS cluster: DRS places, and no record is due without options",
       req({}, {}, {}, false, "prodds", "Prod/web"), 2, {"", {"-", "-"}, {"prodds", "prodds"}, ""}},
      {"-pool on a DRS cluster", req("Prod", {}, "prodds"), 1,
       {"", {"-"}, {"prodds"}, "Placement: pool 'Prod' (cluster, DRS), datastore 'prodds', hosts chosen by DRS"}},
      {"a standalone host sets no host", req("esx-solo", {}, "solods"), 2,
       {"", {"-", "-"}, {"solods", "solods"},
        "Placement: pool 'esx-solo' (standalone host), datastore 'solods', host 'esx-solo'"}},
      {"-host alone takes its compute resource's root pool", req({}, "Prod-esx2", "prodds"), 2,
       {"", {"Prod-esx2", "Prod-esx2"}, {"prodds", "prodds"},
        "Placement: pool 'Prod' (cluster, DRS), datastore 'prodds', host 'Prod-esx2'"}},
      {"-host with every machine left as it was still names the host", req({}, "Prod-esx2", "prodds"), 0,
       {"", {}, {}, "Placement: pool 'Prod' (cluster, DRS), datastore 'prodds', host 'Prod-esx2'"}},
      {"-spread: distinct hosts, fewest machines first, a rule on DRS", req("Prod", {}, "prodds", true), 3,
       {"", {"Prod-esx4", "Prod-esx2", "Prod-esx1"}, {"prodds", "prodds", "prodds"},
        "Placement: pool 'Prod' (cluster, DRS), datastore 'prodds', one host per machine (-spread)", "", true}},
      {"-spread with more machines than hosts: in turn, one WARNING, no rule", req("Prod", {}, "prodds", true), 5,
       {"", {"Prod-esx4", "Prod-esx2", "Prod-esx1", "Prod-esx4", "Prod-esx2"}, {"prodds", "prodds", "prodds", "prodds", "prodds"},
        "Placement: pool 'Prod' (cluster, DRS), datastore 'prodds', one host per machine (-spread)",
        "-spread: 5 machines on 3 hosts of 'Prod'; some share a host."}},
      {"-spread without DRS adds no rule", req({}, {}, {}, true), 2,
       {"", {"Lab-esx4", "Lab-esx1"}, {"labds", "labds"},
        "Placement: pool 'East/Labs/Lab' (cluster without DRS), datastore 'labds', one host per machine (-spread)"}},
      {"-spread with one machine to make leaves its host to DRS; the rule waits for a second machine",
       req("Prod", {}, "prodds", true), 1,
       {"", {"-"}, {"prodds"}, "Placement: pool 'Prod' (cluster, DRS), datastore 'prodds', hosts chosen by DRS", "",
        true}},
      {"a datastore cluster without Storage DRS: its member with the most free space that a host mounts",
       req("Prod", {}, "pod1"), 2,
       {"", {"-", "-"}, {"ds-2", "ds-2"},
        "Placement: pool 'Prod' (cluster, DRS), datastore cluster 'pod1' (most free space), hosts chosen by DRS"}},
      {"the member's mounts decide the hosts", req({}, {}, "pod1"), 2,
       {"", {"Lab-esx1", "Lab-esx1"}, {"ds-1", "ds-1"},
        "Placement: pool 'East/Labs/Lab' (cluster without DRS), datastore cluster 'pod1' (most free space), hosts chosen by ostrel"}},
      {"Storage DRS is asked per machine", req("Prod", "Prod-esx1", "pod2"), 1,
       {"", {"Prod-esx1"}, {"-"},
        "Placement: pool 'Prod' (cluster, DRS), datastore cluster 'pod2' (Storage DRS), host 'Prod-esx1'"}},
      {"a datastore of the name comes before a datastore cluster", req("Prod", {}, "ds-1"), 1,
       {"", {"-"}, {"ds-1"}, "Placement: pool 'Prod' (cluster, DRS), datastore 'ds-1', hosts chosen by DRS"}},

      {"-spread with -host", req({}, "Lab-esx1", {}, true), 2, {"Error: -spread and -host exclude each other."}},
      {"a pool not found", req("nowhere", {}, {}), 1, {"Resource pool not found: nowhere"}},
      {"a configured pool one level deeper", req({}, {}, {}, false, "labds", "deep"), 1,
       {"Resource pool not found: deep"}},
      {"a host not found", req({}, "esx-99", {}), 1, {"Host not found: esx-99"}},
      {"a host of another compute resource", req("Lab", "Prod-esx1", {}), 1,
       {"Error: the host 'Prod-esx1' is not a host of 'Lab'."}},
      {"a host in maintenance", req("Prod", "Prod-esx3", "prodds"), 1,
       {"Error: the host 'Prod-esx3' is in maintenance mode."}},
      {"a host not connected", req({}, "Lab-esx3", {}), 1, {"Error: the host 'Lab-esx3' is not connected."}},
      {"a datastore not found", req({}, {}, "nods"), 1, {"Datastore not found: nods"}},
      {"the host does not mount the datastore", req({}, "Lab-esx1", "prodds"), 1,
       {"Error: the host 'Lab-esx1' does not mount the datastore 'prodds'."}},
      {"a read-only mount does not count", req({}, "Lab-esx1", "odd"), 1,
       {"Error: the host 'Lab-esx1' does not mount the datastore 'odd'."}},
      {"no eligible host: the only mounts are in maintenance or disconnected", req({}, {}, "shared1"), 1,
       {"Error: no host of 'Lab' that is connected and out of maintenance mounts the datastore 'shared1'."}},
      {"a datastore cluster with no usable member", req({}, {}, "pod3"), 1,
       {"Error: no datastore of the datastore cluster 'pod3' is mounted on a host of 'Lab' that can take the machines."}},
      {"a datastore cluster whose members the host does not mount", req("Prod", "Prod-esx4", "pod1"), 1,
       {"Error: no datastore of the datastore cluster 'pod1' is mounted on a host of 'Prod' that can take the machines."}},
      {"-spread with one eligible host", req("Lab", {}, "pod1", true), 2,
       {"Error: -spread needs two or more hosts that can take the machines; 'Lab' has 1."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    World w;
    std::vector<std::string> names;
    for (size_t k = 1; k <= c.machines; ++k) names.push_back("web-" + std::to_string(k));
    auto d = decide(w.tree, w.storage, c.request, names);
    EXPECT_EQ(d.error, c.expected.error);
    // Rows that stop with an error are finished here; what follows reads the plan.
    if (!d.plan) continue;
    std::vector<std::string> hosts, datastores;
    for (const auto& m : d.plan->machines) {
      hosts.push_back(w.host_name(m.host));
      datastores.push_back(w.ds_name(m.datastore));
    }
    EXPECT_EQ(hosts, c.expected.hosts);
    EXPECT_EQ(datastores, c.expected.datastores);
    // The record is built only when the plan says it is due, so a row expecting "" checks the
    // shown flag and not an empty text from placement_record.
    EXPECT_EQ(d.plan->shown ? placement_record(w.tree, w.storage, *d.plan) : "", c.expected.record);
    EXPECT_EQ(d.plan->warning, c.expected.warning);
    EXPECT_EQ(d.plan->rule, c.expected.rule);
  }
}

// The flags show how far a failed decision got. With "shared1" the datastore itself is found and
// the later search for eligible hosts fails, so datastore_found stays true beside the error.
TEST(Decide, TheLookupsThatPassedBeforeAnError) {
  World w;
  auto pool_missing = decide(w.tree, w.storage, req("nowhere", {}, {}), {"web"});
  EXPECT_FALSE(pool_missing.pool_found);
  auto ds_missing = decide(w.tree, w.storage, req({}, {}, "nods"), {"web"});
  EXPECT_TRUE(ds_missing.pool_found);
  EXPECT_FALSE(ds_missing.datastore_found);
  auto no_host = decide(w.tree, w.storage, req({}, {}, "shared1"), {"web"});
  EXPECT_TRUE(no_host.datastore_found);
}

TEST(Records, EachMachinesHostAndDatastoreWhereTheToolChose) {
  World w;
  auto d = decide(w.tree, w.storage, req({}, {}, "pod1"), {"web-1", "web-2"});
  ASSERT_TRUE(d.plan);
  EXPECT_TRUE(hosts_chosen(*d.plan));
  // The words in brackets appear because the tool picked ds-1 out of pod1. For a datastore named
  // directly, as in the second half of this test, the same call gives "".
  EXPECT_EQ(chosen_datastore_words(w.storage, *d.plan, d.plan->machines[0]), "ds-1 (most free space)");
  EXPECT_EQ(check_line(w.tree, w.storage, *d.plan, d.plan->machines[1]), "web-2: host Lab-esx1, datastore ds-1");

  auto drs = decide(w.tree, w.storage, req("Prod", {}, "prodds"), {"web-1"});
  ASSERT_TRUE(drs.plan);
  EXPECT_FALSE(hosts_chosen(*drs.plan));
  EXPECT_EQ(chosen_datastore_words(w.storage, *drs.plan, drs.plan->machines[0]), "");
  // The machine has no host reference here, so the line names DRS as the one choosing; the
  // datastore is still printed, since it is known from the request.
  EXPECT_EQ(check_line(w.tree, w.storage, *drs.plan, drs.plan->machines[0]),
            "web-1: host chosen by DRS, datastore prodds");
}

}  // namespace
}  // namespace ostrel::create::placement
