// Where the create command puts its machine, as the server sees it: the
// configured child pool and second datastore, and which of two machines
// named like the template is the one cloned.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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

}  // namespace
}  // namespace ostrel::test
