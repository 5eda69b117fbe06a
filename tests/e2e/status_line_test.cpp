// What the operator sees while create works: the live status line on a
// terminal, read from a terminal emulator's screen.

#include <gtest/gtest.h>

#include <iostream>
#include <regex>
#include <sstream>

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



// The last line of a screen that holds anything.
std::string last_line(const std::string& screen) {
  std::istringstream in(screen);
  std::string last;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) last = line;
  return last;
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

  const auto seen_waiting = term.wait_for(" IPv4 wait 0:02", std::chrono::seconds(60));
  ASSERT_TRUE(seen_waiting) << term.screen();
  const std::string mid = *seen_waiting;
  std::cout << "---- mid-run screen ----\n" << mid << "------------------------\n";
  const std::string status = last_line(mid);
  const std::string machine = "web-\\d [a-zA-Z0-9 /-]+ \\d:\\d\\d";
  EXPECT_TRUE(std::regex_match(
      status, std::regex("\\d/3 ready, \\d failed, \\d in work(, \\d waiting)?: " + machine + "(, " + machine + ")*")))
      << status;
  EXPECT_NE(status.find(" IPv4 wait 0:02"), std::string::npos) << status;
  EXPECT_LT(status.size(), size_t(COLUMNS));
  // The status line stands on the cursor's row, below every record.

  // A plan step shows its place among the phase's commands of every plan.
  const auto seen_in_plan = term.wait_for(" before-reboot 2/4 0:01", std::chrono::seconds(60));
  ASSERT_TRUE(seen_in_plan) << term.screen();
  const std::string in_plan = last_line(*seen_in_plan);
  std::cout << "---- status line in a plan ----\n" << in_plan << "\n";
  EXPECT_TRUE(std::regex_search(in_plan, std::regex("web-\\d before-reboot 2/4 0:0[1-3]"))) << in_plan;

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


}  // namespace
}  // namespace ostrel::test
