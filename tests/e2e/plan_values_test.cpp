// The machine's own values that plans read from the shell (OSTREL_NAME,
// OSTREL_INDEX, OSTREL_COUNT, OSTREL_IPV4), on test guests of every login
// shell the tool serves.

#include <gtest/gtest.h>

#include <iostream>
#include <set>

#include "support/guests.h"
#include "support/scenario.h"

namespace ostrel::test {
namespace {

bool holds(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The same plan on guests whose root shell is bash, dash, busybox ash and
// zsh: the values are there in both phases, the commands are shown as
// written, and no record shows the export.
TEST(PlanValues, EveryShellSeesTheMachinesValues) {
  ScenarioOptions o;
  o.guests = 5;
  o.guest_options.by_guest[2].login_shell = "/bin/dash";
  o.guest_options.by_guest[3].login_shell = BUSYBOX_ASH;
  o.guest_options.by_guest[4].login_shell = "/usr/bin/zsh";
  Scenario s(o);
  s.write_config();
  const std::string command = "echo \"$OSTREL_NAME|$OSTREL_INDEX|$OSTREL_COUNT|$OSTREL_IPV4\"";
  s.write_plan("values.yml", "before-reboot:\n  keep:\n    - " + command + " > /root/values\n" +
                                 "after-reboot:\n  show:\n    - '" + command + "'\n");
  auto r = s.ostrel({"create", "ubuntu", "web", "-n", "4", "-w", "4", "-f", "values.yml"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::set<int> used;
  for (int k = 1; k <= 4; ++k) {
    const std::string name = "web-" + std::to_string(k);
    const int g = s.guest_of(r.out, name);
    ASSERT_NE(g, 0) << r.out;
    used.insert(g);
    const std::string values = name + "|" + std::to_string(k) + "|4|" + s.guests().ip(g);
    EXPECT_EQ(s.guests().read_guest_file(g, "/root/values"), values + "\n") << "guest " << g;
    const auto recs = records_of(r.out, name);
    EXPECT_TRUE(holds(recs, "[" + name + "] < " + command)) << r.out;
    EXPECT_TRUE(holds(recs, "[" + name + "] > " + values)) << r.out;
    std::cout << "guest " << g << ": " << recs[recs.size() - 2] << "\n  " << recs.back() << "\n";
  }
  EXPECT_EQ(used, (std::set<int>{1, 2, 3, 4}));
  EXPECT_EQ(r.out.find("OSTREL_NAME="), std::string::npos) << r.out;
  EXPECT_EQ(s.creation_log("web.log").find("OSTREL_NAME="), std::string::npos);
  EXPECT_EQ(s.home().run_logs().find("OSTREL_NAME="), std::string::npos);

  // Without -n the index is empty and the count is one.
  r = s.ostrel({"create", "ubuntu", "solo", "-f", "values.yml"});
  ASSERT_EQ(r.status, 0) << r.out;
  const int g = s.guest_of(r.out, "solo");
  ASSERT_EQ(g, 5) << r.out;
  EXPECT_EQ(s.guests().read_guest_file(g, "/root/values"), "solo||1|" + s.guests().ip(g) + "\n");
}

}  // namespace
}  // namespace ostrel::test
