// The stop (the second Ctrl-C) as the waits of a worker see it.

#include "common/interrupt.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <future>
#include <thread>

#include "common/clock.h"
#include "common/failure.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct ClearStop {
  ~ClearStop() { interrupt::clear_stop_for_test(); }
};

// How long a pause on another thread took, and whether it raised Stopped.
struct PauseEnd {
  Clock::duration took;
  bool stopped;
};

std::future<PauseEnd> pause_on_a_worker(clock::Seconds d) {
  return std::async(std::launch::async, [d] {
    const auto begun = Clock::now();
    try {
      clock::pause(d);
      return PauseEnd{Clock::now() - begun, false};
    } catch (const Stopped&) {
      return PauseEnd{Clock::now() - begun, true};
    }
  });
}

// A worker's long pause ends on the stop within a second; one that begins
// after it raises at once; the descriptor stays readable.
TEST(Stop, EndsTheWaitsOfAWorker) {
  interrupt::install();
  ClearStop clear;
  EXPECT_FALSE(interrupt::stop_requested());
  auto waiting = pause_on_a_worker(60s);
  std::this_thread::sleep_for(200ms);
  const auto requested = Clock::now();
  interrupt::request_stop();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  const PauseEnd end = waiting.get();
  EXPECT_TRUE(end.stopped);
  EXPECT_LT(Clock::now() - requested, 1s);

  const PauseEnd later = pause_on_a_worker(60s).get();
  EXPECT_TRUE(later.stopped);
  EXPECT_LT(later.took, 1s);

  pollfd p{interrupt::stop_fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 1);
  // A second request changes nothing.
  interrupt::request_stop();
  EXPECT_TRUE(interrupt::stop_requested());
}

// The main thread's pauses answer Ctrl-C, not the stop: its wait for the
// workers must go on until they have ended.
TEST(Stop, LeavesTheMainThreadToCtrlC) {
  interrupt::install();
  ClearStop clear;
  interrupt::request_stop();
  EXPECT_NO_THROW(interrupt::stop_point());
  const auto begun = Clock::now();
  EXPECT_NO_THROW(clock::pause(clock::Seconds(0.2)));
  EXPECT_GE(Clock::now() - begun, 200ms);
}

// A fake clock's pause (the tests' timing paths) raises Stopped as the real
// one does, before it moves the clock.
TEST(Stop, EndsAFakePauseToo) {
  ClearStop clear;
  int pauses = 0;
  clock::Fake fake{[] { return Clock::now(); }, [&pauses](clock::Seconds) { ++pauses; }};
  clock::install_fake(&fake);
  interrupt::request_stop();
  EXPECT_TRUE(pause_on_a_worker(clock::Seconds(1)).get().stopped);
  clock::install_fake(nullptr);
  EXPECT_EQ(pauses, 0);
}

}  // namespace
}  // namespace ostrel
