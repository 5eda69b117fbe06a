// The result table of the create command: the words for each way a machine
// can end, and the table's layout.

#include "create/result_table.h"

#include <gtest/gtest.h>

#include <sstream>

namespace ostrel::create {
namespace {

using Stage = MachineResult::Stage;
using guest::End;
using guest::Step;

// A result whose sequence returned an outcome. `step` shows in the words only when `end` is
// Failed, so most cases can leave it at its default.
MachineResult configured(End end, Step step = Step::FirstLogin, std::vector<std::string> failed = {}) {
  MachineResult r;
  r.stage = Stage::Configured;
  r.outcome.end = end;
  r.outcome.step = step;
  r.outcome.failed_plans = std::move(failed);
  return r;
}

// A result that got no further than `stage`; its outcome keeps the default values.
MachineResult at_stage(Stage stage) {
  MachineResult r;
  r.stage = stage;
  return r;
}

// The second Ctrl-C while the server's clone task ran.
MachineResult interrupted_in_clone() {
  MachineResult r = at_stage(Stage::Cloning);
  r.outcome.end = End::Interrupted;
  return r;
}

// Each pair holds a result and the exact words for it. The cases cover the stages, the ends with
// and without failed plans, and the step names that go with End::Failed.
TEST(ResultTable, OutcomeWords) {
  const std::pair<MachineResult, std::string> cases[] = {
      {configured(End::Ready), "ready"},
      {at_stage(Stage::NotStarted), "not started, interrupted"},
      {at_stage(Stage::Cloning), "clone failed"},
      {interrupted_in_clone(), "interrupted"},
      {configured(End::Interrupted, Step::SecondLogin), "interrupted"},
      {configured(End::Interrupted, Step::BeforeReboot, {"a.yml"}), "interrupted; plan failed: a.yml"},
      {at_stage(Stage::Configuring), "failed: address wait"},
      {at_stage(Stage::Skipped), "existed, skipped"},
      {configured(End::NoAddress), "no IPv4 address"},
      {configured(End::CustomizationFailed), "customization failed"},
      {configured(End::CustomizationTimedOut), "customization timed out"},
      {configured(End::LoginRefused), "login refused"},
      {configured(End::NotBack, Step::SecondLogin), "not back after the reboot"},
      {configured(End::Ready, Step::AfterReboot, {"/srv/plans/a.yml"}), "plan failed: a.yml"},
      {configured(End::Ready, Step::AfterReboot, {"b.yml", "dir/a.yml"}), "plan failed: b.yml, a.yml"},
      // A machine that stopped later still names the plan that failed before.
      {configured(End::NotBack, Step::SecondLogin, {"a.yml"}),
       "not back after the reboot; plan failed: a.yml"},
      {configured(End::Failed, Step::FirstLogin), "failed: first login"},
      {configured(End::Failed, Step::Password), "failed: root password"},
      {configured(End::Failed, Step::HostName), "failed: host name"},
      {configured(End::Failed, Step::BeforeReboot), "failed: before-reboot plans"},
      {configured(End::Failed, Step::Close), "failed: closing the first session"},
      {configured(End::Failed, Step::RebootRequest), "failed: reboot request"},
      {configured(End::Failed, Step::SecondLogin), "failed: login after the reboot"},
      {configured(End::Failed, Step::Uname), "failed: uname after the reboot"},
      {configured(End::Failed, Step::AfterReboot), "failed: after-reboot plans"},
  };
  // The words are streamed by EXPECT_EQ on a mismatch, which tells which pair failed.
  for (const auto& [result, words] : cases) EXPECT_EQ(outcome_words(result), words);
}

// Takes away one condition of is_ready at a time: the plans, the end, then the stage.
TEST(ResultTable, ReadyOnlyWhenTheSequenceEndedAndEveryPlanRan) {
  EXPECT_TRUE(is_ready(configured(End::Ready)));
  EXPECT_FALSE(is_ready(configured(End::Ready, Step::AfterReboot, {"a.yml"})));
  EXPECT_FALSE(is_ready(configured(End::NotBack)));
  EXPECT_FALSE(is_ready(at_stage(Stage::Cloning)));
  // An outcome left over from a stage the job never finished does not count.
  MachineResult unfinished = configured(End::Ready);
  // The end stays Ready and no plan failed, so the stage alone must make the answer false.
  unfinished.stage = Stage::Configuring;
  EXPECT_FALSE(is_ready(unfinished));
}

// getline drops the line feeds and gives the same lines whether or not the text ends in one, so
// the closing line feed needs a check of its own.
std::vector<std::string> lines_of(const Secret& text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text.view())};
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// One machine for each kind of count, with the failed ones in three forms: clone failed, not back,
// and plan failed. That gives 1 ready, 3 failed, 1 interrupted, 1 not started and 1 skipped, 7 in
// all.
TEST(ResultTable, OneLinePerNameInOrderThenTheCounts) {
  MachineResult ready = configured(End::Ready, Step::AfterReboot);
  ready.outcome.ipv4 = "10.0.0.11";
  ready.outcome.password = Secret("Abc123def456");
  // The password was set, but the machine did not come back: shown, since
  // it is stored nowhere else.
  MachineResult not_back = configured(End::NotBack, Step::SecondLogin);
  not_back.outcome.ipv4 = "10.0.0.3";
  not_back.outcome.password = Secret("Zyx987wvu654");
  MachineResult plan = configured(End::Ready, Step::AfterReboot, {"p.yml"});
  plan.outcome.ipv4 = "10.0.0.4";
  plan.outcome.password = Secret("Plan00failed");
  // "web-10" stands before "web-4" and is the longest name, so the table must keep the given order
  // and take the column width from a row in the middle.
  const std::vector<std::string> names = {"web-1", "web-2", "web-10", "web-4", "web-5", "web-6", "web-7"};
  const std::vector<MachineResult> results = {ready, at_stage(Stage::Cloning), not_back, plan,
                                              at_stage(Stage::NotStarted), interrupted_in_clone(), at_stage(Stage::Skipped)};
  const Secret table = result_table(names, results, false);
  // A column is as wide as its longest cell plus two blanks: "web-10" has 6 cells, so the
  // addresses start after 8. Rows without a password end right after the outcome, with no blanks
  // behind it.
  EXPECT_EQ(lines_of(table), (std::vector<std::string>{
                                 "NAME    IPV4       OUTCOME                    ROOT PASSWORD",
                                 "web-1   10.0.0.11  ready                      Abc123def456",
                                 "web-2   -          clone failed",
                                 "web-10  10.0.0.3   not back after the reboot  Zyx987wvu654",
                                 "web-4   10.0.0.4   plan failed: p.yml         Plan00failed",
                                 "web-5   -          not started, interrupted",
                                 "web-6   -          interrupted",
                                 "web-7   -          existed, skipped",
                                 "7 machines: 1 ready, 3 failed, 1 interrupted, 1 not started, 1 skipped",
                             }));
  EXPECT_EQ(table.view().back(), '\n');
  // The escape character starts each terminal colour code, so its absence shows that the plain
  // table has none.
  EXPECT_EQ(table.view().find('\x1b'), std::string_view::npos) << "colour off the terminal";
}

// Checks the colour codes around the outcomes first, then strips them and compares the rest with
// the plain table. Codes counted as visible text would shift the columns and make that comparison
// fail.
TEST(ResultTable, ColouredOnATerminalWithTheSameColumns) {
  MachineResult ready = configured(End::Ready);
  ready.outcome.ipv4 = "192.168.1.20";
  ready.outcome.password = Secret("Abc123def456");
  const std::vector<std::string> names = {"db", "cache"};
  const std::vector<MachineResult> results = {ready, configured(End::LoginRefused)};
  const Secret coloured = result_table(names, results, true);
  EXPECT_NE(coloured.view().find("\x1b[1;32mready"), std::string_view::npos) << coloured.view();
  // The reset code must come before the line feed, so the colour does not run on into the next
  // line.
  EXPECT_NE(coloured.view().find("\x1b[1;31mlogin refused\x1b[0m\n"), std::string_view::npos);
  // Without the colour codes the table is the plain one.
  std::string stripped;
  const std::string_view v = coloured.view();
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\x1b') {
      // Moves to the 'm' that ends the colour code, and the loop's own step goes past it: in
      // "\x1b[1;32mready" `i` jumps from 0 to 6 and goes on at 7, the 'r'. This relies on each
      // escape sequence ending in 'm'.
      i = v.find('m', i);
      continue;
    }
    stripped += v[i];
  }
  EXPECT_EQ(stripped, result_table(names, results, false).view());
  // The counts that are zero here, interrupted, not started and skipped, are left out of the line.
  EXPECT_EQ(lines_of(result_table(names, results, false)).back(), "2 machines: 1 ready, 1 failed");
}

