#pragma once
// How many cells of a terminal a text takes, counted as the terminal
// counts them: most characters one cell, East Asian wide ones and emoji
// two, combining marks and other zero-width characters none. The count
// comes from the C library's wcwidth under a UTF-8 locale of its own, so it
// holds also when the program runs under the C locale.

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel::cells {

// The cells of `text`. A byte that is not UTF-8, and a character the
// terminal does not print (a control), count one cell each: the terminal
// shows a replacement for it, or the caller has put one in its place.
std::size_t width(std::string_view text);

// The longest start of `text` that takes at most `columns` cells, cut
// between characters: a wide character that would pass the edge is left
// out whole, a zero-width one stays with the character before it.
std::string fit(std::string_view text, std::size_t columns);

}  // namespace ostrel::cells
