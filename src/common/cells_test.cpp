#include "common/cells.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <tuple>
#include <utility>

namespace ostrel::cells {
namespace {

// The program runs under the C locale (it never calls setlocale): the
// counts must hold there, as the terminal counts.
TEST(Cells, WidthAsTheTerminalCounts) {
  ASSERT_STREQ(setlocale(LC_CTYPE, nullptr), "C");
  const std::pair<const char*, size_t> cases[] = {
      {"web-1", 5},
      {"gr\xc3\xbc\xc3\x9f" "e", 5},           // Latin letters beyond ASCII: one cell each
      {"\xe6\x97\xa5\xe6\x9c\xac", 4},         // 日本: two wide characters
      {"\xed\x95\x9c", 2},                     // 한: a Hangul syllable
      {"\xef\xbc\xa1", 2},                     // Ａ: fullwidth A
      {"\xf0\x9f\x9a\x80", 2},                 // 🚀: an emoji
      {"e\xcc\x81", 1},                        // e and a combining acute accent
      {"a\xe2\x80\x8b" "b", 2},                // a zero-width space between
      {"\xff", 1},                             // not UTF-8: the terminal's replacement
      {"", 0},
  };
  for (const auto& [text, cells] : cases) EXPECT_EQ(width(text), cells) << text;
}

TEST(Cells, FitCutsBetweenCharactersAtTheWidth) {
  const std::tuple<std::string, size_t, std::string> cases[] = {
      {"web-1 clone 0:12", 80, "web-1 clone 0:12"},
      {"web-1 clone 0:12", 9, "web-1 clo"},
      {"web-1 clone 0:12", 0, ""},
      {"gr\xc3\xbc\xc3\x9f" "e", 3, "gr\xc3\xbc"},                   // never half a character
      {"\xe2\x82\xac\xe2\x82\xac", 1, "\xe2\x82\xac"},                // €: one cell
      {"\xe6\x97\xa5\xe6\x9c\xac", 3, "\xe6\x97\xa5"},                // a wide one that would pass the edge is left out
      {"\xe6\x97\xa5\xe6\x9c\xac", 4, "\xe6\x97\xa5\xe6\x9c\xac"},
      {"ab\xf0\x9f\x9a\x80" "c", 3, "ab"},
      {"e\xcc\x81x", 1, "e\xcc\x81"},                                 // the accent stays with its letter
  };
  for (const auto& [text, columns, cut] : cases) {
    EXPECT_EQ(fit(text, columns), cut) << text << " in " << columns;
    EXPECT_LE(width(fit(text, columns)), columns) << text;
  }
}

}  // namespace
}  // namespace ostrel::cells
