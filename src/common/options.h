#pragma once
// The option table: option key to the list of its values, keys in the order
// in which they first received a value.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel {

using OptionTable = std::vector<std::pair<std::string, std::vector<std::string>>>;

struct OptionScan {
  OptionTable table;
  std::vector<std::string> dropped;  // keys of options with no value, in order
};

// Scans the words after the program name. A word beginning with "-" is an
// option keyed by the word without its first character; the next word is its
// value unless it too begins with "-" (or there is none), in which case the
// option is dropped.
OptionScan scan_options(const std::vector<std::string>& words);

// The values of `key`, or null when the table does not hold it.
const std::vector<std::string>* option_values(const OptionTable& table, std::string_view key);

// True when the command line gives the option `key` with any value, or
// without one (given last or before another option, which the option scan
// drops): the form of options that only switch something on.
bool flag_given(const OptionTable& table, const std::vector<std::string>& dropped, std::string_view key);

// An option's value as a whole number: one to nine ASCII digits and nothing
// else (no sign, no blanks); nothing for any other text.
std::optional<unsigned long> whole_number(const std::string& text);

// "{'n': ['2'], 'f': ['a.yml']}"
std::string format_options(const OptionTable& table);

// The options `command` ("init", "config", "create") reads, as typed
// ("-n", "-debug", ...), in the order its usage shows them.
const std::vector<std::string>& known_options(std::string_view command);

// Logs one WARNING for each key of `table` and each key in `dropped` that
// `command` does not read, each key once: "Option -cpus is not used by
// create; known: -n -w ...". Nothing else changes: the option stays in the
// table, unread.
void warn_unused_options(const OptionTable& table, const std::vector<std::string>& dropped,
                         std::string_view command);

}  // namespace ostrel
