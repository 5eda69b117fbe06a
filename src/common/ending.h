#pragma once
// How a run ends: wait for the create command's workers, perform the
// exit-time actions latest first, then exit with the status.

#include <functional>

namespace ostrel::ending {

// Registers an action for the end of the program (a session's logout).
void add_exit_action(std::function<void()> action);
// Sets what waits for the create command's workers; called first at the end.
void set_worker_wait(std::function<void()> wait);
// Marks the run as failed: a command that stopped on an error or a machine
// that did not end ready. The run then ends with status 1 instead of 0,
// unless it was interrupted.
void mark_failed();
// Marks the run as ended by Ctrl-C (status 0, whatever failed before).
void mark_interrupted();

// Runs the end sequence and returns the status to exit with. Failures of an
// action are the action's own business: it reports them itself.
int finish(int status);

}  // namespace ostrel::ending
