// A configuration file as an administrator edits it by hand (several lines,
// indented, the port written as a number), read by the program and used to
// reach the simulator.

#include <gtest/gtest.h>

#include <string>

#include "config/envelope.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/vsim.h"

namespace ostrel::test {
namespace {

// The console's `test` logs in with the file's settings; the port is the
// simulator's, written as a JSON number or as a text of digits, and values
// that are no port number are refused with the key named, before the
// passphrase is asked, by the console and by create alike.
TEST(HandEditedConfig, PortAsANumberOrATextOfDigits) {
  enter_private_network();
  Vsim sim;
  const std::string envelope = config::seal_envelope(Secret(sim.password()), Secret(std::string_view("pp")));
  const std::string port = std::to_string(sim.port());
  struct Case {
    std::string port_value;  // as written in the file
    bool connects;
  } cases[] = {
      {port, true},
      {"\"" + port + "\"", true},
      {port + ".0", false},
      {"-" + port, false},
      {"99999", false},
      {"\"" + port + " \"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port_value);
    TempHome h;
    std::filesystem::create_directories(h.path + "/.ostrel");
    write_file(h.path + "/.ostrel/config.json",
               "{\n"
               "    \"server\": \"" + sim.host() + "\",\n"
               "    \"user\": \"" + sim.user() + "\",\n"
               "    \"password\": \"" + envelope + "\",\n"
               "    \"insecure\": true,\n"
               "    \"datacenter\": \"DC0\",\n"
               "    \"datastore\": \"datastore1\",\n"
               "    \"resource_pool\": null,\n"
               "    \"port\": " + c.port_value + "\n"
               "}\n");
    RunResult r = h.ostrel({"config"}, {.stdin_text = "test\npp\nexit\n"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const bool connected = r.out.find("| SUCCESS  | Connected to ") != std::string::npos;
    EXPECT_EQ(connected, c.connects) << r.out;
    if (c.connects) continue;
    const std::string refused = "configuration key 'port' must hold a port number from 1 to 65535";
    EXPECT_NE(r.out.find(refused), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Passphrase:"), std::string::npos) << r.out;
    r = h.ostrel({"create", "ubuntu", "web"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(refused), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Passphrase:"), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace ostrel::test
