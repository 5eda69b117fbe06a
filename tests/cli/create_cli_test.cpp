// The create and destroy commands up to the point where they need a
// server: their usage records and their logs.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <set>

#include "support/process.h"

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;

// Runs the built binary in a TempHome of each test's own and checks the console text, the exit
// status and the files left behind. A run with too few words stops at its usage record and leaves
// by-new_name empty. A create run with both names goes on to look for a configuration, finds none
// and still ends with status 0, having claimed a creation log. The later tests use that path to
// check a log's content, numbering and file name without a server.
TEST(CreateCommand, FewerThanFourWordsPrintsUsageAndMakesNoLog) {
  TempHome home;
  // The program itself counts as a word, so "create ubuntu" makes three and lacks the new name.
  for (const auto& args : std::vector<std::vector<std::string>>{{"create"}, {"create", "ubuntu"}}) {
    auto r = home.ostrel(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("| INFO     | Usage: " + std::string(OSTREL_BINARY) +
                         " create template_name new_name [-n VMs count] [[-f <file with "
                         "commands>] ...]\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("| INFO     | Mark: template search on target host with '-template' "
                         "suffix (%template_name%-template)\n"),
              std::string::npos);
  }
  // is_empty throws when the directory is absent, so this also requires start-up to have created
  // by-new_name.
  EXPECT_TRUE(fs::is_empty(fs::path(home.path) / ".ostrel/logs/by-new_name"));
  EXPECT_FALSE(fs::exists(fs::path(home.path) / ".ostrel/config.json"));
}

// destroy without its name: the usage line, nothing asked, no log of its
// own, no configuration read.
TEST(DestroyCommand, WithoutANamePrintsUsageAndMakesNoLog) {
  TempHome home;
  auto r = home.ostrel({"destroy"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("| INFO     | Usage: " + std::string(OSTREL_BINARY) +
                       " destroy new_name [-n VMs count] [-yes 1]\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Passphrase"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Error"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::is_empty(fs::path(home.path) / ".ostrel/logs/by-new_name"));
}

TEST(CreateCommand, MissingConfigurationIsReportedInTheCreationLog) {
  TempHome home;
  auto r = home.ostrel({"create", "ubuntu", "web"});
  EXPECT_EQ(r.status, 0);
  // The expected text starts at the level, after the time, so one string can be searched for in
  // both the console output and the log.
  std::string expected =
      "| INFO     | Init before using program: " + std::string(OSTREL_BINARY) + " init\n";
  EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
  std::string log = read_file(home.path + "/.ostrel/logs/by-new_name/web.log");
  EXPECT_NE(log.find("using config file: " + home.path + "/.ostrel/config.json"), std::string::npos)
      << log;
  EXPECT_NE(log.find(expected), std::string::npos) << log;
}

TEST(CreateCommand, EveryRunClaimsACreationLogOfItsOwn) {
  TempHome home;
  // One run first, then several at the same moment: each must get its own file.
  ASSERT_EQ(home.ostrel({"create", "ubuntu", "web", "-n", "2"}).status, 0);
  const int racers = 8;
  std::vector<std::future<RunResult>> runs;
  // The futures are kept in a vector because the destructor of a discarded std::async future waits
  // for its task, which would run the processes one after another.
  for (int i = 0; i < racers; ++i)
    runs.push_back(std::async(std::launch::async, [&] { return home.ostrel({"create", "u", "web"}); }));
  // get() waits for each process, so the directory is read only after every log is complete.
  for (auto& f : runs) EXPECT_EQ(f.get().status, 0);

  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(fs::path(home.path) / ".ostrel/logs/by-new_name")) {
    names.insert(e.path().filename().string());
    std::string log = read_file(e.path().string());
    size_t count = 0;
    for (size_t p = 0; (p = log.find("Init before using program", p)) != std::string::npos; ++p)
      ++count;
    EXPECT_EQ(count, 1u) << e.path() << " was shared:\n" << log;
  }
  // The first run takes web.log, and its "-n 2" adds no second file. The eight racers take "web
  // (1).log" to "web (8).log" in whatever order they arrive, so comparing whole sets of nine names
  // finds a gap as well as an extra file.
  std::set<std::string> expected{"web.log"};
  for (int k = 1; k <= racers; ++k) expected.insert("web (" + std::to_string(k) + ").log");
  EXPECT_EQ(names, expected);
}

TEST(CreateCommand, SlashInTheNewNameStaysInTheLogDirectory) {
  TempHome home;
  auto r = home.ostrel({"create", "ubuntu", "../../escape"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(fs::exists(fs::path(home.path) / ".ostrel/logs/by-new_name/..%2f..%2fescape.log"));
  // With its slashes kept, the name would climb from logs/by-new_name by two levels and end here,
  // in .ostrel itself.
  EXPECT_FALSE(fs::exists(fs::path(home.path) / ".ostrel/escape.log"));
}

}  // namespace
}  // namespace ostrel::test
