#include "guest/question_probe.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "support/log_capture.h"
#include "support/process.h"

namespace ostrel::ssh::question {
namespace {

using namespace std::chrono_literals;

// A command run as the leader of a session of its own, on a terminal of its
// own, as the guest's interactive shell runs a plan's command.
class Session {
 public:
  explicit Session(const std::string& command) {
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid_ < 0) throw std::runtime_error("forkpty failed");
  }
  ~Session() {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(master_);
  }
  long id() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
};

std::optional<Answer> ask(long session, const std::vector<std::string>& shell = {"/bin/sh", "-c"}) {
  std::vector<std::string> argv = shell;
  argv.push_back(command(session));
  test::RunResult r = test::run(argv, {.limit = 30s});
  return r.status == 0 ? parse(r.out) : std::nullopt;
}

// What a busy command has reached once it runs: each program named is in
// the session, asleep, and the first one with at least `threads` threads.
struct Running {
  std::vector<std::string> programs;
  int threads = 1;
};

// The processes of a session: their command names, states and threads.
struct SessionProcess {
  std::string name;
  char state = 0;
  int threads = 0;
};

std::vector<SessionProcess> processes_of(long session) {
  std::vector<SessionProcess> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = test::read_file("/proc/" + pid + "/stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) continue;
    // After the name: state (field 3), ppid, pgrp, session (6), ...,
    // num_threads (20).
    std::istringstream fields(stat.substr(close + 2));
    SessionProcess p;
    p.name = stat.substr(open + 1, close - open - 1);
    std::string skip;
    long sid = 0;
    fields >> p.state >> skip >> skip >> sid;
    for (int field = 7; field < 20; ++field) fields >> skip;
    fields >> p.threads;
    if (fields && sid == session) found.push_back(p);
  }
  return found;
}

bool reached(long session, const Running& running) {
  const auto found = processes_of(session);
  for (size_t i = 0; i < running.programs.size(); ++i) {
    const auto p = std::find_if(found.begin(), found.end(), [&](const SessionProcess& p) {
      return p.name == running.programs[i] && p.state == 'S' && (i > 0 || p.threads >= running.threads);
    });
    if (p == found.end()) return false;
  }
  return true;
}

// The answer once the session's processes have settled: a question is
// waited for until it shows (the command may not have reached its read
// yet); a busy command is asked once its programs run, and must stay busy.
std::optional<Answer> settled(long session, Answer expected, const Running& running = {},
                              const std::vector<std::string>& shell = {"/bin/sh", "-c"}) {
  std::optional<Answer> got;
  if (expected == Answer::Input) {
    for (int i = 0; i < 100 && (got = ask(session, shell)) != Answer::Input; ++i) std::this_thread::sleep_for(100ms);
    return got;
  }
  for (int i = 0; i < 300 && !reached(session, running); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(reached(session, running)) << "the command's programs never ran";
  for (int i = 0; i < 3; ++i)
    if ((got = ask(session, shell)) != expected) return got;
  return got;
}

// What waits for terminal input counts, in any thread and in a command on a
// terminal of its own below the session; work, and reading a pipe, do not.
TEST(QuestionProbe, TellsAQuestionFromWork) {
  struct Case {
    const char* name;
    const char* command;
    Answer answer;
    Running running;  // for a busy command: what it runs once it is under way
  } cases[] = {
      {"read built-in of sh", "read x", Answer::Input},
      {"read with a time-out (select)", "bash -c 'read -t 60 x'", Answer::Input},
      {"busybox read (poll)", "busybox sh -c 'read x'", Answer::Input},
      {"a program reading standard input", "head -n 1", Answer::Input},
      {"the terminal opened by name", "sh -c 'read x < /dev/tty'", Answer::Input},
      {"a thread other than the main one",
       "python3 -c 'import sys, threading; t = threading.Thread(target=sys.stdin.readline); t.start(); t.join()'",
       Answer::Input},
      {"a command on a terminal of its own", "script -q -c 'read x' /dev/null", Answer::Input},
      {"a sleeping command", "sleep 60", Answer::Busy, {{"sleep"}}},
      {"reading a pipe", "sleep 60 | cat", Answer::Busy, {{"sleep", "cat"}}},
      {"a sleeping program with many threads",
       "python3 -c 'import threading, time; [threading.Thread(target=time.sleep, args=(60,)).start() for _ in range(4)]'",
       Answer::Busy, {{"python3"}, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session session(c.command);
    EXPECT_EQ(settled(session.id(), c.answer, c.running), c.answer);
  }
}

// The command is for /bin/sh whatever shell the guest hands it to.
TEST(QuestionProbe, RunsFromEveryLoginShell) {
  const std::vector<std::vector<std::string>> shells = {
      {"/bin/sh", "-c"}, {"dash", "-c"}, {"bash", "-c"}, {"busybox", "sh", "-c"}, {"zsh", "-c"}};
  Session asking("read x");
  Session working("sleep 60");
  for (const auto& shell : shells) {
    SCOPED_TRACE(shell[0]);
    EXPECT_EQ(settled(asking.id(), Answer::Input, {}, shell), Answer::Input);
    EXPECT_EQ(settled(working.id(), Answer::Busy, {{"sleep"}}, shell), Answer::Busy);
  }
  // No such process: the guest cannot tell.
  EXPECT_EQ(ask(999999999), Answer::Unknown);
}

TEST(QuestionProbe, ParsesTheLastLine) {
  const std::pair<const char*, std::optional<Answer>> cases[] = {
      {"input\n", Answer::Input},        {"busy", Answer::Busy},         {"unknown\r\n", Answer::Unknown},
      {"motd line\ninput\n", Answer::Input}, {"", std::nullopt},       {"inputs\n", std::nullopt},
      {"busy\nsomething else\n", std::nullopt},
  };
  for (const auto& [text, answer] : cases) EXPECT_EQ(parse(text), answer) << text;
}

// A failed probe is tried again the next time; only repeated failures or a
// guest that cannot tell switch it off, and each of these says so at DEBUG.
TEST(QuestionProbe, FailuresAndSwitchingOffAreRecorded) {
  const Reply refused{false, "the guest refused a second channel"};
  struct Case {
    const char* name;
    long session;
    std::vector<Reply> replies;
    std::vector<Answer> answers;
    size_t asked;
    std::vector<std::string> records;  // DEBUG records, each as a part of its text
  } cases[] = {
      {"refused every time",
       42,
       {refused, refused, refused, refused},
       {Answer::Unknown, Answer::Unknown, Answer::Unknown, Answer::Unknown},
       3,
       {"probe failed (the guest refused a second channel)", "probe failed (the guest refused a second channel)",
        "probe failed (the guest refused a second channel)", "off for the rest of the session (3 failures in a row)"}},
      {"a failure between answers",
       42,
       {refused, {true, "busy\n"}, refused, refused, {true, "input\n"}},
       {Answer::Unknown, Answer::Busy, Answer::Unknown, Answer::Unknown, Answer::Input},
       5,
       {"probe failed", "probe failed", "probe failed"}},
      {"a guest that cannot tell",
       42,
       {{true, "unknown\n"}, {true, "input\n"}},
       {Answer::Unknown, Answer::Unknown},
       1,
       {"off for the rest of the session (the guest does not show what its processes wait for)"}},
      {"an answer of another shape", 42, {{true, "sh: 1: exec: /bin/sh: not found\n"}}, {Answer::Unknown}, 1,
       {"probe failed (it printed 'sh: 1: exec: /bin/sh: not found?')"}},
      {"no shell process id", 0, {{true, "input\n"}}, {Answer::Unknown}, 0,
       {"off for the rest of the session (the shell's process id is not known)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs;
    Probe probe("[web-1] [SSH] ", c.session);
    size_t asked = 0;
    std::vector<Answer> answers;
    for (size_t i = 0; i < c.answers.size(); ++i)
      answers.push_back(probe.ask([&](const std::string& cmd) {
        EXPECT_NE(cmd.find("exec /bin/sh -c '"), std::string::npos);
        return c.replies.at(asked++);
      }));
    EXPECT_EQ(answers, c.answers);
    EXPECT_EQ(asked, c.asked);
    auto records = logs.records();
    ASSERT_EQ(records.size(), c.records.size()) << ::testing::PrintToString(logs.lines());
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].level, log::Level::Debug);
      EXPECT_TRUE(records[i].text.starts_with("[web-1] [SSH] the question probe")) << records[i].text;
      EXPECT_NE(records[i].text.find(c.records[i]), std::string::npos) << records[i].text;
    }
  }
}

}  // namespace
}  // namespace ostrel::ssh::question
