#pragma once
// The exit-time actions of a run (the logout of each server session),
// performed at every orderly end, latest first; then what comes last of all.

#include <functional>

namespace ostrel::ending {

// Registers an action for the end of the program (a session's logout).
void add_exit_action(std::function<void()> action);

// Registers what the program does last of all, after every exit action
// (the create command's result table, which must follow the logout
// records); such actions run in the order registered.
void add_final_action(std::function<void()> action);

// Performs the registered exit actions, the most recently registered first,
// then the final actions, and forgets them all. Failures of an action are the
// action's own business: it reports them itself.
void run_exit_actions();

}  // namespace ostrel::ending
