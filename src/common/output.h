#pragma once
// Plain lines for the operator (usage, dialog messages, listings): straight
// to standard output, undecorated, written out at once, never logged.

#include <string_view>

namespace ostrel {

void print(std::string_view text);                       // as it stands
// Writes all of `text` to `fd`, going on after interrupted writes. Errors are
// dropped: a closed console or a full disk must not stop the program.
void write_all(int fd, std::string_view text);
inline void print_line(std::string_view text);           // followed by a line feed

}  // namespace ostrel

#include <string>
namespace ostrel {
inline void print_line(std::string_view text) {
  std::string s(text);
  s += '\n';
  print(s);
}
}  // namespace ostrel
