// Plan files loaded from disk and run on a real guest over the real shell
// layer: the records of both phases, outputs, and a session lost mid-plan.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include "common/runtime.h"
#include "guest/ssh.h"
#include "program/ostrel.h"
#include "support/guests.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::GuestPool;
using test::LogCapture;

// A scratch directory holding the plans, as the current directory.
class PlansOnGuest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ostrel-plans-guest-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    dir_ = tmpl;
    saved_cwd_ = fs::current_path();
    saved_args_ = runtime().args;
    fs::current_path(dir_);
    pool_.write_key(dir_);
  }
  void TearDown() override {
    fs::current_path(saved_cwd_);
    runtime().args = saved_args_;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::unique_ptr<ssh::Shell> open() {
    ssh::Params p;
    p.host = pool_.ip(1);
    p.key_file = "rsa";
    return ssh::open(p);
  }
  void load(std::vector<std::string> f) {
    runtime().args = {{"f", std::move(f)}};
    app_._load_yml();
  }
  // Records as "LEVEL text"; a record with trace as its first line and " +trace".
  static std::vector<std::string> lines(const LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& r : logs.records()) {
      std::string s = test::to_string(r);
      size_t trace = s.find("\nTraceback");
      out.push_back(trace == std::string::npos ? s : s.substr(0, s.find('\n')) + " +trace");
    }
    return out;
  }

  GuestPool pool_{1};
  Ostrel app_;
  fs::path dir_;

 private:
  fs::path saved_cwd_;
  OptionTable saved_args_;
};

TEST_F(PlansOnGuest, BothPhasesRecordsAndOutputs) {
  test::write_file("a.yml",
                   "after-reboot:\n"
                   "  check:\n"
                   "    - echo $((6*7))\n"
                   "    - printf 'x\\377y\\n'\n"
                   "before-reboot:\n"
                   "  setup:\n"
                   "    - echo one\n"
                   "    - printf 'a\\nb\\n'\n"
                   "    - \"false\"\n"
                   "  ask:\n"
                   "    - read -r answer; echo got:$answer\n"
                   "    - yes-please\n");
  test::write_file("b.yml", "before-reboot: {}\nafter-reboot:\n  n: [7]\n");
  load({"a.yml", "b.yml", "./a.yml"});
  auto shell = open();
  LogCapture logs;
  app_._execute_yml("web-1", *shell, true);
  app_._execute_yml("web-1", *shell, false);
  auto got = lines(logs);
  const std::vector<std::string> expected = {
      "INFO [web-1] [YML] Executing a.yml..",
      "INFO [web-1] [YML] setup. Steps: 3.",
      "DEBUG executing: echo one",
      "DEBUG one",
      "INFO [web-1] [YML] setup: 1/3",
      "DEBUG executing: printf 'a\\nb\\n'",
      "DEBUG a\nb",
      "INFO [web-1] [YML] setup: 2/3",
      "DEBUG executing: false",
      "DEBUG ",
      "INFO [web-1] [YML] setup: 3/3",
      "INFO [web-1] [YML] ask. Steps: 2.",
      "DEBUG executing: read -r answer; echo got:$answer",
      "DEBUG ",  // the question: nothing printed, back after the quiet time
      "INFO [web-1] [YML] ask: 1/2",
      "DEBUG executing: yes-please",
      "DEBUG got:yes-please",
      "INFO [web-1] [YML] ask: 2/2",
      "INFO [web-1] [YML] Executing b.yml..",
      "DEBUG [web-1] [YML] Block 'before-reboot' not found. Skipping..",
      "INFO [web-1] [YML] check. Steps: 2.",
      "DEBUG executing: echo $((6*7))",
      "INFO [web-1] < echo $((6*7))",
      "DEBUG 42",
      "INFO [web-1] > 42",
      "DEBUG executing: printf 'x\\377y\\n'",
      "INFO [web-1] < printf 'x\\377y\\n'",
      "DEBUG x\xef\xbf\xbdy",
      "INFO [web-1] > x\xef\xbf\xbdy",
      "INFO [web-1] [YML] n. Steps: 1.",
      "DEBUG executing: 7",
      "INFO [web-1] < 7",
      "DEBUG -bash: 7: command not found",
      "INFO [web-1] > -bash: 7: command not found",
  };
  EXPECT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < std::max(got.size(), expected.size()); ++i)
    EXPECT_EQ(i < got.size() ? got[i] : "(none)", i < expected.size() ? expected[i] : "(none)") << i;
}

