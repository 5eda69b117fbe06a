#pragma once
// The logins of the sequence that wait for the guest: the first, tried
// again while the guest's sshd is not up yet, and the one after the reboot,
// which must reach the rebooted system and not the one going down.

#include <memory>
#include <optional>
#include <string>

#include "common/clock.h"
#include "guest/ssh.h"

namespace ostrel::guest {

// The pause between the guest reboot's request and the first attempt to
// log in again.
inline constexpr clock::Seconds REBOOT_PAUSE{5};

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

}  // namespace ostrel::guest
