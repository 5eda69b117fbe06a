// The clone task of the program object against the simulator: its records,
// the polling cadence, a failing task, two clones at once and names with
// XML specials.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "common/clock.h"
#include "common/failure.h"
#include "program/ostrel.h"
#include "server/vim.h"
#include "support/clone_program.h"
#include "support/netns.h"
#include "support/vsim.h"
#include "vsphere/records.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Record;
using vim::MoRef;

// The shared set-up (test support), with its records read back without
// the DEBUG ones.
class CloneFixture : public test::CloneProgram {
 public:
  using CloneProgram::CloneProgram;

  std::vector<Record> records() const {
    return test::without_debug(test::parse_records(log_text()));
  }
};

int task_reads(const test::Vsim& sim) {
  return sim.get_json("/vsim/calls")["methods"].value("RetrievePropertiesEx", 0);
}

// Pauses of the clone loop, recorded and shortened: the loop still sees the
// server's state change, the test does not wait whole seconds.
struct RecordingClock {
  std::mutex mu;
  std::vector<double> pauses;
  clock::Fake fake{[] { return std::chrono::steady_clock::now(); },
                   [this](clock::Seconds d) {
                     {
                       std::lock_guard lock(mu);
                       pauses.push_back(d.count());
                     }
                     std::this_thread::sleep_for(100ms);
                   }};
  RecordingClock() { clock::install_fake(&fake); }
  ~RecordingClock() { clock::install_fake(nullptr); }
};

class Clone : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() { test::enter_private_network(); }
};

TEST_P(Clone, ASuccessfulCloneIsFollowedOncePerSecondAndHandedBack) {
  test::Vsim sim({"-model", GetParam(), "-clone-delay", "1s"});
  CloneFixture f(sim);
  ASSERT_TRUE(f.program.template_);
  RecordingClock clock;
  int reads_before = task_reads(sim);
  auto vm = f.program._clone("web-1", f.destfolder, f.spec);
  int reads = task_reads(sim) - reads_before;

  ASSERT_TRUE(vm);
  EXPECT_EQ(vm->session, f.program.si);
  EXPECT_EQ(f.program.si->read_names({vm->ref}), (std::vector<std::string>{"web-1"}));
  EXPECT_EQ(f.records(), (std::vector<Record>{{"INFO", "[web-1] Cloning from 'ubuntu-template'"},
                                              {"SUCCESS", "[web-1] Cloned"}}));
  // About ten shortened turns while the task runs for a second, each one
  // second long, each followed by one read; around them the template's
  // name, the first read straight after the start and the final read.
  EXPECT_GE(clock.pauses.size(), 3u);
  for (double p : clock.pauses) EXPECT_EQ(p, 1.0);
  EXPECT_EQ(reads, static_cast<int>(clock.pauses.size()) + 3);

  json made = sim.machine("web-1");
  ASSERT_FALSE(made.is_null());
  EXPECT_EQ(made["ref"], vm->ref.value);
  EXPECT_EQ(made["folder"], "");
  EXPECT_EQ(made["power_state"], "poweredOn");
  EXPECT_EQ(made["template"], false);
}

TEST_P(Clone, AFailedTaskGivesTwoErrorsAndNoMachine) {
  test::Vsim sim({"-model", GetParam(), "-clone-fail", "web-2"});
  CloneFixture f(sim);
  RecordingClock clock;
  auto vm = f.program._clone("web-2", f.destfolder, f.spec);
  EXPECT_FALSE(vm);
  auto records = f.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], (Record{"INFO", "[web-2] Cloning from 'ubuntu-template'"}));
  EXPECT_EQ(records[1], (Record{"ERROR", "Error while cloning"}));
  EXPECT_EQ(records[2], (Record{"ERROR", "vim.fault.SystemError: A general system error occurred: "
                                         "Clone of web-2 failed on purpose"}));
  EXPECT_TRUE(sim.machine("web-2").is_null());
}

TEST_P(Clone, TwoClonesAtOnceEachFollowItsOwnTask) {
  test::Vsim sim({"-model", GetParam(), "-clone-delay", "1500ms", "-clone-fail", "b"});
  CloneFixture f(sim);
  std::optional<vim::Object> a_vm, b_vm;
  std::string a_failure, b_failure;
  auto job = [&](const std::string& name, std::optional<vim::Object>& vm, std::string& failure) {
    try {
      vm = f.program._clone(name, f.destfolder, f.spec);
    } catch (const std::exception& e) {
      failure = describe(e);
    }
  };
  std::thread a(job, "a", std::ref(a_vm), std::ref(a_failure));
  std::thread b(job, "b", std::ref(b_vm), std::ref(b_failure));
  a.join();
  b.join();
  ASSERT_EQ(a_failure, "") << sim.log();
  ASSERT_EQ(b_failure, "") << sim.log();
  ASSERT_TRUE(a_vm);
  EXPECT_FALSE(b_vm);
  EXPECT_EQ(f.program.si->read_names({a_vm->ref}), (std::vector<std::string>{"a"}));
  // The tasks ran side by side: both had started before the first one ended.
  const auto all = f.records();
  auto at = [&](const std::string& text) {
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i].message == text) return i;
    return all.size();
  };
  EXPECT_LT(at("[b] Cloning from 'ubuntu-template'"), at("[a] Cloned"));
  EXPECT_LT(at("[a] Cloning from 'ubuntu-template'"), at("[a] Cloned"));
  std::vector<Record> a_records, b_records;
  for (const auto& r : f.records()) {
    if (r.message.find("[a]") != std::string::npos) a_records.push_back(r);
    if (r.message.find("[b]") != std::string::npos) b_records.push_back(r);
  }
  EXPECT_EQ(a_records, (std::vector<Record>{{"INFO", "[a] Cloning from 'ubuntu-template'"},
                                            {"SUCCESS", "[a] Cloned"}}));
  EXPECT_EQ(b_records, (std::vector<Record>{{"INFO", "[b] Cloning from 'ubuntu-template'"}}));
  EXPECT_EQ(sim.get_json("/vsim/sessions").size(), 1u);
}

TEST_P(Clone, NamesWithXmlSpecialsReachTheServerAsWritten) {
  const std::string tmpl = "t<&>\"'";
  const std::string name = "a<b&\"c'";
  test::Vsim sim({"-model", GetParam(), "-template", tmpl});
  CloneFixture f(sim, tmpl);
  ASSERT_TRUE(f.program.template_);
  auto vm = f.program._clone(name, f.destfolder, f.spec);
  ASSERT_TRUE(vm);
  EXPECT_FALSE(sim.machine(name).is_null());
  auto records = f.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], (Record{"INFO", "[" + name + "] Cloning from 't<&>\"\\''"}));
  EXPECT_EQ(records[1], (Record{"SUCCESS", "[" + name + "] Cloned"}));
}

INSTANTIATE_TEST_SUITE_P(Models, Clone, ::testing::Values("VPX", "ESX"));

}  // namespace
}  // namespace ostrel
