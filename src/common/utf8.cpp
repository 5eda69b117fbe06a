/*
 * Repairs or checks UTF-8 text through the shared code point walk, which reports each invalid byte
 * on its own. The walk has no early exit, so the checks gather their answer in a flag.
 */
#include "common/utf8.h"

namespace ostrel {

std::string utf8_replace_invalid(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_code_point(text, [&](char32_t, std::string_view bytes, bool valid) {
    out += valid ? bytes : std::string_view("\xef\xbf\xbd");
  });
  return out;
}

bool utf8_valid(std::string_view text) {
  bool ok = true;
  for_each_code_point(text, [&](char32_t, std::string_view, bool valid) { ok = ok && valid; });
  return ok;
}

bool utf8_without_controls(std::string_view text, std::string_view allowed) {
  bool ok = true;
  for_each_code_point(text, [&](char32_t c, std::string_view bytes, bool valid) {
    const bool control = c < 0x20 || (c >= 0x7f && c <= 0x9f);
    // The whole byte sequence is looked up in allowed, so a two-byte control such as U+0085 can be
    // allowed too.
    if (!valid || c == 0xfffe || c == 0xffff || (control && allowed.find(bytes) == std::string_view::npos))
      ok = false;
  });
  return ok;
}

}  // namespace ostrel
