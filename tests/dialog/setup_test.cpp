// The setup dialog (`init`) on a real terminal, up to its log-in attempt.

#include <gtest/gtest.h>

#include "config/config_file.h"
#include "config/envelope.h"
#include "dialog/dialog_support.h"
#include "support/netns.h"

namespace ostrel::test {
namespace {

ConfigRecord read_record(const DialogHome& h) {
  return config::parse_config(h.config_text(), h.config_path());
}

std::vector<Step> answers_up_to_ssl(const std::string& server, const std::string& password,
                                    const std::string& passphrase, const std::string& datastore,
                                    const std::string& ssl) {
  return {{"Enter serverIP: ", server},       {"Enter user: ", "root"},
          {"Enter password: ", password},     {"Passphrase: ", passphrase},
          {"Enter datacenter: [ha-datacenter] ", ""},
          {"Enter datastore: [datastore1] ", datastore},
          {"Enter resource pool: [null] ", ""}, {"Is SSL trusted? [Y/n] ", ssl}};
}

// The whole dialog: required prompts asked again, no echo for the password
// and the passphrase, the passphrase between password and datacenter, the
// file written before the log-in attempt asks for the passphrase again.
TEST(SetupDialog, PromptsInOrderAndFileSavedBeforeTheLogIn) {
  enter_private_network();  // 127.0.0.1:443 refuses there
  DialogHome h;
  PtySession s = h.start({"init"});
  std::string shown = answer(s, {{"Enter serverIP: ", ""},
                                 {"Error: serverIP required\nEnter serverIP: ", "127.0.0.1"},
                                 {"Enter user: ", ""},
                                 {"Error: user required\nEnter user: ", "root"},
                                 {"Enter password: ", ""},
                                 {"Error: password required\nEnter password: ", "s3cr-et"},
                                 {"Passphrase: ", "ph-Zq9"},
                                 {"Enter datacenter: [ha-datacenter] ", ""},
                                 {"Enter datastore: [datastore1] ", "null"},
                                 {"Enter resource pool: [null] ", ""},
                                 {"Is SSL trusted? [Y/n] ", "Y"}});
  EXPECT_NE(shown.find("| Entered to configuration mode.\n"), std::string::npos) << shown;
  EXPECT_LT(shown.find("Passphrase needed for crypt your password."),
            shown.find("Passphrase: "));
  shown = plain(secret_prompt(s, "Passphrase: "));
  const std::string path = h.config_path();
  EXPECT_NE(shown.find("| Saving: " + path + ";\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("| \nServer configuration:\n    Server: '127.0.0.1'\n    User: 'root'\n"
                       "    Password: encrypted.\n    SSL Secure: True\n"
                       "    Datacenter: 'ha-datacenter'\n    Datastore: None\n"
                       "    Resource Pool: None\n"),
            std::string::npos)
      << shown;
  EXPECT_EQ(shown.find("Insecure mode."), std::string::npos);
  // Saved already, before the second passphrase is typed.
  ConfigRecord saved = read_record(h);
  const std::string envelope = saved["password"];
  EXPECT_EQ(h.config_text(), "{\"server\": \"127.0.0.1\", \"user\": \"root\", \"password\": \"" +
                                 envelope +
                                 "\", \"insecure\": false, \"datacenter\": \"ha-datacenter\", "
                                 "\"datastore\": null, \"resource_pool\": null}");
  EXPECT_EQ(config::open_envelope(envelope, Secret("ph-Zq9")).view(), "s3cr-et");
  s.type_line("ph-Zq9");
  // Nothing listens: the attempt fails in a way the dialog does not handle.
  EXPECT_EQ(s.wait(), 1);
  std::string all = plain(s.output());
  EXPECT_NE(all.find("ConnectionError"), std::string::npos) << all;
  EXPECT_EQ(all.find("Bad data."), std::string::npos) << all;
  for (const char* secret : {"s3cr-et", "ph-Zq9"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " shown";
    EXPECT_EQ(h.home.run_logs().find(secret), std::string::npos) << secret << " logged";
  }
  EXPECT_EQ(h.config_text().find(envelope), h.config_text().find("\"password\": \"") + 13);
}

TEST(SetupDialog, WrongSecondPassphraseEndsWithStatusOneAndTheFileStays) {
  DialogHome h;
  PtySession s = h.start({"init"});
  answer(s, answers_up_to_ssl("10.0.0.5", "pw", "first", "", ""));
  secret_prompt(s, "Passphrase: ");
  s.type_line("second");
  EXPECT_EQ(s.wait(), 1);
  std::string rest = plain(s.rest());
  EXPECT_NE(rest.find("| Bad passphrase.\n"), std::string::npos) << rest;
  EXPECT_NE(rest.find("| Use for drop it: " + std::string(OSTREL_BINARY) + " init\n"),
            std::string::npos)
      << rest;
  ConfigRecord saved = read_record(h);
  EXPECT_EQ(config::open_envelope(saved["password"].get<std::string>(), Secret("first")).view(), "pw");
}

// "y", "Y" and an empty answer keep validation on; anything else turns it off.
TEST(SetupDialog, SslAnswers) {
  const std::pair<std::string, bool> cases[] = {{"y", false},  {"Y", false},  {"", false},
                                                {"n", true},   {"N", true},   {"yes", true},
                                                {"no", true},  {" ", true},   {"y ", true}};
  for (const auto& [reply, insecure] : cases) {
    DialogHome h;
    PtySession s = h.start({"init"});
    answer(s, answers_up_to_ssl("10.0.0.5", "pw", "pp", "", reply));
    std::string shown = plain(secret_prompt(s, "Passphrase: "));
    s.interrupt();  // at the log-in's passphrase: the file is saved already
    EXPECT_EQ(s.wait(), 0) << reply;
    EXPECT_EQ(shown.find("| Insecure mode.\n") != std::string::npos, insecure) << "'" << reply << "'";
    EXPECT_NE(shown.find(insecure ? "    SSL Secure: False\n" : "    SSL Secure: True\n"),
              std::string::npos)
        << shown;
    EXPECT_EQ(read_record(h)["insecure"], insecure) << "'" << reply << "'";
    EXPECT_NE(plain(s.rest()).find("| Exited by KeyboardInterrupt"), std::string::npos);
  }
}

// "null" stores no value wherever _get_arg asks, except for the password:
// there it is sealed as those four letters. Other letter cases are texts.
TEST(SetupDialog, NullAnswers) {
  DialogHome h;
  PtySession s = h.start({"init"});
  answer(s, {{"Enter serverIP: ", "null"},
             {"Enter user: ", " "},
             {"Enter password: ", "null"},
             {"Passphrase: ", ""},
             {"Enter datacenter: [ha-datacenter] ", "NULL"},
             {"Enter datastore: [datastore1] ", "Null"},
             {"Enter resource pool: [null] ", "null"},
             {"Is SSL trusted? [Y/n] ", "y"}});
  // With no server there is nothing to log in to: a failure the dialog
  // does not handle, after the save.
  std::string shown = plain(s.until("Resource Pool: None"));
  EXPECT_EQ(s.wait(), 1);
  EXPECT_NE(plain(s.rest()).find("'server'"), std::string::npos) << s.rest();
  EXPECT_NE(shown.find("    Server: None\n    User: ' '\n"), std::string::npos) << shown;
  ConfigRecord saved = read_record(h);
  EXPECT_EQ(saved["server"], nullptr);
  EXPECT_EQ(saved["user"], " ");
  EXPECT_EQ(saved["datacenter"], "NULL");
  EXPECT_EQ(saved["datastore"], "Null");
  EXPECT_EQ(saved["resource_pool"], nullptr);
  // Sealed under the empty passphrase.
  EXPECT_EQ(config::open_envelope(saved["password"].get<std::string>(), Secret("")).view(), "null");
}

// Before the save nothing is written: an interrupt or the end of the input
// leaves an existing file as it was. -c plays no part in init.
TEST(SetupDialog, EndingEarlyLeavesTheOldFile) {
  for (bool interrupt : {true, false}) {
    DialogHome h;
    h.write_sealed("old", "pp");
    const std::string before = h.config_text();
    PtySession s = h.start({"init"});
    answer(s, {{"Enter serverIP: ", "10.9.9.9"},
               {"Enter user: ", "u"},
               {"Enter password: ", "p"},
               {"Passphrase: ", "x"},
               {"Enter datacenter: [ha-datacenter] ", ""},
               {"Enter datastore: [datastore1] ", ""},
               {"Enter resource pool: [null] ", ""}});
    s.until("Is SSL trusted? [Y/n] ");
    if (interrupt)
      s.interrupt();
    else
      s.end_input();
    EXPECT_EQ(s.wait(), interrupt ? 0 : 1);
    std::string rest = plain(s.rest());
    EXPECT_NE(rest.find(interrupt ? "| Exited by KeyboardInterrupt" : "EOFError"), std::string::npos)
        << rest;
    EXPECT_EQ(h.config_text(), before);
  }
}

TEST(SetupDialog, WritesTheDefaultFileWhateverCNames) {
  DialogHome h;
  const std::string other = h.home.path + "/other.json";
  write_file(other, "{\"server\": \"untouched\"}");
  PtySession s = h.start({"init", "-c", "other.json"});
  answer(s, answers_up_to_ssl("10.0.0.5", "pw", "pp", "", ""));
  secret_prompt(s, "Passphrase: ");
  s.interrupt();
  EXPECT_EQ(s.wait(), 0);
  EXPECT_EQ(read_file(other), "{\"server\": \"untouched\"}");
  EXPECT_EQ(read_record(h)["server"], "10.0.0.5");
}

}  // namespace
}  // namespace ostrel::test
