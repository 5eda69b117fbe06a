/*
 * Copies the simulator's port and credentials into log-in parameters, from which a session is
 * opened over loopback.
 */
#include "support/session.h"

#include "support/vsim.h"

namespace ostrel::test {

vim::LoginParams login_params(const Vsim& sim) {
  vim::LoginParams p;
  p.server = "127.0.0.1";
  p.port = sim.port();
  p.user = sim.user();
  p.password = Secret(sim.password());
  p.insecure = true;
  return p;
}

// Builds fresh parameters on each call, so a port or limit changed on another copy has no effect
// here.
std::shared_ptr<vim::Session> log_in(const Vsim& sim) { return vim::Session::login(login_params(sim)); }

}  // namespace ostrel::test
