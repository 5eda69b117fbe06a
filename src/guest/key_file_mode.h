#pragma once
// The key file's permissions: OpenSSH refuses a private key that its group
// or others can read, and so should no one leave it that way for this tool.

#include <optional>
#include <string>

namespace ostrel::guest {

// The WARNING text for a key file `path` that group or others can read
// ("The key file rsa can be read by group or others (mode 0644); ssh
// refuses such keys."), or nothing when they cannot or the file cannot be
// looked at (the login then fails on its own terms).
std::optional<std::string> key_file_exposure(const std::string& path);

// Logs that WARNING once per run, at the first call that finds it: the first
// login of any machine, or the check run.
void warn_if_key_file_exposed(const std::string& path);

}  // namespace ostrel::guest
