// Plan execution against a scripted shell: the record order of both phases
// and the per-plan failure guards, including failures a real guest cannot
// be made to produce on cue (a send failing on exactly the second command).
// The same paths run against real guests in tests/guest/.

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "common/failure.h"
#include "guest/plans.h"
#include "guest/ssh.h"
#include "program/ostrel.h"
#include "support/log_capture.h"

namespace ostrel {
namespace {

using test::LogCapture;

// Answers each command with "out:{command}" and logs "shell: {command}" at
// the moment it is sent, so that the records show where each send falls.
// A command listed in `fail_on` raises SshError; after `lose_after` sends
// every send raises, as on a lost session.
class ScriptedShell : public ssh::Shell {
 public:
  std::set<std::string> fail_on;
  size_t lose_after = SIZE_MAX;
  std::vector<std::string> sent;
  std::vector<double> limits;

  std::string send_wait(const std::string& command, std::chrono::seconds) override { return send_timed(command, {}); }
  std::string send_timed(const std::string& command, std::chrono::duration<double> limit) override {
    limits.push_back(limit.count());
    if (sent.size() >= lose_after) throw SshError("Socket is closed");
    sent.push_back(command);
    log::debug("shell: " + command);
    if (fail_on.count(command)) throw SshError("Channel closed while reading");
    if (command == "multi") return "line 1\nline 2";
    return "out:" + command;
  }
  bool is_alive() override { return true; }
  void close() override {}
};

// The records of one phase; the plans it reports failed go to `failed`.
std::vector<std::string> run(Ostrel& app, ScriptedShell& shell, bool pre,
                             std::vector<std::string>* failed = nullptr) {
  LogCapture logs;
  auto failed_plans = app._execute_yml("web-1", shell, pre);
  if (failed) *failed = std::move(failed_plans);
  std::vector<std::string> out;
  // Records with trace are shown by their first line and a marker.
  for (const auto& r : logs.records()) {
    std::string s = test::to_string(r);
    bool traced = s.find("\nTraceback") != std::string::npos;
    s = s.substr(0, s.find('\n') == std::string::npos ? s.size() : s.find('\n'));
    if (r.text.find('\n') != std::string::npos && !traced) s = test::to_string(r);
    out.push_back(traced ? s + " +trace" : s);
  }
  return out;
}

void add(Ostrel& app, const std::string& path, const std::string& yaml) {
  app.cmds.store(path, YAML::Load(yaml));
}

TEST(ExecutePlans, EmptyTableLogsAndSendsNothing) {
  Ostrel app;
  ScriptedShell shell;
  EXPECT_TRUE(run(app, shell, true).empty());
  EXPECT_TRUE(run(app, shell, false).empty());
  EXPECT_TRUE(shell.sent.empty());
}

TEST(ExecutePlans, BeforeRebootRecords) {
  Ostrel app;
  add(app, "plans/a.yml",
      "after-reboot: {late: [no]}\nbefore-reboot:\n  setup: [one, two, three]\n  empty: []\n"
      "  more: [multi]\n");
  add(app, "b.yml", "after-reboot: {x: [y]}\n");
  add(app, "../c.yml", "before-reboot: {}\n");
  ScriptedShell shell;
  const std::vector<std::string> expected = {
      "INFO [web-1] [YML] Executing a.yml..",
      "INFO [web-1] [YML] setup. Steps: 3.",
      "DEBUG executing: one",
      "DEBUG shell: one",
      "DEBUG out:one",
      "INFO [web-1] [YML] setup: 1/3",
      "DEBUG executing: two",
      "DEBUG shell: two",
      "DEBUG out:two",
      "INFO [web-1] [YML] setup: 2/3",
      "DEBUG executing: three",
      "DEBUG shell: three",
      "DEBUG out:three",
      "INFO [web-1] [YML] setup: 3/3",
      "INFO [web-1] [YML] empty. Steps: 0.",
      "INFO [web-1] [YML] more. Steps: 1.",
      "DEBUG executing: multi",
      "DEBUG shell: multi",
      "DEBUG line 1\nline 2",
      "INFO [web-1] [YML] more: 1/1",
      "INFO [web-1] [YML] Executing b.yml..",
      "DEBUG [web-1] [YML] Block 'before-reboot' not found. Skipping..",
      "INFO [web-1] [YML] Executing c.yml..",
      "DEBUG [web-1] [YML] Block 'before-reboot' not found. Skipping..",
  };
  EXPECT_EQ(run(app, shell, true), expected);
  EXPECT_EQ(shell.sent, (std::vector<std::string>{"one", "two", "three", "multi"}));
  for (double limit : shell.limits) EXPECT_EQ(limit, 120.0);
}

TEST(ExecutePlans, AfterRebootRecords) {
  Ostrel app;
  add(app, "a.yml", "before-reboot: {early: [no]}\n");
  add(app, "b.yml", "after-reboot:\n  check: [uptime, multi]\n  none: []\n");
  ScriptedShell shell;
  const std::vector<std::string> expected = {
      "DEBUG [web-1] [YML] Block 'after-reboot' not found. Skipping..",
      "INFO [web-1] [YML] check. Steps: 2.",
      "DEBUG executing: uptime",
      "INFO [web-1] < uptime",
      "DEBUG shell: uptime",
      "DEBUG out:uptime",
      "INFO [web-1] > out:uptime",
      "DEBUG executing: multi",
      "INFO [web-1] < multi",
      "DEBUG shell: multi",
      "DEBUG line 1\nline 2",
      "INFO [web-1] > line 1\nline 2",
      "INFO [web-1] [YML] none. Steps: 0.",
  };
  EXPECT_EQ(run(app, shell, false), expected);
}

// A failure skips the rest of its plan in this phase; the next plan
// follows on the same session.
TEST(ExecutePlans, FailureSkipsTheRestOfThePlanOnly) {
  Ostrel app;
  add(app, "a.yml", "before-reboot:\n  first: [one, two, three]\n  second: [four]\n");
  add(app, "b.yml", "before-reboot: {next: [five]}\n");
  ScriptedShell shell;
  shell.fail_on = {"two"};
  const std::vector<std::string> expected = {
      "INFO [web-1] [YML] Executing a.yml..",
      "INFO [web-1] [YML] first. Steps: 3.",
      "DEBUG executing: one",
      "DEBUG shell: one",
      "DEBUG out:one",
      "INFO [web-1] [YML] first: 1/3",
      "DEBUG executing: two",
      "DEBUG shell: two",
      "ERROR [web-1] SSHException: Channel closed while reading +trace",
      "INFO [web-1] [YML] Executing b.yml..",
      "INFO [web-1] [YML] next. Steps: 1.",
      "DEBUG executing: five",
      "DEBUG shell: five",
      "DEBUG out:five",
      "INFO [web-1] [YML] next: 1/1",
  };
  std::vector<std::string> failed;
  EXPECT_EQ(run(app, shell, true, &failed), expected);
  EXPECT_EQ(failed, std::vector<std::string>{"a.yml"});
}

// A lost session: every later plan with commands in this phase fails at its
// first command, each with its own record; plans without the phase do not.
TEST(ExecutePlans, LostSessionFailsEachLaterPlan) {
  Ostrel app;
  add(app, "a.yml", "after-reboot: {x: [one, two]}\n");
  add(app, "b.yml", "after-reboot: {y: [three]}\n");
  add(app, "c.yml", "before-reboot: {z: [no]}\n");
  add(app, "d.yml", "after-reboot: {w: [four]}\n");
  ScriptedShell shell;
  shell.lose_after = 1;
  const std::vector<std::string> expected = {
      "INFO [web-1] [YML] x. Steps: 2.",
      "DEBUG executing: one",
      "INFO [web-1] < one",
      "DEBUG shell: one",
      "DEBUG out:one",
      "INFO [web-1] > out:one",
      "DEBUG executing: two",
      "INFO [web-1] < two",
      "ERROR [web-1] SSHException: Socket is closed +trace",
      "INFO [web-1] [YML] y. Steps: 1.",
      "DEBUG executing: three",
      "INFO [web-1] < three",
      "ERROR [web-1] SSHException: Socket is closed +trace",
      "DEBUG [web-1] [YML] Block 'after-reboot' not found. Skipping..",
      "INFO [web-1] [YML] w. Steps: 1.",
      "DEBUG executing: four",
      "INFO [web-1] < four",
      "ERROR [web-1] SSHException: Socket is closed +trace",
  };
  std::vector<std::string> failed;
  EXPECT_EQ(run(app, shell, false, &failed), expected);
  // c.yml has no commands in this phase: it did not fail.
  EXPECT_EQ(failed, (std::vector<std::string>{"a.yml", "b.yml", "d.yml"}));
}

// Documents of the wrong shape: the failure comes before the "Executing"
// record when the top level is not a mapping, after it otherwise; a bad
// block stops its plan where it stands.
TEST(ExecutePlans, ShapeFailures) {
  struct Case {
    const char* yaml;
    std::vector<std::string> before;
    std::vector<std::string> after;
  };
  const std::string executing = "INFO [web-1] [YML] Executing p.yml..";
  const std::string top = "ERROR [web-1] PlanError: The plan's top level is not a mapping +trace";
  const std::string phase = "ERROR [web-1] PlanError: The plan's phase is not a mapping of blocks +trace";
  const Case cases[] = {
      {"", {top}, {top}},
      {"[a, b]", {top}, {top}},
      {"text", {top}, {top}},
      {"before-reboot: [a]\nafter-reboot: text", {executing, phase}, {phase}},
      {"before-reboot: {ok: [x], bad: 5, later: [y]}",
       {executing, "INFO [web-1] [YML] ok. Steps: 1.", "DEBUG executing: x", "DEBUG shell: x",
        "DEBUG out:x", "INFO [web-1] [YML] ok: 1/1",
        "ERROR [web-1] PlanError: Block 'bad' holds a number or a boolean, not commands +trace"},
       {"DEBUG [web-1] [YML] Block 'after-reboot' not found. Skipping.."}},
      {"after-reboot: {bad: ~}",
       {executing, "DEBUG [web-1] [YML] Block 'before-reboot' not found. Skipping.."},
       {"ERROR [web-1] PlanError: Block 'bad' has no value +trace"}},
  };
  for (const auto& c : cases) {
    Ostrel app;
    add(app, "p.yml", c.yaml);
    ScriptedShell shell;
    std::vector<std::string> failed;
    EXPECT_EQ(run(app, shell, true, &failed), c.before) << c.yaml;
    EXPECT_EQ(failed, c.before.back().starts_with("ERROR") ? std::vector<std::string>{"p.yml"}
                                                          : std::vector<std::string>{})
        << c.yaml;
    EXPECT_EQ(run(app, shell, false, &failed), c.after) << c.yaml;
    EXPECT_EQ(failed, c.after.back().starts_with("ERROR") ? std::vector<std::string>{"p.yml"}
                                                         : std::vector<std::string>{})
        << c.yaml;
  }
}

// Items that are not plain texts are sent in their plain text form.
TEST(ExecutePlans, PlainTextFormIsSent) {
  Ostrel app;
  add(app, "p.yml",
      "after-reboot:\n  b:\n    - 42\n    - true\n    - echo a: b\n    - [x, 'y z', \"q,r\"]\n"
      "    - {k: [1, 2]}\n    - ~\n  one: echo single\n");
  ScriptedShell shell;
  run(app, shell, false);
  EXPECT_EQ(shell.sent, (std::vector<std::string>{"42", "true", "echo a: b", "[x, y z, \"q,r\"]",
                                                  "k: [1, 2]", "", "echo single"}));
}

// An alias bomb stops at the bound of one plan's phase before the sends run
// away; the next plan still runs.
TEST(ExecutePlans, AliasFanOutIsBounded) {
  std::string yaml = "s: &s [";
  for (int i = 0; i < 1000; ++i) yaml += "w,";
  yaml += "]\nafter-reboot:\n";
  for (int i = 0; i < 1000; ++i) yaml += "  b" + std::to_string(i) + ": *s\n";
  Ostrel app;
  add(app, "bomb.yml", yaml);
  add(app, "next.yml", "after-reboot: {n: [last]}\n");
  ScriptedShell shell;
  LogCapture logs;
  app._execute_yml("web-1", shell, false);
  EXPECT_LE(shell.sent.size(), 100000u);  // of the million items the aliases fan out to
  ASSERT_FALSE(shell.sent.empty());
  EXPECT_EQ(shell.sent.back(), "last");
  size_t traces = 0;
  for (const auto& r : logs.records())
    if (r.level == log::Level::Error) ++traces;
  EXPECT_EQ(traces, 1u);
}

// Two workers run the phases on their own sessions at the same time over
// the one plan table (duplicate keys and aliases included): each sends
// exactly what it would alone, and the table is only read.
TEST(ExecutePlans, TwoWorkersReadTheTableAtOnce) {
  Ostrel app;
  add(app, "a.yml",
      "x: &x [ls, pwd]\nbefore-reboot: {a: *x, b: [one, [*x]], a: [two]}\n"
      "after-reboot: {c: *x, c: {echo k: v}}\n");
  add(app, "b.yml", "before-reboot: {d: [three]}\nbefore-reboot: {e: [four]}\n");
  const std::string dump = YAML::Dump(app.cmds.entries()[0].second);
  const std::vector<std::string> expected = {"two", "one", "[[ls, pwd]]", "four", "echo k: v"};
  LogCapture logs;
  auto worker = [&](std::vector<std::string>& sent) {
    for (int i = 0; i < 200; ++i) {
      ScriptedShell shell;
      app._execute_yml("web-" + std::to_string(i), shell, true);
      app._execute_yml("web-" + std::to_string(i), shell, false);
      if (shell.sent != expected) sent = shell.sent;
    }
  };
  std::vector<std::string> wrong1, wrong2;
  std::thread t1(worker, std::ref(wrong1)), t2(worker, std::ref(wrong2));
  t1.join();
  t2.join();
  EXPECT_EQ(wrong1, std::vector<std::string>{});
  EXPECT_EQ(wrong2, std::vector<std::string>{});
  EXPECT_EQ(YAML::Dump(app.cmds.entries()[0].second), dump);
}

}  // namespace
}  // namespace ostrel
