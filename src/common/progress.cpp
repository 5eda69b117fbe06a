/*
 * Passes job reports to the one current watcher, held in an atomic pointer shared by all threads.
 */
#include "common/progress.h"

#include <atomic>

namespace ostrel::progress {

namespace {
std::atomic<Watcher*> current{nullptr};
}

void watch(Watcher* watcher) { current.store(watcher); }

void started(std::string_view machine) {
  // The pointer is loaded once, so the null test and the call see the same watcher.
  if (Watcher* w = current.load()) w->started(machine);
}

void step(std::string_view machine, std::string_view what) {
  if (Watcher* w = current.load()) w->step(machine, what);
}

void ended(std::string_view machine, Ending ending) {
  if (Watcher* w = current.load()) w->ended(machine, ending);
}

}  // namespace ostrel::progress
