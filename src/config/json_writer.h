#pragma once
// The configuration file's JSON form: one line, members separated by ", ",
// key and value by ": ", texts in pure ASCII. Control characters other than
// \b \f \n \r \t, the character 7F and everything beyond it are written as
// \u and four lower-case hex digits (a surrogate pair past FFFF); the solidus
// is not escaped. Numbers, arrays and nested objects of a hand-edited file are
// written back in the same style.

#include <string>

#include "ostrel.h"

namespace ostrel::config {

// Raises a Failure of kind "UnicodeEncodeError" when a text (key or value)
// is not valid UTF-8: such a file could not be read back.
std::string write_json(const ConfigRecord& value);

}  // namespace ostrel::config
