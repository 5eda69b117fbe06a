// The dialog and the console logging in to the vSphere simulator. The
// simulator listens on 127.0.0.1:443 inside the test's private network, the
// port the tool uses when the record names none; its CA is trusted in the
// test's own mount namespace, so validation stays on.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "config/config_file.h"
#include "config/envelope.h"
#include "dialog/dialog_support.h"
#include "support/netns.h"
#include "support/tls.h"
#include "support/vsim.h"

namespace ostrel::test {
namespace {

ConfigRecord read_record(const DialogHome& h) {
  return config::parse_config(h.config_text(), h.config_path());
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

size_t events(const Vsim& sim, const std::string& kind) {
  size_t n = 0;
  for (const auto& e : sim.get_json("/vsim/events")) n += e["event"] == kind;
  return n;
}

// Trusts the simulator's CA. The bundle is bound once to a file that lives
// as long as this process and is rewritten in place for each simulator, so
// that several tests can run in one process.
void trust(const Vsim& sim) {
  struct StableCa {
    std::string path = std::filesystem::temp_directory_path().string() + "/ostrel-dialog-ca-" +
                       std::to_string(getpid()) + ".pem";
    bool bound = false;
    ~StableCa() { std::filesystem::remove(path); }
  };
  static StableCa ca;
  write_file(ca.path, read_file(sim.ca_file()));
  if (!ca.bound) trust_ca_in_this_process(ca.path);
  ca.bound = true;
}

std::vector<Step> dialog(const std::string& server, const std::string& password) {
  return {{"Enter serverIP: ", server},
          {"Enter user: ", "root"},
          {"Enter password: ", password},
          {"Passphrase: ", "pp"},
          {"Enter datacenter: [ha-datacenter] ", ""},
          {"Enter datastore: [datastore1] ", ""},
          {"Enter resource pool: [null] ", ""},
          {"Is SSL trusted? [Y/n] ", ""},
          {"Passphrase: ", "pp"}};
}

TEST(DialogOnServer, InitLogsInAndEnds) {
  Vsim sim({"-listen", "127.0.0.1:443"});
  trust(sim);
  DialogHome h;
  PtySession s = h.start({"init"});
  answer(s, dialog("127.0.0.1", sim.password()));
  EXPECT_EQ(s.wait(), 0);
  std::string out = plain(s.output());
  EXPECT_EQ(count(out, "Passphrase: "), 2u) << out;
  size_t connected = out.find("| SUCCESS  | Connected to ");
  ASSERT_NE(connected, std::string::npos) << out;
  EXPECT_NE(out.find("(127.0.0.1) as root\n", connected), std::string::npos) << out;
  EXPECT_NE(out.find("| INFO     | Exited from configuration mode.\n", connected), std::string::npos);
  EXPECT_EQ(out.find("Bad data."), std::string::npos);
  EXPECT_EQ(out.find("Type help"), std::string::npos);
  const std::string envelope = read_record(h)["password"];
  EXPECT_EQ(h.config_text(), "{\"server\": \"127.0.0.1\", \"user\": \"root\", \"password\": \"" +
                                 envelope +
                                 "\", \"insecure\": false, \"datacenter\": \"ha-datacenter\", "
                                 "\"datastore\": \"datastore1\", \"resource_pool\": null}");
  EXPECT_EQ(config::open_envelope(envelope, Secret("pp")).view(), sim.password());
  // The session is logged out at the program's end.
  EXPECT_EQ(events(sim, "Login"), 1u);
  EXPECT_EQ(events(sim, "Logout"), 1u);
  EXPECT_EQ(h.home.run_logs().find(sim.password()), std::string::npos);
}

// The certificate names "localhost" only: the log-in at 127.0.0.1 fails
// validation, "Bad data." leads into the console, an edit of the server
// makes `test` log in with the unsaved record, twice, and exit saves.
TEST(DialogOnServer, FailedLogInLeadsToTheConsole) {
  Vsim sim({"-listen", "127.0.0.1:443", "-cert-hosts", "localhost"});
  trust(sim);
  DialogHome h;
  PtySession s = h.start({"init"});
  answer(s, dialog("127.0.0.1", sim.password()));
  std::string shown = plain(s.until("Bad data.\n"));
  EXPECT_NE(shown.find("| ERROR    | SSL Error: "), std::string::npos) << shown;
  s.until("Type help for more information.\n");
  s.until("> ");
  const std::string saved_at_init = h.config_text();
  EXPECT_EQ(read_record(h)["server"], "127.0.0.1");

  EXPECT_EQ(command(s, "edit server localhost"), "");
  EXPECT_NE(command(s, "work").find("    Server: 'localhost'\n"), std::string::npos);
  for (int round = 1; round <= 2; ++round) {
    s.type_line("test");
    secret_prompt(s, "Passphrase: ");
    s.type_line("pp");
    std::string out = plain(s.until("\n> "));
    EXPECT_NE(out.find("| SUCCESS  | Connected to "), std::string::npos) << out;
    EXPECT_NE(out.find("(localhost) as root\n"), std::string::npos) << out;
    EXPECT_EQ(sim.get_json("/vsim/sessions").size(), size_t(round));  // each stays open
  }
  EXPECT_EQ(h.config_text(), saved_at_init);  // nothing written before exit
  s.type_line("exit");
  EXPECT_EQ(s.wait(), 0);
  std::string rest = plain(s.rest());
  EXPECT_NE(rest.find("Server configuration:\n    Server: 'localhost'\n"), std::string::npos) << rest;
  EXPECT_NE(rest.find("| Saving: " + h.config_path() + ";"), std::string::npos) << rest;
  EXPECT_EQ(read_record(h)["server"], "localhost");
  EXPECT_EQ(events(sim, "Logout"), 2u);
}

// Ctrl-C during `test` (at its passphrase prompt) ends the command with
// status 0: nothing saved, and the session of the earlier `test` is logged
// out all the same.
TEST(DialogOnServer, InterruptDuringTestSavesNothingAndLogsOut) {
  Vsim sim({"-listen", "127.0.0.1:443"});
  trust(sim);
  DialogHome h;
  ConfigRecord r = dialog_record(config::seal_envelope(Secret(sim.password()), Secret("pp")));
  r["server"] = "127.0.0.1";
  h.write_config(r);
  const std::string before = h.config_text();
  PtySession s = h.start({"config"});
  s.until("Type help for more information.");
  s.until("> ");
  s.type_line("test");
  secret_prompt(s, "Passphrase: ");
  s.type_line("pp");
  EXPECT_NE(plain(s.until("\n> ")).find("Connected to "), std::string::npos);
  EXPECT_EQ(command(s, "edit datastore other"), "");
  s.type_line("test");
  secret_prompt(s, "Passphrase: ");
  s.interrupt();
  EXPECT_EQ(s.wait(), 0);
  std::string rest = plain(s.rest());
  EXPECT_NE(rest.find("| INFO     | Exited by KeyboardInterrupt\n"), std::string::npos) << rest;
  EXPECT_EQ(rest.find("Exited from configuration mode."), std::string::npos) << rest;
  EXPECT_EQ(h.config_text(), before);
  EXPECT_EQ(events(sim, "Login"), 1u);
  EXPECT_EQ(events(sim, "Logout"), 1u);
}

// `test` lists the -f plans, then tries the log-in; a failure the session
// does not report itself is a record with trace and the console goes on. A
// wrong passphrase there ends the program.
TEST(DialogOnServer, TestListsPlansAndSurvivesAnUnreachableServer) {
  enter_private_network();  // 10.0.0.5 is unreachable there
  DialogHome h;
  h.write_sealed("pw", "pp");
  write_file(h.home.path + "/p.yml", "before-reboot:\n  early:\n    - apt update\n");
  PtySession s = h.start({"config", "-f", "p.yml", "-f", "missing.yml"});
  s.until("Type help for more information.");
  s.until("> ");
  s.type_line("test");
  std::string listing = plain(secret_prompt(s, "Passphrase: "));
  EXPECT_NE(listing.find("p.yml:\n  Before-Reboot:\n    early:\n      apt update\n"),
            std::string::npos)
      << listing;
  EXPECT_NE(listing.find("[YML] File not exist: missing.yml"), std::string::npos) << listing;
  s.type_line("pp");
  std::string out = plain(s.until("\n> "));
  EXPECT_NE(out.find("| ERROR    | ConnectionError"), std::string::npos) << out;
  EXPECT_NE(out.find("Traceback"), std::string::npos) << out;
  EXPECT_NE(command(s, "work").find("Server configuration:"), std::string::npos);
  s.type_line("test");
  secret_prompt(s, "Passphrase: ");
  s.type_line("wrong");
  EXPECT_EQ(s.wait(), 1);
  EXPECT_NE(plain(s.rest()).find("| ERROR    | Bad passphrase.\n"), std::string::npos) << s.rest();
}

}  // namespace
}  // namespace ostrel::test
