/*
 * Keeps two lists of callbacks and empties both in one run: exit actions from the back, then final
 * actions from the front.
 */
#include "common/ending.h"

#include <vector>

namespace ostrel::ending {

namespace {
std::vector<std::function<void()>>& actions() {
  static std::vector<std::function<void()>> a;
  return a;
}
std::vector<std::function<void()>>& final_actions() {
  static std::vector<std::function<void()>> a;
  return a;
}

void run_one(const std::function<void()>& action) {
  try {
    action();
  } catch (...) {
    // An action that fails must not keep the later ones from running.
  }
}
}  // namespace

void add_exit_action(std::function<void()> action) { actions().push_back(std::move(action)); }

void add_final_action(std::function<void()> action) { final_actions().push_back(std::move(action)); }

void run_exit_actions() {
  auto& list = actions();
  while (!list.empty()) {
    // Taken off the list before it runs, so an action may register another, which then runs next.
    auto action = std::move(list.back());
    list.pop_back();
    run_one(action);
  }
  // Moved out first, so a final action registered during the loop waits for a later call.
  auto last = std::move(final_actions());
  final_actions().clear();
  for (const auto& action : last) run_one(action);
}

}  // namespace ostrel::ending
