#pragma once
// The exit-time actions of a run (the logout of each server session),
// performed at every orderly end, latest first.

#include <functional>

namespace ostrel::ending {

// Registers an action for the end of the program (a session's logout).
void add_exit_action(std::function<void()> action);

// Performs the registered actions, the most recently registered first, and
// forgets them. Failures of an action are the action's own business: it
// reports them itself.
void run_exit_actions();

}  // namespace ostrel::ending