// Items written as YAML blocks of several lines run as one command each:
// the records show each item's whole output after it, and the item after a
// block gets its own output only, also when the block ends in a pause.
TEST_F(PlansOnGuest, BlockItemsOfSeveralLinesRunAsOne) {
  test::write_file("a.yml",
                   "after-reboot:\n"
                   "  script:\n"
                   "    - |\n"
                   "      for i in 1 2 3; do\n"
                   "        echo \"line $i\"\n"
                   "      done\n"
                   "      sleep 1\n"
                   "      echo done\n"
                   "    - |\n"
                   "      cat > /root/plan-motd <<'EOF'\n"
                   "      it's $HOME\n"
                   "      EOF\n"
                   "      if grep -q HOME /root/plan-motd; then echo literal; fi\n"
                   "    - echo last\n");
  load({"a.yml"});
  auto shell = open();
  LogCapture logs;
  app_._execute_yml("web-1", *shell, false);
  std::vector<std::string> info;
  for (const auto& r : logs.records())
    if (r.level == log::Level::Info) info.push_back(test::to_string(r));
  EXPECT_EQ(info, (std::vector<std::string>{
                      "INFO [web-1] [YML] script. Steps: 3.",
                      "INFO [web-1] < for i in 1 2 3; do\n  echo \"line $i\"\ndone\nsleep 1\necho done\n",
                      "INFO [web-1] > line 1\nline 2\nline 3\ndone",
                      "INFO [web-1] < cat > /root/plan-motd <<'EOF'\nit's $HOME\nEOF\n"
                      "if grep -q HOME /root/plan-motd; then echo literal; fi\n",
                      "INFO [web-1] > literal",
                      "INFO [web-1] < echo last",
                      "INFO [web-1] > last",
                  }));
}

// The session dies in the middle of the first plan: that plan stops with a
// record with trace, and each later plan with commands in the phase fails
// at its first command with its own record.
TEST_F(PlansOnGuest, LostSessionFailsEachLaterPlan) {
  test::write_file("a.yml", "before-reboot:\n  x: [echo before, kill -9 $PPID, echo after]\n  y: [echo y]\n");
  test::write_file("b.yml", "before-reboot: {z: [echo next]}\n");
  test::write_file("c.yml", "after-reboot: {z: [echo other]}\n");
  test::write_file("d.yml", "before-reboot: {z: [echo last]}\n");
  load({"a.yml", "b.yml", "c.yml", "d.yml"});
  auto shell = open();
  LogCapture logs;
  app_._execute_yml("web-1", *shell, true);
  auto got = lines(logs);
  auto at = [&](const std::string& line) {
    return std::find(got.begin(), got.end(), line) - got.begin();
  };
  ASSERT_LT(at("DEBUG executing: kill -9 $PPID"), static_cast<long>(got.size()));
  EXPECT_EQ(at("DEBUG executing: echo y"), static_cast<long>(got.size()));
  // b.yml and d.yml: Executing, Steps, executing, then the failure.
  for (const char* plan : {"b.yml", "d.yml"}) {
    SCOPED_TRACE(plan);
    size_t i = at(std::string("INFO [web-1] [YML] Executing ") + plan + "..");
    ASSERT_LT(i + 3, got.size());
    EXPECT_EQ(got[i + 1], "INFO [web-1] [YML] z. Steps: 1.");
    EXPECT_TRUE(got[i + 2].starts_with("DEBUG executing: echo ")) << got[i + 2];
    EXPECT_TRUE(got[i + 3].starts_with("ERROR ") && got[i + 3].ends_with(" +trace")) << got[i + 3];
  }
  size_t c = at("INFO [web-1] [YML] Executing c.yml..");
  ASSERT_LT(c + 1, got.size());
  EXPECT_EQ(got[c + 1], "DEBUG [web-1] [YML] Block 'before-reboot' not found. Skipping..");
  int traces = 0;
  for (const auto& line : got) traces += line.ends_with(" +trace");
  EXPECT_EQ(traces, 3) << ::testing::PrintToString(got);
}

}  // namespace
}  // namespace ostrel
