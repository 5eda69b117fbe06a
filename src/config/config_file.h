#pragma once
// The configuration file: reading it into a record, and saving a record over
// the default file without ever leaving a damaged one behind.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/record.h"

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

// The same for a caller that words its own failure: 0, or the errno of the
// call that failed. With `mode` the file gets those permission bits, whether
// or not one was there.
int try_replace_file(const std::string& path, std::string_view content,
                     std::optional<mode_t> mode = std::nullopt);

// The file that loading reads: the first value of option "c" (made absolute
// from the current directory), else the default file.
std::string config_path();

// Loading: the file config_path() names; logs DEBUG "using config
// file: {path}". When nothing is at the path (a dangling link, a link loop
// and a path through a non-directory included) it logs INFO "Init before
// using program: {program} init" and ends the program with status 0
// (ProgramExit); any other failure to read or parse the file reaches the
// caller.
ConfigRecord load_config();

// Saving for the dialog and the console: logs INFO "Saving: {path};", makes
// `record` the one `held` (the program object's record), then writes it to
// the default file. A failure to write reaches the caller; `held` holds the
// new record all the same.
void save_config(std::optional<ConfigRecord>& held, ConfigRecord record);

}  // namespace ostrel::config
