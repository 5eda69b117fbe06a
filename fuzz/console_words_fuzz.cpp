// The console's word cutting: n blanks give n+1 words, none holding a
// blank, and the words joined by single blanks give the line back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/console.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto words = ostrel::config::cut_words(line);
  size_t blanks = 0;
  for (char c : line) blanks += c == ' ';
  if (words.size() != blanks + 1) std::abort();
  std::string joined;
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i].find(' ') != std::string::npos) std::abort();
    if (i) joined += ' ';
    joined += words[i];
  }
  if (joined != line) std::abort();
  return 0;
}
