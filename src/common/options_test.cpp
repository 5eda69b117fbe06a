/*
 * Checks the option scan by comparing its table in printed form and its dropped keys with expected
 * values, then checks look-up by key. Comparing the text from format_options covers key order,
 * value order and quoting at once, so a change in that format breaks these cases as well.
 */
#include "common/options.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

// One command line with the printed table and the dropped keys it must give.
struct ScanCase {
  std::vector<std::string> words;
  std::string table;
  std::vector<std::string> dropped;
};

TEST(OptionScan, Table) {
  const ScanCase cases[] = {
      {{}, "{}", {}},
      {{"create", "base", "web", "-n", "2"}, "{'n': ['2']}", {}},
      {{"-debug", "1", "config"}, "{'debug': ['1']}", {}},
      {{"config", "-debug"}, "{}", {"debug"}},
      {{"config", "-debug", "-c", "my.json"}, "{'c': ['my.json']}", {"debug"}},
      {{"create", "b", "w", "-f", "a.yml", "-f", "b.yml"}, "{'f': ['a.yml', 'b.yml']}", {}},
      {{"create", "b", "w", "--n", "3"}, "{'-n': ['3']}", {}},
      {{"create", "b", "w", "-n", "-2"}, "{}", {"n", "2"}},
      {{"create", "b", "w", "-x", "1"}, "{'x': ['1']}", {}},
      {{"-c", ""}, "{'c': ['']}", {}},
      {{"-", "v"}, "{'': ['v']}", {}},
      {{"-f", "a", "-n", "1", "-f", "b"}, "{'f': ['a', 'b'], 'n': ['1']}", {}},
      {{"create", "-n", "3", "ubuntu", "web"}, "{'n': ['3']}", {}},
  };
  for (const auto& c : cases) {
    auto scan = scan_options(c.words);
    EXPECT_EQ(format_options(scan.table), c.table);
    EXPECT_EQ(scan.dropped, c.dropped);
  }
}

TEST(OptionScan, LookUp) {
  auto scan = scan_options({"-n", "3", "-n", "5"});
  ASSERT_NE(option_values(scan.table, "n"), nullptr);
  // A repeated option adds to its values and does not overwrite them, so the first one is still
  // "3".
  EXPECT_EQ(option_values(scan.table, "n")->front(), "3");
  EXPECT_EQ(option_values(scan.table, "f"), nullptr);
}

}  // namespace
}  // namespace ostrel
