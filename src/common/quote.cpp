/*
 * Builds the quoted form of a text in one walk over its code points, after choosing the enclosing
 * quote. Each code point is copied, given a short escape or written as a hex escape, and ICU's
 * character categories decide what can be printed. quote_list applies the same to each item.
 */
#include "common/quote.h"

#include <unicode/uchar.h>

#include <cstdio>

#include "common/utf8.h"

namespace ostrel {

namespace {

bool printable(char32_t c) {
  // The plain space is in the space separator category refused below, so it must be let through
  // first.
  if (c == U' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void escape(std::string& out, char32_t c) {
  char buf[16];
  if (c <= 0xff)
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
  else if (c <= 0xffff)
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
  else
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
  out += buf;
}

}  // namespace

std::string quote(std::string_view text) {
  bool has_single = text.find('\'') != std::string_view::npos;
  bool has_double = text.find('"') != std::string_view::npos;
  // A text with both kinds of quote stays in single quotes, and only its single quotes are
  // escaped.
  char q = has_single && !has_double ? '"' : '\'';
  std::string out(1, q);
  for_each_code_point(text, [&](char32_t c, std::string_view bytes, bool valid) {
    if (!valid) {
      escape(out, 0xdc00 + static_cast<unsigned char>(bytes[0]));
    } else if (c == U'\\') {
      out += "\\\\";
    } else if (c == static_cast<char32_t>(q)) {
      out += '\\';
      out += q;
    } else if (c == U'\t') {
      out += "\\t";
    } else if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\r') {
      out += "\\r";
    } else if (!printable(c)) {
      escape(out, c);
    } else {
      out += bytes;
    }
  });
  out += q;
  return out;
}

std::string quote_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += quote(items[i]);
  }
  out += ']';
  return out;
}

}  // namespace ostrel
