// The create command with fixed addresses (-ip, -gw, -dns, -domain,
// -ip-by): values that do not hold stop it before anything is cloned, the
// check run lists each machine's address, and on a vCenter the machines are
// ready by guest customization on namespace guests that serve on the fixed
// addresses (or end at a customization that failed).

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>
#include <nlohmann/json.hpp>

#include "support/scenario.h"
#include "support/tmux_screen.h"

namespace ostrel::test {
namespace {

// A console for the test's XML report: the root passwords (records and the
// table's last column) masked.
std::string for_report(const std::string& console) {
  std::string out = std::regex_replace(console, std::regex("(Password for root: )\\S+"), "$1********");
  return std::regex_replace(out, std::regex("  [A-Za-z0-9]{12}(?=\\n)"), "  ********");
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
  return n;
}

struct RefusalCase {
  std::vector<std::string> words;  // after "create ubuntu"
  std::string error;
};

// Each case: one ERROR record with its text, status 1, nothing cloned.
void expect_refused(Scenario& s, const std::vector<RefusalCase>& cases) {
  for (const auto& c : cases) {
    std::vector<std::string> args = {"create", "ubuntu"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    auto r = s.ostrel(args);
    EXPECT_EQ(r.status, 1) << c.error << "\n" << r.out;
    EXPECT_NE(r.out.find("| ERROR    | " + c.error + "\n"), std::string::npos) << r.out;
    // Each command and the records it logged, in the test's XML report.
    std::string words = "ostrel";
    for (const auto& a : args) words += " " + a;
    std::string records;
    for (const auto& t : record_texts(r.out)) records += "\n  " + t;
    ::testing::Test::RecordProperty("case_" + std::to_string(&c - cases.data() + 1),
                                    words + " -> status " + std::to_string(r.status) + records);
    EXPECT_EQ(count_of(r.out, "| ERROR    |"), 1u) << r.out;
    EXPECT_EQ(r.out.find("Address"), std::string::npos) << r.out;
    EXPECT_FALSE(result_table_of(r.out).found) << r.out;
  }
  EXPECT_FALSE(s.vsim().get_json("/vsim/calls")["methods"].contains("CloneVM_Task"));
  EXPECT_EQ(s.vsim().get_json("/vsim/vms").size(), 1u);
}

TEST(CreateAddressing, ValuesThatDoNotHoldStopTheCommandBeforeAnyClone) {
  ScenarioOptions o;
  o.guests = 1;
  Scenario s(o);
  s.write_config();
  const std::vector<RefusalCase> cases = {
      {{"web", "-n", "3", "-ip", "10.0.0.11"},
       "Error: the value after -ip must be an IPv4 address and a prefix length from 8 to 32, such as "
       "10.0.0.11/24, not '10.0.0.11'."},
      {{"web", "-n", "3", "-ip", "10.0.0.11/33"},
       "Error: the value after -ip must be an IPv4 address and a prefix length from 8 to 32, such as "
       "10.0.0.11/24, not '10.0.0.11/33'."},
      {{"web", "-n", "10", "-ip", "10.0.0.250/24"},
       "Error: -ip 10.0.0.250/24 leaves no room for 10 machines in 10.0.0.0/24."},
      {{"web", "-ip", "10.0.0.0/24"}, "Error: -ip 10.0.0.0/24 leaves no room for 1 machine in 10.0.0.0/24."},
      {{"web", "-n", "3", "-ip", "10.0.0.11/24", "-gw", "10.0.1.1"},
       "Error: the gateway 10.0.1.1 is not a free address of 10.0.0.0/24."},
      {{"web", "-n", "3", "-ip", "10.0.0.11/24", "-gw", "10.0.0.13"},
       "Error: the gateway 10.0.0.13 is not a free address of 10.0.0.0/24."},
      {{"web", "-ip", "10.0.0.11/24", "-dns", "10.0.0.2,10.0.0.3,10.0.0.4,10.0.0.5"},
       "Error: the value after -dns must be up to three IPv4 addresses separated by commas, not "
       "'10.0.0.2,10.0.0.3,10.0.0.4,10.0.0.5'."},
      {{"web", "-ip", "10.0.0.11/24", "-dns", "ns1.lab"},
       "Error: the value after -dns must be up to three IPv4 addresses separated by commas, not 'ns1.lab'."},
      {{"web", "-ip", "10.0.0.11/24", "-domain", "lab_example"},
       "Error: the value after -domain must be a DNS domain name, not 'lab_example'."},
      {{"web", "-n", "3", "-gw", "10.0.0.1", "-dns", "10.0.0.2"}, "Error: -gw, -dns, -domain and -ip-by need -ip."},
      {{"web", "-ip-by", "cloud-init"}, "Error: -gw, -dns, -domain and -ip-by need -ip."},
      {{"web", "-ip", "10.0.0.11/24", "-ip-by", "dhcp"},
       "Error: the value after -ip-by must be customization or cloud-init, not 'dhcp'."},
      {{"web_1", "-ip", "10.0.0.11/24"},
       "Error: 'web_1' is not a valid host name (letters, digits and hyphens, at most 63)."},
  };
  expect_refused(s, cases);
}

TEST(CreateAddressing, AStandaloneHostHasNoCustomization) {
  ScenarioOptions o;
  o.guests = 1;
  o.vsim_flags = {"-model", "ESX"};
  Scenario s(o);
  s.write_config();
  expect_refused(s, {{{"web", "-ip", "10.0.0.11/24", "-ip-by", "customization"},
                      "Error: -ip-by customization needs a vCenter; a standalone host takes -ip-by cloud-init."}});
}

TEST(CreateAddressing, ATemplateWithoutAdapterIsRefusedOnEitherRoute) {
  ScenarioOptions o;
  o.guests = 1;
  o.vsim_flags = {"-template-without-nic"};
  Scenario s(o);
  s.write_config();
  expect_refused(s, {{{"web", "-ip", "10.0.0.11/24"}, "Template has no network adapter: ubuntu-template"},
                     {{"web", "-ip", "10.0.0.11/24", "-ip-by", "cloud-init"},
                      "Template has no network adapter: ubuntu-template"}});
}

TEST(CreateAddressing, TheCheckRunListsEveryMachinesAddress) {
  ScenarioOptions o;
  o.guests = 1;
  Scenario s(o);
  s.write_config();
  auto r = s.ostrel({"create", "ubuntu", "web", "-n", "3", "-ip", "10.0.0.11/24", "-gw", "10.0.0.1", "-dns",
                     "10.0.0.2", "-domain", "lab.example", "-check", "1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("| INFO     | Addresses: 10.0.0.11/24 to 10.0.0.13/24 by customization, gateway 10.0.0.1, "
                       "DNS 10.0.0.2, domain lab.example\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Clone settings: datastore 'datastore1', the default resource pool, the datacenter's VM "
                       "folder, addresses by customization, powered on\n"
                       "Addresses by customization:\n"
                       "  web-1 10.0.0.11/24\n"
                       "  web-2 10.0.0.12/24\n"
                       "  web-3 10.0.0.13/24\n"
                       "Machines at once: 2\n"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(s.vsim().get_json("/vsim/calls")["methods"].contains("CloneVM_Task"));
}

// What the guest shows of the login: the address the session reached, and
// the address the plans are told.
const char kAddressPlan[] = R"(after-reboot:
  check:
    - echo "reached $(echo $SSH_CONNECTION | cut -d' ' -f3) told $OSTREL_IPV4"
)";

const std::vector<std::string> kFixed = {"10.0.0.11", "10.0.0.12", "10.0.0.13"};

ScenarioOptions fixed_guests(size_t count, std::vector<std::string> flags = {}) {
  ScenarioOptions o;
  o.guests = static_cast<int>(count);
  o.guest_options.addresses.assign(kFixed.begin(), kFixed.begin() + count);
  // Addresses no guest serves: without the customization's address no
  // login could reach a guest.
  o.vsim_flags = {"-ip-pool", "192.0.2.1,192.0.2.2,192.0.2.3", "-customization-delay", "200ms"};
  o.vsim_flags.insert(o.vsim_flags.end(), flags.begin(), flags.end());
  return o;
}

TEST(CreateAddressing, ThreeMachinesReadyByCustomizationOnTheirFixedAddresses) {
  Scenario s(fixed_guests(3));
  s.write_config();
  s.write_plan("plan.yml", kAddressPlan);
  auto r = s.ostrel({"create", "ubuntu", "web", "-n", "3", "-ip", "10.0.0.11/24", "-gw", "10.0.0.1", "-dns",
                     "10.0.0.2", "-f", "plan.yml", "-o", "results.json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ::testing::Test::RecordProperty("console", for_report(r.out));
  const auto results = nlohmann::json::parse(read_file(s.workdir() + "/results.json"));
  const std::string record =
      "| INFO     | Addresses: 10.0.0.11/24 to 10.0.0.13/24 by customization, gateway 10.0.0.1, DNS 10.0.0.2\n";
  ASSERT_NE(r.out.find(record), std::string::npos) << r.out;
  EXPECT_LT(r.out.find(record), r.out.find("Cloning from"));
  EXPECT_NE(s.creation_log("web.log").find(record), std::string::npos);

  auto table = result_table_of(r.out);
  ASSERT_EQ(table.rows.size(), 3u) << r.out;
  for (size_t i = 0; i < 3; ++i) {
    const std::string name = "web-" + std::to_string(i + 1);
    SCOPED_TRACE(name);
    const auto recs = records_of(r.out, name);
    EXPECT_NE(std::find(recs.begin(), recs.end(), "[" + name + "] IPv4: " + kFixed[i]), recs.end()) << r.out;
    EXPECT_NE(std::find(recs.begin(), recs.end(), "[" + name + "] > reached " + kFixed[i] + " told " + kFixed[i]),
              recs.end())
        << r.out;
    EXPECT_EQ(table.rows[i].ipv4, kFixed[i]);
    EXPECT_EQ(results["machines"][i]["ipv4"], kFixed[i]);
    EXPECT_EQ(table.rows[i].outcome, "ready");
    EXPECT_EQ(s.guests().read_guest_file(static_cast<int>(i + 1), "/etc/hostname"), name + "\n");
    nlohmann::json vm;
    for (const auto& m : s.vsim().get_json("/vsim/vms"))
      if (m["name"] == name) vm = m;
    ASSERT_TRUE(vm["customization"].is_object()) << vm.dump(1);
    EXPECT_EQ(vm["customization"]["state"], "succeeded");
    EXPECT_EQ(vm["customization"]["host_name"], name);
    EXPECT_EQ(vm["customization"]["domain"], "localdomain");
    EXPECT_EQ(vm["customization"]["adapters"], nlohmann::json::array({kFixed[i] + "/255.255.255.0 via 10.0.0.1"}));
  }
}

// On a terminal the status line shows the wait for the customization as a
// step of its own, with the time in it counting (a second or more: the line
// holds the step while it lasts). Any such second will do: a busy machine
// may draw the line less than once a second.
TEST(CreateAddressing, TheStatusLineShowsTheCustomizationStep) {
  ScenarioOptions o = fixed_guests(1, {"-customization-delay", "3s"});
  Scenario s(o);
  s.write_config();
  TmuxScreen term({OSTREL_BINARY, "create", "ubuntu", "web", "-ip", "10.0.0.11/24"},
                  {{"HOME", s.home().path}, {"TERM", "tmux-256color"}}, s.workdir(), 120, 40);
  ASSERT_TRUE(term.wait_for("Passphrase:", std::chrono::seconds(20))) << term.screen();
  term.type_line(Scenario::PASSPHRASE);
  ASSERT_TRUE(term.wait_for(" web customization 0:0", std::chrono::seconds(60))) << term.screen();
  const std::regex counting(" web customization 0:0[1-9]");
  bool seen = false;
  std::string screen;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !seen && std::chrono::steady_clock::now() < until;) {
    screen = term.screen();
    seen = std::regex_search(screen, counting);
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(seen) << screen;
  ASSERT_EQ(term.wait(std::chrono::seconds(120)), 0) << term.everything();
}

// A guest that restarts once more after its customization reported success
// ends the first session before the password is set: the first login is
// tried again and the machine gets ready.
TEST(CreateAddressing, AFirstSessionLostAfterTheCustomizationIsTriedAgain) {
  ScenarioOptions o = fixed_guests(1);
  // The first command of the first session (the boot id read) ends the
  // session's shell, as a guest going down does.
  o.guest_options.all.replaced_programs["/usr/bin/cat"] =
      "#!/bin/sh\nif [ -e /run/lose-once ]; then rm -f /run/lose-once; kill -KILL $PPID; fi\n"
      "exec busybox cat \"$@\"\n";
  Scenario s(o);
  write_file(s.guests().guest_root_dir(1) + "/../run/lose-once", "");
  s.write_config();
  auto r = s.ostrel({"create", "ubuntu", "web", "-ip", "10.0.0.11/24"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(result_table_of(r.out).rows.at(0).outcome, "ready") << r.out;
  const std::string log = s.creation_log("web.log");
  EXPECT_NE(log.find("[web] [SSH] First session to 10.0.0.11 lost before the password was set"), std::string::npos)
      << log;
  EXPECT_EQ(r.out.find("Unhandled error"), std::string::npos) << r.out;
}

// A failed customization ends its machine before any login, with the
// server's reason (or its message, from a server that sends no reason);
// the other machine goes on.
TEST(CreateAddressing, AFailedCustomizationEndsItsMachineBeforeAnyLogin) {
  struct Case {
    std::vector<std::string> flags;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {{},
       "CustomizationNetworkSetupFailed: Customization of the guest operating system is not supported due to the "
       "given reason: the network configuration of web-2 failed on purpose"},
      {{"-customization-no-reason", "-customization-fail-type", "CustomizationUnknownFailure"},
       "CustomizationUnknownFailure: An error occurred while setting up network properties of the guest OS. See "
       "the log file /var/log/vmware-imc/toolsDeployPkg.log in the guest OS for details."},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::vector<std::string> flags = {"-customization-fail", "web-2"};
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    Scenario s(fixed_guests(2, flags));
    s.write_config();
    auto r = s.ostrel({"create", "ubuntu", "web", "-n", "2", "-ip", "10.0.0.11/24", "-cpu", "2"});
    EXPECT_EQ(r.status, 1) << r.out;
    // The clone settings say the route, and the addresses follow them.
    const size_t settings = r.out.find("| INFO     | Clone settings: 2 CPUs, addresses by customization\n");
    ASSERT_NE(settings, std::string::npos) << r.out;
    EXPECT_LT(settings, r.out.find("| INFO     | Addresses: 10.0.0.11/24 to 10.0.0.12/24 by customization\n"));
    EXPECT_EQ(records_of(r.out, "web-2"),
              (std::vector<std::string>{"[web-2] Cloning from 'ubuntu-template'", "[web-2] Cloned",
                                        "[web-2] Waiting VirtualMachine..",
                                        "[web-2] Customization failed: " + c.failure}))
        << r.out;
    EXPECT_NE(r.out.find("| ERROR    | [web-2] Customization failed: " + c.failure + "\n"), std::string::npos);
    auto table = result_table_of(r.out);
    ASSERT_EQ(table.rows.size(), 2u) << r.out;
    EXPECT_EQ(table.rows[0].outcome, "ready");
    EXPECT_EQ(table.rows[0].ipv4, "10.0.0.11");
    EXPECT_EQ(table.rows[1], (TableRow{"web-2", "-", "customization failed", ""}));
    EXPECT_EQ(table.counts, "2 machines: 1 ready, 1 failed");
    EXPECT_EQ(s.guests().reboots(2), 0);
    // The console of each case, in the test's XML report (--gtest_output).
    ::testing::Test::RecordProperty("console_" + std::to_string(i + 1), for_report(r.out));
  }
}

}  // namespace
}  // namespace ostrel::test
