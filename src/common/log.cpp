#include "common/log.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "common/cells.h"
#include "common/exposure.h"
#include "common/failure.h"
#include "common/fd.h"
#include "common/output.h"
#include "common/quote.h"

namespace ostrel::log {

namespace {

struct Record {
  Level level;
  std::string_view message;
  const std::vector<std::string>* trace;  // may be null
  timeval time;
  bool outside;  // holds outside text: the console indents its continuation lines
};

std::string timestamp(const timeval& tv) {
  tm local{};
  time_t secs = tv.tv_sec;
  localtime_r(&secs, &local);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(tv.tv_usec / 1000));
  return buf;
}

std::string padded_level(Level level) {
  std::string name(level_name(level));
  name.resize(8, ' ');
  return name;
}

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& r) = 0;
  Level threshold = Level::Debug;
  bool file = true;
};

// `text` with four blanks after each line break.
void append_indented(std::string& out, std::string_view text) {
  for (char c : text) {
    out += c;
    if (c == '\n') out += "    ";
  }
}

// Files: one line per record start; continuation lines of a multi-line
// message or a trace are indented by four blanks, so that every line that
// does not begin with a blank starts a record.
class FileSink : public Sink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  void write(const Record& r) override {
    std::string out = timestamp(r.time) + " | " + padded_level(r.level) + " | ";
    append_indented(out, r.message);
    if (r.trace)
      for (const auto& line : *r.trace) {
        out += "\n    ";
        append_indented(out, line);
      }
    out += '\n';
    write_all(fd_.fd(), out);
  }

 private:
  AutocloseFd fd_;
};

// Moves to the start of the line and clears it.
constexpr std::string_view ERASE_LINE = "\r\x1b[2K";
constexpr size_t FALLBACK_COLUMNS = 80;

size_t terminal_columns() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return FALLBACK_COLUMNS;
}

class ConsoleSink : public Sink {
 public:
  explicit ConsoleSink(bool colour) : colour_(colour) { file = false; }
  bool terminal() const { return colour_; }

  // The status line: one line without a line break under the records.
  void set_status(std::string_view text) {
    std::string out = erase();
    status_ = text;
    out += draw();
    write_all(STDOUT_FILENO, out);
  }
  void clear_status() {
    if (drawn_.empty()) return;
    std::string out = erase();
    status_.clear();
    write_all(STDOUT_FILENO, out);
  }
  // The terminal's width changed since the line was drawn.
  bool stale() const { return !status_.empty() && terminal_columns() != drawn_columns_; }

  void write(const Record& r) override {
    std::string out = erase();
    out += "\r";
    out += colour_ ? "\x1b[32m" + timestamp(r.time) + "\x1b[0m" : timestamp(r.time);
    out += " | ";
    out += colour_ ? std::string(colour_of(r.level)) + padded_level(r.level) + "\x1b[0m"
                   : padded_level(r.level);
    out += " | ";
    // The console shows a multi-line record as it is (the summary, the
    // tables), but one that holds outside text indented as the files do.
    if (r.outside)
      append_indented(out, r.message);
    else
      out += r.message;
    out += '\n';
    if (r.trace)
      for (const auto& line : *r.trace) {
        if (r.outside)
          append_indented(out, line);
        else
          out += line;
        out += '\n';
      }
    out += draw();
    write_all(STDOUT_FILENO, out);
  }

 private:
  // The status line cut to the terminal's width at this draw, one cell
  // short of it, so that the cursor never wraps.
  std::string draw() {
    if (status_.empty()) return "";
    drawn_columns_ = terminal_columns();
    drawn_ = cells::fit(status_, drawn_columns_ - 1);
    drawn_cells_ = cells::width(drawn_);
    return drawn_;
  }
  // What erases the line as drawn. A terminal narrowed since then has
  // wrapped it over several rows (terminals rewrap their lines when their
  // width changes): the cursor goes up to the first of them and everything
  // from there down is cleared.
  std::string erase() {
    if (drawn_.empty()) return "";
    const size_t columns = terminal_columns();
    const size_t rows_above = drawn_cells_ == 0 ? 0 : (drawn_cells_ - 1) / columns;
    drawn_.clear();
    if (rows_above == 0) return std::string(ERASE_LINE);
    return "\x1b[" + std::to_string(rows_above) + "A\r\x1b[J";
  }

