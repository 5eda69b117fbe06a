// Secrets after a full create run with every level logged: the server
// password, the passphrase and the root passwords set on the guests reach
// neither a log file nor standard error, and the password envelope is the
// only form of the server password under ~/.ostrel.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "config/base64url.h"
#include "config/envelope.h"
#include "config/record.h"
#include "support/faults.h"
#include "support/scenario.h"

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The forms in which a secret could be written out by mistake.
std::vector<std::string> forms(const std::string& secret) {
  std::string b64 = config::base64url_encode(secret);
  std::string std_b64 = b64;
  for (char& c : std_b64) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return {secret, hex(secret), b64, std_b64};
}

TEST(Secrets, NothingSecretInLogsStandardErrorOrFiles) {
  ScenarioOptions so;
  so.guests = 2;
  so.vsim_flags = {"-password", "Srv-Pa55-sEcret!"};
  Scenario s(so);
  s.write_config();
  s.write_plan("plan.yml",
               "before-reboot:\n  setup:\n    - echo ready\nafter-reboot:\n  check:\n    - cat /etc/hostname\n");
  RunResult r = s.ostrel({"create", "ubuntu", "web", "-n", "2", "-f", "plan.yml", "-debug", "1"}, 300s);
  expect_clean_end(r, "create -debug 1");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_NE(r.out.find("| DEBUG    | "), std::string::npos) << "the run did not log every level";

  std::vector<std::pair<std::string, std::string>> secrets = {
      {"the server password", s.vsim().password()},
      {"the passphrase", Scenario::PASSPHRASE},
  };
  ASSERT_EQ(s.vsim().password(), "Srv-Pa55-sEcret!");
  static const std::regex root_password("Password for root: ([A-Za-z0-9]+)");
  for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), root_password);
       it != std::sregex_iterator(); ++it)
    secrets.emplace_back("a root password", (*it)[1].str());
  ASSERT_EQ(secrets.size(), 4u) << "expected a root password per machine\n" << r.out;

  const std::string run_logs = s.home().run_logs();
  const std::string creation_log = s.creation_log("web.log");
  ASSERT_NE(run_logs.find("| DEBUG    | "), std::string::npos);
  ASSERT_NE(creation_log.find("[web-2] [YML] After-Reboot."), std::string::npos);
  for (const auto& [what, secret] : secrets) {
    for (const auto& form : forms(secret)) {
      SCOPED_TRACE(what + " as " + form);
      EXPECT_EQ(run_logs.find(form), std::string::npos) << "in the run log";
      EXPECT_EQ(creation_log.find(form), std::string::npos) << "in the creation log";
      EXPECT_EQ(r.err.find(form), std::string::npos) << "on standard error";
    }
  }
  // The console shows the root passwords (that is their purpose) but never
  // the server password or the passphrase.
  for (const std::string& secret : {s.vsim().password(), std::string(Scenario::PASSPHRASE)})
    EXPECT_EQ(r.out.find(secret), std::string::npos);

  // Under ~/.ostrel, the envelope in config.json is the only form of the
  // server password, and it opens to it under the passphrase.
  const fs::path workdir = s.home().path + "/.ostrel";
  const std::string config_text = read_file((workdir / "config.json").string());
  const ConfigRecord record = ConfigRecord::parse(config_text);
  EXPECT_EQ(std::string(config::open_envelope(record["password"].get<std::string>(),
                                              Secret(std::string_view(Scenario::PASSPHRASE)))
                            .view()),
            s.vsim().password());
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(workdir)) {
    if (!e.is_regular_file()) continue;
    ++files;
    const std::string text = read_file(e.path().string());
    for (const auto& [what, secret] : secrets)
      for (const auto& form : forms(secret))
        EXPECT_EQ(text.find(form), std::string::npos) << what << " in " << e.path();
  }
  EXPECT_GE(files, 3);  // the configuration, a run log, the creation log
}

}  // namespace
}  // namespace ostrel::test
