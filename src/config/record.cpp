/*
 * Reads settings out of a record that may be absent or hand-edited, and checks their type at each
 * reading. The typed readers go through value, so they report a missing key alike.
 */
#include "config/record.h"

#include "common/failure.h"
#include "common/quote.h"

namespace ostrel::config {

const ConfigRecord& value(const std::optional<ConfigRecord>& record, std::string_view key) {
  // No record at all counts as a missing key and raises KeyError; a record of another JSON type
  // raises TypeError.
  if (!record || !record->is_object()) {
    if (record) throw TypeError("the configuration is not an object");
    throw KeyError(quote(key));
  }
  auto it = record->find(std::string(key));
  if (it == record->end()) throw KeyError(quote(key));
  return *it;
}

std::optional<std::string> text(const std::optional<ConfigRecord>& record, std::string_view key) {
  const auto& v = value(record, key);
  // A null is a legitimate setting and gives no value, unlike a missing key, which has already
  // raised.
  if (v.is_null()) return std::nullopt;
  if (!v.is_string())
    throw TypeError("configuration key " + quote(key) + " must hold a text");
  return v.get<std::string>();
}

bool flag(const std::optional<ConfigRecord>& record, std::string_view key) {
  const auto& v = value(record, key);
  if (!v.is_boolean())
    throw TypeError("configuration key " + quote(key) + " must hold true or false");
  return v.get<bool>();
}

bool has(const std::optional<ConfigRecord>& record, std::string_view key) {
  return record && record->is_object() && record->contains(std::string(key));
}

}  // namespace ostrel::config
