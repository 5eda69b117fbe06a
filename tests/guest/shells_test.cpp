// The shell layer on guests whose root login shell is each of the shells
// real guests have: bash with a distribution-style .bashrc, POSIX sh, dash,
// busybox ash and zsh whose prompt hook rewrites the prompt before each
// command. The same session set-up must work unchanged in every one.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/failure.h"
#include "guest/ssh.h"
#include "support/guests.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::GuestOptions;
using test::GuestPool;
using Clock = std::chrono::steady_clock;

struct Shell {
  const char* name;
  const char* login_shell;  // "" for the machine's bash
  const char* binary;       // what /proc/$$/exe of the session's shell names
  const char* history;      // the file the shell keeps its history in, under /root; "" for none
  // A question that gives up after 30 s ("unanswered"), where the shell's
  // read can; dash's read has no time-out.
  const char* question;
};

const Shell SHELLS[] = {
    {"bash", "", "/usr/bin/bash", ".bash_history", "read -t 30 x"},
    {"sh", "/bin/sh", "/usr/bin/dash", "", "read x"},
    {"dash", "/bin/dash", "/usr/bin/dash", "", "read x"},
    // Debian's busybox keeps no history file.
    {"ash", test::BUSYBOX_ASH, "/usr/bin/busybox", "", "read -t 30 x"},
    {"zsh", "/usr/bin/zsh", "/usr/bin/zsh", ".zsh_history", "read -t 30 x"},
};

void PrintTo(const Shell& shell, std::ostream* out) { *out << shell.name; }

class EveryShell : public ::testing::TestWithParam<Shell> {
 protected:
  static GuestOptions options() {
    GuestOptions o;
    o.all.login_shell = GetParam().login_shell;
    return o;
  }
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ostrel-shells-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    dir = tmpl;
    pool.write_key(dir);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::unique_ptr<ssh::Shell> open() {
    ssh::Params p;
    p.host = pool.ip(1);
    p.key_file = dir + "/rsa";
    return ssh::open(p);
  }

  GuestPool pool{1, options()};
  std::string dir;
};

// The prompt is found and plain commands give exactly what they printed, with
// both kinds of send, in the shell the guest was given.
TEST_P(EveryShell, PromptFoundAndOutputExact) {
  auto shell = open();
  EXPECT_EQ(shell->send_wait("readlink /proc/$$/exe"), GetParam().binary);
  struct Case {
    const char* command;
    const char* text;
  } cases[] = {
      {"echo hi", "hi"},
      {"true", ""},
      {"printf 'a\\nb\\n\\nc\\n'", "a\nb\n\nc"},
      {"printf 'no line break'", "no line break"},
      {"echo out; echo err >&2", "out\nerr"},
      {"echo 'a!b' \"c!d\" !x", "a!b c!d !x"},
      {"printf '%s|%s\\n' \"$PS2\" \"$HISTFILE\"", "|"},
      {"false; echo \"rc=$?\"", "rc=1"},
  };
  for (int round = 0; round < 2; ++round) {  // a prompt hook runs again before each prompt
    for (const auto& c : cases) {
      SCOPED_TRACE(c.command);
      EXPECT_EQ(shell->send_wait(c.command), c.text);
      EXPECT_EQ(shell->send_timed(c.command, 120.0s), c.text);
    }
  }
}

// A command of several lines, as a plan's `- |` block gives it, runs as one:
// its output is all of its output, nothing of it reaches the next command,
// and a long line is not cut by the shell's or the terminal's line length.
TEST_P(EveryShell, MultiLineAndLongCommandsRunAsOne) {
  auto shell = open();
  const std::string word(5000, 'x');
  const std::string quotes(1500, '\'');
  struct Case {
    std::string command, text;
  } cases[] = {
      {"if [ 1 = 1 ]; then\n  echo yes\nelse\n  echo no\nfi\n", "yes"},
      {"for i in 1 2 3; do\n  echo \"n=$i\"\ndone", "n=1\nn=2\nn=3"},
      {"echo one\necho two\n\necho three\n", "one\ntwo\nthree"},
      {"cat <<'EOF'\n#!/bin/sh\necho 'it''s' \"$HOME\" !x\n\tindented by a tab\nEOF\n",
       "#!/bin/sh\necho 'it''s' \"$HOME\" !x\n\tindented by a tab"},
      // In the guest's own home: /tmp is the machine's, which the other
      // shells' tests write at the same time.
      {"cat > ~/plan-file <<EOF\nhome=$HOME\nEOF\ncat ~/plan-file", "home=/root"},
      {"sleep 1\necho after-a-pause", "after-a-pause"},
      {"echo " + word, word},
      {"echo \"" + quotes + "\" | wc -c", "1501"},
      {"x='" + word + "\n" + word + "'\necho \"$x\" | wc -c", "10002"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.substr(0, 60));
    EXPECT_EQ(shell->send_timed(c.command, 120.0s), c.text);
    EXPECT_EQ(shell->send_timed("echo next", 120.0s), "next");
    EXPECT_EQ(shell->send_wait(c.command), c.text);
  }
}

