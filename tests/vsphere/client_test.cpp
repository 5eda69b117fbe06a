// The typed calls against the simulator: batch reads and their order,
// paging, names with XML specials, sessions kept apart, a missingSet taken
// as the failure it is, and concurrent calls on one session.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "common/failure.h"
#include "server/vim.h"
#include "support/netns.h"
#include "support/session.h"
#include "support/vsim.h"

namespace ostrel {
namespace {

using nlohmann::json;
using test::log_in;
using vim::MoRef;

struct Datacenter {
  MoRef ref, vm_folder;
};

Datacenter first_datacenter(vim::Session& s) {
  for (const auto& [ref, name] : s.read_refs_with_names(s.content().root_folder, "childEntity"))
    if (ref.type == "Datacenter") return {ref, *s.read_ref(ref, "vmFolder")};
  throw std::runtime_error("no datacenter");
}

// The machines in view order with their names, as the simulator lists them.
std::vector<std::pair<std::string, std::string>> inventory(const test::Vsim& sim) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& vm : sim.get_json("/vsim/vms")) out.emplace_back(vm["ref"], vm["name"]);
  return out;
}

std::vector<std::pair<std::string, std::string>> plain(
    const std::vector<std::pair<MoRef, std::string>>& refs) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [r, n] : refs) out.emplace_back(r.value, n);
  return out;
}

int calls(const test::Vsim& sim, const std::string& method) {
  return sim.get_json("/vsim/calls")["methods"].value(method, 0);
}

class Client : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() { test::enter_private_network(); }
};

TEST_P(Client, AViewScanIsOneReadInViewOrderAndPagesThroughTheToken) {
  // Pages of at most 4 objects for 11 machines, some in folders, with names
  // that differ only in letter case or repeat in different folders.
  std::vector<std::string> flags{"-model", GetParam(), "-page-max", "4", "-vm", "web", "-vm", "Web",
                                 "-vm", "zeta", "-vms-count", "5"};
  // A standalone host has no folders of machines.
  for (const char* vm : {"a/web", "a/b/db"}) {
    flags.push_back("-vm");
    flags.push_back(GetParam() == "ESX" ? std::string(vm).substr(std::string(vm).rfind('/') + 1) : vm);
  }
  test::Vsim sim(flags);
  auto s = log_in(sim);
  Datacenter dc = first_datacenter(*s);
  MoRef view = s->create_container_view(dc.vm_folder, {"VirtualMachine"}, true);
  int retrieve_before = calls(sim, "RetrievePropertiesEx");
  int continue_before = calls(sim, "ContinueRetrievePropertiesEx");
  auto machines = s->view_objects_with_names(view, "VirtualMachine");
  EXPECT_EQ(plain(machines), inventory(sim));
  EXPECT_EQ(machines.size(), 11u);
  EXPECT_EQ(calls(sim, "RetrievePropertiesEx") - retrieve_before, 1);
  EXPECT_EQ(calls(sim, "ContinueRetrievePropertiesEx") - continue_before, 2);
  s->destroy_view(view);
  s->logout();
}

TEST_P(Client, ChildrenWithNamesComeInOneReadInTheServersOrder) {
  test::Vsim sim({"-model", GetParam(), "-datastore", "ds-b", "-datastore", "ds-a", "-datastore",
                  "DS-a", "-pool", "gold", "-pool", "gold/inner", "-pool", "bronze"});
  auto s = log_in(sim);
  Datacenter dc = first_datacenter(*s);
  int before = sim.get_json("/vsim/calls")["total"];
  auto stores = s->read_refs_with_names(dc.ref, "datastore");
  EXPECT_EQ(int(sim.get_json("/vsim/calls")["total"]) - before, 1);
  std::vector<std::string> names;
  for (const auto& [ref, name] : stores) {
    EXPECT_EQ(ref.type, "Datastore");
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"ds-b", "ds-a", "DS-a"}));
  // The same names through a read of the list and one of the names.
  std::vector<MoRef> refs;
  for (const auto& [ref, name] : stores) refs.push_back(ref);
  EXPECT_EQ(s->read_names(refs), names);

  MoRef host_folder = *s->read_ref(dc.ref, "hostFolder");
  MoRef compute = s->read_refs(host_folder, "childEntity").at(0);
  MoRef root_pool = *s->read_ref(compute, "resourcePool");
  std::vector<std::string> pools;
  for (const auto& [ref, name] : s->read_refs_with_names(root_pool, "resourcePool")) pools.push_back(name);
  EXPECT_EQ(pools, (std::vector<std::string>{"gold", "bronze"}));
  s->logout();
}

