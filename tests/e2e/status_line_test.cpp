// What the operator sees while create works: the live status line on a
// terminal, read from a terminal emulator's screen.

#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "support/scenario.h"
#include "support/tmux_screen.h"

namespace ostrel::test {
namespace {


// A plan step that takes a while, so that the line shows it in work.
const char kPlan[] = R"(before-reboot:
  setup:
    - echo prepared > /root/prepared
    - sleep 3
    - echo before-ok
  users:
    - id root
after-reboot:
  check:
    - cat /etc/hostname
)";



// The screen and the cursor's row read together: records still arriving
// move both, so the pair is taken from a screen that did not change while
// the cursor was read.
struct Snapshot {
  std::string screen;
  int cursor_row = -1;
};

Snapshot snapshot(const TmuxScreen& term) {
  for (;;) {
    Snapshot s{term.screen(), term.cursor_row()};
    if (term.screen() == s.screen) return s;
  }
}

// The last line of a screen that holds anything.
std::string last_line(const std::string& screen) {
  std::istringstream in(screen);
  std::string last;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) last = line;
  return last;
}

// The rows of a screen that hold `text`.
std::vector<int> rows_holding(const std::string& screen, const std::string& text) {
  std::vector<int> rows;
  std::istringstream in(screen);
  int row = 0;
  for (std::string line; std::getline(in, line); ++row)
    if (line.find(text) != std::string::npos) rows.push_back(row);
  return rows;
}

// The last row of a screen that holds anything.
int last_row(const std::string& screen) {
  std::istringstream in(screen);
  int row = 0, last = -1;
  for (std::string line; std::getline(in, line); ++row)
    if (!line.empty()) last = row;
  return last;
}

