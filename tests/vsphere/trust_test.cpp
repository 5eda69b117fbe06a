// Trusting the server's certificate, end to end: the certificates a client
// meets (signed by a CA no system store holds, self-signed, for another
// name, expired, and a key that changed since it was pinned) against the
// ways of trusting them (the system store, tls_ca_file, tls_pin, insecure
// alone). Each cell runs `create -n 0`, which logs in and makes nothing, and
// reads the simulator's counts: a refusal must reach it with no request at
// all, so neither a log-in nor the password.

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "server/tls_trust.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/scenario.h"
#include "support/tls.h"
#include "support/vsim.h"

namespace ostrel::test {
namespace {

using nlohmann::json;

const std::string KEY_FILE = std::string(OSTREL_TESTDATA) + "/tls/server-key.pem";
// The pin of KEY_FILE (testdata/tls/README.md).
const std::string KEY_PIN = "sha256//nc9PFXMwliIGJZXM2560Ptve9GYc5dfSuLLttzump24=";

// What a simulator saw: log-ins, SOAP calls, and the TLS counts.
struct Seen {
  int logins = 0, calls = 0, hellos = 0, handshakes = 0, requests = 0;
};

Seen seen(const Vsim& sim) {
  Seen s;
  for (const auto& e : sim.get_json("/vsim/events")) s.logins += e["event"] == "Login";
  s.calls = sim.get_json("/vsim/calls")["total"];
  json t = sim.get_json("/vsim/tls");
  s.hellos = t["hellos"];
  s.handshakes = t["handshakes"];
  s.requests = t["requests"];
  return s;
}

Seen operator-(const Seen& a, const Seen& b) {
  return {a.logins - b.logins, a.calls - b.calls, a.hellos - b.hellos, a.handshakes - b.handshakes,
          a.requests - b.requests};
}

// The records of a run's console other than DEBUG, as "LEVEL    | text";
// the passphrase prompt, which has no line of its own, left out.
std::vector<std::string> records_of_run(const RunResult& r) {
  std::string out = r.out;
  for (size_t at; (at = out.find("Passphrase: ")) != std::string::npos;) out.erase(at, 12);
  std::vector<std::string> records;
  for (const auto& t : record_texts(out))
    if (t.rfind("DEBUG", 0) != 0) records.push_back(t);
  return records;
}

std::string presented_pin(const Vsim& sim) {
  return tls::facts_of(tls::presented_chain({.server = sim.host(), .port = sim.port(), .insecure = true}).front())
      .pin;
}

TEST(ServerTrust, CertificatesAgainstTheWaysOfTrustingThem) {
  enter_private_network();
  struct Server {
    const char* label;
    std::vector<std::string> flags;
    std::unique_ptr<Vsim> sim;
  } servers[] = {
      {"private CA", {"-key-file", KEY_FILE}, nullptr},
      {"self-signed", {"-cert", "self-signed", "-key-file", KEY_FILE}, nullptr},
      {"other name", {"-cert-hosts", "vcenter.other.test", "-key-file", KEY_FILE}, nullptr},
      {"expired", {"-cert", "expired", "-key-file", KEY_FILE}, nullptr},
      {"changed key", {}, nullptr},  // a key of its own, not the pinned one
  };
  for (auto& s : servers) s.sim = std::make_unique<Vsim>(s.flags);

  enum Mode { SYSTEM_STORE, CA_FILE, PIN, PIN_INSECURE, INSECURE };
  const char* mode_names[] = {"system store", "tls_ca_file", "tls_pin", "tls_pin, insecure true", "insecure"};
  auto overrides = [&](Mode m, const Vsim& sim) -> std::string {
    switch (m) {
      case SYSTEM_STORE:
        return R"({"insecure": false})";
      case CA_FILE:
        return json{{"insecure", false}, {"tls_ca_file", sim.ca_file()}}.dump();
      case PIN:
        return json{{"insecure", false}, {"tls_pin", KEY_PIN}}.dump();
      case PIN_INSECURE:  // the pin decides, whatever insecure says
        return json{{"insecure", true}, {"tls_pin", KEY_PIN}}.dump();
      case INSECURE:
        return R"({"insecure": true})";
    }
    return "{}";
  };
  const std::string IN_CHAIN = "self-signed certificate in certificate chain";
  const std::string SELF = "self-signed certificate";
  const std::string NAME = "SSL: no alternative certificate subject name matches target host name '127.0.0.1'";
  const std::string EXPIRED = "certificate has expired";
  const std::string PIN_MISMATCH = "pin";
  // Per server, per mode: empty for a log-in, else what refused it.
  const std::string expected[5][5] = {
      {IN_CHAIN, "", "", "", ""},
      {SELF, SELF, "", "", ""},
      {IN_CHAIN, NAME, "", "", ""},
      {IN_CHAIN, EXPIRED, "", "", ""},
      {IN_CHAIN, "", PIN_MISMATCH, PIN_MISMATCH, ""},
  };

  std::ostringstream table;
  table << "certificate | mode | status | log-in seen | hellos/handshakes/requests | record\n";
  for (size_t si = 0; si < std::size(servers); ++si) {
    const Vsim& sim = *servers[si].sim;
    for (Mode m : {SYSTEM_STORE, CA_FILE, PIN, PIN_INSECURE, INSECURE}) {
      SCOPED_TRACE(std::string(servers[si].label) + ", " + mode_names[m]);
      const std::string& refusal = expected[si][m];
      TempHome h;
      write_tool_config(h, sim, overrides(m, sim));
      Seen before = seen(sim);
      RunResult r = h.ostrel({"create", "ubuntu", "web", "-n", "0", "-o", h.path + "/results.json"},
                             {.stdin_text = std::string(Scenario::PASSPHRASE) + "\n"});
      Seen d = seen(sim) - before;
      std::vector<std::string> records = records_of_run(r);
      ASSERT_FALSE(records.empty()) << r.out << r.err;
      table << servers[si].label << " | " << mode_names[m] << " | " << r.status << " | "
            << (d.logins ? "yes" : "no") << " | " << d.hellos << "/" << d.handshakes << "/" << d.requests;
      for (const auto& t : records)
        if (!refusal.empty() || t.rfind("SUCCESS", 0) == 0) table << " | " << t;
      table << "\n";

      if (refusal.empty()) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(d.logins, 1) << r.out;
        EXPECT_NE(r.out.find("| SUCCESS  | Connected to "), std::string::npos) << r.out;
        continue;
      }
      // Refused: status 1, the -o file stopped on the ERROR, and nothing
      // reached the server beyond the handshakes.
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_EQ(d.logins, 0);
      EXPECT_EQ(d.calls, 0);
      EXPECT_EQ(d.requests, 0);
      json results = json::parse(read_file(h.path + "/results.json"));
      ASSERT_GE(records.size(), 1u);
      const std::string error = records.front().substr(records.front().find("| ") + 2);
      EXPECT_EQ(results["stopped"], error);
      EXPECT_EQ(r.out.find(sim.password()), std::string::npos);
      if (refusal == PIN_MISMATCH) {
        // Both handshakes went through: the key was judged after each.
        EXPECT_EQ(d.hellos, 2);
        EXPECT_EQ(d.handshakes, 2);
        EXPECT_EQ(records[0], (std::string(
                               "ERROR    | The TLS key of 127.0.0.1:" + std::to_string(sim.port()) +
                               " is not the pinned one: pinned " + KEY_PIN + ", presented " + presented_pin(sim) +
                               "; nothing was sent.")));
        continue;
      }
      // The refused handshake, then the one that read the certificate. The
      // name is judged once the handshake is through, the chain within it.
      EXPECT_EQ(d.hellos, 2);
      EXPECT_EQ(d.handshakes, refusal == NAME ? 2 : 1);
      const std::string prefix = refusal == NAME ? "" : "SSL certificate problem: ";
      ASSERT_GE(records.size(), 2u) << r.out;
      EXPECT_EQ(records[0], "ERROR    | SSL Error: " + prefix + refusal + " (" + sim.url() + ")");
      const std::string issuer = si == 1 ? "CN=127.0.0.1" : "CN=vsim test CA";
      const std::string subject = si == 2 ? "CN=vcenter.other.test" : "CN=127.0.0.1";
      const std::regex info("INFO     \\| The server presents the key " + std::string(si == 4 ? "sha256//\\S{44}" : KEY_PIN) +
                            " \\(certificate SHA256:[A-Za-z0-9+/]{43}, issued to " + subject + ", by " + issuer +
                            ", valid until \\d{4}-\\d\\d-\\d\\d\\)\\. To trust it: " + OSTREL_BINARY +
                            " config, then trust\\.");
      EXPECT_TRUE(std::regex_match(records[1], info)) << records[1];
    }
  }
  std::cout << table.str();
}

// A CA file that cannot serve stops the log-in before any connection, with
// the file named; a relative one is found beside the configuration file.
// With insecure true and no pin it is not used, and one WARNING says so.
TEST(ServerTrust, ACaFileIsCheckedBeforeAnyConnection) {
  enter_private_network();
  Vsim sim;
  const struct {
    std::string title;
    std::string file;     // the value of tls_ca_file
    std::string content;  // written to ~/.ostrel/FILE when not empty
    bool insecure;
    std::string record;  // the first record after the passphrase
  } cases[] = {
      {"missing", "missing.pem", "", false, "ERROR    | Error: the tls_ca_file HOME/.ostrel/missing.pem cannot be used: No such file or directory."},
      {"no certificate", "notes.pem", "the CA is on the wiki\n", false,
       "ERROR    | Error: the tls_ca_file HOME/.ostrel/notes.pem cannot be used: it holds no certificate."},
      {"relative, beside the file", "ca.pem", "CA", false, "SUCCESS  | Connected to "},
      {"insecure true", "missing.pem", "", true, "WARNING  | tls_ca_file is not used while insecure is true."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    TempHome h;
    write_tool_config(h, sim, json{{"insecure", c.insecure}, {"tls_ca_file", c.file}}.dump());
    if (c.content == "CA")
      write_file(h.path + "/.ostrel/" + c.file, read_file(sim.ca_file()));
    else if (!c.content.empty())
      write_file(h.path + "/.ostrel/" + c.file, c.content);
    Seen before = seen(sim);
    RunResult r = h.ostrel({"create", "ubuntu", "web", "-n", "0"},
                           {.stdin_text = std::string(Scenario::PASSPHRASE) + "\n"});
    Seen d = seen(sim) - before;
    std::vector<std::string> records = records_of_run(r);
    std::string expected = c.record;
    if (auto at = expected.find("HOME"); at != std::string::npos) expected.replace(at, 4, h.path);
    bool found = false;
    for (const auto& t : records) found = found || t.rfind(expected, 0) == 0;
    EXPECT_TRUE(found) << r.out;
    const bool refused = c.record.rfind("ERROR", 0) == 0;
    EXPECT_EQ(r.status, refused ? 1 : 0) << r.out << r.err;
    if (refused) EXPECT_EQ(d.hellos, 0) << "a connection was made";
    if (c.insecure) EXPECT_EQ(d.logins, 1);
  }
}

// tls_ca_file is the only anchor: libcurl's default certificate directory,
// which it searches beside any file it is given, is not used then.
TEST(ServerTrust, ACaFileReplacesTheSystemDirectoryToo) {
  enter_private_network();
  Vsim sim;
  TempDir certs("system-certs");
  trust_ca_directory_in_this_process(sim.ca_file(), certs.path + "/certs");
  const std::string other_ca = std::string(OSTREL_TESTDATA) + "/tls/esx01.pem";
  const struct {
    std::string overrides;
    bool connects;
  } cases[] = {
      {R"({"insecure": false})", true},  // the directory alone trusts the simulator's CA
      {json{{"insecure", false}, {"tls_ca_file", other_ca}}.dump(), false},
      {json{{"insecure", false}, {"tls_ca_file", sim.ca_file()}}.dump(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.overrides);
    TempHome h;
    write_tool_config(h, sim, c.overrides);
    RunResult r = h.ostrel({"create", "ubuntu", "web", "-n", "0"},
                           {.stdin_text = std::string(Scenario::PASSPHRASE) + "\n"});
    EXPECT_EQ(r.status, c.connects ? 0 : 1) << r.out << r.err;
    EXPECT_EQ(r.out.find("| SUCCESS  | Connected to ") != std::string::npos, c.connects) << r.out;
  }
}

// A host's self-signed certificate, fetched from the host, serves as its own
// anchor: chain and name are both checked against it.
TEST(ServerTrust, ASelfSignedCertificateIsItsOwnAnchor) {
  enter_private_network();
  TempDir dir("self-signed");
  const std::string cert = dir.path + "/host.pem";
  Vsim sim({"-cert", "self-signed", "-cert-out", cert});
  TempHome h;
  write_tool_config(h, sim, json{{"insecure", false}, {"tls_ca_file", cert}}.dump());
  RunResult r = h.ostrel({"create", "ubuntu", "web", "-n", "0"}, {.stdin_text = std::string(Scenario::PASSPHRASE) + "\n"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("| SUCCESS  | Connected to "), std::string::npos) << r.out;
}

}  // namespace
}  // namespace ostrel::test
