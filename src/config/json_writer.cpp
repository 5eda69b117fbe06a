/*
 * Turns a record into JSON text by walking it recursively and appending to a single string.
 * Numbers read from a file travel as binary values with a subtype of their own: number_value makes
 * them, number_text recognises them, and the writer puts their bytes out unquoted. A value without
 * a JSON form ends the walk with an exception, and since the string is local, the caller never
 * gets half a text.
 */
#include "config/json_writer.h"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "common/failure.h"
#include "common/utf8.h"

namespace ostrel::config {

namespace {

// "#" "N": the subtype that marks a number's text.
constexpr std::uint64_t NUMBER_TEXT = 0x234e;

}  // namespace

ConfigRecord number_value(std::string_view text) {
  // The text is not checked here, and it is later written without quotes or escapes, so the caller
  // must pass a well-formed JSON number.
  return ConfigRecord::binary(std::vector<std::uint8_t>(text.begin(), text.end()), NUMBER_TEXT);
}

std::optional<std::string_view> number_text(const ConfigRecord& value) {
  if (!value.is_binary()) return std::nullopt;
  const auto& bytes = value.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != NUMBER_TEXT) return std::nullopt;
  // The view points into the record's own bytes, so it is valid only while that value lives
  // unchanged.
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

namespace {

void append_u_escape(std::string& out, unsigned unit) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u%04x", unit);
  out += buf;
}

void write_string(std::string& out, const std::string& text) {
  out += '"';
  // The return statements in the switch leave only the lambda: they finish one character, not the
  // whole string.
  for_each_code_point(text, [&](char32_t c, std::string_view, bool valid) {
    if (!valid)
      throw UnicodeEncodeError("the configuration holds a text that is not valid UTF-8");
    switch (c) {
      case '"': out += "\\\""; return;
      case '\\': out += "\\\\"; return;
      case '\b': out += "\\b"; return;
      case '\f': out += "\\f"; return;
      case '\n': out += "\\n"; return;
      case '\r': out += "\\r"; return;
      case '\t': out += "\\t"; return;
      default: break;
    }
    if (c >= 0x20 && c < 0x7f) {
      out += char(c);
    } else if (c <= 0xffff) {
      append_u_escape(out, unsigned(c));
    } else {
      char32_t v = c - 0x10000;
      append_u_escape(out, 0xd800 + unsigned(v >> 10));
      append_u_escape(out, 0xdc00 + unsigned(v & 0x3ff));
    }
  });
  out += '"';
}

void write_value(std::string& out, const ConfigRecord& v) {
  switch (v.type()) {
    case ConfigRecord::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        if (!first) out += ", ";
        first = false;
        write_string(out, key);
        out += ": ";
        write_value(out, member);
      }
      out += '}';
      return;
    }
    case ConfigRecord::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        write_value(out, item);
      }
      out += ']';
      return;
    }
    case ConfigRecord::value_t::string:
      write_string(out, v.get_ref<const std::string&>());
      return;
    case ConfigRecord::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case ConfigRecord::value_t::null:
      out += "null";
      return;
    case ConfigRecord::value_t::number_integer:
    case ConfigRecord::value_t::number_unsigned:
    case ConfigRecord::value_t::number_float:
      // The library's number form is plain ASCII JSON and reads back exactly.
      out += v.dump();
      return;
    // Binary data without the number subtype leaves the switch and reaches the TypeError below.
    case ConfigRecord::value_t::binary:
      if (auto text = number_text(v)) {
        out += *text;
        return;
      }
      break;
    case ConfigRecord::value_t::discarded:
      break;
  }
  throw TypeError("the configuration holds a value that JSON cannot show");
}

}  // namespace

std::string write_json(const ConfigRecord& value) {
  std::string out;
  write_value(out, value);
  return out;
}

}  // namespace ostrel::config
