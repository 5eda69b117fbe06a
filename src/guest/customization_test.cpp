// The wait for a guest customization's end: which event ends it, the text
// of a failure, and the time limit.

#include "guest/customization.h"

#include <gtest/gtest.h>

#include "support/fake_time.h"

namespace ostrel::guest {
namespace {

// A clock that only moves when the wait pauses.
using test::FakeTime;

vim::Event event(const char* type, long long key, std::string reason = "", std::string message = "message") {
  return vim::Event{type, key, std::move(reason), std::move(message)};
}

constexpr clock::Seconds PAUSE{0.99};

TEST(CustomizationWait, EndsAtTheNewestEndEvent) {
  struct Case {
    const char* name;
    std::vector<vim::Event> events;  // from the third read on; nothing before
    CustomizationEnd end;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"success", {event("CustomizationSucceeded", 8), event("CustomizationStartedEvent", 7)},
       CustomizationEnd::Succeeded, ""},
      {"failure with a reason",
       {event("CustomizationNetworkSetupFailed", 9, "no such adapter", "An error occurred"),
        event("CustomizationStartedEvent", 7)},
       CustomizationEnd::Failed, "CustomizationNetworkSetupFailed: no such adapter"},
      {"failure without a reason",
       {event("CustomizationFailed", 9, "", "An error occurred"), event("CustomizationStartedEvent", 7)},
       CustomizationEnd::Failed, "CustomizationFailed: An error occurred"},
      // A customization run again after a failure: the newest end counts,
      // whatever order the answer lists them in.
      {"a later success",
       {event("CustomizationUnknownFailure", 3, "first try"), event("CustomizationSucceeded", 12),
        event("CustomizationStartedEvent", 10)},
       CustomizationEnd::Succeeded, ""},
  };
  for (const auto& c : cases) {
    FakeTime time;
    int reads = 0;
    auto result = await_customization(
        [&] { return ++reads < 3 ? std::vector<vim::Event>{} : c.events; }, PAUSE, "[web-1] ");
    EXPECT_EQ(result.end, c.end) << c.name;
    EXPECT_EQ(result.failure, c.failure) << c.name;
    EXPECT_EQ(reads, 3) << c.name;
    EXPECT_EQ(time.pauses, (std::vector<double>{0.99, 0.99})) << c.name;
  }
}

TEST(CustomizationWait, GivesUpAfterTheLimitWhileOnlyTheStartIsThere) {
  FakeTime time;
  const auto start = time.now;
  int reads = 0;
  auto result = await_customization(
      [&] {
        ++reads;
        return std::vector<vim::Event>{event("CustomizationStartedEvent", 1)};
      },
      PAUSE, "[web-1] ");
  EXPECT_EQ(result.end, CustomizationEnd::TimedOut);
  const double waited = std::chrono::duration<double>(time.now - start).count();
  EXPECT_GE(waited, CUSTOMIZATION_LIMIT.count());
  EXPECT_LT(waited, CUSTOMIZATION_LIMIT.count() + PAUSE.count());
  // One read at once and one after each pause but the last.
  EXPECT_EQ(static_cast<size_t>(reads), time.pauses.size());
  EXPECT_EQ(reads, 607);
}

}  // namespace
}  // namespace ostrel::guest