TEST_P(Client, NamesWithXmlSpecialsRoundTrip) {
  const std::string special = "a<b&\"c'>]]>&amp;";
  test::Vsim sim({"-model", GetParam(), "-template", special, "-vm", "tab\tname"});
  auto s = log_in(sim);
  Datacenter dc = first_datacenter(*s);
  MoRef view = s->create_container_view(dc.vm_folder, {"VirtualMachine"}, true);
  auto machines = s->view_objects_with_names(view, "VirtualMachine");
  s->destroy_view(view);
  ASSERT_EQ(machines.size(), 2u);
  EXPECT_EQ(machines[0].second, special);
  EXPECT_EQ(machines[1].second, "tab\tname");
  EXPECT_EQ(s->read_names({machines[0].first, machines[1].first}),
            (std::vector<std::string>{special, "tab\tname"}));
  s->logout();
}

TEST_P(Client, SessionsAreKeptApartAndAnEndedOneFailsItsReads) {
  test::Vsim sim({"-model", GetParam()});
  auto a = log_in(sim);
  auto b = log_in(sim);
  ASSERT_EQ(sim.get_json("/vsim/sessions").size(), 2u);
  a->logout();
  a->logout();  // once only
  EXPECT_EQ(sim.get_json("/vsim/sessions").size(), 1u);
  EXPECT_NO_THROW(b->current_time());
  // A property read on the ended session answers a missingSet with
  // NotAuthenticated, a failure rather than an absent name.
  try {
    a->read_names({a->content().root_folder});
    ADD_FAILURE() << "read on an ended session";
  } catch (const ServerFault& f) {
    EXPECT_EQ(f.fault_type(), "NotAuthenticated");
  }
  try {
    a->current_time();
    ADD_FAILURE() << "call on an ended session";
  } catch (const ServerFault& f) {
    EXPECT_EQ(f.fault_type(), "NotAuthenticated");
    EXPECT_STRNE(f.what(), "");
  }
  b->logout();
  EXPECT_TRUE(sim.get_json("/vsim/sessions").empty());
}

TEST_P(Client, ServiceContentNamesTheServersOwnObjects) {
  test::Vsim sim({"-model", GetParam()});
  auto s = log_in(sim);
  const vim::ServiceContent& c = s->content();
  if (GetParam() == "ESX") {
    EXPECT_EQ(c.api_type, "HostAgent");
    EXPECT_EQ(c.session_manager.value, "ha-sessionmgr");
    EXPECT_EQ(c.root_folder.value, "ha-folder-root");
  } else {
    EXPECT_EQ(c.api_type, "VirtualCenter");
    EXPECT_EQ(c.session_manager.value, "SessionManager");
    EXPECT_EQ(c.root_folder.value, "group-d1");
  }
  EXPECT_EQ(c.api_version, "6.5");
  vim::ServiceContent fresh = s->retrieve_content();
  EXPECT_EQ(fresh.full_name, c.full_name);
  EXPECT_EQ(fresh.property_collector, c.property_collector);
  s->logout();
}

TEST_P(Client, TwoThreadsShareOneSession) {
  test::Vsim sim({"-model", GetParam(), "-vms-count", "50"});
  auto s = log_in(sim);
  Datacenter dc = first_datacenter(*s);
  MoRef view = s->create_container_view(dc.vm_folder, {"VirtualMachine"}, true);
  const auto expected = s->view_objects_with_names(view, "VirtualMachine");
  std::atomic<int> mismatches{0}, failures{0};
  auto work = [&] {
    for (int i = 0; i < 40; ++i) {
      try {
        if (s->view_objects_with_names(view, "VirtualMachine") != expected) ++mismatches;
        s->current_time();
      } catch (const std::exception&) {
        ++failures;
      }
    }
  };
  std::thread t1(work), t2(work);
  t1.join();
  t2.join();
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(sim.get_json("/vsim/sessions").size(), 1u);
  s->destroy_view(view);
  s->logout();
}

INSTANTIATE_TEST_SUITE_P(Models, Client, ::testing::Values("VPX", "ESX"));

