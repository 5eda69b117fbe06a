#pragma once
// The configuration file: reading it into a record, and saving a record over
// the default file without ever leaving a damaged one behind.

#include <filesystem>
#include <string>
#include <string_view>

#include "ostrel.h"

namespace ostrel::config {

// "config.json" in the working directory, as start-up named it.
std::filesystem::path default_path();

// The default path made absolute with symbolic links resolved; the file need
// not exist.
std::string resolved_default_path();

// Parses `text` as one JSON text. A text that is not one (an empty one
// included, or one with bytes that are not UTF-8) raises a Failure of kind
// "JSONDecodeError" naming `path`.
ConfigRecord parse_config(std::string_view text, const std::string& path);

// Reads and parses the file at `path`. A directory or an unreadable file
// raises FileError.
ConfigRecord read_config(const std::string& path);

// Replaces the file at `path` with `content`: a temporary file in the same
// directory is written, flushed to disk and renamed over the old one, then
// the directory is flushed. On failure the old file is left whole, the
// temporary removed, and FileError raised. A new file is made readable by its
// owner only; a file replaced keeps its permission bits.
void replace_file(const std::string& path, std::string_view content);

// Saving for the dialog and the console: logs INFO "Saving: {path};", makes
// `record` the program object's record, then writes it to the default file.
// A failure to write reaches the caller; the program object holds the new
// record all the same.
void save_config(Ostrel& program, ConfigRecord record);

}  // namespace ostrel::config
