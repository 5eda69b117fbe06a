#pragma once
// The quoted form of a text, as records and the configuration summary show a
// literal: between single quotes (double quotes when the text holds a single
// quote and no double quote), with backslash escapes for the backslash, the
// enclosing quote, tab, line feed, carriage return and every character that
// cannot be printed (\xhh, \uhhhh, \Uhhhhhhhh). Bytes that are not valid
// UTF-8 are shown as \udcXX, the code a lone surrogate stands for them.

#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

std::string quote(std::string_view text);
// "[" + quoted items joined by ", " + "]".
std::string quote_list(const std::vector<std::string>& items);

}  // namespace ostrel
