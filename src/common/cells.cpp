#include "common/cells.h"

#include <locale.h>
#include <wchar.h>

#include "common/utf8.h"

namespace ostrel::cells {

namespace {

// A UTF-8 locale for wcwidth, made once, whatever the process's locale is.
// Debian's C library always has C.UTF-8; without it every character counts
// one cell.
locale_t utf8_locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  return loc;
}

// Sets the thread's locale to the UTF-8 one while it lives.
class Utf8Locale {
 public:
  Utf8Locale() : previous_(utf8_locale() ? uselocale(utf8_locale()) : locale_t(0)) {}
  ~Utf8Locale() {
    if (previous_) uselocale(previous_);
  }
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;
  bool active() const { return previous_ != locale_t(0); }

 private:
  locale_t previous_;
};

std::size_t cells_of(char32_t c, bool valid, bool wide_known) {
  if (!valid || !wide_known) return 1;
  const int w = wcwidth(static_cast<wchar_t>(c));
  return w < 0 ? 1 : static_cast<std::size_t>(w);
}

}  // namespace

std::size_t width(std::string_view text) {
  Utf8Locale locale;
  std::size_t n = 0;
  for_each_code_point(text, [&](char32_t c, std::string_view, bool valid) { n += cells_of(c, valid, locale.active()); });
  return n;
}

std::string fit(std::string_view text, std::size_t columns) {
  Utf8Locale locale;
  std::size_t cells = 0, end = 0;
  bool full = false;
  for_each_code_point(text, [&](char32_t c, std::string_view bytes, bool valid) {
    if (full) return;
    const std::size_t w = cells_of(c, valid, locale.active());
    if (cells + w > columns) {
      full = true;
      return;
    }
    cells += w;
    end = static_cast<std::size_t>(bytes.data() - text.data()) + bytes.size();
  });
  return std::string(text.substr(0, end));
}

}  // namespace ostrel::cells
