// The option scan over words cut from the input at NUL bytes: every value
// in the table is a word of the input, and every key a word's remainder
// after its "-".

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "common/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel;
  std::vector<std::string> words;
  std::string word;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word.push_back(char(data[i]));
    }
  }
  if (size > 0) words.push_back(word);

  OptionScan scan = scan_options(words);
  std::set<std::string> all(words.begin(), words.end());
  for (const auto& [key, values] : scan.table) {
    if (!all.count("-" + key)) std::abort();
    if (option_values(scan.table, key) == nullptr) std::abort();
    for (const auto& v : values)
      if (!all.count(v) || (!v.empty() && v[0] == '-')) std::abort();
  }
  (void)format_options(scan.table);
  return 0;
}
