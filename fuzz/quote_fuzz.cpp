// The quoted form: whatever the text, the result is valid UTF-8 enclosed in
// one kind of quote, shows no character of the categories that cannot be
// printed, and reads back to the very bytes it was made from.

#include <unicode/uchar.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/quote.h"
#include "common/utf8.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& q) {
  std::fprintf(stderr, "%s: %s\n", what, q.c_str());
  std::abort();
}

// Encodes by value alone, with no check for surrogates. Example: 0x20ac takes the three-byte
// branch and gives e2 82 ac.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xc0 | (c >> 6));
    out += char(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += char(0xe0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3f));
    out += char(0x80 | (c & 0x3f));
  } else {
    out += char(0xf0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3f));
    out += char(0x80 | ((c >> 6) & 0x3f));
    out += char(0x80 | (c & 0x3f));
  }
}

// Reads a quoted form back; \udcXX stands for the invalid byte XX.
std::string unquote(const std::string& q) {
  std::string out;
  // Needs a non-empty q; the caller has checked the enclosing quotes before it gets here.
  const char quote = q.front();
  for (size_t i = 1; i + 1 < q.size(); ++i) {
    char c = q[i];
    if (c == quote) fail("unescaped quote inside", q);
    if (c != '\\') {
      out += c;
      continue;
    }
    // The last character is the closing quote, so a backslash just before it has nothing to
    // escape: '\' has size 3 and fails at i = 1.
    if (i + 2 >= q.size()) fail("backslash at the end", q);
    char e = q[++i];
    size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0) {
      switch (e) {
        case '\\': out += '\\'; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        default:
          // Only the quote that encloses the text may be escaped; a backslash before the other
          // kind is an error.
          if (e != quote) fail("unknown escape", q);
          out += e;
      }
      continue;
    }
    if (i + digits >= q.size()) fail("short escape", q);
    char32_t v = char32_t(std::stoul(q.substr(i + 1, digits), nullptr, 16));
    // Leaves i on the last digit, and the loop's own step moves past it.
    i += digits;
    if (v >= 0xdc80 && v <= 0xdcff)
      out += char(v - 0xdc00);
    else
      append_utf8(out, v);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string q = quote(text);
  // The size test comes first, so front and back are never called on an empty string and a lone
  // quote does not pass as both ends.
  if (q.size() < 2 || (q.front() != '\'' && q.front() != '"') || q.back() != q.front())
    fail("not enclosed in quotes", q);
  if (!utf8_valid(q)) fail("not UTF-8", q);
  for_each_code_point(q, [&](char32_t c, std::string_view, bool) {
    // The plain space is itself in the space separator category, so it has to be let through
    // before the switch.
    if (c == U' ') return;
    switch (u_charType(static_cast<UChar32>(c))) {
      case U_CONTROL_CHAR:
      case U_FORMAT_CHAR:
      case U_PRIVATE_USE_CHAR:
      case U_UNASSIGNED:
      case U_SPACE_SEPARATOR:
      case U_LINE_SEPARATOR:
      case U_PARAGRAPH_SEPARATOR:
        fail("a character that cannot be printed is shown as is", q);
      default:
        break;
    }
  });
  if (unquote(q) != text) fail("does not read back to the text", q);

  std::vector<std::string> items;
  // Pieces are cut every 7 bytes regardless of characters, so a multi-byte one may be split into
  // invalid halves. 16 bytes give pieces of 7, 7 and 2; empty input gives an empty list.
  for (size_t i = 0; i < text.size(); i += 7) items.emplace_back(text.substr(i, 7));
  (void)quote_list(items);
  return 0;
}
