// Where the create command puts its machine, as the server sees it: the
// configured child pool and second datastore, and which of two machines
// named like the template is the one cloned. Then a vCenter of folders,
// clusters with and without DRS and datastore clusters: every check before
// the first clone, the hosts and datastores chosen, -spread's rule.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/process.h"
#include "support/scenario.h"

namespace ostrel::test {
namespace {

using nlohmann::json;

json machine_in(Vsim& sim, const std::string& name, const std::string& folder) {
  for (const auto& vm : sim.get_json("/vsim/vms"))
    if (vm["name"] == name && vm["folder"] == folder) return vm;
  return nullptr;
}

struct Server {
  std::string name;
  std::vector<std::string> flags;
};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class Placement : public ::testing::TestWithParam<Server> {};

TEST_P(Placement, TheMachineGoesIntoTheConfiguredPoolAndDatastore) {
  ScenarioOptions o;
  o.guests = 1;
  o.vsim_flags = with(GetParam().flags, {"-pool", "other", "-pool", "child", "-datastore", "datastore1",
                                         "-datastore", "datastore2"});
  Scenario s(o);
  s.write_config(R"({"resource_pool": "child", "datastore": "datastore2"})");
  auto r = s.ostrel({"create", "ubuntu", "web"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  json web = machine_in(s.vsim(), "web", ""), tmpl = machine_in(s.vsim(), "ubuntu-template", "");
  ASSERT_FALSE(web.is_null()) << s.vsim().get("/vsim/vms");
  EXPECT_EQ(web["resource_pool"], "child");
  EXPECT_EQ(web["datastores"], json::array({"datastore2"}));
  EXPECT_EQ(web["power_state"], "poweredOn");
  // The template stays where it was.
  EXPECT_EQ(tmpl["resource_pool"], "");
  EXPECT_EQ(tmpl["datastores"], json::array({"datastore1"}));
}

INSTANTIATE_TEST_SUITE_P(Servers, Placement,
                         ::testing::Values(Server{"Vcenter", {}},
                                           Server{"StandaloneHost", {"-model", "ESX", "-esx-refuse-clone"}}),
                         [](const auto& info) { return info.param.name; });

// Two machines carry the template's name: one in vmFolder itself, one in a
// folder below it, which the view lists later. The later one is cloned,
// also when the property collector answers in another order than the
// view's.
class LastMatch : public ::testing::TestWithParam<Server> {};

TEST_P(LastMatch, TheLastMachineOfTheViewNamedLikeTheTemplateIsCloned) {
  ScenarioOptions o;
  o.guests = 1;
  o.vsim_flags = with(GetParam().flags, {"-vm", "other/ubuntu-template"});
  Scenario s(o);
  s.write_config();

  // The view's order: vmFolder's own machines, then each folder's.
  std::vector<std::string> order;
  for (const auto& vm : s.vsim().get_json("/vsim/vms"))
    order.push_back(vm["folder"].get<std::string>() + "/" + vm["name"].get<std::string>());
  ASSERT_EQ(order, (std::vector<std::string>{"/ubuntu-template", "other/ubuntu-template"}));
  const std::string later = machine_in(s.vsim(), "ubuntu-template", "other")["ref"];

  auto r = s.ostrel({"create", "ubuntu", "web"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> cloned;
  for (const auto& call : s.vsim().get_json("/vsim/trace"))
    if (call["method"] == "CloneVM_Task") cloned.push_back(call["this"]);
  EXPECT_EQ(cloned, std::vector<std::string>{later});
  EXPECT_NE(s.creation_log("web.log").find("Template: 'ubuntu-template' (" + later + ")"), std::string::npos)
      << s.creation_log("web.log");
}

INSTANTIATE_TEST_SUITE_P(Collectors, LastMatch,
                         ::testing::Values(Server{"InTheViewsOrder", {}},
                                           Server{"InReverseOrder", {"-reverse-answers"}}),
                         [](const auto& info) { return info.param.name; });

// Folders East/Labs holding a cluster without DRS, a DRS cluster Prod, a
// standalone host; datastores that some hosts mount; datastore clusters with
// and without Storage DRS and one whose only member is in maintenance.
// `default_host` says where the template's own host stands in the host
// folder. Edge is a DRS cluster whose rule changes fail.
std::string site(const std::string& default_host) {
  return R"({"default_host": ")" + default_host + R"(",
  "host_folder": [
    {"folder": "East", "children": [
      {"folder": "Labs", "children": [
        {"cluster": "Lab", "drs": false,
         "hosts": [{"name": "Lab-esx1", "vms": 2}, {"name": "Lab-esx2", "maintenance": true},
                   {"name": "Lab-esx3", "connected": false}, {"name": "Lab-esx4", "vms": 1}],
         "pools": [{"name": "web", "pools": [{"name": "deep"}]}, {"vapp": "app1"}]}]}]},
    {"cluster": "Prod",
     "hosts": [{"name": "Prod-esx1", "vms": 2}, {"name": "Prod-esx2"}, {"name": "Prod-esx3", "vms": 1},
               {"name": "Prod-esx4", "maintenance": true}],
     "pools": [{"name": "web"}]},
    {"cluster": "Edge", "rules_fail": true, "hosts": [{"name": "Edge-esx1"}, {"name": "Edge-esx2"}]},
    {"host": "esx-solo", "pools": [{"name": "solo-pool"}]}
  ],
  "datastores": [
    {"name": "labds", "free_gib": 500, "mounts": ["Lab-esx1", "Lab-esx2", "Lab-esx3", "Lab-esx4"]},
    {"name": "shared1", "free_gib": 100, "mounts": ["Lab-esx2", "Prod-esx1"], "read_only_on": ["Lab-esx1"]},
    {"name": "prodds", "free_gib": 500, "mounts": ["Prod-esx1", "Prod-esx2", "Prod-esx3", "Prod-esx4"]},
    {"name": "ds-1", "free_gib": 100, "mounts": ["Prod-esx1", "Prod-esx2", "Prod-esx3"]},
    {"name": "ds-2", "free_gib": 300, "mounts": ["Prod-esx1", "Prod-esx2", "Prod-esx3"]},
    {"name": "ds-3", "free_gib": 900, "mounts": ["Prod-esx1"], "maintenance": "inMaintenance"},
    {"name": "ds-4", "free_gib": 100, "mounts": ["Prod-esx1", "Prod-esx2", "Prod-esx3"]},
    {"name": "ds-5", "free_gib": 200, "mounts": ["Prod-esx1", "Prod-esx2", "Prod-esx3"]},
    {"name": "ds-6", "free_gib": 200, "mounts": ["Prod-esx1", "Prod-esx2", "Prod-esx3"]},
    {"name": "edgeds", "free_gib": 100, "mounts": ["Edge-esx1", "Edge-esx2"]}
  ],
  "datastore_clusters": [
    {"name": "pod-free", "sdrs": false, "members": ["ds-1", "ds-2"]},
    {"name": "pod-sdrs", "members": ["ds-4", "ds-5"]},
    {"name": "pod-down", "sdrs": false, "members": ["ds-3"]},
    {"name": "pod-none", "members": ["ds-6"], "recommend": "none"}
  ]})";
}

// The INFO records of a console or log whose text begins with `prefix`.
std::vector<std::string> infos(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& r : record_texts(text)) {
    const std::string head = "INFO     | ";
    if (r.rfind(head, 0) == 0 && r.compare(head.size(), prefix.size(), prefix) == 0) out.push_back(r.substr(head.size()));
  }
  return out;
}

std::vector<std::string> errors(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& r : record_texts(text))
    if (r.rfind("ERROR    | ", 0) == 0) out.push_back(r.substr(11));
  return out;
}

// The simulator and its guests of one test: the template's host first in
// the host folder, so that a run without options goes as it always has, and
// the options lead elsewhere. The runs of a test share them, each with a
// name of its own.
class Site : public ::testing::Test {
 protected:
  void SetUp() override { start("first", "datastore1"); }
  void start(const std::string& default_host, const std::string& datastore) {
    ScenarioOptions o;
    o.guests = 3;
    o.vsim_flags = {"-placement", site(default_host)};
    scenario_ = std::make_unique<Scenario>(o);
    scenario_->write_config(R"({"datastore": ")" + datastore + R"("})");
  }
  Scenario& s() { return *scenario_; }
  std::string fresh(const std::string& stem) { return stem + std::to_string(++runs_); }

