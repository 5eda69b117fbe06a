#pragma once
// A typed session with the simulator as its one user, over loopback and
// without checking its certificate: what tests of the calls themselves need,
// as opposed to the tool's own log-in with its configuration.

#include <memory>

#include "server/vim.h"

namespace ostrel::test {

class Vsim;

// The log-in parameters for `sim`: 127.0.0.1 at its port, its user and
// password, the certificate taken as it is. A test that goes through a
// proxy sets the port (and the limits) on top.
vim::LoginParams login_params(const Vsim& sim);

// A session logged in with login_params(sim).
std::shared_ptr<vim::Session> log_in(const Vsim& sim);

}  // namespace ostrel::test
