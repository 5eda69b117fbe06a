#pragma once
// A clock for tests of waits: it stands still except when the code under
// test pauses, and then moves by exactly the pause, which it records.

#include <chrono>
#include <vector>

#include "common/clock.h"

namespace ostrel::test {

struct FakeTime {
  clock::TimePoint now = std::chrono::steady_clock::now();
  std::vector<double> pauses;  // each pause, in seconds
  clock::Fake fake{[this] { return now; },
                   [this](clock::Seconds d) {
                     pauses.push_back(d.count());
                     now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
                   }};
  FakeTime() { clock::install_fake(&fake); }
  ~FakeTime() { clock::install_fake(nullptr); }
  FakeTime(const FakeTime&) = delete;
  FakeTime& operator=(const FakeTime&) = delete;
};

}  // namespace ostrel::test
