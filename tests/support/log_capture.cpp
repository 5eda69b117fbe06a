/*
 * Diverts log records and standard output into anonymous memory files and reads them back as text.
 * LogCapture replaces the attached log sinks with one that writes to its file, then parses the
 * written lines back into records; StdoutCapture swaps descriptor 1 and keeps the old one for
 * giving it back. Both can be read while writing goes on, because read_all works from an offset of
 * its own.
 */
#include "support/log_capture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>

namespace ostrel::test {

namespace {

std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  off_t at = 0;
  for (;;) {
    // Descriptors made by dup share one file offset, so a plain read would move the writer's
    // position; pread leaves it alone.
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

int memory_file(const char* name) {
  int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error("memfd_create");
  return fd;
}

bool parse_level(std::string_view name, log::Level& level) {
  for (auto l : {log::Level::Debug, log::Level::Info, log::Level::Success, log::Level::Warning,
                 log::Level::Error})
    if (log::level_name(l) == name) {
      level = l;
      return true;
    }
  return false;
}

}  // namespace

std::string to_string(const LogRecord& r) {
  return std::string(log::level_name(r.level)) + " " + r.text;
}

LogCapture::LogCapture(bool console) : fd_(memory_file("ostrel-log")) {
  log::reset_sinks();
  // The sink gets a duplicate, so fd_ stays this object's own to read and close.
  int sink = ::dup(fd_);
  if (sink < 0) throw std::runtime_error("dup");
  log::add_file_sink_fd(sink);
  if (console) log::add_console_sink(log::Level::Debug);
}

LogCapture::~LogCapture() {
  log::reset_sinks();
  ::close(fd_);
}

std::string LogCapture::raw() const { return read_all(fd_); }

// The file layout: "time | LEVEL    | message", continuation lines indented
// by four blanks.
std::vector<LogRecord> LogCapture::records() const {
  std::vector<LogRecord> out;
  std::string text = raw();
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find('\n', i);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + i, end - i);
    i = end + 1;
    if (line.starts_with("    ") && !out.empty()) {
      out.back().text += '\n';
      out.back().text += line.substr(4);
      continue;
    }
    size_t bar1 = line.find(" | ");
    // Only the first two bars split the line: in "T | INFO     | a | b" the name is "INFO" once
    // trimmed and the text is "a | b".
    size_t bar2 = bar1 == std::string_view::npos ? bar1 : line.find(" | ", bar1 + 3);
    if (bar2 == std::string_view::npos) continue;
    std::string_view name = line.substr(bar1 + 3, bar2 - bar1 - 3);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    LogRecord r{log::Level::Debug, std::string(line.substr(bar2 + 3))};
    // Debug was only a placeholder; a line with an unknown level name is dropped.
    if (parse_level(name, r.level)) out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  for (const auto& r : records()) {
    std::string s = to_string(r);
    out.push_back(s.substr(0, s.find('\n')));
  }
  return out;
}

StdoutCapture::StdoutCapture() : fd_(memory_file("ostrel-stdout")), saved_(::dup(STDOUT_FILENO)) {
  if (saved_ < 0 || ::dup2(fd_, STDOUT_FILENO) < 0) throw std::runtime_error("dup2");
}

StdoutCapture::~StdoutCapture() {
  if (saved_ >= 0) ::dup2(saved_, STDOUT_FILENO);
  if (saved_ >= 0) ::close(saved_);
  ::close(fd_);
}

std::string StdoutCapture::stop() {
  if (saved_ >= 0) {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    // Marks the output as given back, so a second stop() or the destructor does not restore it
    // again; fd_ stays open for text().
    saved_ = -1;
  }
  return text();
}

std::string StdoutCapture::text() const { return read_all(fd_); }

}  // namespace ostrel::test
