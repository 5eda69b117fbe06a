#pragma once
// -cleanup: at the end of a create command, every machine it made that did
// not end ready (a plan failure counts) is powered off and destroyed, as
// many at a time as the command's workers, with the removal destroy uses.
// After a second Ctrl-C nothing is removed: the operator asked the tool to
// stop, and the machines are kept for a look.

#include <string>
#include <vector>

#include "create/machine_result.h"
#include "server/vim.h"

namespace ostrel::create {

// Removes the machines of `results` (in the order of `names`) that were made
// and did not end ready, and marks each one removed; logs each removal and
// each that failed.
void clean_up(vim::Session& session, const std::vector<std::string>& names, std::vector<MachineResult>& results,
              size_t workers);

}  // namespace ostrel::create
