// Start-up and dispatch, seen from outside: what the built binary prints,
// logs and returns.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "support/process.h"

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;

// Starts the binary with various argument lists and compares what reaches the console with what
// reaches the run log under .ostrel/logs. Most tests give no known command, because that path ends
// at the usage line with status 0 and needs neither a configuration nor a server. The console
// begins at INFO while the run log also takes DEBUG records, and a valid -debug value opens the
// console to them too.
const char kUsageTail[] = " [init|config|create|destroy]\n";

TEST(Startup, UsageForAnythingButTheFourCommands) {
  TempHome home;
  // The command must be the first word and match in case: "config" after "-debug 1" is not found,
  // and an empty word is no command either.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"help"}, {"INIT"}, {"Create"}, {"Destroy"}, {"-debug", "1", "config"}, {""}};
  for (const auto& args : cases) {
    auto r = home.ostrel(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(std::string("Usage: ") + OSTREL_BINARY + kUsageTail), std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST(Startup, RunLogHoldsTheDispatchRecords) {
  TempHome home;
  auto r = home.ostrel({});
  ASSERT_EQ(r.status, 0);
  fs::path logs = fs::path(home.path) / ".ostrel" / "logs";
  // The directory for creation logs exists even after a run that creates nothing.
  EXPECT_TRUE(fs::is_directory(logs / "by-new_name"));
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(logs))
    if (e.is_regular_file()) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  // regex_match has to cover the whole name, so an added suffix such as " (1)" would fail here.
  EXPECT_TRUE(std::regex_match(files[0].filename().string(),
                               std::regex(R"(debug-\d\d\.\d\d\.\d{4}_\d\d-\d\d\.\d\d\.log)")))
      << files[0];
  std::string log = read_file(files[0]);
  // The multiline flag lets ^ and $ match at line breaks, so the record may stand on any line of
  // the log but must fill that line.
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \| DEBUG    \| Logger initialized$)",
                      std::regex::multiline)))
      << log;
  EXPECT_NE(log.find("['" + std::string(OSTREL_BINARY) + "']"), std::string::npos) << log;
  EXPECT_NE(log.find("| args={}\n"), std::string::npos) << log;
  // Nothing but the usage line reaches the console at the INFO threshold.
  EXPECT_EQ(r.out, std::string("Usage: ") + OSTREL_BINARY + kUsageTail);
}

TEST(Startup, OptionWarningsReachTheRunLogOnly) {
  TempHome home;
  // Here -debug is the last word and has no value, so it is ignored with a warning and does not
  // lower the console threshold.
  auto r = home.ostrel({"help", "-debug"});
  // The threshold alone would not hide this record, since WARNING ranks above INFO; it must be
  // kept from the console separately.
  EXPECT_EQ(r.out.find("Ignored invalid parameter"), std::string::npos);
  EXPECT_NE(home.run_logs().find("| WARNING  | Ignored invalid parameter: debug\n"),
            std::string::npos);
  EXPECT_EQ(r.out.find("DEBUG"), std::string::npos) << "console stays at INFO";
}

TEST(Startup, DebugValueShowsEveryLevelOnTheConsole) {
  TempHome home;
  // "-2" begins with a hyphen, so it is read as another option and not as the value of -n. Both
  // then lack a value and are ignored, which leaves debug as the only entry in args.
  auto r = home.ostrel({"help", "-debug", "1", "-n", "-2"});
  // Console records: a carriage return, the time, the padded level, the text.
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("\r\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\| DEBUG    \\| "
                        "args=\\{'debug': \\['1'\\]\\}\n")))
      << r.out;
  EXPECT_EQ(r.out.find("\x1b["), std::string::npos) << "no colours on a pipe";
  std::string log = home.run_logs();
  EXPECT_NE(log.find("Ignored invalid parameter: n\n"), std::string::npos);
  EXPECT_NE(log.find("Ignored invalid parameter: 2\n"), std::string::npos);
}