// A command that waits for input returns after the quiet time, and the next
// line answers it (a question the probe missed would give up first).
TEST_P(EveryShell, QuestionAnsweredByTheNextLine) {
  auto shell = open();
  const std::string question = GetParam().question;
  EXPECT_EQ(shell->send_timed("if " + question + "; then echo \"got $x\"; else echo unanswered; fi", 120.0s), "");
  EXPECT_EQ(shell->send_timed("hello there", 120.0s), "got hello there");
  EXPECT_EQ(shell->send_timed("sleep 3; echo late", 120.0s), "late");
}

// Nothing a session runs reaches the guest's shell history, although the
// guest's own set-up keeps one (checked with the system ssh client first).
TEST_P(EveryShell, NothingReachesTheShellHistory) {
  const std::string history = GetParam().history;
  if (!history.empty()) {
    test::RunResult plain =
        test::run({"ssh", "-tt", "-F", "/dev/null", "-i", dir + "/rsa", "-o", "BatchMode=yes", "-o",
                   "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "root@" + pool.ip(1)},
                  {.stdin_text = "echo control-line-7\nexit\n", .limit = 30s});
    const std::string path = pool.guest_root_dir(1) + "/" + history;
    ASSERT_TRUE(fs::exists(path)) << plain.out << plain.err;
    ASSERT_NE(test::read_file(path).find("control-line-7"), std::string::npos) << plain.out << plain.err;
  }

  const std::string secret = "S3cretPassw0rd";
  auto shell = open();
  shell->send_wait("echo 'root:" + secret + "' | cat > /dev/null");
  shell->send_timed("echo " + secret + " > /dev/null", 120.0s);
  shell->send_timed("echo one > /dev/null\necho " + secret + " > /dev/null", 120.0s);
  shell->close();
  auto abrupt = open();
  abrupt->send_wait("echo 'root:" + secret + "' | cat > /dev/null");
  pool.stop_sshd(1);  // the shell is killed, not logged out
  abrupt.reset();
  pool.start_sshd(1);
  auto after = open();  // a later session's start does not flush anything either
  after->close();
  // A shell writes its history as it exits: look once every shell is gone.
  ASSERT_TRUE(pool.wait_sessions_ended(1));

  for (const auto& entry : fs::recursive_directory_iterator(pool.guest_root_dir(1))) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(test::read_file(entry.path().string()).find(secret), std::string::npos) << entry.path();
  }
}

INSTANTIATE_TEST_SUITE_P(Shells, EveryShell, ::testing::ValuesIn(SHELLS),
                         [](const auto& info) { return std::string(info.param.name); });

// A hardened root profile makes HISTFILE and PROMPT_COMMAND read-only: the
// set-up still reaches its prompt (dash, busybox ash and zsh drop the rest of
// a line whose unset fails), the prompt and continuation prompt are the
// session's own, and a secret sent reaches no file under /root.
class ReadOnlyHistory : public ::testing::TestWithParam<Shell> {};

TEST_P(ReadOnlyHistory, SetUpReachesItsPrompt) {
  GuestOptions options;
  options.all.login_shell = GetParam().login_shell;
  options.all.read_only_history = true;
  GuestPool pool(1, options);
  std::string dir = (fs::temp_directory_path() / "ostrel-readonly-XXXXXX").string();
  ASSERT_TRUE(mkdtemp(dir.data()));
  pool.write_key(dir);
  ssh::Params p;
  p.host = pool.ip(1);
  p.key_file = dir + "/rsa";
  p.timeout = 10;
  const std::string secret = "S3cretPassw0rd";
  {
    auto shell = ssh::open(p);
    EXPECT_EQ(shell->send_wait("readlink /proc/$$/exe"), GetParam().binary);
    EXPECT_EQ(shell->send_wait("readonly -p | grep -c 'HISTFILE\\|PROMPT_COMMAND'"), "2") << "the profile ran";
    EXPECT_EQ(shell->send_wait("printf '%s|' \"$PS2\"; echo 'root:" + secret + "' | cat > /dev/null"), "|");
    EXPECT_EQ(shell->send_timed("for i in 1 2; do\n  echo \"n=$i\"\ndone", 120.0s), "n=1\nn=2");
    shell->close();
  }
  // A shell writes its history as it exits: look once it is gone.
  ASSERT_TRUE(pool.wait_sessions_ended(1));
  for (const auto& entry : fs::recursive_directory_iterator(pool.guest_root_dir(1)))
    if (entry.is_regular_file())
      EXPECT_EQ(test::read_file(entry.path().string()).find(secret), std::string::npos) << entry.path();
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Shells, ReadOnlyHistory, ::testing::ValuesIn(SHELLS),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrel
