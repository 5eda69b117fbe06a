/*
 * Converts inventory names between plain and escaped form in single left-to-right passes, and
 * folder_path_form chains both directions for each part between slashes.
 */
#include "server/entity_name.h"

namespace ostrel::vim {

namespace {

// The character an escape sequence at `at` stands for, or 0.
char escaped_at(std::string_view name, size_t at) {
  if (at + 2 >= name.size() || name[at] != '%') return 0;
  // Setting bit 0x20 turns 'F' into 'f' and 'C' into 'c'; the digit '5' already has it, so one
  // comparison covers both cases.
  const char hi = name[at + 1], lo = static_cast<char>(name[at + 2] | 0x20);
  if (hi == '2' && lo == '5') return '%';
  if (hi == '2' && lo == 'f') return '/';
  if (hi == '5' && lo == 'c') return '\\';
  return 0;
}

}  // namespace

std::string unescaped_name(std::string_view name) {
  if (name.find('%') == std::string_view::npos) return std::string(name);
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    // Output is not scanned again: "%252f" gives "%2f", not a slash.
    if (char c = escaped_at(name, i)) {
      out += c;
      i += 2;
    } else {
      out += name[i];
    }
  }
  return out;
}

std::string escaped_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    switch (c) {
      case '%': out += "%25"; break;
      case '/': out += "%2f"; break;
      case '\\': out += "%5c"; break;
      default: out += c;
    }
  }
  return out;
}

std::string folder_path_form(std::string_view path) {
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // Unescaping first keeps an already escaped "%2f" from becoming "%252f".
    out += escaped_name(unescaped_name(part));
    if (slash == std::string_view::npos) return out;
    out += '/';
    start = slash + 1;
  }
}

}  // namespace ostrel::vim
