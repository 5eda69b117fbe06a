// Start-up and dispatch, seen from outside: what the built binary prints,
// logs and returns.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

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

}  // namespace
}  // namespace ostrel::test
