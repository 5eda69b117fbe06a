#pragma once
// Names of inventory objects as vCenter keeps them: '%', '/' and '\' inside
// a name are stored escaped as %25, %2f and %5c (a '%' that already begins
// one of these sequences is taken as that character). The tool compares
// and shows names unescaped, and writes them escaped where a '/' must not
// split them (a folder path, a file name).

#include <string>
#include <string_view>

namespace ostrel::vim {

// The name with %25, %2f and %5c (either case) read back as '%', '/' and
// '\'; any other '%' stays as it is.
std::string unescaped_name(std::string_view name);

// The name with '%', '/' and '\' written %25, %2f and %5c.
std::string escaped_name(std::string_view name);

// A folder path ("lab/web"), its names separated by '/', in one form
// whichever way each name was written: each name unescaped, then escaped.
std::string folder_path_form(std::string_view path);

}  // namespace ostrel::vim
