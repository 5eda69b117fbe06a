/*
 * Builds failures that remember where they arose and turns exceptions into text. A Failure's
 * constructor records its first place, add_place appends others on the way up, and trace_lines
 * prints them in reverse below the catching place. Exceptions of other types carry no places, so
 * their demangled type name stands in.
 */
#include "common/failure.h"

#include <cxxabi.h>

#include <cstring>
#include <memory>
#include <typeinfo>

#include "common/quote.h"

namespace ostrel {

namespace {

// The last match wins: "/home/a/src/x/src/common/log.cpp" gives "src/common/log.cpp". "/tests/" is
// searched for only when "/src/" is absent, and a path with neither, such as a relative
// "src/a.cpp", comes back whole.
std::string short_file(const char* file) {
  std::string f = file;
  // Paths are shown from the source tree's "src/" on, independent of where
  // the tree was built.
  auto pos = f.rfind("/src/");
  if (pos != std::string::npos) return f.substr(pos + 1);
  pos = f.rfind("/tests/");
  if (pos != std::string::npos) return f.substr(pos + 1);
  return f;
}

std::string demangle(const char* name) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so free must release it.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

}  // namespace

Place Place::here(std::source_location loc) {
  return Place{loc.function_name(), short_file(loc.file_name()), loc.line()};
}

std::string Place::text() const {
  return "File \"" + file + "\", line " + std::to_string(line) + ", in " + function;
}

Failure::Failure(std::string kind, const std::string& message, std::source_location loc)
    : std::runtime_error(message), kind_(std::move(kind)) {
  places_.push_back(Place::here(loc));
}

FileError errno_error(int err, const std::string& path, std::source_location loc) {
  // Passing loc on makes the caller the first place; the default argument would name this
  // function.
  return FileError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + quote(path),
                   loc);
}

std::string describe(const std::exception& e) {
  if (auto f = dynamic_cast<const Failure*>(&e)) {
    std::string msg = f->what();
    return msg.empty() ? f->kind() : f->kind() + ": " + msg;
  }
  std::string kind = demangle(typeid(e).name());
  std::string msg = e.what();
  return msg.empty() ? kind : kind + ": " + msg;
}

std::vector<std::string> trace_lines(const std::exception& e, const Place& caught) {
  std::vector<std::string> lines{"Traceback (most recent call last):"};
  lines.push_back("  " + caught.text());
  if (auto f = dynamic_cast<const Failure*>(&e)) {
    const auto& places = f->places();
    // Places were recorded from the origin upwards; a trace reads downwards.
    for (auto it = places.rbegin(); it != places.rend(); ++it) lines.push_back("  " + it->text());
  } else {
    lines.push_back("  raised inside a library (" + demangle(typeid(e).name()) + ")");
  }
  lines.push_back(describe(e));
  return lines;
}

}  // namespace ostrel
