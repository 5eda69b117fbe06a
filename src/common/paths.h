#pragma once
// Path texts as the configuration and plan options name them.

#include <string>
#include <string_view>

namespace ostrel {

// Repeated separators and "." components removed, a trailing separator
// dropped, ".." kept, an empty path taken as ".". Nothing is resolved.
std::string normal_form(std::string_view path);

// The current directory, absolute with symbolic links resolved.
std::string current_directory();

// `value` joined to the resolved current directory (an absolute value stands
// for itself), then put in normal form.
std::string absolute_from_cwd(std::string_view value);

}  // namespace ostrel
