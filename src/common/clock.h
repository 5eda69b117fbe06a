#pragma once
// The clock and the pauses of the waiting loops, replaceable so that tests
// can run the timing paths without waiting for real.

#include <chrono>
#include <functional>

namespace ostrel::clock {

using Seconds = std::chrono::duration<double>;
using TimePoint = std::chrono::steady_clock::time_point;

TimePoint now();
// Pauses the calling thread. On the main thread Ctrl-C ends the pause and
// raises Interrupt; on any other thread the stop (the second Ctrl-C) ends it
// within a second and raises Stopped, also with a fake clock.
void pause(Seconds d);

// A replacement for tests: both functions must be set.
struct Fake {
  std::function<TimePoint()> now;
  std::function<void(Seconds)> pause;
};
// Installs `fake` (null restores the real clock). Not thread-safe: install
// before the threads that use the clock start.
void install_fake(const Fake* fake);

}  // namespace ostrel::clock
