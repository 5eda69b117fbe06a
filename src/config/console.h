#pragma once
// Pieces of the setup dialog and the configuration console that stand on
// their own: cutting a console line into words, and the configuration
// summary.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/record.h"

namespace ostrel::config {

// Cuts at every single blank: n blanks give n+1 words, empty words included;
// tabs and other white space belong to the words.
std::vector<std::string> cut_words(std::string_view line);

// The eight-line configuration summary of `record`, without a final line
// break: texts in their quoted form, "None" for null. A key it reads that the
// record lacks raises KeyError.
std::string summary(const std::optional<ConfigRecord>& record);

}  // namespace ostrel::config
