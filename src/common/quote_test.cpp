#include "common/quote.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

struct QuoteCase {
  std::string text;
  std::string quoted;
};

TEST(Quote, Table) {
  const QuoteCase cases[] = {
      {"", "''"},
      {"web", "'web'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' and \"", "'both \\' and \"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"tab\there", "'tab\\there'"},
      {"line\nfeed\rcr", "'line\\nfeed\\rcr'"},
      {std::string("nul\0x", 5), "'nul\\x00x'"},
      {"\x7f", "'\\x7f'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},              // letters outside ASCII print
      {"\xc2\xa0", "'\\xa0'"},                       // no-break space: a separator
      {"\xc2\x85", "'\\x85'"},                       // C1 control
      {"\xe2\x80\x8b", "'\\u200b'"},                 // zero-width space: format
      {"\xe2\x80\xa8", "'\\u2028'"},                 // line separator
      {"\xee\x80\x80", "'\\ue000'"},                 // private use
      {"\xf0\x9f\x98\x80", "'\xf0\x9f\x98\x80'"},    // emoji prints
      {"\xf3\xa0\x80\x81", "'\\U000e0001'"},         // language tag: format, beyond FFFF
      {"\xff", "'\\udcff'"},                         // a byte that is not UTF-8
      {"a b", "'a b'"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.text), c.quoted) << c.quoted;
}

// Outside text: what a terminal would act on is escaped, what it shows
// stays as it is, carriage returns become line breaks.
TEST(EscapeOutside, Table) {
  const QuoteCase cases[] = {
      {"AFTER \x1b]0;PWNED-TITLE\x07 \x1b[31mRED\x1b[0m",
       "AFTER \\x1b]0;PWNED-TITLE\\x07 \\x1b[31mRED\\x1b[0m"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"bell\x07, backspace\x08, form feed\x0c", "bell\\x07, backspace\\x08, form feed\\x0c"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b" "2J", "csi\\x9b" "2J"},                      // C1 as a code point
      {"\xe2\x80\x99quoted\xe2\x80\x99", "\xe2\x80\x99quoted\xe2\x80\x99"},  // bytes 0x80, 0x99 inside a letter
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"txt.\xe2\x80\xae" "exe", "txt.\\u202e" "exe"},                 // right-to-left override
      {"\xe2\x80\xaa\xe2\x80\xac\xe2\x81\xa6\xe2\x81\xa9", "\\u202a\\u202c\\u2066\\u2069"},
      {"\xe2\x80\x8f", "\xe2\x80\x8f"},                          // a right-to-left mark reorders nothing
      {"\xff\xfe", "\\udcff\\udcfe"},                            // bytes that are not UTF-8
      {"tab\tand\nline feed", "tab\tand\nline feed"},
      {"back\\slash 'quotes\"", "back\\slash 'quotes\""},
      {"one\r\ntwo\r\r\nthree", "one\ntwo\nthree"},
      {"10%\r50%\r100%\r", "10%\n50%\n100%"},                    // progress output
      {"a\r\rb", "a\nb"},
      {"\r", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_outside(c.text), c.quoted) << quote(c.text);
}

TEST(Quote, List) {
  EXPECT_EQ(quote_list({}), "[]");
  EXPECT_EQ(quote_list({"ostrel", "create", "it's"}), "['ostrel', 'create', \"it's\"]");
}

}  // namespace
}  // namespace ostrel
