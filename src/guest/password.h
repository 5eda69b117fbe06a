#pragma once
// The new root password of a machine: made from the secure random source,
// set with chpasswd on the guest, shown on the console alone.

#include <optional>
#include <string>
#include <string_view>

#include "common/secret.h"
#include "guest/ssh.h"

namespace ostrel::guest {

// A new root password: 12 characters drawn uniformly from `chars` with the
// operating system's secure random source.
Secret make_password();

// The exit status in the last line of a command's output when that line is
// "rc=N" (what `; echo "rc=$?"` after the command prints), else nothing.
std::optional<int> exit_status_of(std::string_view output);

// The text with every occurrence of `secret` replaced by asterisks.
std::string without_secret(std::string text, std::string_view secret);

// Sets root's password to `password` with chpasswd, on the line that also
// reports how chpasswd ended. A failure (no chpasswd, a password-quality
// module that refuses, a read-only /etc) raises PasswordError with what the
// command printed, the password taken out.
void set_password(ssh::Shell& shell, const std::string& ip, const Secret& password);

// Makes a new root password, sets it on the guest at `ip` and shows it on
// the console alone ("{tag}Password for root: ..."); returns it.
Secret new_root_password(ssh::Shell& shell, const std::string& ip, const std::string& tag);

}  // namespace ostrel::guest