TEST(Startup, FileInPlaceOfTheWorkingDirectoryFailsWithoutLogging) {
  TempHome home;
  // A regular file under this name prevents the working directory from being created, so the run
  // fails before it can log or print usage.
  write_file(home.path + "/.ostrel", "not a directory");
  auto r = home.ostrel({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Traceback"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(".ostrel"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_regular_file(home.path + "/.ostrel"));
}

TEST(Startup, RunsInTheSameSecondShareOneAppendedLog) {
  TempHome home;
  // The runs need not fall within one second: three records are expected whether they share a log
  // or not, and only a replaced log lowers the count.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(home.ostrel({}).status, 0);
  std::string all = home.run_logs();
  size_t count = 0;
  for (size_t pos = 0; (pos = all.find("Logger initialized", pos)) != std::string::npos; ++pos)
    ++count;
  EXPECT_EQ(count, 3u) << "a log of an earlier run in the same second was replaced";
}

mode_t mode_of(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The "Max core file size" line of /proc/PID/limits.
std::string core_limit_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Max core file size", 0) == 0) return std::regex_replace(line, std::regex(" +"), " ");
  return "";
}

// A run that would dump core (SIGQUIT at the set-up dialog's first question,
// with the core limit raised as far as it goes before the start) leaves no
// core: the tool lowers the limit to nothing at once, for good.
TEST(Startup, ACoreDumpAttemptLeavesNoCore) {
  TempHome home;
  int input[2];
  ASSERT_EQ(pipe(input), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit most{};
    getrlimit(RLIMIT_CORE, &most);
    most.rlim_cur = most.rlim_max;
    setrlimit(RLIMIT_CORE, &most);
    const int null = open("/dev/null", O_WRONLY);
    dup2(input[0], STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    close(input[1]);
    if (chdir(home.path.c_str()) != 0) _exit(126);
    setenv("HOME", home.path.c_str(), 1);
    execl(OSTREL_BINARY, OSTREL_BINARY, "init", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(input[0]);
  // Start-up is over once the run log is there; the dialog then waits on
  // standard input, which stays open.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (home.run_logs().find("Logger initialized") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string limit = core_limit_of(pid);
  kill(pid, SIGQUIT);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(input[1]);

  EXPECT_EQ(limit, "Max core file size 0 0 bytes ");
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGQUIT);
  EXPECT_FALSE(WCOREDUMP(status)) << "the kernel dumped a core";
  for (const auto& e : fs::directory_iterator(home.path))
    EXPECT_EQ(e.path().filename().string().rfind("core", 0), std::string::npos) << e.path();
}

// What start-up creates only its user can enter or read: ~/.ostrel, its
// logs and the creation log directory 0700, the run log 0600, whatever the
// umask. A directory that was there keeps its mode.
TEST(Startup, NewDirectoriesAndTheRunLogArePrivate) {
  const mode_t umask_before = ::umask(0);
  TempHome fresh;
  const RunResult r = fresh.ostrel({});
  EXPECT_EQ(r.status, 0);
  const fs::path workdir = fs::path(fresh.path) / ".ostrel";
  for (const fs::path& dir : {workdir, workdir / "logs", workdir / "logs" / "by-new_name"})
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  int logs = 0;
  for (const auto& e : fs::directory_iterator(workdir / "logs"))
    if (e.is_regular_file()) {
      ++logs;
      EXPECT_EQ(mode_of(e.path()), 0600u) << e.path();
    }
  EXPECT_EQ(logs, 1);

  TempHome kept;
  const fs::path old = fs::path(kept.path) / ".ostrel";
  fs::create_directory(old);
  fs::permissions(old, fs::perms(0755));
  EXPECT_EQ(kept.ostrel({}).status, 0);
  EXPECT_EQ(mode_of(old), 0755u);
  EXPECT_EQ(mode_of(old / "logs"), 0700u);
  ::umask(umask_before);
}

}  // namespace
}  // namespace ostrel::test
