// Text from outside on the console and in the logs: what a guest prints and
// what a server answers cannot set the terminal's title, colour or clear it,
// nor make a line that passes for a record of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

#include "support/fault_proxy.h"
#include "support/faults.h"
#include "support/scenario.h"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;

// A line that reads as a record of the tool's own.
constexpr const char* FORGED = "2027-01-03 08:00:00.000 | SUCCESS  | [web] Ready";

bool has_record(const std::string& out, const std::string& text) {
  const auto records = record_texts(out);
  return std::find(records.begin(), records.end(), text) != records.end();
}

// Every byte that a terminal acts on, on the console or in a log file, is
// the tool's own: without a terminal the console has no colours, so none.
void expect_no_controls(const std::string& text, const std::string& where) {
  const auto control = std::find_if(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\n' && b != '\t' && b != '\r') || b == 0x7f;
  });
  EXPECT_EQ(control, text.end()) << where << " holds a control character at " << (control - text.begin()) << ":\n"
                                 << text;
}

// One guest and one simulator for both: a log-in fault whose string holds a
// line break, C1 and a right-to-left override (what XML can carry), then a
// create whose plans print escapes, a forged record and progress output.
TEST(OutsideText, GuestOutputAndServerFaultsReachTheConsoleEscaped) {
  ScenarioOptions so;
  so.guests = 1;
  Scenario s(so);

  const std::string fault =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\""
      " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body><soapenv:Fault>"
      "<faultcode>ServerFaultCode</faultcode>"
      "<faultstring>Cannot complete login due to an incorrect user name or password.&#10;" +
      std::string(FORGED) +
      "&#x9b;2J &#x202e;txt.exe</faultstring>"
      "<detail><InvalidLoginFault xmlns=\"urn:vim25\" xsi:type=\"InvalidLogin\"></InvalidLoginFault></detail>"
      "</soapenv:Fault></soapenv:Body></soapenv:Envelope>";
  {
    FaultProxy proxy(s.vsim().port(), [&](const ProxyRequest& r) {
      return r.method == "Login" ? ProxyAction::answer(500, "text/xml; charset=utf-8", fault)
                                 : ProxyAction::forward();
    });
    s.write_config(R"({"port": ")" + std::to_string(proxy.port()) + R"("})");
    const RunResult r = s.ostrel({"create", "ubuntu", "web"}, 120s);
    expect_clean_end(r, "a log-in fault of two lines");
    std::cout << r.out;
    EXPECT_NE(r.out.find("| ERROR    | ESXI Error: Cannot complete login due to an incorrect user name or "
                         "password.\n    " +
                         std::string(FORGED) + "\\x9b2J \\u202etxt.exe\n"),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(has_record(r.out, "SUCCESS  | [web] Ready\\x9b2J \\u202etxt.exe")) << r.out;
    EXPECT_EQ(r.out.find("\xc2\x9b"), std::string::npos) << "a raw C1 control";
    EXPECT_EQ(r.out.find("\xe2\x80\xae"), std::string::npos) << "a raw override";
    const std::string run_logs = s.home().run_logs();
    EXPECT_NE(run_logs.find("ESXI Error: Cannot complete login due to an incorrect user name or password.\n    " +
                            std::string(FORGED) + "\\x9b2J"),
              std::string::npos)
        << run_logs;
    EXPECT_EQ(r.out.find("Cloning"), std::string::npos);
  }

  s.write_config();
  // Shell printf turns the octal escapes into the control characters.
  s.write_plan("plan.yml",
               "before-reboot:\n"
               "  quiet:\n"
               "    - 'printf \"\\033[2J\\033[Hcleared\\n\"'\n"
               "after-reboot:\n"
               "  show:\n"
               "    - 'printf \"AFTER \\033]0;PWNED-TITLE\\007 \\033[31mRED\\033[0m\\n" +
                   std::string(FORGED) +
                   "\\n\"'\n"
                   "    - 'printf \"10%%\\r50%%\\r100%%\\n\"'\n"
                   "    - 'printf \"del\\177 nul\\000 bell\\007\\n\"'\n");
  const RunResult r = s.ostrel({"create", "ubuntu", "web", "-f", "plan.yml", "-debug", "1"}, 300s);
  expect_clean_end(r, "a plan that prints escapes");
  std::cout << r.out;
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("| INFO     | [web] > AFTER \\x1b]0;PWNED-TITLE\\x07 \\x1b[31mRED\\x1b[0m\n    " +
                       std::string(FORGED) + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(has_record(r.out, "SUCCESS  | [web] Ready")) << r.out;
  EXPECT_NE(r.out.find("| INFO     | [web] > 10%\n    50%\n    100%\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("| INFO     | [web] > del\\x7f nul\\x00 bell\\x07\n"), std::string::npos) << r.out;
  // Before the reboot the output shows at DEBUG.
  EXPECT_NE(r.out.find("| DEBUG    | \\x1b[2J\\x1b[Hcleared\n"), std::string::npos) << r.out;
  const auto table = result_table_of(r.out);
  ASSERT_EQ(table.rows.size(), 1u) << r.out;
  EXPECT_EQ(table.rows[0].outcome, "ready");

  expect_no_controls(r.out, "the console");
  // The run through the proxy made the first creation log.
  const std::string log = s.creation_log("web (1).log");
  expect_no_controls(log, "the creation log");
  EXPECT_NE(log.find("[web] > AFTER \\x1b]0;PWNED-TITLE\\x07 \\x1b[31mRED\\x1b[0m\n    " + std::string(FORGED) + "\n"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace ostrel::test
