#pragma once
// The configuration record, and reading its keys. A missing key (or a record
// that is no object) raises KeyError; a value of another type than the reader
// needs raises a Failure of kind "TypeError". Nothing is validated earlier.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

// The configuration record: the JSON value of the configuration file, its
// keys in the order of the file.
using ConfigRecord = nlohmann::ordered_json;

namespace config {

const ConfigRecord& value(const std::optional<ConfigRecord>& record, std::string_view key);
// A text value; null gives no value.
std::optional<std::string> text(const std::optional<ConfigRecord>& record, std::string_view key);
// A boolean value.
bool flag(const std::optional<ConfigRecord>& record, std::string_view key);
// True when the record is an object holding `key`.
bool has(const std::optional<ConfigRecord>& record, std::string_view key);

}  // namespace config
}  // namespace ostrel
