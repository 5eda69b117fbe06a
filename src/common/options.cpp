#include "common/options.h"

#include "common/quote.h"

namespace ostrel {

OptionScan scan_options(const std::vector<std::string>& words) {
  OptionScan scan;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word.empty() || word[0] != '-') continue;
    std::string key = word.substr(1);
    if (i + 1 < words.size() && (words[i + 1].empty() || words[i + 1][0] != '-')) {
      const std::string& value = words[++i];
      auto it = scan.table.begin();
      while (it != scan.table.end() && it->first != key) ++it;
      if (it == scan.table.end())
        scan.table.emplace_back(key, std::vector<std::string>{value});
      else
        it->second.push_back(value);
    } else {
      scan.dropped.push_back(key);
    }
  }
  return scan;
}

const std::vector<std::string>* option_values(const OptionTable& table, std::string_view key) {
  for (const auto& [k, values] : table)
    if (k == key) return &values;
  return nullptr;
}

std::string format_options(const OptionTable& table) {
  std::string out = "{";
  for (size_t i = 0; i < table.size(); ++i) {
    if (i) out += ", ";
    out += quote(table[i].first) + ": " + quote_list(table[i].second);
  }
  return out + "}";
}

}  // namespace ostrel
