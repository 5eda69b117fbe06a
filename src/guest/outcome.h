#pragma once
// What the guest configuration sequence (guest::configure) made of one
// machine: where it ended, and what the operator needs to know about it.

#include <string>
#include <vector>

#include "common/secret.h"
#include "guest/host_keys.h"
#include "server/vim_types.h"

namespace ostrel::guest {

// Where the sequence ended.
enum class End {
  Ready,         // every step done; a plan may still have failed (failed_plans)
  CustomizationFailed,    // the server reported the guest customization failed
  CustomizationTimedOut,  // the guest customization did not end within its limit
  NoAddress,     // the guest reported no IPv4 address within the wait
  LoginRefused,  // the first login was refused by authentication
  NotBack,       // no login within the window after the reboot
  WrongMachine,  // a login reached a system whose firmware UUID is not the machine's
  HostKeyChanged,  // the login after the reboot was offered a key the machine did not hold
  Failed,        // another failure, at `step`
  Interrupted,   // the second Ctrl-C stopped it at `step` (or in the clone)
};

// The steps under the sequence's failure guard, in their order.
enum class Step {
  FirstLogin,     // the first session, and the boot id read on it
  Identity,       // the proof that the session reached the machine
  Password,       // the new root password
  HostName,       // /etc/hostname
  NewIdentity,    // new host keys and machine id (-new-identity)
  BeforeReboot,   // the before-reboot phase of the plans
  HostKeys,       // reading the host keys sshd offers, to pin them across the reboot
  Close,          // closing the first session
  RebootRequest,  // the server's guest reboot
  SecondLogin,    // the login after the reboot and its is-alive check
  Uname,          // "uname -a" on the second session
  AfterReboot,    // the after-reboot phase of the plans
};

struct Outcome {
  End end = End::Failed;
  Step step = Step::FirstLogin;  // the step reached; with End::Failed the one that failed
  std::string ipv4;              // the address of both logins; empty while none was found
  Secret password;               // the root password the console showed; empty until then
  std::vector<std::string> failed_plans;  // plan paths that failed in either phase, each once
  std::vector<HostKey> host_keys;         // the keys pinned across the reboot; empty until read
  vim::MoRef host;                        // the host the machine runs on (runtime.host), once read
};

}  // namespace ostrel::guest
