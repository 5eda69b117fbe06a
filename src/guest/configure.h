#pragma once
// The guest configuration sequence, from a fresh clone's first boot to a
// ready machine, and the pieces of it that stand on their own.

#include <optional>
#include <string>
#include <string_view>

#include <memory>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/secret.h"
#include "guest/machine_context.h"
#include "guest/outcome.h"
#include "guest/ssh.h"
#include "server/vim.h"

namespace ostrel::guest {

// Runs the sequence on the machine `vm`, which is `machine.name`, and returns
// where it ended: with a fixed address the customization's end (when there
// is one) and that address are awaited; then the first login, the identity
// check, the root password, the host name, a new identity when asked, the
// before-reboot phase, the host keys, the guest reboot, the second login and
// the after-reboot phase. A failure reading the machine's UUID or addresses
// goes to the caller; every later one ends the sequence in the outcome.
Outcome configure(const vim::Object& vm, const MachineContext& machine);

// The guest's addresses in the order reported: every address of an adapter
// that has an IP configuration, those holding ":" in the IPv6 list, the
// others in the IPv4 list. Nothing is removed or sorted.
std::pair<std::vector<std::string>, std::vector<std::string>> address_lists(const std::vector<vim::GuestNic>& nics);

// The address the logins go to: the first IPv4 address (dotted form) of an
// adapter that is one of the machine's own virtual adapters (deviceConfigId
// not negative; a server that leaves the key out counts as such) and that is
// not link-local (169.254.0.0/16). A container bridge or tunnel the guest made
// itself, and an address the guest gave itself while DHCP has not answered,
// cannot be reached from outside. Nothing while there is none such.
std::optional<std::string> login_address(const std::vector<vim::GuestNic>& nics);

// The machine's fixed address `fixed` when the guest reports it on one of
// the machine's own adapters (as login_address counts them); nothing before.
std::optional<std::string> fixed_login_address(const std::vector<vim::GuestNic>& nics, const std::string& fixed);

// A new root password: 12 characters drawn uniformly from `chars` with the
// operating system's secure random source.
Secret make_password();

// The text between single quotes for a POSIX shell, each single quote
// written as '\'' , so that the shell reads nothing in it.
std::string shell_quote(std::string_view text);

// The boot id in what `cat /proc/sys/kernel/random/boot_id` printed, or
// nothing when the text is not one (a UUID in its 36-character form).
std::optional<std::string> boot_id_of(const std::string& text);

// The exit status in the last line of a command's output when that line is
// "rc=N" (what `; echo "rc=$?"` after the command prints), else nothing.
std::optional<int> exit_status_of(std::string_view output);

// Login attempts within the reconnect window after the reboot (the window
// ends `timeout` minus the reboot pause from now), a retry pause after each
// failed one. With the boot id of the system before the reboot known, a
// session that reads the same boot id reached that system before it went
// down: it is closed and the attempts go on. That read has a bound of its own
// (seconds), so that a session to a system dying under it fails as an
// attempt instead of using up the window. A session whose boot id cannot be
// read counts. Nothing when no attempt opened a session. With host keys in
// `params`, a guest that offers another key ends the attempts at once
// (ssh::HostKeyMismatch passes on), but for `superseded_key`, which the
// system before the reboot still offers until it goes down: that attempt
// is retried.
std::unique_ptr<ssh::Shell> reconnect(const ssh::Params& params, const std::optional<std::string>& old_boot_id,
                                      const std::string& superseded_key = {});

// The first login, tried again while the guest's sshd cannot be reached
// (ssh::not_reached): a guest's tools report its address as soon as its
// network is up, while sshd on a fresh clone often starts seconds later
// (after the host keys are made anew). A retry pause after each failed
// attempt, each logged at DEBUG; no attempt begins once `timeout` has passed
// since `address_found`, and then the last failure passes on. Every other
// failure (a refused key, an unusable key file, a session that ends) passes
// on at once.
std::unique_ptr<ssh::Shell> first_login(const ssh::Params& params, clock::TimePoint address_found,
                                        const std::string& tag);

// The text with every occurrence of `secret` replaced by asterisks.
std::string without_secret(std::string text, std::string_view secret);

}  // namespace ostrel::guest