// A paged read in pages of 4: a view scan of the 12 machines (three calls),
// or a read of config.template of the machines with a folder put among them
// at `folder_at` (four calls), whose missing property fails the page it
// lands on.
struct PagedReadCase {
  const char* name;
  std::vector<std::string> flags;
  int folder_at;        // -1: a view scan
  const char* failure;  // the fault the read raises, "" for none
  const char* message;  // part of its text
  bool cancelled;       // a CancelRetrievePropertiesEx was sent
  size_t held_after;    // paged results the server still holds
};
void PrintTo(const PagedReadCase& c, std::ostream* os) { *os << c.name; }

class PagedRead : public ::testing::TestWithParam<PagedReadCase> {
 protected:
  static void SetUpTestSuite() { test::enter_private_network(); }
};

TEST_P(PagedRead, AReadThatFailsBeforeItsLastPageCancelsTheRest) {
  const PagedReadCase c = GetParam();
  std::vector<std::string> flags{"-vms-count", "11", "-page-max", "4"};
  flags.insert(flags.end(), c.flags.begin(), c.flags.end());
  test::Vsim sim(flags);
  auto s = log_in(sim);
  Datacenter dc = first_datacenter(*s);
  MoRef view = s->create_container_view(dc.vm_folder, {"VirtualMachine"}, true);
  std::vector<MoRef> objs;
  for (const auto& vm : sim.get_json("/vsim/vms")) objs.push_back({"VirtualMachine", vm["ref"]});
  if (c.folder_at >= 0) objs.insert(objs.begin() + c.folder_at, dc.vm_folder);

  std::string raised;
  try {
    if (c.folder_at < 0)
      EXPECT_EQ(s->view_objects_with_names(view, "VirtualMachine").size(), 12u);
    else
      s->read_property(objs, "config.template");
  } catch (const ServerFault& f) {
    raised = f.fault_type();
    EXPECT_NE(std::string(f.what()).find(c.message), std::string::npos) << f.what();
  }
  EXPECT_EQ(raised, c.failure);

  std::vector<std::string> cancelled, continued;
  for (const auto& call : sim.get_json("/vsim/trace")) {
    if (call["method"] == "CancelRetrievePropertiesEx") cancelled.push_back(call["arg"]);
    if (call["method"] == "ContinueRetrievePropertiesEx") continued.push_back(call["arg"]);
  }
  ASSERT_EQ(cancelled.size(), c.cancelled ? 1u : 0u);
  const json held = sim.get_json("/vsim/pages");
  EXPECT_EQ(held.size(), c.held_after) << held.dump();
  if (c.cancelled) {
    EXPECT_FALSE(cancelled[0].empty());
    // The token of the pages not read: the one a failed call sent, or else
    // the newest, which no call has used.
    if (raised == "SystemError")
      EXPECT_EQ(cancelled[0], continued.back());
    else
      EXPECT_EQ(std::count(continued.begin(), continued.end(), cancelled[0]), 0);
    if (c.held_after == 1) EXPECT_EQ(held[0]["token"], cancelled[0]);
  }
  // The session goes on as before.
  EXPECT_EQ(s->view_objects_with_names(view, "VirtualMachine").size(), 12u);
  s->destroy_view(view);
  s->logout();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PagedRead,
    ::testing::Values(
        PagedReadCase{"ReadToTheEnd", {}, -1, "", "", false, 0},
        PagedReadCase{"SecondPageCallFails", {"-page-fail", "1"}, -1, "SystemError",
                      "Reading page failed on purpose", true, 0},
        PagedReadCase{"LastPageCallFails", {"-page-fail", "2"}, -1, "SystemError",
                      "Reading page failed on purpose", true, 0},
        PagedReadCase{"SecondPageHoldsAMissingProperty", {}, 5, "InvalidProperty", "config", true, 0},
        PagedReadCase{"FirstPageHoldsAMissingProperty", {}, 2, "InvalidProperty", "config", true, 0},
        // Nothing is held after the last page: nothing to cancel.
        PagedReadCase{"LastPageHoldsAMissingProperty", {}, 12, "InvalidProperty", "config", false, 0},
        // A refused cancel leaves the result set held, and the read's own
        // failure is what the caller sees.
        PagedReadCase{"CancelRefused", {"-page-fail", "1", "-cancel-fail"}, -1, "SystemError",
                      "Reading page failed on purpose", true, 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrel
