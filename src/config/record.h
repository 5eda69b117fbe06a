#pragma once
// Reading keys of the configuration record. A missing key (or a record that
// is no object) raises KeyError; a value of another type than the reader
// needs raises a Failure of kind "TypeError". Nothing is validated earlier.

#include <optional>
#include <string>
#include <string_view>

#include "ostrel.h"

namespace ostrel::config {

const ConfigRecord& value(const std::optional<ConfigRecord>& record, std::string_view key);
// A text value; null gives no value.
std::optional<std::string> text(const std::optional<ConfigRecord>& record, std::string_view key);
// A boolean value.
bool flag(const std::optional<ConfigRecord>& record, std::string_view key);
// True when the record is an object holding `key`.
bool has(const std::optional<ConfigRecord>& record, std::string_view key);

}  // namespace ostrel::config
