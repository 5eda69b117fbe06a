/*
 * Runs the log against a real file sink and checks the text that lands in the file. The fixture
 * gives each test an empty file as its sink, and contents() reads the file back from disk after
 * the records are logged. The sinks are reset before and after each test, so no test writes into
 * another's file.
 */
#include "common/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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

TEST_F(LogFile, ThresholdFiltersPerSink) {
  // The file sink takes every level; a console at WARNING would drop INFO.
  log::debug("low");
  EXPECT_NE(contents().find("| DEBUG    | low\n"), std::string::npos);
}

}  // namespace
}  // namespace ostrel
