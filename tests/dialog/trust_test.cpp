// The console's trust command on a terminal, against the simulator: first
// contact with a self-signed host, a pin given by hand, the pin removed, a
// CA file checked against the server before it is stored, and a server
// that cannot be reached.

#include <gtest/gtest.h>

#include <regex>

#include "config/config_file.h"
#include "dialog/dialog_support.h"
#include "support/netns.h"
#include "support/vsim.h"

namespace ostrel::test {
namespace {

const std::string KEY_FILE = std::string(OSTREL_TESTDATA) + "/tls/server-key.pem";
// The pin of KEY_FILE (testdata/tls/README.md).
const std::string KEY_PIN = "sha256//nc9PFXMwliIGJZXM2560Ptve9GYc5dfSuLLttzump24=";

ConfigRecord read_record(const DialogHome& h) { return config::parse_config(h.config_text(), h.config_path()); }

// A record for the simulator, validation on, sealed under "pp".
ConfigRecord write_for(const DialogHome& h, const Vsim& sim, int port = 0) {
  ConfigRecord r = dialog_record(config::seal_envelope(Secret(sim.password()), Secret(std::string_view("pp"))));
  r["server"] = "127.0.0.1";
  r["port"] = std::to_string(port ? port : sim.port());
  h.write_config(r);
  return r;
}

PtySession start_console(const DialogHome& h) {
  PtySession s = h.start({"config"});
  s.until("Type help for more information.");
  s.until("> ");
  return s;
}

int requests(const Vsim& sim) { return sim.get_json("/vsim/tls")["requests"]; }

TEST(TrustOnATerminal, FirstContactShowsTheCertificateAndPinsItsKeyOnYes) {
  enter_private_network();
  Vsim sim({"-cert", "self-signed", "-key-file", KEY_FILE});
  DialogHome h;
  const ConfigRecord before = write_for(h, sim);
  PtySession s = start_console(h);

  s.type_line("trust");
  std::string shown = plain(s.until("Type yes to go on: "));
  const std::string port = std::to_string(sim.port());
  const std::regex certificate(
      "Certificate of 127\\.0\\.0\\.1:" + port + ":\n"
      "    Subject: CN=127\\.0\\.0\\.1, O=Ostrel tests\n"
      "    Alternative names: IP:127\\.0\\.0\\.1\n"
      "    Issuer: CN=127\\.0\\.0\\.1, O=Ostrel tests\n"
      "    Valid: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d UTC to \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d UTC\n"
      "    Host name 127\\.0\\.0\\.1: matches\n"
      "    Trusted by the system store: no \\(self-signed certificate\\)\n"
      "    SHA-256 fingerprint: SHA256:[A-Za-z0-9+/]{43}\n"
      "    SHA-1 thumbprint: [0-9A-F]{2}(:[0-9A-F]{2}){19}\n"
      "    Key pin: " + KEY_PIN + "\n"
      "Pin this key for 127\\.0\\.0\\.1\\? Type yes to go on: $");
  EXPECT_TRUE(std::regex_search(shown, certificate)) << shown;
  EXPECT_EQ(command(s, "no"), "Nothing stored.\n");

  s.type_line("trust");
  s.until("Type yes to go on: ");
  EXPECT_EQ(command(s, "yes"), "Pinned " + KEY_PIN + " for 127.0.0.1.\n");
  // Nothing but handshakes so far, and nothing written before exit.
  EXPECT_EQ(requests(sim), 0);
  EXPECT_EQ(read_record(h), before);

  // The same command once the key is pinned asks nothing.
  s.type_line("trust");
  EXPECT_NE(plain(s.until("\n> ")).find("Key pin: " + KEY_PIN + "\nThis key is pinned already.\n"), std::string::npos);

  s.type_line("test");
  secret_prompt(s, "Passphrase: ");
  s.type_line("pp");
  std::string out = plain(s.until("\n> "));
  EXPECT_NE(out.find("| SUCCESS  | Connected to "), std::string::npos) << out;

  s.type_line("exit");
  EXPECT_EQ(s.wait(), 0);
  out = plain(s.rest());
  // The summary keeps its eight lines; the pin is saved after the keys
  // that were there.
  EXPECT_NE(out.find("    Resource Pool: None\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("tls_pin"), std::string::npos) << out;
  EXPECT_NE(out.find("| INFO     | Saving: "), std::string::npos) << out;
  ConfigRecord expected = before;
  expected["tls_pin"] = KEY_PIN;
  EXPECT_EQ(read_record(h), expected);
  EXPECT_EQ(read_record(h).items().begin().key(), "server");
  EXPECT_EQ(std::prev(read_record(h).end()).key(), "tls_pin");
  EXPECT_EQ(s.output().find(sim.password()), std::string::npos);
}

TEST(TrustOnATerminal, APinOrACaFileIsStoredOnlyWhenTheServerBearsItOut) {
  enter_private_network();
  Vsim sim({"-key-file", KEY_FILE});
  DialogHome h;
  ConfigRecord expected = write_for(h, sim);
  // A CA file given by a relative name is found from the current directory
  // and stored as an absolute path.
  write_file(h.home.path + "/lab-ca.pem", read_file(sim.ca_file()));
  write_file(h.home.path + "/other-ca.pem", read_file(std::string(OSTREL_TESTDATA) + "/tls/esx01.pem"));
  PtySession s = start_console(h);

  const std::string other = "sha256//G9E9mSKWhdaOh87fXMyj+ZD0Z05KPWIRE4k/MQJlPvo=";
  const std::pair<std::string, std::string> cases[] = {
      {"trust " + other, "The server presents another key: " + KEY_PIN + "; nothing stored.\n"},
      {"trust " + other + ";" + KEY_PIN, "Pinned " + other + ";" + KEY_PIN + " for 127.0.0.1.\n"},
      {"trust " + KEY_PIN, "Pinned " + KEY_PIN + " for 127.0.0.1.\n"},
      {"trust off", "The pin is removed.\n"},
      {"trust off", "No key is pinned.\n"},
      {"trust ca missing.pem", "Error: the tls_ca_file " + h.home.path +
                                   "/missing.pem cannot be used: No such file or directory. Nothing stored.\n"},
      {"trust ca other-ca.pem", "The server's certificate does not verify with " + h.home.path +
                                    "/other-ca.pem: SSL certificate problem: self-signed certificate in "
                                    "certificate chain. Nothing stored.\n"},
      {"trust ca lab-ca.pem",
       "The server's certificate verifies with " + h.home.path + "/lab-ca.pem; it is the tls_ca_file now.\n"},
  };
  for (const auto& [line, shown] : cases) EXPECT_EQ(command(s, line), shown) << line;
  EXPECT_EQ(requests(sim), 0);
  s.type_line("exit");
  EXPECT_EQ(s.wait(), 0);
  expected["tls_ca_file"] = h.home.path + "/lab-ca.pem";
  EXPECT_EQ(read_record(h), expected);
}

// A server that cannot be reached gives the record "test" gives, stores
// nothing, and leaves the console unedited.
TEST(TrustOnATerminal, AnUnreachableServerStoresNothing) {
  enter_private_network();  // nothing listens on 127.0.0.1:9 there
  Vsim sim;
  DialogHome h;
  const ConfigRecord before = write_for(h, sim, 9);
  PtySession s = start_console(h);
  for (const std::string& line : {std::string("trust"), "trust " + KEY_PIN}) {
    s.type_line(line);
    std::string out = plain(s.until("\n> "));
    EXPECT_NE(out.find("| ERROR    | ConnectionError"), std::string::npos) << out;
    EXPECT_NE(out.find("Traceback"), std::string::npos) << out;
  }
  s.type_line("exit");
  EXPECT_EQ(s.wait(), 0);
  EXPECT_EQ(plain(s.rest()).find("Saving"), std::string::npos);
  EXPECT_EQ(read_record(h), before);
}

}  // namespace
}  // namespace ostrel::test