  static std::string_view colour_of(Level level) {
    switch (level) {
      case Level::Debug: return "\x1b[34m";
      case Level::Info: return "\x1b[1m";
      case Level::Success: return "\x1b[1;32m";
      case Level::Warning: return "\x1b[1;33m";
      case Level::Error: return "\x1b[1;31m";
    }
    return "";
  }
  bool colour_;
  std::string status_;          // the whole text; empty while none is shown
  std::string drawn_;           // as drawn last; empty when erased
  size_t drawn_cells_ = 0;
  size_t drawn_columns_ = 0;    // the terminal's width at that draw
};

std::mutex& sinks_mutex() {
  static std::mutex m;
  return m;
}

std::vector<std::unique_ptr<Sink>>& sinks() {
  static std::vector<std::unique_ptr<Sink>> s;
  return s;
}

std::atomic<size_t> errors{0};

// The console sink that draws on a terminal, or null.
ConsoleSink* terminal_sink() {
  for (auto& sink : sinks())
    if (auto* console = dynamic_cast<ConsoleSink*>(sink.get()); console && console->terminal())
      return console;
  return nullptr;
}

void dispatch(Level level, std::string_view message, const std::vector<std::string>* trace,
              bool console_only, bool outside = false) {
  if (level == Level::Error) ++errors;
  Record r{level, message, trace, {}, outside};
  gettimeofday(&r.time, nullptr);
  std::lock_guard lock(sinks_mutex());
  for (auto& sink : sinks()) {
    if (level < sink->threshold) continue;
    if (console_only && sink->file) continue;
    sink->write(r);
  }
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Success: return "SUCCESS";
    case Level::Warning: return "WARNING";
    case Level::Error: return "ERROR";
  }
  return "?";
}

Message outside(std::string_view text) {
  Message m;
  m.text_ = escape_outside(text);
  return m;
}

void record(Level level, std::string_view message) { dispatch(level, message, nullptr, false); }

void record(Level level, const Message& message) {
  dispatch(level, message.text(), nullptr, false, true);
}

void console_only(Level level, std::string_view message) {
  dispatch(level, message, nullptr, true);
}

namespace {

// The trace lines with the description among them escaped as outside text.
std::vector<std::string> escaped_trace(const std::exception& e, std::source_location caught) {
  auto lines = trace_lines(e, Place::here(caught));
  for (auto& line : lines) line = escape_outside(line);
  return lines;
}

}  // namespace

void error_trace(const std::exception& e, std::source_location caught) {
  auto lines = escaped_trace(e, caught);
  dispatch(Level::Error, escape_outside(describe(e)), &lines, false, true);
}

void error_trace_prefixed(std::string_view prefix, const std::exception& e,
                          std::source_location caught) {
  auto lines = escaped_trace(e, caught);
  dispatch(Level::Error, std::string(prefix) + escape_outside(describe(e)), &lines, false, true);
}

void reset_sinks() {
  std::lock_guard lock(sinks_mutex());
  sinks().clear();
}

void add_file_sink(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, PRIVATE_FILE_MODE);
  if (fd < 0) {
    const int err = errno;
    throw errno_error(err, path.string());
  }
  add_file_sink_fd(fd);
}

void add_file_sink_fd(int fd) {
  std::lock_guard lock(sinks_mutex());
  sinks().push_back(std::make_unique<FileSink>(fd));
}

void add_console_sink(Level threshold) {
  auto sink = std::make_unique<ConsoleSink>(isatty(STDOUT_FILENO) == 1);
  sink->threshold = threshold;
  std::lock_guard lock(sinks_mutex());
  sinks().push_back(std::move(sink));
}

size_t error_count() { return errors.load(); }

bool status_line_shown() {
  std::lock_guard lock(sinks_mutex());
  return terminal_sink() != nullptr;
}

void set_status_line(std::string_view text) {
  std::lock_guard lock(sinks_mutex());
  if (auto* console = terminal_sink()) console->set_status(text);
}

void clear_status_line() {
  std::lock_guard lock(sinks_mutex());
  if (auto* console = terminal_sink()) console->clear_status();
}

bool status_line_stale() {
  std::lock_guard lock(sinks_mutex());
  auto* console = terminal_sink();
  return console && console->stale();
}

}  // namespace ostrel::log