 private:
  std::unique_ptr<Scenario> scenario_;
  int runs_ = 0;
};

TEST_F(Site, EachCheckStopsBeforeTheFirstCloneWithItsError) {
  struct Case {
    std::vector<std::string> options;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"-pool", "nowhere"}, "Resource pool not found: nowhere"},
      {{"-pool", "web"}, "Error: -pool 'web' names 2 pools: East/Labs/Lab/web, Prod/web; give its path."},
      {{"-host", "esx-99"}, "Host not found: esx-99"},
      {{"-pool", "Lab", "-host", "Prod-esx1", "-ds", "labds"}, "Error: the host 'Prod-esx1' is not a host of 'Lab'."},
      {{"-host", "Prod-esx4", "-ds", "prodds"}, "Error: the host 'Prod-esx4' is in maintenance mode."},
      {{"-host", "Lab-esx3", "-ds", "labds"}, "Error: the host 'Lab-esx3' is not connected."},
      {{"-host", "Lab-esx1", "-ds", "shared1"}, "Error: the host 'Lab-esx1' does not mount the datastore 'shared1'."},
      {{"-pool", "Lab", "-ds", "shared1"},
       "Error: no host of 'Lab' that is connected and out of maintenance mounts the datastore 'shared1'."},
      {{"-pool", "Prod", "-ds", "pod-down"},
       "Error: no datastore of the datastore cluster 'pod-down' is mounted on a host of 'Prod' that can take the "
       "machines."},
      {{"-pool", "esx-01.vsim", "-spread", "1", "-n", "2"},
       "Error: -spread needs two or more hosts that can take the machines; 'esx-01.vsim' has 1."},
      {{"-spread", "1", "-host", "Prod-esx1"}, "Error: -spread and -host exclude each other."},
      {{"-ds", "nods"}, "Datastore not found: nods"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> args = {"create", "ubuntu", fresh("err")};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const size_t before = s().vsim().get_json("/vsim/trace").size();
    auto r = s().ostrel(args);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(errors(r.out), std::vector<std::string>{c.error}) << r.out;
    auto trace = s().vsim().get_json("/vsim/trace");
    for (size_t i = before; i < trace.size(); ++i) EXPECT_NE(trace[i]["method"], "CloneVM_Task");
  }
}

TEST_F(Site, WithoutOptionsTheRunAndItsRecordsAreAsBefore) {
  const std::string name = fresh("plain");
  auto r = s().ostrel({"create", "ubuntu", name, "-o", "plain.json"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(infos(r.out, "Placement:").empty()) << r.out;
  EXPECT_TRUE(records_of(r.out, name).size() > 0);
  for (const auto& line : records_of(r.out, name)) {
    EXPECT_EQ(line.find("] Host:"), std::string::npos) << line;
    EXPECT_EQ(line.find("] Datastore:"), std::string::npos) << line;
  }
  json vm = s().vsim().machine(name);
  EXPECT_EQ(vm["host"], "esx-01.vsim");
  auto results = json::parse(read_file(s().workdir() + "/plain.json"));
  EXPECT_EQ(results["machines"][0]["host"], "esx-01.vsim");
  EXPECT_EQ(results["machines"][0]["datastore"], "datastore1");
}

TEST_F(Site, TheCheckRunShowsThePlacementAndEachMachine) {
  auto r = s().ostrel({"create", "ubuntu", "chk", "-n", "5", "-pool", "Prod", "-ds", "prodds", "-spread", "1",
                       "-check", "1"});
  EXPECT_EQ(r.status, 0) << r.out;
  // The hosts with the fewest machines first, then in turn.
  for (const auto& line : {"Placement: pool 'Prod' (cluster, DRS), datastore 'prodds', one host per machine (-spread)",
                           "chk-1: host Prod-esx2, datastore prodds", "chk-2: host Prod-esx3, datastore prodds",
                           "chk-3: host Prod-esx1, datastore prodds", "chk-4: host Prod-esx2, datastore prodds",
                           "chk-5: host Prod-esx3, datastore prodds"})
    EXPECT_NE(r.out.find(std::string("\n") + line + "\n"), std::string::npos) << line << "\n" << r.out;
  const auto settings = r.out.find("Clone settings: datastore 'prodds', resource pool 'Prod'");
  EXPECT_NE(settings, std::string::npos) << r.out;
  EXPECT_LT(settings, r.out.find("Placement: pool 'Prod'"));
  bool warned = false;
  for (const auto& t : record_texts(r.out))
    warned |= t == "WARNING  | -spread: 5 machines on 3 hosts of 'Prod'; some share a host.";
  EXPECT_TRUE(warned) << r.out;
}

TEST_F(Site, ADatastoreClusterWithoutStorageDrsGivesItsMemberWithTheMostFreeSpace) {
  const std::string name = fresh("free");
  auto r = s().ostrel({"create", "ubuntu", name, "-pool", "Prod", "-ds", "pod-free"});
  ASSERT_EQ(r.status, 0) << r.out << s().vsim().log();
  EXPECT_EQ(infos(r.out, "Placement:"),
            std::vector<std::string>{
                "Placement: pool 'Prod' (cluster, DRS), datastore cluster 'pod-free' (most free space), hosts chosen by DRS"});
  EXPECT_EQ(infos(r.out, "[" + name + "] Datastore:"),
            std::vector<std::string>{"[" + name + "] Datastore: ds-2 (most free space)"});
  json vm = s().vsim().machine(name);
  EXPECT_EQ(vm["datastore"], "ds-2");
  EXPECT_EQ(vm["compute_resource"], "Prod");
}

TEST_F(Site, StorageDrsGivesEachMachineItsRecommendation) {
  const std::string name = fresh("sdrs");
  auto r = s().ostrel({"create", "ubuntu", name, "-pool", "Prod", "-ds", "pod-sdrs"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(infos(r.out, "Placement:"),
            std::vector<std::string>{
                "Placement: pool 'Prod' (cluster, DRS), datastore cluster 'pod-sdrs' (Storage DRS), hosts chosen by DRS"});
  // The simulator recommends the member with the most free space first.
  EXPECT_EQ(infos(r.out, "[" + name + "] Datastore:"),
            std::vector<std::string>{"[" + name + "] Datastore: ds-5 (Storage DRS)"});
  EXPECT_EQ(s().vsim().machine(name)["datastore"], "ds-5");

  // A datastore cluster for which Storage DRS recommends nothing.
  auto none = s().ostrel({"create", "ubuntu", fresh("sdrs"), "-pool", "Prod", "-ds", "pod-none"});
  EXPECT_EQ(none.status, 1);
  const auto e = errors(none.out);
  ASSERT_EQ(e.size(), 1u) << none.out;
  EXPECT_EQ(e[0].rfind("Error: Storage DRS recommended no datastore of 'pod-none' for sdrs2: ", 0), 0u) << e[0];
}

// Three machines on a DRS cluster of three hosts that can take them: each on
// its own host, those with the fewest machines first, and a rule that
// keeps them apart; a second run that leaves them as they are edits the
// rule, and destroy removes it with the machines.
TEST_F(Site, SpreadPutsEachMachineOnItsOwnHostAndARuleKeepsThemApart) {
  auto r = s().ostrel({"create", "ubuntu", "web", "-n", "3", "-pool", "Prod", "-ds", "prodds", "-spread", "1"});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::vector<std::pair<std::string, std::string>> hosts = {
      {"web-1", "Prod-esx2"}, {"web-2", "Prod-esx3"}, {"web-3", "Prod-esx1"}};
  for (const auto& [machine, host] : hosts) {
    EXPECT_EQ(infos(r.out, "[" + machine + "] Host:"), std::vector<std::string>{"[" + machine + "] Host: " + host});
    EXPECT_EQ(s().vsim().machine(machine)["host"], host) << machine;
  }
  auto rules = s().vsim().get_json("/vsim/rules?cluster=Prod");
  ASSERT_EQ(rules.size(), 1u) << rules;
  EXPECT_EQ(rules[0]["name"], "ostrel-web");
  EXPECT_EQ(rules[0]["type"], "ClusterAntiAffinityRuleSpec");
  EXPECT_EQ(rules[0]["enabled"], true);
  EXPECT_EQ(rules[0]["mandatory"], false);
  EXPECT_EQ(rules[0]["vms"], json::array({"web-1", "web-2", "web-3"}));
  const auto key = rules[0]["key"];

  auto again = s().ostrel({"create", "ubuntu", "web", "-n", "3", "-pool", "Prod", "-ds", "prodds", "-spread", "1",
                           "-skip-existing", "1"});
  EXPECT_EQ(again.status, 0) << again.out;
  rules = s().vsim().get_json("/vsim/rules?cluster=Prod");
  ASSERT_EQ(rules.size(), 1u) << rules;
  EXPECT_EQ(rules[0]["key"], key);
  EXPECT_EQ(rules[0]["vms"], json::array({"web-1", "web-2", "web-3"}));

  // The rule stays while one of its machines does, and goes with the last.
  auto two = s().ostrel({"destroy", "web", "-n", "2", "-yes", "1"});
  EXPECT_EQ(two.status, 0) << two.out;
  EXPECT_TRUE(infos(two.out, "Anti-affinity rule").empty()) << two.out;
  EXPECT_EQ(s().vsim().get_json("/vsim/rules?cluster=Prod").size(), 1u);
  auto gone = s().ostrel({"destroy", "web", "-n", "3", "-yes", "1"});
  EXPECT_EQ(gone.status, 0) << gone.out;
  EXPECT_EQ(infos(gone.out, "Anti-affinity rule"),
            std::vector<std::string>{"Anti-affinity rule 'ostrel-web' removed from 'Prod'"});
  EXPECT_EQ(s().vsim().get_json("/vsim/rules?cluster=Prod"), json::array());
}

TEST_F(Site, ARuleThatCannotBeAddedIsAWarningAndTheMachinesStay) {
  auto r = s().ostrel({"create", "ubuntu", "edge", "-n", "2", "-pool", "Edge", "-ds", "edgeds", "-spread", "1"});
  EXPECT_EQ(r.status, 0) << r.out;
  std::vector<std::string> warnings;
  for (const auto& t : record_texts(r.out))
    if (t.rfind("WARNING  | The anti-affinity rule 'ostrel-edge' could not be added on 'Edge': ", 0) == 0)
      warnings.push_back(t);
  EXPECT_EQ(warnings.size(), 1u) << r.out;
  EXPECT_EQ(s().vsim().machine("edge-1")["host"], "Edge-esx1");
  EXPECT_EQ(s().vsim().machine("edge-2")["host"], "Edge-esx2");
}

// The template's host last: the first compute resource is Lab, a cluster
// without DRS, whose clones need a host.
class FirstClusterWithoutDrs : public Site {
 protected:
  void SetUp() override { start("last", "labds"); }
};

TEST_F(FirstClusterWithoutDrs, WithoutOptionsTheToolChoosesEachHost) {
  auto r = s().ostrel({"create", "ubuntu", "lab", "-n", "2", "-o", "lab.json"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(infos(r.out, "Placement:"),
            std::vector<std::string>{
                "Placement: pool 'East/Labs/Lab' (cluster without DRS), datastore 'labds', hosts chosen by ostrel"});
  // Lab-esx4 holds one machine, Lab-esx1 two: the first goes to Lab-esx4,
  // then both hold two and the first in host-folder order takes the next.
  const std::vector<std::pair<std::string, std::string>> hosts = {{"lab-1", "Lab-esx4"}, {"lab-2", "Lab-esx1"}};
  const auto results = json::parse(read_file(s().workdir() + "/lab.json"));
  for (size_t i = 0; i < hosts.size(); ++i) {
    const auto& [machine, host] = hosts[i];
    EXPECT_EQ(infos(r.out, "[" + machine + "] Host:"), std::vector<std::string>{"[" + machine + "] Host: " + host});
    EXPECT_EQ(s().vsim().machine(machine)["host"], host);
    EXPECT_EQ(results["machines"][i]["host"], host);
    EXPECT_EQ(results["machines"][i]["datastore"], "labds");
    EXPECT_EQ(results["machines"][i]["ready"], true);
  }
}

}  // namespace
}  // namespace ostrel::test