// Polls until the screen's last line matches `pattern` and returns that
// screen with its cursor. The pattern takes a range of clock values: a
// line redrawn once a second shows each for about a second, which a loaded
// machine's poll may miss.
std::optional<Snapshot> wait_for_status(const TmuxScreen& term, const std::regex& pattern,
                                        std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    Snapshot s = snapshot(term);
    if (std::regex_search(last_line(s.screen), pattern)) return s;
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

TEST(StatusLine, OnATerminalAndGoneBeforeTheTable) {
  ScenarioOptions o;
  // The address comes 5 s after each clone: a step that changes nothing
  // for a while, so that the line's clock shows it is redrawn anyway.
  o.vsim_flags = {"-ip-delay", "5s"};
  Scenario s(o);
  s.write_config();
  s.write_plan("plan.yml", kPlan);
  constexpr int COLUMNS = 120;
  TmuxScreen term({OSTREL_BINARY, "create", "ubuntu", "web", "-n", "3", "-f", "plan.yml"},
                  {{"HOME", s.home().path}, {"TERM", "tmux-256color"}}, s.workdir(), COLUMNS, 40);
  ASSERT_TRUE(term.wait_for("Passphrase:", std::chrono::seconds(20))) << term.screen();
  term.type_line(Scenario::PASSPHRASE);

  // A clock past 0:01 on a step that changed nothing meanwhile: the line
  // is redrawn by itself.
  const auto seen_waiting = wait_for_status(term, std::regex(" IPv4 wait 0:0[2-4]"), std::chrono::seconds(60));
  ASSERT_TRUE(seen_waiting) << term.screen();
  const Snapshot mid = *seen_waiting;
  std::cout << "---- mid-run screen ----\n" << mid.screen << "------------------------\n";
  const std::string status = last_line(mid.screen);
  const std::string machine = "web-\\d [a-zA-Z0-9 /-]+ \\d:\\d\\d";
  EXPECT_TRUE(std::regex_match(
      status, std::regex("\\d/3 ready, \\d failed, \\d in work(, \\d waiting)?: " + machine + "(, " + machine + ")*")))
      << status;
  EXPECT_LT(status.size(), size_t(COLUMNS));
  // The status line stands on the cursor's row, below every record: one
  // row holds it, the cursor is there, and no record comes after it.
  EXPECT_EQ(rows_holding(mid.screen, " in work"), std::vector<int>{mid.cursor_row}) << mid.screen;
  EXPECT_EQ(last_row(mid.screen), mid.cursor_row) << mid.screen;
  EXPECT_FALSE(rows_holding(mid.screen, "| INFO     | ").empty()) << mid.screen;
  for (int row : rows_holding(mid.screen, " | ")) EXPECT_LT(row, mid.cursor_row) << mid.screen;

  // A plan step shows its place among the phase's commands of every plan.
  const auto seen_in_plan =
      wait_for_status(term, std::regex("web-\\d before-reboot 2/4 0:0[1-3]"), std::chrono::seconds(60));
  ASSERT_TRUE(seen_in_plan) << term.screen();
  const std::string in_plan = last_line(seen_in_plan->screen);
  std::cout << "---- status line in a plan ----\n" << in_plan << "\n";
  EXPECT_EQ(last_row(seen_in_plan->screen), seen_in_plan->cursor_row) << seen_in_plan->screen;

  ASSERT_EQ(term.wait(std::chrono::seconds(300)), 0) << term.everything();
  const std::string all = term.everything();
  const std::string screen = term.screen();
  std::cout << "---- final screen ----\n" << screen << "----------------------\n";
  // No status text anywhere, not even in the scrollback.
  EXPECT_EQ(all.find(" in work"), std::string::npos) << all;
  EXPECT_EQ(all.find(" waiting"), std::string::npos) << all;
  const ResultTable table = result_table_of(screen.substr(0, screen.find_last_not_of('\n') + 1));
  ASSERT_TRUE(table.found) << screen;
  EXPECT_TRUE(table.at_end) << screen;
  EXPECT_EQ(table.counts, "3 machines: 3 ready, 0 failed");
  // Records whole and in their order: the screen's records are the creation
  // log's (from INFO up), the password records being for the console alone.
  std::vector<std::string> on_screen, in_log;
  for (const auto& rec : record_texts(all))
    if (rec.find("Password for root: ") == std::string::npos) on_screen.push_back(rec);
  for (const auto& rec : record_texts(s.creation_log("web.log")))
    if (!rec.starts_with("DEBUG")) in_log.push_back(rec);
  EXPECT_EQ(on_screen, in_log);
}

// Names of wide characters (two cells each, as the terminal draws them):
// the line is cut at the cells the terminal counts, so that it takes one
// row, the cursor's; and a terminal narrowed under it gets the line cut to
// its new width at once, with no row of the wider line left behind.
TEST(StatusLine, WideNamesAndANarrowedTerminal) {
  ScenarioOptions o;
  o.guests = 2;
  o.vsim_flags = {"-ip-delay", "8s"};
  Scenario s(o);
  s.write_config();
  TmuxScreen term({OSTREL_BINARY, "create", "ubuntu", "\xe6\x9d\xb1\xe4\xba\xac", "-n", "2"},  // 東京
                  {{"HOME", s.home().path}, {"TERM", "tmux-256color"}}, s.workdir(), 70, 30);
  ASSERT_TRUE(term.wait_for("Passphrase:", std::chrono::seconds(20))) << term.screen();
  term.type_line(Scenario::PASSPHRASE);

  // "0/2 ready, 0 failed, 2 in work: 東京-1 IPv4 wait 0:01, 東京-2 IPv4 wait 0:01"
  // takes 76 cells (72 characters): cut to 69.
  ASSERT_TRUE(term.wait_for(", \xe6\x9d\xb1\xe4\xba\xac-2 IPv4 wa", std::chrono::seconds(60))) << term.screen();
  const Snapshot wide = snapshot(term);
  std::cout << "---- 70 columns ----\n" << wide.screen << "--------------------\n";
  EXPECT_EQ(rows_holding(wide.screen, " in work: "), std::vector<int>{wide.cursor_row}) << wide.screen;
  EXPECT_EQ(rows_holding(wide.screen, "IPv4 wait").size(), 1u) << wide.screen;

  term.resize(40, 30);
  // 39 cells end after "東京-1 ": a row with "IPv4 wait" is a leftover. The
  // line is redrawn within a second of the resize on a quiet machine; a busy
  // one is given a few more, still well inside the 8 s address wait.
  const auto narrowed = [](const Snapshot& s) {
    return rows_holding(s.screen, " in work: ").size() == 1 && rows_holding(s.screen, "IPv4 wait").empty() &&
           rows_holding(s.screen, "ready, ") == std::vector<int>{s.cursor_row};
  };
  Snapshot narrow = snapshot(term);
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       !narrowed(narrow) && std::chrono::steady_clock::now() < until; narrow = snapshot(term))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::cout << "---- 40 columns ----\n" << narrow.screen << "--------------------\n";
  EXPECT_EQ(rows_holding(narrow.screen, " in work: ").size(), 1u) << narrow.screen;
  EXPECT_TRUE(rows_holding(narrow.screen, "IPv4 wait").empty()) << narrow.screen;
  EXPECT_EQ(rows_holding(narrow.screen, "ready, "), std::vector<int>{narrow.cursor_row}) << narrow.screen;
  ASSERT_EQ(term.wait(std::chrono::seconds(300)), 0) << term.everything();
}

}  // namespace
}  // namespace ostrel::test
