/*
 * Turns command-line words into option values and a list of options without one, then answers
 * lookups on both. scan_options fills the two containers, and option_values, flag_given and
 * format_options read them by keys without the leading dash. known_options lists its names with
 * the dash, so warn_unused_options puts it back before comparing.
 */
#include "common/options.h"

#include <algorithm>
#include <map>

#include "common/log.h"
#include "common/quote.h"

namespace ostrel {

OptionScan scan_options(const std::vector<std::string>& words) {
  OptionScan scan;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word.empty() || word[0] != '-') continue;
    std::string key = word.substr(1);
    // An empty word counts as a value, but a negative number does not: "-cpu -5" drops "cpu" and
    // then scans "-5" as an option of its own.
    if (i + 1 < words.size() && (words[i + 1].empty() || words[i + 1][0] != '-')) {
      const std::string& value = words[++i];
      // A linear search keeps the keys in first-seen order: "-n 2 -f a.yml -n 3" gives n two
      // values, 2 and 3, ahead of f.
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

// The pointer leads into `table`, so it holds only while the table lives unchanged.
const std::vector<std::string>* option_values(const OptionTable& table, std::string_view key) {
  for (const auto& [k, values] : table)
    if (k == key) return &values;
  return nullptr;
}

std::optional<unsigned long> whole_number(const std::string& text) {
  // Nine digits reach at most 999999999, which fits even a 32-bit unsigned long, so the loop needs
  // no overflow check.
  if (text.empty() || text.size() > 9) return std::nullopt;
  unsigned long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned long>(c - '0');
  }
  return n;
}

std::string format_options(const OptionTable& table) {
  std::string out = "{";
  for (size_t i = 0; i < table.size(); ++i) {
    if (i) out += ", ";
    out += quote(table[i].first) + ": " + quote_list(table[i].second);
  }
  return out + "}";
}

bool flag_given(const OptionTable& table, const std::vector<std::string>& dropped, std::string_view key) {
  return option_values(table, key) || std::find(dropped.begin(), dropped.end(), key) != dropped.end();
}

const std::vector<std::string>& known_options(std::string_view command) {
  static const std::map<std::string, std::vector<std::string>, std::less<>> known = {
      {"init", {"-debug"}},
      {"config", {"-c", "-f", "-debug"}},
      {"create",
       {"-n", "-w", "-f", "-c", "-debug", "-cpu", "-mem", "-net", "-folder", "-note", "-link", "-ip", "-gw",
        "-dns", "-domain", "-ip-by", "-check", "-o", "-skip-existing", "-cleanup", "-known-hosts",
        "-new-identity", "-pool", "-host", "-ds", "-spread"}},
      {"destroy", {"-n", "-w", "-yes", "-c", "-debug"}},
  };
  // An unknown command gets this static empty list, so the returned reference stays valid;
  // warn_unused_options then warns about every key.
  static const std::vector<std::string> none;
  auto it = known.find(command);
  return it == known.end() ? none : it->second;
}

void warn_unused_options(const OptionTable& table, const std::vector<std::string>& dropped,
                         std::string_view command) {
  const auto& known = known_options(command);
  std::string list;
  for (const auto& option : known) list += (list.empty() ? "" : " ") + option;
  std::vector<std::string> warned;
  auto check = [&](const std::string& key) {
    const std::string option = "-" + key;
    if (std::find(known.begin(), known.end(), option) != known.end()) return;
    // A key can be in both containers, as "cpus" is after "-cpus 4 -cpus".
    if (std::find(warned.begin(), warned.end(), key) != warned.end()) return;
    warned.push_back(key);
    log::warning("Option " + option + " is not used by " + std::string(command) + "; known: " + list);
  };
  for (const auto& [key, values] : table) check(key);
  for (const auto& key : dropped) check(key);
}

}  // namespace ostrel
