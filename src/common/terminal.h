#pragma once
// Operator input, one line at a time, without its line break and otherwise
// untrimmed. Both readers wait interruptibly: Ctrl-C raises Interrupt, the
// end of the input before anything of a line was read raises EndOfInput. A
// last line that the input ends without a line break is returned as a line.

#include <string>
#include <string_view>

#include "common/secret.h"

namespace ostrel::terminal {

// Writes `prompt` to standard output and reads a line from standard input.
std::string read_line(std::string_view prompt);

// Reads a line without echo. On the controlling terminal when there is one
// (prompt written there, echo off while reading); without a terminal, the
// prompt goes to standard output and the line comes from standard input, so
// that a script can pipe the answer.
Secret read_secret(std::string_view prompt);

}  // namespace ostrel::terminal
