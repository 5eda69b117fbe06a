// The text of the create command's status line.

#include "machines/progress.h"

#include <gtest/gtest.h>

#include "common/log.h"

namespace ostrel::machines {
namespace {

using State = MachineProgress::State;
using std::chrono::seconds;

// Each case passes one `now` both to m and to status_text, so the times come out exact. The counts
// of ready, failed and in work are shown even at zero; waiting and interrupted are left out at
// zero. A machine left out still counts in the total: one in work and one left out give "0/2
// ready".
TEST(StatusLine, Text) {
  const auto now = std::chrono::steady_clock::now();
  // Puts the step's start `ago` before `now`, so seconds(75) must read as 1:15; without it the
  // step has just begun and reads 0:00.
  auto m = [now](std::string name, State state, std::string step = "", seconds ago = seconds(0)) {
    return MachineProgress{std::move(name), state, std::move(step), now - ago};
  };
  struct Case {
    const char* title;
    std::vector<MachineProgress> machines;
    std::string text;
  };
  const Case cases[] = {
      {"all waiting", {m("web-1", State::Waiting), m("web-2", State::Waiting)}, "0/2 ready, 0 failed, 0 in work, 2 waiting"},
      {"mixed, in the order of the names",
       {m("web-1", State::Ready), m("web-2", State::Failed), m("web-3", State::InWork, "IPv4 wait", seconds(34)),
        m("web-4", State::InWork, "before-reboot 2/5", seconds(3)), m("web-5", State::InWork, "clone", seconds(12)),
        m("web-6", State::Waiting)},
       "1/6 ready, 1 failed, 3 in work, 1 waiting: web-3 IPv4 wait 0:34, web-4 before-reboot 2/5 0:03, "
       "web-5 clone 0:12"},
      {"stopped by a second Ctrl-C: counted apart from the failed ones, as the table counts them",
       {m("web-1", State::Interrupted), m("web-2", State::Failed), m("web-3", State::InWork, "login", seconds(1))},
       "0/3 ready, 1 failed, 1 interrupted, 1 in work: web-3 login 0:01"},
      {"left out by a second Ctrl-C: neither waiting nor in work",
       {m("web-1", State::InWork, "reboot", seconds(75)), m("web-2", State::LeftOut)},
       "0/2 ready, 0 failed, 1 in work: web-1 reboot 1:15"},
      {"a control character in a name cannot move the cursor",
       {m("a\x1b[2Jb", State::InWork, "login", seconds(0))},
       "0/1 ready, 0 failed, 1 in work: a?[2Jb login 0:00"},
  };
  // EXPECT_EQ goes on after a mismatch, so one run reports each failing case by its title.
  for (const auto& c : cases) EXPECT_EQ(status_text(c.machines, now), c.text) << c.title;
}

// Covers both sides of the minute and the hour: 59 stays "0:59", 3600 gains an hours field. 3723
// is 3600 + 2*60 + 3, hence "1:02:03", and a negative duration reads as zero.
TEST(StatusLine, ElapsedWords) {
  const std::pair<long, const char*> cases[] = {
      {0, "0:00"}, {9, "0:09"}, {59, "0:59"}, {60, "1:00"}, {754, "12:34"}, {3599, "59:59"}, {3600, "1:00:00"},
      {3723, "1:02:03"}, {-5, "0:00"},
  };
  for (const auto& [s, words] : cases) EXPECT_EQ(elapsed_words(seconds(s)), words) << s;
}

}  // namespace
}  // namespace ostrel::machines
