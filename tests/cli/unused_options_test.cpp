// An option the command does not read: one WARNING on the console naming it
// and the options the command knows; the command goes on as without it.

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/scenario.h"

namespace ostrel::test {
namespace {

// Runs the tool in a temporary home with options its command does not read and compares the
// warnings it prints with exact texts. A table covers several commands: each case goes through the
// same helper, which picks the warnings out of the console output, and then checks that the
// command still reached its usual message. Two further tests look at init and at the log file of a
// creation. The list of known options is matched as whole text, so its members and their order
// must agree with what the tool prints.
const std::string kCreateKnown =
    "-n -w -f -c -debug -cpu -mem -net -folder -note -link -ip -gw -dns -domain -ip-by -check -o -skip-existing "
    "-cleanup -known-hosts -new-identity -pool -host -ds -spread";

// The WARNING texts of a console output, in order.
std::vector<std::string> warnings(const std::string& out) {
  std::vector<std::string> found;
  // The prefix is 11 characters long (7 letters, two blanks, the bar and a blank), so substr(11)
  // leaves just the message.
  for (const auto& record : record_texts(out))
    if (record.starts_with("WARNING  | ")) found.push_back(record.substr(11));
  return found;
}

struct Case {
  const char* title;
  std::vector<std::string> args;
  // Compared as a whole list, so order counts, and a surplus or missing warning fails the case.
  std::vector<std::string> warned;
  const char* goes_on;  // a record that shows the command went on as usual
};

TEST(UnusedOptions, OneWarningForEachOptionTheCommandDoesNotRead) {
  const Case cases[] = {
      {"typos of create",
       {"create", "ubuntu", "web", "-cpus", "4", "-dbug", "1"},
       {"Option -cpus is not used by create; known: " + kCreateKnown,
        "Option -dbug is not used by create; known: " + kCreateKnown},
       "Init before using program: "},
      {"every option create knows",
       {"create", "ubuntu", "web", "-n", "2", "-w", "3", "-f", "a.yml", "-debug", "1", "-cpu", "2", "-mem",
        "4096", "-net", "lan", "-folder", "lab", "-note", "x", "-link", "base", "-o", "r.json"},
       {},
       "Init before using program: "},
      {"the same typo twice, and one without a value",
       {"create", "ubuntu", "web", "-cpus", "4", "-cpus", "8", "-dbug"},
       {"Option -cpus is not used by create; known: " + kCreateKnown,
        "Option -dbug is not used by create; known: " + kCreateKnown},
       "Init before using program: "},
      {"a doubled hyphen is another key", {"create", "ubuntu", "web", "--n", "3"},
       {"Option --n is not used by create; known: " + kCreateKnown}, "Init before using program: "},
      {"create without its names",
       {"create", "ubuntu"},
       {},
       "Usage: "},
      {"config reads -c, -f and -debug",
       {"config", "-n", "3", "-f", "a.yml"},
       {"Option -n is not used by config; known: -c -f -debug"},
       "Init before using program: "},
      {"destroy reads its own",
       {"destroy", "web", "-f", "a.yml", "-yes", "1"},
       {"Option -f is not used by destroy; known: -n -w -yes -c -debug"},
       "Init before using program: "},
      {"no command: nothing to warn about", {"help", "-cpus", "4"}, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // A new home for each case starts without a configuration file, which is why the usual next
    // message is mostly "Init before using program: ".
    TempHome home;
    auto r = home.ostrel(c.args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(warnings(r.out), c.warned) << r.out;
    // With no command there is no INFO record to look for, so the usage text may stand anywhere in
    // the output.
    if (c.goes_on)
      EXPECT_NE(r.out.find(std::string("| INFO     | ") + c.goes_on), std::string::npos) << r.out;
    else
      EXPECT_NE(r.out.find("Usage: "), std::string::npos) << r.out;
  }
}

TEST(UnusedOptions, InitKnowsOnlyDebug) {
  TempHome home;
  RunOptions options;
  options.stdin_text = "";  // the dialog then ends at its first question
  auto r = home.ostrel({"init", "-c", "site.json"}, options);
  EXPECT_EQ(warnings(r.out), std::vector<std::string>{"Option -c is not used by init; known: -debug"}) << r.out;
  EXPECT_NE(r.out.find("Entered to configuration mode."), std::string::npos) << r.out;
}

TEST(UnusedOptions, TheWarningIsInTheCreationLog) {
  TempHome home;
  home.ostrel({"create", "ubuntu", "web", "-cpus", "4"});
  // The log is named after the second name given to create, here "web".
  const std::string log = read_file(home.path + "/.ostrel/logs/by-new_name/web.log");
  EXPECT_NE(log.find("| WARNING  | Option -cpus is not used by create; known: " + kCreateKnown), std::string::npos)
      << log;
}

}  // namespace
}  // namespace ostrel::test
