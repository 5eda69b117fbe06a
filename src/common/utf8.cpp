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

}  // namespace ostrel
