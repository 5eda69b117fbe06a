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

// Text from outside the program (a guest's output, a server's fault string,
// a name or an address a server or guest reports) made safe for a terminal
// and a log, without quotes around it: the C0 controls but tab and line
// feed, DEL, the C1 controls and the bidirectional embeddings, overrides
// and isolates are written in the quoted form's escapes, and so are bytes
// that are not UTF-8. A carriage return before a line feed is dropped; any
// other (progress output that redraws its line) becomes a line break, but
// at the very end.
// Backslashes stay as they are: the result is for reading, not for parsing
// back.
std::string escape_outside(std::string_view text);

}  // namespace ostrel
