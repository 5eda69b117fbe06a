#include "common/ending.h"

#include <vector>

namespace ostrel::ending {

namespace {
std::vector<std::function<void()>>& actions() {
  static std::vector<std::function<void()>> a;
  return a;
}
}  // namespace

void add_exit_action(std::function<void()> action) { actions().push_back(std::move(action)); }

void run_exit_actions() {
  auto& list = actions();
  while (!list.empty()) {
    auto action = std::move(list.back());
    list.pop_back();
    try {
      action();
    } catch (...) {
      // An action that fails must not keep the later ones from running.
    }
  }
}

}  // namespace ostrel::ending
