// Secrets after a full create run with every level logged: the server
// password, the passphrase and the root passwords set on the guests reach
// neither a log file nor standard error, and the password envelope is the
// only form of the server password under ~/.ostrel.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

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
    // The logs hold every plan command and its output: only the user reads
    // them (the configuration is the test's own file).
    const auto perms = static_cast<unsigned>(fs::status(e.path()).permissions());
    if (e.path().string().find("/logs") != std::string::npos)
      EXPECT_EQ(perms, e.is_directory() ? 0700u : 0600u) << e.path();
    if (!e.is_regular_file()) continue;
    ++files;
    const std::string text = read_file(e.path().string());
    for (const auto& [what, secret] : secrets)
      for (const auto& form : forms(secret))
        EXPECT_EQ(text.find(form), std::string::npos) << what << " in " << e.path();
  }
  EXPECT_GE(files, 3);  // the configuration, a run log, the creation log
}

// How many times `needle` stands in the writable memory of process `pid`
// (heap, stacks, anonymous mappings), read through /proc/PID/mem; -1 when
// that memory cannot be read here.
int occurrences_in_memory(int pid, const std::string& needle) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::ifstream mem("/proc/" + std::to_string(pid) + "/mem", std::ios::binary);
  if (!maps || !mem) return -1;
  int found = 0;
  bool read_any = false;
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, perms;
    fields >> range >> perms;
    if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
    const size_t dash = range.find('-');
    const uint64_t from = std::stoull(range.substr(0, dash), nullptr, 16);
    const uint64_t to = std::stoull(range.substr(dash + 1), nullptr, 16);
    std::string bytes(to - from, '\0');
    mem.clear();
    mem.seekg(static_cast<std::streamoff>(from));
    if (!mem.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) continue;
    read_any = true;
    for (size_t at = bytes.find(needle); at != std::string::npos; at = bytes.find(needle, at + 1)) ++found;
  }
  return read_any ? found : -1;
}

// During a plan, long after the log-in, the log-in request with the server
// password is nowhere in the tool's memory: neither the request it built
// nor the copies libcurl made on the way out.
TEST(Secrets, NoLoginRequestInMemoryDuringAPlan) {
  ScenarioOptions so;
  so.guests = 1;
  so.vsim_flags = {"-password", "Srv-Pa55-sEcret!"};
  Scenario s(so);
  s.write_config();
  s.write_plan("plan.yml", "after-reboot:\n  wait:\n    - sleep 6\n");
  auto child = s.start_ostrel({"create", "ubuntu", "web", "-f", "plan.yml"});
  ASSERT_TRUE(child->wait_for_output("[web] < sleep 6", 120s)) << child->out();
  const int found = occurrences_in_memory(child->pid(), "<password>Srv-Pa55-sEcret!</password>");
  const RunResult r = child->finish();
  if (found < 0) GTEST_SKIP() << "the memory of another process cannot be read here";
  EXPECT_EQ(found, 0) << "copies of the log-in request";
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

}  // namespace
}  // namespace ostrel::test