// Columns are counted in terminal cells, not bytes or characters: an
// accented letter takes one cell, a CJK character or an emoji two, an
// accent that combines with the letter before it none.
TEST(ResultTable, ColumnsCountTerminalCells) {
  // No address was set, so each row shows "-" and the name is the only cell that differs between
  // rows.
  MachineResult r = configured(End::NoAddress);
  const Secret table =
      result_table({"zürich", "bern", "東京-1", "web-🚀", "caf" "e\u0301"}, {r, r, r, r, r}, false);
  const auto lines = lines_of(table);
  // The header, five machines and the line of counts.
  ASSERT_EQ(lines.size(), 7u);
  // Six cells in seven bytes, as the accented letter takes two bytes in UTF-8; two blanks follow.
  EXPECT_EQ(lines[1], "zürich  -     no IPv4 address");
  EXPECT_EQ(lines[2], "bern    -     no IPv4 address");
  // Two wide characters and two narrow ones make 2 + 2 + 1 + 1 = 6 cells, so this name is padded
  // like "zürich".
  EXPECT_EQ(lines[3], "東京-1  -     no IPv4 address");
  // Four narrow characters and an emoji make 4 + 2 = 6 cells.
  EXPECT_EQ(lines[4], "web-🚀  -     no IPv4 address");
  // The combining accent adds no cell, so the name counts 4 and gets four blanks, just like
  // "bern".
  EXPECT_EQ(lines[5], "cafe\u0301    -     no IPv4 address");
  EXPECT_EQ(lines[6], "5 machines: 0 ready, 5 failed");
}

}  // namespace
}  // namespace ostrel::create
