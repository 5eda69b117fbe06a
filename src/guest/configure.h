#pragma once
// The guest configuration sequence, from a fresh clone's first boot to a
// ready machine. Its steps stand in files of their own: the addresses
// (guest/addresses.h), the root password (guest/password.h), what it writes
// and reads on the shell (guest/shell_setup.h) and the logins that wait for
// the guest (guest/reconnect.h).

#include "guest/addresses.h"
#include "guest/machine_context.h"
#include "guest/outcome.h"
#include "guest/password.h"
#include "guest/reconnect.h"
#include "guest/shell_setup.h"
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

}  // namespace ostrel::guest
