#pragma once
// Log records of the code under test, read back from a file sink of the
// logging facility ("time | LEVEL    | message", continuation lines
// indented by four blanks).

#include <sstream>
#include <string>
#include <vector>

namespace ostrel::test {

struct Record {
  std::string level;    // "INFO", "ERROR", ...
  std::string message;  // continuation lines joined with "\n"
  friend bool operator==(const Record&, const Record&) = default;
};

inline std::vector<Record> parse_records(const std::string& text) {
  std::vector<Record> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("    ", 0) == 0 && !out.empty()) {
      out.back().message += "\n" + line.substr(4);
      continue;
    }
    auto a = line.find(" | ");
    auto b = a == std::string::npos ? a : line.find(" | ", a + 3);
    if (b == std::string::npos) continue;
    std::string level = line.substr(a + 3, b - a - 3);
    while (!level.empty() && level.back() == ' ') level.pop_back();
    out.push_back({level, line.substr(b + 3)});
  }
  return out;
}

// Every record but the DEBUG ones, in order.
inline std::vector<Record> without_debug(const std::vector<Record>& all) {
  std::vector<Record> out;
  for (const auto& r : all)
    if (r.level != "DEBUG") out.push_back(r);
  return out;
}

inline std::ostream& operator<<(std::ostream& os, const Record& r) {
  return os << r.level << " " << r.message;
}

}  // namespace ostrel::test
