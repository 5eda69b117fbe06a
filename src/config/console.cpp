/*
 * Splits a console line into words and formats a record as labelled lines. The summary looks up
 * its keys one after another and turns most values into text by their JSON type; the password is
 * never read.
 */
#include "config/console.h"

#include "common/quote.h"
#include "config/json_writer.h"

namespace ostrel::config {

namespace {

// A text as the summary shows it. Values of other types (a file edited by
// hand) are shown in their JSON form.
std::string shown(const ConfigRecord& v) {
  if (v.is_null()) return "None";
  if (v.is_string()) return quote(v.get_ref<const std::string&>());
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return write_json(v);
}

}  // namespace

std::vector<std::string> cut_words(std::string_view line) {
  std::vector<std::string> words;
  size_t start = 0;
  for (;;) {
    size_t blank = line.find(' ', start);
    // What follows the last blank is a word even when empty: "a  b " gives "a", "", "b", "", and
    // an empty line gives one empty word.
    if (blank == std::string_view::npos) {
      words.emplace_back(line.substr(start));
      return words;
    }
    words.emplace_back(line.substr(start, blank - start));
    start = blank + 1;
  }
}

std::string summary(const std::optional<ConfigRecord>& record) {
  std::string text = "Server configuration:";
  text += "\n    Server: " + shown(value(record, "server"));
  text += "\n    User: " + shown(value(record, "user"));
  text += "\n    Password: encrypted.";
  // The record stores the opposite sense, so insecure = true shows False.
  text += std::string("\n    SSL Secure: ") + (flag(record, "insecure") ? "False" : "True");
  text += "\n    Datacenter: " + shown(value(record, "datacenter"));
  text += "\n    Datastore: " + shown(value(record, "datastore"));
  text += "\n    Resource Pool: " + shown(value(record, "resource_pool"));
  return text;
}

}  // namespace ostrel::config
