/*
 * Sends time reads and pauses to the installed fake, or else to the steady clock and the
 * interruptible sleep.
 */
#include "common/clock.h"

#include "common/interrupt.h"

namespace ostrel::clock {

namespace {
const Fake* g_fake = nullptr;
}

TimePoint now() { return g_fake ? g_fake->now() : std::chrono::steady_clock::now(); }

void pause(Seconds d) {
  if (g_fake) {
    interrupt::stop_point();
    g_fake->pause(d);
    interrupt::stop_point();
  } else {
    interrupt::sleep_for(d);
  }
}

void install_fake(const Fake* fake) { g_fake = fake; }

}  // namespace ostrel::clock
