#pragma once
// Walking UTF-8 text code point by code point, with invalid bytes reported
// one at a time instead of failing.

#include <string>
#include <string_view>

namespace ostrel {

// Calls fn(code_point, bytes, valid) for each code point of `text`. An
// invalid sequence is reported one byte at a time with valid == false.
template <typename Fn>
void for_each_code_point(std::string_view text, Fn&& fn) {
  size_t i = 0;
  while (i < text.size()) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
    bool ok = len != 0 && i + len <= text.size();
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char cb = static_cast<unsigned char>(text[i + k]);
      if ((cb & 0xc0) != 0x80) ok = false;
      c = (c << 6) | (cb & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (ok && ((len == 2 && c < 0x80) || (len == 3 && c < 0x800) || (len == 4 && c < 0x10000) ||
               (c >= 0xd800 && c <= 0xdfff) || c > 0x10ffff))
      ok = false;
    if (ok) {
      fn(c, text.substr(i, len), true);
      i += len;
    } else {
      fn(char32_t(b), text.substr(i, 1), false);
      i += 1;
    }
  }
}

// `text` with every invalid byte replaced by U+FFFD.
std::string utf8_replace_invalid(std::string_view text);
bool utf8_valid(std::string_view text);

// True when `text` is UTF-8 holding no control character (U+0000 to U+001F,
// U+007F to U+009F) but those in `allowed`, and neither U+FFFE nor U+FFFF:
// what a request can carry, since XML 1.0 forbids the C0 controls but tab,
// line feed and carriage return even as character references.
bool utf8_without_controls(std::string_view text, std::string_view allowed = "");

}  // namespace ostrel
