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

TEST(Quote, List) {
  EXPECT_EQ(quote_list({}), "[]");
  EXPECT_EQ(quote_list({"ostrel", "create", "it's"}), "['ostrel', 'create', \"it's\"]");
}

}  // namespace
}  // namespace ostrel
