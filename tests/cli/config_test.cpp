// `config` and `init` without a terminal: loading failures, and prompts
// without echo reading standard input so that a script can drive them.

#include <gtest/gtest.h>

#include <filesystem>

#include "config/config_file.h"
#include "config/envelope.h"
#include "config/json_writer.h"
#include "support/netns.h"
#include "support/process.h"

namespace ostrel::test {
namespace {

const std::string PROGRAM = OSTREL_BINARY;

std::string config_path(const TempHome& h) { return h.path + "/.ostrel/config.json"; }

void write_config(const TempHome& h, const std::string& password, const std::string& passphrase) {
  std::filesystem::create_directories(h.path + "/.ostrel");
  ConfigRecord r{{"server", "10.0.0.5"},          {"user", "root"},
                 {"password", config::seal_envelope(Secret(password), Secret(passphrase))},
                 {"insecure", false},             {"datacenter", "ha-datacenter"},
                 {"datastore", "datastore1"},     {"resource_pool", nullptr}};
  write_file(config_path(h), config::write_json(r));
}

TEST(ConfigCli, NothingToLoadEndsWithStatusZero) {
  TempHome h;
  for (std::vector<std::string> args : {std::vector<std::string>{"config"},
                                        {"config", "-c", "missing.json"}}) {
    RunResult r = h.ostrel(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("| INFO     | Init before using program: " + PROGRAM + " init\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "");
  }
  std::string logs = h.run_logs();
  EXPECT_NE(logs.find("| DEBUG    | using config file: " + h.path + "/.ostrel/config.json\n"),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find("| DEBUG    | using config file: " +
                      std::filesystem::canonical(h.path).string() + "/missing.json\n"),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find("| INFO     | Init before using program: " + PROGRAM + " init\n"),
            std::string::npos);
}

TEST(ConfigCli, UnreadableConfigurationReachesTheTopLevel) {
  TempHome h;
  write_file(h.path + "/broken.json", "{\"server\": ");
  write_file(h.path + "/empty.json", "");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"config", "-c", ""}, "OSError: [Errno 21] Is a directory"},
      {{"config", "-c", "broken.json"}, "JSONDecodeError: configuration file"},
      {{"config", "-c", "empty.json"}, "JSONDecodeError: configuration file"},
  };
  for (const auto& [args, message] : cases) {
    RunResult r = h.ostrel(args);
    EXPECT_EQ(r.status, 1) << args.back();
    EXPECT_NE(r.err.find("Traceback"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  }
}

TEST(ConfigCli, PassphraseFromStandardInputWithoutTerminal) {
  TempHome h;
  write_config(h, "pw-1", "pp");
  RunResult ok = h.ostrel({"config"}, {.stdin_text = "decrypt\npp\nexit\n"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_NE(ok.out.find("Passphrase: Your password: pw-1\n"), std::string::npos) << ok.out;

  RunResult bad = h.ostrel({"config"}, {.stdin_text = "decrypt\nnot-it\n"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("| ERROR    | Bad passphrase.\n"), std::string::npos) << bad.out;
  EXPECT_NE(bad.out.find("| INFO     | Use for drop it: " + PROGRAM + " init\n"), std::string::npos);
  EXPECT_EQ(bad.err, "");

  // The input ends at the passphrase prompt: a record with trace, status 1.
  RunResult eof = h.ostrel({"config"}, {.stdin_text = "decrypt\n"});
  EXPECT_EQ(eof.status, 1);
  EXPECT_NE(eof.out.find("| ERROR    | EOFError"), std::string::npos) << eof.out;
}

TEST(ConfigCli, EnvelopeThatCannotBeOpenedEndsWithStatusOne) {
  TempHome h;
  write_config(h, "pw", "pp");
  ConfigRecord r = config::parse_config(read_file(config_path(h)), "config.json");
  const std::string envelope = r["password"];
  const std::pair<ConfigRecord, std::string> cases[] = {
      {nullptr, "| ERROR    | TypeError"},
      {envelope.substr(0, envelope.size() - 1), "| ERROR    | binascii.Error: Incorrect padding"},
      // Another first letter alters the salt (an envelope may begin with "A").
      {(envelope[0] == 'A' ? "B" : "A") + envelope.substr(1), "| ERROR    | Bad passphrase."},
  };
  for (const auto& [value, record] : cases) {
    r["password"] = value;
    write_file(config_path(h), config::write_json(r));
    RunResult res = h.ostrel({"config"}, {.stdin_text = "decrypt\npp\n"});
    EXPECT_EQ(res.status, 1) << record;
    EXPECT_NE(res.out.find(record), std::string::npos) << res.out;
    EXPECT_LT(res.out.find("Passphrase: "), res.out.find(record));  // asked first
  }
}

// Bytes typed that are not UTF-8 cannot be written as JSON text: the save
// fails before the file is touched, and the failure reaches the top level.
TEST(ConfigCli, SaveOfTextThatIsNotUtf8FailsAndKeepsTheFile) {
  TempHome h;
  write_config(h, "pw", "pp");
  const std::string before = read_file(config_path(h));
  RunResult r = h.ostrel({"config"}, {.stdin_text = "edit datastore caf\xe9\nexit\n"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("    Datastore: 'caf\\udce9'\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("UnicodeEncodeError"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(config_path(h)), before);
}

// Only the end of the input met at a prompt, before anything of a line was
// read, is the end: a last line without a line break is a line, at the
// console prompt, at the passphrase prompt and at the prompts of init.
TEST(ConfigCli, LastLineWithoutLineBreakIsALine) {
  enter_private_network();  // nothing listens on 127.0.0.1:443 there
  const std::string init_answers = "127.0.0.1\nroot\npw\npp\n\n\n\n";
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::vector<std::string> shown;  // each in standard output or standard error
    std::string saved;               // in the default file; empty: the file as it was
  };
  const Case cases[] = {
      {{"config"}, "edit user z\nexit", 0, {"    User: 'z'\n", "Saving: "}, R"("user": "z")"},
      {{"config"}, "edit user z\nexit\n", 0, {"    User: 'z'\n", "Saving: "}, R"("user": "z")"},
      {{"config"}, "edit user z\n", 1, {"EOFError"}, ""},
      {{"config"}, "", 1, {"EOFError"}, ""},
      {{"config"}, " ", 1, {"Unknown command.\n", "EOFError"}, ""},
      {{"config"}, "decrypt\npp", 1, {"Passphrase: Your password: pw-1\n", "EOFError"}, ""},
      // The SSL answer "n" without a line break turns validation off; the
      // file is saved, then the input ends at the passphrase of the log-in.
      {{"init"}, init_answers + "n", 1, {"Insecure mode.", "| ERROR    | EOFError"},
       R"("insecure": true)"},
      // The passphrase of the log-in without a line break: the attempt is
      // made, and nothing listens.
      {{"init"}, init_answers + "n\npp", 1, {"ConnectionError"}, R"("insecure": true)"},
      {{"init"}, "127.0.0.1\nroot\npw\npp", 1, {"Enter datacenter: [ha-datacenter] ", "EOFError"},
       ""},
  };
  for (const auto& c : cases) {
    TempHome h;
    if (c.args.front() == "config") write_config(h, "pw-1", "pp");
    const bool had_file = std::filesystem::exists(config_path(h));
    const std::string before = had_file ? read_file(config_path(h)) : "";
    RunResult r = h.ostrel(c.args, {.stdin_text = c.input});
    const std::string label = c.args.front() + " <<< '" + c.input + "'";
    EXPECT_EQ(r.status, c.status) << label << "\n" << r.out << r.err;
    for (const auto& text : c.shown)
      EXPECT_TRUE(r.out.find(text) != std::string::npos || r.err.find(text) != std::string::npos)
          << label << ": no " << text << " in\n" << r.out << r.err;
    if (c.saved.empty()) {
      EXPECT_EQ(std::filesystem::exists(config_path(h)), had_file) << label;
      if (had_file) EXPECT_EQ(read_file(config_path(h)), before) << label;
    } else {
      ASSERT_TRUE(std::filesystem::exists(config_path(h))) << label;
      EXPECT_NE(read_file(config_path(h)).find(c.saved), std::string::npos)
          << label << ": " << read_file(config_path(h));
    }
  }
}

// The console saves the further keys of a file as they were read, numbers
// byte for byte, and its summary shows a number as it stands in the file.
TEST(ConfigCli, NumbersOfTheFileComeBackByteForByte) {
  TempHome h;
  write_config(h, "pw", "pp");
  std::string text = read_file(config_path(h));
  auto replace = [](std::string& in, const std::string& from, const std::string& to) {
    ASSERT_NE(in.find(from), std::string::npos) << from;
    in.replace(in.find(from), from.size(), to);
  };
  replace(text, R"("datacenter": "ha-datacenter")", R"("datacenter": 1e999)");
  text.pop_back();  // the closing brace
  text += R"(, "big": 123456789012345678901234567890, "list": [-123456789012345678901234567890, )"
          R"(1e999, -1e999, 1e-999, -0, -0.0, 0.1, 0.10, 1E+2, 1e-7, 2.50, 18446744073709551616], )"
          R"("nested": {"n": {"m": [-9223372036854775809, 7]}}})";
  write_file(config_path(h), text);
  RunResult r = h.ostrel({"config"}, {.stdin_text = "work\nedit user z\nexit\n"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("    Datacenter: 1e999\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Saving: "), std::string::npos) << r.out;
  replace(text, R"("user": "root")", R"("user": "z")");
  EXPECT_EQ(read_file(config_path(h)), text);
}

// A script answers every prompt of init on standard input.
TEST(ConfigCli, InitDrivenByAScript) {
  enter_private_network();  // nothing listens on 127.0.0.1:443 there
  TempHome h;
  RunResult r = h.ostrel({"init"}, {.stdin_text = "127.0.0.1\nroot\npw\npp\n\n\n\nn\npp\n"});
  EXPECT_EQ(r.status, 1);  // the refused connection is not handled by the dialog
  EXPECT_NE(r.err.find("ConnectionError"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("| WARNING  | Insecure mode.\n"), std::string::npos) << r.out;
  ConfigRecord saved = config::parse_config(read_file(config_path(h)), "config.json");
  EXPECT_EQ(saved["insecure"], true);
  EXPECT_EQ(config::open_envelope(saved["password"].get<std::string>(), Secret("pp")).view(), "pw");
}

}  // namespace
}  // namespace ostrel::test
