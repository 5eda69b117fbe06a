#include "common/ending.h"

#include <atomic>
#include <vector>

namespace ostrel::ending {

namespace {
std::vector<std::function<void()>>& actions() {
  static std::vector<std::function<void()>> a;
  return a;
}
std::function<void()>& worker_wait() {
  static std::function<void()> w;
  return w;
}
}  // namespace

std::atomic<bool> g_failed{false};
std::atomic<bool> g_interrupted{false};

void mark_failed() { g_failed = true; }
void mark_interrupted() { g_interrupted = true; }

void add_exit_action(std::function<void()> action) { actions().push_back(std::move(action)); }

void set_worker_wait(std::function<void()> wait) { worker_wait() = std::move(wait); }

int finish(int status) {
  if (auto wait = std::move(worker_wait())) wait();
  if (status == 0 && g_failed && !g_interrupted) status = 1;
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
  return status;
}

}  // namespace ostrel::ending
