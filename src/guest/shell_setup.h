#pragma once
// What the sequence writes and reads on a guest's shell besides the
// password and the plans: the host name, quoted for the shell, and the boot
// id that tells the system before a reboot from the one after it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "guest/ssh.h"

namespace ostrel::guest {

// The text between single quotes for a POSIX shell, each single quote
// written as '\'' , so that the shell reads nothing in it.
std::string shell_quote(std::string_view text);

// The boot id in what `cat /proc/sys/kernel/random/boot_id` printed, or
// nothing when the text is not one (a UUID in its 36-character form).
std::optional<std::string> boot_id_of(const std::string& text);

// Reads the guest's boot id on `shell` (nothing when it prints none), the
// read bounded by `limit`.
std::optional<std::string> read_boot_id(ssh::Shell& shell, std::chrono::seconds limit = ssh::WAIT_LIMIT);

// Writes `name` to /etc/hostname.
void write_host_name(ssh::Shell& shell, const std::string& name);

}  // namespace ostrel::guest
