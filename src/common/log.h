#pragma once
// The logging facility: records with a time, a level and a message, sent to
// every attached sink whose threshold they reach. Thread-safe: each record
// reaches each sink whole, records of several threads interleave record by
// record.

#include <filesystem>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ostrel::log {

enum class Level { Debug, Info, Success, Warning, Error };

// Upper-case name of a level ("DEBUG", "SUCCESS", ...).
std::string_view level_name(Level level);

// A message that holds text from outside the program: a guest's output, a
// server's fault string, a name or an address a server or guest reports.
// Made by joining the program's own text with outside(TEXT), which escapes
// TEXT (escape_outside, common/quote.h). On the console the continuation
// lines of such a record are indented as in the files, so that no line of
// the outside text can pass for a record; the program's own multi-line
// records keep their layout there.
class Message {
 public:
  const std::string& text() const { return text_; }

  friend Message operator+(std::string_view own, Message m) {
    m.text_.insert(0, own);
    return m;
  }
  friend Message operator+(Message m, std::string_view own) {
    m.text_ += own;
    return m;
  }
  friend Message operator+(Message m, const Message& more) {
    m.text_ += more.text_;
    return m;
  }

 private:
  friend Message outside(std::string_view text);
  std::string text_;
};

Message outside(std::string_view text);

void record(Level level, std::string_view message);
void record(Level level, const Message& message);
inline void debug(std::string_view m) { record(Level::Debug, m); }
inline void info(std::string_view m) { record(Level::Info, m); }
inline void success(std::string_view m) { record(Level::Success, m); }
inline void warning(std::string_view m) { record(Level::Warning, m); }
inline void error(std::string_view m) { record(Level::Error, m); }
inline void debug(const Message& m) { record(Level::Debug, m); }
inline void info(const Message& m) { record(Level::Info, m); }
inline void success(const Message& m) { record(Level::Success, m); }
inline void warning(const Message& m) { record(Level::Warning, m); }
inline void error(const Message& m) { record(Level::Error, m); }

// A record with trace: ERROR, the failure's description as the message, the
// trace from the caller's place down to where the failure arose. The
// description may carry a server's or a guest's text, so it is outside text.
void error_trace(const std::exception& e,
                 std::source_location caught = std::source_location::current());

// The same with a prefix before the description ("[web-1] ").
void error_trace_prefixed(std::string_view prefix, const std::exception& e,
                          std::source_location caught = std::source_location::current());

// A record for the console alone; the file sinks never see it.
void console_only(Level level, std::string_view message);

// Removes every sink.
void reset_sinks();
// Attaches a file sink taking every record. The file is opened for appending
// and created when missing; a failure to open raises FileError.
void add_file_sink(const std::filesystem::path& path);
// Attaches a file sink on an already open descriptor, which the facility owns
// from then on.
void add_file_sink_fd(int fd);
// Attaches the console sink on standard output with the given threshold.
// Colours are written only when standard output is a terminal.
void add_console_sink(Level threshold);

// How many ERROR records have been logged since the start of the run.
size_t error_count();

// A status line at the bottom of the console, only when the console sink
// writes to a terminal (otherwise these do nothing): drawn now, cut to the
// terminal's width at each draw (in cells, common/cells.h), erased before
// every record and drawn again after it, so that records stay whole and in
// their order. Never reaches a file sink.
bool status_line_shown();
void set_status_line(std::string_view text);
// Erases the status line; records after it are written as usual.
void clear_status_line();
// True when the terminal's width changed since the status line was drawn:
// it is due for a draw at the new width.
bool status_line_stale();

}  // namespace ostrel::log
