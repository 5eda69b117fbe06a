#pragma once
// What the guest configuration sequence (Ostrel::_configure) made of one
// machine: where it ended, and what the operator needs to know about it.

#include <string>
#include <vector>

#include "common/secret.h"

namespace ostrel::guest {

// Where the sequence ended.
enum class End {
  Ready,         // every step done; a plan may still have failed (failed_plans)
  NoAddress,     // the guest reported no IPv4 address within the wait
  LoginRefused,  // the first login was refused by authentication
  NotBack,       // no login within the window after the reboot
  Failed,        // another failure, at `step`
};

// The steps under the sequence's failure guard, in their order.
enum class Step {
  FirstLogin,     // the first session, and the boot id read on it
  Password,       // the new root password
  HostName,       // /etc/hostname
  BeforeReboot,   // the before-reboot phase of the plans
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
};

}  // namespace ostrel::guest
