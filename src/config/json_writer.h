#pragma once
// The configuration file's JSON form: one line, members separated by ", ",
// key and value by ": ", texts in pure ASCII. Control characters other than
// \b \f \n \r \t, the character 7F and everything beyond it are written as
// \u and four lower-case hex digits (a surrogate pair past FFFF); the solidus
// is not escaped. Numbers, arrays and nested objects of a hand-edited file are
// written back in the same style.

#include <optional>
#include <string>
#include <string_view>

#include "config/record.h"

namespace ostrel::config {

// A number read from a file is carried in the record as the text it was
// written with, and written back byte for byte: JSON bounds neither a
// number's size nor its precision (123456789012345678901234567890, 1e999,
// -0, 1E+2 and 0.10 all come back as they were). Such a value is held as a
// binary value of its own subtype, which no JSON text yields otherwise; it is
// neither a text nor a boolean, so every reader of a key refuses it as it
// refuses a number. Numbers a program puts in a record itself are written
// in the library's form.
ConfigRecord number_value(std::string_view text);
// The text of a number read from a file; no value for any other value.
std::optional<std::string_view> number_text(const ConfigRecord& value);

// Raises a Failure of kind "UnicodeEncodeError" when a text (key or value)
// is not valid UTF-8: such a file could not be read back.
std::string write_json(const ConfigRecord& value);

}  // namespace ostrel::config
