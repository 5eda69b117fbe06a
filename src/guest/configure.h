#pragma once
// Pieces of the guest configuration sequence (Ostrel::_configure) that stand
// on their own.

#include <optional>
#include <string>
#include <string_view>

#include "common/secret.h"

namespace ostrel::guest {

// A new root password: 12 characters drawn uniformly from `chars` with the
// operating system's secure random source.
Secret make_password();

// The text between single quotes for a POSIX shell, each single quote
// written as '\'' , so that the shell reads nothing in it.
std::string shell_quote(std::string_view text);

// The boot id in what `cat /proc/sys/kernel/random/boot_id` printed, or
// nothing when the text is not one (a UUID in its 36-character form).
std::optional<std::string> boot_id_of(const std::string& text);

}  // namespace ostrel::guest
