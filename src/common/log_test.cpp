#include "common/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "common/failure.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time off each other's file.
    path_ = fs::temp_directory_path() / ("ostrel-log-" + std::to_string(getpid()) + ".log");
    fs::remove(path_);
    log::reset_sinks();
    log::add_file_sink(path_);
  }
  void TearDown() override {
    log::reset_sinks();
    fs::remove(path_);
  }
  std::string contents() {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path path_;
};

TEST_F(LogFile, RecordsOfManyThreadsStayWhole) {
  const std::string payload(5000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) log::info("[m" + std::to_string(t) + "] " + payload);
    });
  // The file is read only after every thread has ended, so all 1600 records must be there.
  for (auto& th : threads) th.join();
  std::istringstream lines(contents());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // The 5 is the tag, such as "[m0] ", which has this length because thread numbers stay at one
    // digit. Two records run into each other would give a wrong length or a tail that is not the
    // payload.
    ASSERT_EQ(line.size(), 26 + 11 + 5 + payload.size()) << line.substr(0, 60);
    ASSERT_EQ(line.substr(line.size() - payload.size()), payload);
  }
  EXPECT_EQ(count, 8 * 200);
}

TEST_F(LogFile, ContinuationLinesAreIndentedAndConsoleOnlyRecordsStayOut) {
  log::info("first\nsecond");
  log::console_only(log::Level::Info, "secret record");
  try {
    throw TimeoutError("timed out");
  } catch (const std::exception& e) {
    // The exception is caught by its base class, yet the record must name the thrown type,
    // TimeoutError.
    log::error_trace(e);
  }
  std::string text = contents();
  EXPECT_NE(text.find("| INFO     | first\n    second\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret record"), std::string::npos);
  EXPECT_NE(text.find("| ERROR    | TimeoutError: timed out\n    Traceback"), std::string::npos)
      << text;
  EXPECT_NE(text.find("log_test.cpp"), std::string::npos) << "the trace names the places";
}

// Standard output sent to a file while the object lives (the console
// sink writes to descriptor 1).
class StdoutToFile {
 public:
  explicit StdoutToFile(const fs::path& path) : path_(path) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~StdoutToFile() { restore(); }
  // Puts standard output back and returns what was written meanwhile.
  std::string restore() {
    if (saved_ >= 0) {
      std::fflush(stdout);
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
    return written();
  }
  // What was written so far.
  std::string written() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  fs::path path_;
  int saved_ = -1;
};

// Each sink keeps its own threshold: the console at WARNING drops DEBUG and
// INFO, while the file sink beside it takes every level.
TEST_F(LogFile, ThresholdFiltersPerSink) {
  const fs::path console_path = path_.string() + ".console";
  std::string console;
  {
    StdoutToFile redirected(console_path);
    log::add_console_sink(log::Level::Warning);
    log::debug("low");
    log::info("plain");
    log::success("done");
    log::warning("careful");
    log::error("broken");
    log::reset_sinks();  // the console sink goes before standard output is put back
    console = redirected.restore();
  }
  fs::remove(console_path);
  for (const char* line : {"| WARNING  | careful\n", "| ERROR    | broken\n"})
    EXPECT_NE(console.find(line), std::string::npos) << console;
  for (const char* text : {"low", "plain", "done"}) EXPECT_EQ(console.find(text), std::string::npos) << console;
  const std::string file = contents();
  for (const char* line : {"| DEBUG    | low\n", "| INFO     | plain\n", "| SUCCESS  | done\n",
                           "| WARNING  | careful\n", "| ERROR    | broken\n"})
    EXPECT_NE(file.find(line), std::string::npos) << file;
}

// The console sink on standard output redirected to a file (not a
// terminal, so without colours), with the run log beside it.
class LogConsole : public LogFile {
 protected:
  void SetUp() override {
    LogFile::SetUp();
    console_path_ = path_.string() + ".out";
    redirected_.emplace(console_path_);
    log::add_console_sink(log::Level::Debug);
  }
  void TearDown() override {
    log::reset_sinks();
    redirected_.reset();
    fs::remove(console_path_);
    LogFile::TearDown();
  }
  std::string console() const { return redirected_->written(); }
  fs::path console_path_;
  std::optional<StdoutToFile> redirected_;
};

// A guest's output or a server's fault string can hold terminal controls and
// line breaks: escaped in every sink, and on the console its continuation
// lines indented, so that a forged record stays inside the real one. The
// program's own multi-line records keep their layout on the console.
TEST_F(LogConsole, OutsideTextIsEscapedAndCannotForgeARecord) {
  const std::string forged = "2027-01-03 08:00:00.000 | SUCCESS  | [web] Ready";
  log::info("[web] > " + log::outside("AFTER \x1b]0;PWNED-TITLE\x07 \x1b[31mRED\x1b[0m\n" + forged));
  log::error("ESXI Error: " + log::outside("Cannot complete login\r" + forged));
  log::info("\nSummary line one\nline two");
  try {
    throw ServerFault("InvalidLogin", "refused\n" + forged + "\x1b[2J");
  } catch (const std::exception& e) {
    log::error_trace(e);
  }

  const std::string out = console();
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_EQ(out.find('\x07'), std::string::npos) << out;
  EXPECT_NE(out.find("| INFO     | [web] > AFTER \\x1b]0;PWNED-TITLE\\x07 \\x1b[31mRED\\x1b[0m\n    " + forged + "\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("| ERROR    | ESXI Error: Cannot complete login\n    " + forged + "\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("| INFO     | \nSummary line one\nline two\n"), std::string::npos) << out;
  EXPECT_NE(out.find("| ERROR    | vim.fault.InvalidLogin: refused\n    " + forged + "\\x1b[2J\n"),
            std::string::npos)
      << out;
  // No line of the console but the real records starts like one.
  std::istringstream lines(out);
  int records = 0;
  for (std::string line; std::getline(lines, line);)
    if (line.find(" | SUCCESS  | ") != std::string::npos) {
      EXPECT_EQ(line.rfind("    ", 0), 0u) << "a forged record stands alone: " << line;
    } else if (line.find(" | INFO     | ") != std::string::npos || line.find(" | ERROR    | ") != std::string::npos) {
      ++records;
    }
  EXPECT_EQ(records, 4) << out;

  const std::string file = contents();
  EXPECT_EQ(file.find('\x1b'), std::string::npos) << file;
  EXPECT_NE(file.find("| ERROR    | ESXI Error: Cannot complete login\n    " + forged + "\n"), std::string::npos)
      << file;
}

}  // namespace
}  // namespace ostrel
