#pragma once
// In-process capture of log records and of standard output, for tests that
// call the operations directly and check what they logged and printed.

#include <string>
#include <vector>

#include "common/log.h"

namespace ostrel::test {

// One record as a file sink wrote it: its level and its text (the message,
// then any trace lines, joined by line feeds, without the indentation).
struct LogRecord {
  log::Level level;
  std::string text;
  friend bool operator==(const LogRecord&, const LogRecord&) = default;
};

// "LEVEL text", the form the tests compare.
std::string to_string(const LogRecord& r);

// While alive, every record goes to an in-memory file sink instead of the
// sinks attached before (they are removed). With `console` set, a console
// sink taking every level is attached too; it writes to standard output,
// which a StdoutCapture can collect.
class LogCapture {
 public:
  explicit LogCapture(bool console = false);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  // Records as "LEVEL text", first lines only (no trace lines).
  std::vector<std::string> lines() const;
  std::string raw() const;

 private:
  int fd_;
};

// While alive, standard output goes to an in-memory file.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  std::string text() const;
  // Gives standard output back (test failures are printed there) and
  // returns what was collected.
  std::string stop();

 private:
  int fd_;
  int saved_;
};

}  // namespace ostrel::test
