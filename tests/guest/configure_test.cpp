// The guest configuration sequence end to end: a clone on the vSphere
// simulator whose address is a real sshd guest, rebooted through the
// simulator's RebootGuest hook. Timing paths run on a fake clock.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "common/clock.h"
#include "common/runtime.h"
#include "create/addressing.h"
#include "guest/configure.h"
#include "guest/fixed_address.h"
#include "guest/outcome.h"
#include "program/ostrel.h"
#include "server/vim.h"
#include "support/fake_time.h"
#include "support/guests.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/vsim.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::GuestOptions;
using test::GuestPool;
using test::LogCapture;
using test::StdoutCapture;

// One guest, the simulator handing its address to clones, a logged-in
// session, and a working directory holding the key file "rsa" and the plans
// as the current directory.
class Sequence {
 public:
  Sequence(GuestOptions guest_options, std::vector<std::string> flags, const std::string& hook = "")
      : pool(1, guest_options), sim(with_guest(flags, hook)) {
    vim::LoginParams login{sim.host(), sim.port(), sim.user(), Secret(sim.password()), true};
    session = vim::Session::login(login);
    vim::MoRef dc;
    for (const auto& ref : session->read_refs(session->content().root_folder, "childEntity"))
      if (ref.type == "Datacenter") dc = ref;
    vm_folder = *session->read_ref(dc, "vmFolder");
    auto view = session->create_container_view(vm_folder, {"VirtualMachine"}, true);
    for (const auto& [ref, name] : session->view_objects_with_names(view, "VirtualMachine"))
      if (name == "ubuntu-template") template_ref = ref;
    session->destroy_view(view);

    std::string tmpl = (fs::temp_directory_path() / "ostrel-configure-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    saved_cwd = fs::current_path();
    saved_args = runtime().args;
    fs::current_path(dir);
    pool.write_key(dir);
  }
  ~Sequence() {
    fs::current_path(saved_cwd);
    runtime().args = saved_args;
    std::error_code ec;
    fs::remove_all(dir, ec);
    try {
      session->logout();
    } catch (const std::exception&) {
      // A session the server already ended.
    }
  }

  // Clones the template under `name`, powered on, with this guest
  // customization when one is given.
  vim::Object clone(const std::string& name, std::optional<vim::Customization> customization = std::nullopt) {
    vim::CloneSpec spec;
    spec.power_on = true;
    spec.customization = std::move(customization);
    auto task = session->clone_vm(template_ref, vm_folder, name, spec);
    for (int i = 0; i < 200; ++i) {
      auto info = session->task_info(task);
      if (info.state == "success") {
        names[info.result->value] = name;
        return session->object(*info.result);
      }
      if (info.state == "error") throw std::runtime_error("clone failed: " + info.error_text);
      std::this_thread::sleep_for(50ms);
    }
    throw std::runtime_error("clone did not end");
  }
  // What the sequence is told of a machine clone() made: the name it was
  // cloned under, the plans loaded.
  guest::MachineContext machine(const vim::Object& vm, std::optional<guest::FixedAddress> fixed = std::nullopt) {
    return {.name = names.at(vm.ref.value), .plans = app.cmds, .fixed = std::move(fixed)};
  }
  // Waits in real time until the machine reports an IPv4 address.
  void wait_for_address(const vim::Object& vm) {
    for (int i = 0; i < 200; ++i) {
      if (!Ostrel::_get_vm_ip(vm).first.empty()) return;
      std::this_thread::sleep_for(50ms);
    }
    throw std::runtime_error("no address");
  }
  void plans(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<std::string> f;
    for (const auto& [path, text] : files) {
      test::write_file(path, text);
      f.push_back(path);
    }
    runtime().args = {{"f", f}};
    app._load_yml();
  }
  int calls(const std::string& method) const {
    auto j = sim.get_json("/vsim/calls");
    return j["methods"].value(method, 0);
  }

  GuestPool pool;
  test::Vsim sim;
  std::shared_ptr<vim::Session> session;
  vim::MoRef vm_folder, template_ref;
  Ostrel app;
  fs::path dir;
  std::map<std::string, std::string> names;  // of each machine clone() made, by its reference

 private:
  std::vector<std::string> with_guest(std::vector<std::string> flags, const std::string& hook) {
    flags.insert(flags.end(), {"-ip-pool", pool.ip(1), "-reboot-hook", hook.empty() ? pool.reboot_hook() : hook,
                               "-identity-hook", pool.identity_hook()});
    return flags;
  }
  fs::path saved_cwd;
  OptionTable saved_args;
};

// A clock that only moves when the sequence pauses.
using test::FakeTime;

// Records as "LEVEL text" (first line), DEBUG records left out.
std::vector<std::string> above_debug(const LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& r : logs.records())
    if (r.level != log::Level::Debug) {
      std::string s = test::to_string(r);
      out.push_back(s.substr(0, s.find('\n')));
    }
  return out;
}

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// Every regular file below `dir` whose content holds `text`.
std::vector<std::string> files_holding(const fs::path& dir, const std::string& text) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied))
    if (e.is_regular_file() && contains(test::read_file(e.path().string()), text))
      out.push_back(e.path().string());
  return out;
}

// The DEBUG records about the guest's host key.
std::vector<std::string> host_key_records(const LogCapture& logs, const std::string& tag) {
  std::vector<std::string> out;
  for (const auto& r : logs.records())
    if (r.level == log::Level::Debug && r.text.starts_with(tag + "[SSH] Host key of ")) out.push_back(r.text);
  return out;
}

// The SHA256 fingerprint of the guests' host key, as ssh-keygen gives it.
std::string fingerprint(const GuestPool& pool) {
  std::string path = (fs::temp_directory_path() / ("ostrel-host-" + std::to_string(getpid()) + ".pub")).string();
  test::write_file(path, pool.host_public_key());
  test::RunResult r = test::run({"ssh-keygen", "-l", "-E", "sha256", "-f", path});
  fs::remove(path);
  std::string fp = r.out.substr(r.out.find("SHA256:"));
  return fp.substr(0, fp.find(' '));
}

std::string password_shown(const std::string& console, const std::string& name) {
  std::smatch m;
  std::regex re("\\[" + std::regex_replace(name, std::regex(R"([\^$.|?*+()\[\]{}\\])"), "\\$&") +
                "\\] Password for root: ([A-Za-z0-9]{12})\n");
  return std::regex_search(console, m, re) ? m[1].str() : "";
}

// The whole sequence on one guest with a hostile name: password changed to
// the one shown on the console (and nowhere else), the host name written
// literally, both phases' records, the after-reboot phase run on the
// rebooted system.
TEST(ConfigureSequence, EndToEndOnARealGuest) {
  GuestOptions options;
  options.reboot_delay = 1500ms;
  Sequence s(options, {"-ip-delay", "300ms", "-ipv6", "-nic-without-ip"});
  const std::string name = "web'1;touch pwned-a;$(touch pwned-b)`touch pwned-c`";
  s.plans({{"a.yml",
            "before-reboot:\n  setup:\n    - cat /proc/sys/kernel/random/boot_id\n    - echo prepared\n"
            "after-reboot:\n  check:\n    - cat /proc/sys/kernel/random/boot_id\n    - cat /etc/hostname\n"}});
  const std::string old_boot_id = s.pool.boot_id(1);
  auto vm = s.clone(name);

  LogCapture logs(true);
  StdoutCapture out;
  const guest::Outcome outcome = s.app._configure(vm, s.machine(vm));
  const std::string console = out.stop();
  const std::string tag = "[" + name + "] ";

  // The password: on the console only, and root's shadow entry is made from it.
  const std::string password = password_shown(console, name);
  ASSERT_EQ(password.size(), 12u) << console;
  EXPECT_EQ(outcome.end, guest::End::Ready);
  EXPECT_EQ(outcome.password.view(), password) << "the outcome holds the password the console showed";
  EXPECT_EQ(outcome.ipv4, s.pool.ip(1));
  EXPECT_TRUE(outcome.failed_plans.empty());
  EXPECT_TRUE(test::verify_password(password, s.pool.shadow_hash(1)));
  EXPECT_FALSE(contains(logs.raw(), password));
  for (const auto& r : logs.records()) EXPECT_FALSE(contains(r.text, "Password for root")) << r.text;

  EXPECT_EQ(s.pool.read_guest_file(1, "/etc/hostname"), name + "\n");
  for (const char* f : {"pwned-a", "pwned-b", "pwned-c"})
    EXPECT_FALSE(fs::exists(fs::path(s.pool.guest_root_dir(1)) / f)) << f;
  EXPECT_EQ(s.pool.reboots(1), 1);
  const std::string new_boot_id = s.pool.boot_id(1);
  ASSERT_NE(new_boot_id, old_boot_id);

  const std::string ip = s.pool.ip(1);
  auto got = above_debug(logs);
  const std::vector<std::string> expected = {
      "INFO " + tag + "Waiting VirtualMachine..",
      "INFO " + tag + "IPv4: " + ip,
      "INFO " + tag + "IPv6: fe80::250:56ff:fe07:107",
      "SUCCESS " + tag + "[SSH] Connected to " + ip + " as root (key_file='rsa')",
      "INFO " + tag + "[YML] Before-Reboot.",
      "INFO " + tag + "[YML] Executing a.yml..",
      "INFO " + tag + "[YML] setup. Steps: 2.",
      "INFO " + tag + "[YML] setup: 1/2",
      "INFO " + tag + "[YML] setup: 2/2",
      "INFO " + tag + "Rebooting",
      "SUCCESS " + tag + "[SSH] Connected to " + ip + " as root",
      "INFO " + tag + "[YML] After-Reboot.",
      "INFO " + tag + "[YML] check. Steps: 2.",
      "INFO " + tag + "< cat /proc/sys/kernel/random/boot_id",
      "INFO " + tag + "> " + new_boot_id,
      "INFO " + tag + "< cat /etc/hostname",
      "INFO " + tag + "> " + name,
  };
  ASSERT_EQ(got.size(), expected.size()) << ::testing::PrintToString(got);
  for (size_t i = 0; i < got.size(); ++i)
    if (i != 2) EXPECT_EQ(got[i], expected[i]) << i;
  EXPECT_TRUE(got[2].starts_with("INFO " + tag + "IPv6: fe80::")) << got[2];
  // The before-reboot phase ran on the system before the reboot.
  auto records = logs.records();
  auto uname = std::find_if(records.begin(), records.end(),
                            [&](const auto& r) { return r.text.starts_with(tag + "uname Linux"); });
  EXPECT_NE(uname, records.end());
  bool old_id_seen = false;
  for (const auto& r : records) old_id_seen |= r.level == log::Level::Debug && r.text == old_boot_id;
  EXPECT_TRUE(old_id_seen);
  // One host-key record per login that counted, worded for the first and
  // the later one.
  EXPECT_EQ(host_key_records(logs, tag),
            (std::vector<std::string>{tag + "[SSH] Host key of " + ip + ": " + fingerprint(s.pool) +
                                          " (accepted on first contact)",
                                      tag + "[SSH] Host key of " + ip + ": " + fingerprint(s.pool) +
                                          " (the same as at the first login)"}));

  // Nothing the sessions ran is kept in the guest's /root, the history
  // included, once both sessions are gone (a shell writes its history as it
  // exits).
  ASSERT_TRUE(s.pool.wait_sessions_ended(1));
  EXPECT_EQ(files_holding(s.pool.guest_root_dir(1), password), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(fs::path(s.pool.guest_root_dir(1)) / ".bash_history") &&
               contains(test::read_file(s.pool.guest_root_dir(1) + "/.bash_history"), "chpasswd"));
}

// The reboot request returns at once and the guest goes down only later:
// the first login after the 5 s pause reaches the old system. It is not
// counted (same boot id); the after-reboot phase runs on the new system.
TEST(ConfigureSequence, LoginToTheOldSystemIsNotCounted) {
  GuestOptions options;
  options.reboot_delay = 1000ms;
  // The hook runs the guest's reboot 7 s after the request.
  std::string hook_dir = (fs::temp_directory_path() / ("ostrel-hook-" + std::to_string(getpid()))).string();
  fs::create_directories(hook_dir);
  const std::string hook = hook_dir + "/late-reboot";
  Sequence s(options, {"-ip-delay", "100ms"}, hook);
  test::write_file(hook, "#!/bin/sh\nsleep 7\nexec " + s.pool.reboot_hook() + " \"$@\"\n");
  ::chmod(hook.c_str(), 0755);
  s.plans({{"a.yml", "after-reboot:\n  check:\n    - cat /proc/sys/kernel/random/boot_id\n"}});
  const std::string old_boot_id = s.pool.boot_id(1);
  auto vm = s.clone("web-2");

  LogCapture logs;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(s.app._configure(vm, s.machine(vm)).end, guest::End::Ready);
  EXPECT_GT(std::chrono::steady_clock::now() - start, 7s);
  const std::string new_boot_id = s.pool.boot_id(1);
  ASSERT_NE(new_boot_id, old_boot_id);
  auto got = above_debug(logs);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[got.size() - 2], "INFO [web-2] < cat /proc/sys/kernel/random/boot_id");
  EXPECT_EQ(got.back(), "INFO [web-2] > " + new_boot_id);
  EXPECT_EQ(std::count(got.begin(), got.end(), "SUCCESS [web-2] [SSH] Connected to " + s.pool.ip(1) + " as root"), 1);
  // The login to the old system and the attempts that failed while the
  // guest was down log no host-key record.
  EXPECT_EQ(host_key_records(logs, "[web-2] ").size(), 2u);
  fs::remove_all(hook_dir);
}

// A guest that reports only IPv6 addresses, and one whose only IPv4
// addresses are a container bridge's and a link-local one: 121 polls with a
// 0.99 s pause after each, then the error; no login.
TEST(ConfigureSequence, NoIpv4AddressOnAFakeClock) {
  const std::vector<std::string> cases[] = {
      {"-no-ip", "web-3"},
      {"-bridge-nic", "-link-local-first", "-usable-ip-after", "1h"},
  };
  for (const auto& flags : cases) {
    SCOPED_TRACE(::testing::PrintToString(flags));
    std::vector<std::string> all{"-ip-delay", "0s"};
    all.insert(all.end(), flags.begin(), flags.end());
    Sequence s({}, all);
    auto vm = s.clone("web-3");
    const int before = s.calls("RetrievePropertiesEx");
    LogCapture logs;
    {
      FakeTime time;
      const guest::Outcome outcome = s.app._configure(vm, s.machine(vm));
      EXPECT_EQ(time.pauses, std::vector<double>(121, 0.99));
      EXPECT_EQ(outcome.end, guest::End::NoAddress);
      EXPECT_EQ(outcome.ipv4, "");
      EXPECT_TRUE(outcome.password.empty());
    }
    // One read of the name, then the polls.
    EXPECT_EQ(s.calls("RetrievePropertiesEx") - before, 1 + 121);
    EXPECT_EQ(above_debug(logs), (std::vector<std::string>{"INFO [web-3] Waiting VirtualMachine..",
                                                            "ERROR [web-3] No IPv4 address found."}));
    EXPECT_EQ(s.pool.reboots(1), 0);
  }
}

// A machine made with a fixed address by customization: a customization
// that never ends is given up after 600 s, read with one QueryEvents call
// per poll, and a guest that reports another address than the machine's
// fixed one ends after the address wait's 121 polls; no login either way.
TEST(ConfigureSequence, FixedAddressWaitsOnAFakeClock) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::string fixed;  // the address the sequence waits for
    guest::End end;
    std::string error;
  };
  const Case cases[] = {
      {"customization that never ends", {"-customization-silent", "web-3"}, "10.0.0.11",
       guest::End::CustomizationTimedOut, "ERROR [web-3] Customization did not end within 600 s."},
      {"the guest reports another address", {"-customization-delay", "0s"}, "10.0.0.99", guest::End::NoAddress,
       "ERROR [web-3] No IPv4 address found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> flags{"-ip-delay", "0s"};
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    Sequence s({}, flags);
    auto check = create::check_addressing({{"ip", {"10.0.0.11/24"}}}, {"web-3"}, false);
    ASSERT_TRUE(check.addressing) << check.error;
    auto vm = s.clone("web-3", create::customization_for(*check.addressing, "web-3", 1));
    const int events_before = s.calls("QueryEvents");
    const guest::FixedAddress fixed{c.fixed, true};
    LogCapture logs;
    {
      FakeTime time;
      const guest::Outcome outcome = s.app._configure(vm, s.machine(vm, fixed));
      EXPECT_EQ(outcome.end, c.end);
      EXPECT_EQ(outcome.ipv4, "");
      EXPECT_TRUE(outcome.password.empty());
      for (double pause : time.pauses) EXPECT_EQ(pause, 0.99);
      if (c.end == guest::End::CustomizationTimedOut) {
        // One read at once and one after each pause but the last.
        EXPECT_EQ(s.calls("QueryEvents") - events_before, static_cast<int>(time.pauses.size()));
        EXPECT_EQ(time.pauses.size(), 607u);
      } else {
        // The customization's polls until its end (at the first, unless the
        // server posts the events a moment late), then the address wait's.
        const int reads = s.calls("QueryEvents") - events_before;
        EXPECT_GE(reads, 1);
        EXPECT_EQ(time.pauses.size(), static_cast<size_t>(reads - 1) + 121u);
      }
    }
    EXPECT_EQ(above_debug(logs), (std::vector<std::string>{"INFO [web-3] Waiting VirtualMachine..", c.error}));
    EXPECT_EQ(s.pool.reboots(1), 0);
  }
}

// Addresses no one can reach, reported before the machine's own: the IPv4
// record lists every address as reported, and the logins go to the first
// address of the machine's own adapter that is not link-local, also when
// that one comes only later.
struct AddressCase {
  const char* name;
  std::vector<std::string> flags;
  std::vector<std::string> ipv4_before;  // listed before the guest's address
  bool waits;                            // no usable address at first
};

void PrintTo(const AddressCase& c, std::ostream* out) { *out << c.name; }

class LoginAddressChoice : public ::testing::TestWithParam<AddressCase> {};

TEST_P(LoginAddressChoice, TheMachinesOwnAdapterIsUsed) {
  const AddressCase& c = GetParam();
  std::vector<std::string> flags{"-ip-delay", "0s"};
  flags.insert(flags.end(), c.flags.begin(), c.flags.end());
  Sequence s({}, flags);
  auto vm = s.clone("web-11");
  LogCapture logs;
  const guest::Outcome outcome = s.app._configure(vm, s.machine(vm));
  const std::string ip = s.pool.ip(1);
  EXPECT_EQ(outcome.end, guest::End::Ready);
  EXPECT_EQ(outcome.ipv4, ip);
  EXPECT_EQ(s.pool.reboots(1), 1);
  std::string listed;
  for (const auto& a : c.ipv4_before) listed += a + ", ";
  const auto got = above_debug(logs);
  ASSERT_GE(got.size(), 4u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[1], "INFO [web-11] IPv4: " + listed + ip);
  EXPECT_EQ(got[3], "SUCCESS [web-11] [SSH] Connected to " + ip + " as root (key_file='rsa')");
  EXPECT_NE(std::find(got.begin(), got.end(), "SUCCESS [web-11] [SSH] Connected to " + ip + " as root"), got.end());
  bool waited = false;
  for (const auto& line : logs.lines())
    waited |= line.starts_with("DEBUG [web-11] No IPv4 address for the login yet: ");
  EXPECT_EQ(waited, c.waits);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoginAddressChoice,
    ::testing::Values(AddressCase{"BridgeFirst", {"-bridge-nic"}, {"172.17.0.1"}, false},
                      AddressCase{"LinkLocalFirst", {"-link-local-first"}, {"169.254.1.1"}, false},
                      AddressCase{"OwnAddressLater",
                                  {"-bridge-nic", "-link-local-first", "-usable-ip-after", "3s"},
                                  {"172.17.0.1", "169.254.1.2"},
                                  true}),
    [](const auto& info) { return std::string(info.param.name); });

// The guest does not come back within the window: attempts once a second
// from the end of the 5 s pause until 115 s later, then the time-out.
TEST(ConfigureSequence, RebootWindowMissedOnAFakeClock) {
  GuestOptions options;
  options.reboot_delay = std::chrono::minutes(30);
  Sequence s(options, {"-ip-delay", "0s"});
  auto vm = s.clone("web-4");
  s.wait_for_address(vm);
  LogCapture logs;
  {
    FakeTime time;
    const guest::Outcome outcome = s.app._configure(vm, s.machine(vm));
    std::vector<double> expected{5.0};
    expected.insert(expected.end(), 115, 1.0);
    EXPECT_EQ(time.pauses, expected);
    EXPECT_EQ(outcome.end, guest::End::NotBack);
    EXPECT_EQ(outcome.ipv4, s.pool.ip(1));
    EXPECT_EQ(outcome.password.size(), 12u) << "the password was set before the reboot";
  }
  const std::string ip = s.pool.ip(1);
  EXPECT_EQ(above_debug(logs), (std::vector<std::string>{
                                   "INFO [web-4] Waiting VirtualMachine..",
                                   "INFO [web-4] IPv4: " + ip,
                                   "INFO [web-4] IPv6: ",
                                   "SUCCESS [web-4] [SSH] Connected to " + ip + " as root (key_file='rsa')",
                                   "INFO [web-4] [YML] Before-Reboot.",
                                   "INFO [web-4] Rebooting",
                                   "ERROR [web-4] Host startup TimeOut.",
                               }));
}

// A guest that is silent while it is down (its packets dropped, as on a
// real network), at its power-on and through its reboot: the attempts that
// get nowhere are given up and started afresh without the retry pause, and
// the sequence runs as on any guest. Each login logs one DEBUG record with
// its attempts, those given up early among them. On the fake clock only the
// reboot pause passes, and at most one retry pause: the first attempt after
// the reboot request may still reach the system before it went down.
TEST(ConfigureSequence, SilentDownTimesAreGivenUpAndTriedAfresh) {
  GuestOptions options;
  options.silent_down = true;
  options.all.start_delay = std::chrono::minutes(30);
  options.reboot_delay = 1500ms;
  Sequence s(options, {"-ip-delay", "0s"});
  auto vm = s.clone("web-9");
  s.wait_for_address(vm);
  LogCapture logs;
  guest::Outcome outcome;
  {
    FakeTime time;
    s.pool.start_sshd_later(1, 1500ms);
    outcome = s.app._configure(vm, s.machine(vm));
    ASSERT_FALSE(time.pauses.empty());
    EXPECT_EQ(time.pauses[0], 5.0);
    EXPECT_LE(time.pauses.size(), 2u) << ::testing::PrintToString(time.pauses);
  }
  EXPECT_EQ(outcome.end, guest::End::Ready);
  EXPECT_EQ(s.pool.reboots(1), 1);
  const std::string ip = s.pool.ip(1);
  EXPECT_EQ(above_debug(logs), (std::vector<std::string>{
                                   "INFO [web-9] Waiting VirtualMachine..",
                                   "INFO [web-9] IPv4: " + ip,
                                   "INFO [web-9] IPv6: ",
                                   "SUCCESS [web-9] [SSH] Connected to " + ip + " as root (key_file='rsa')",
                                   "INFO [web-9] [YML] Before-Reboot.",
                                   "INFO [web-9] Rebooting",
                                   "SUCCESS [web-9] [SSH] Connected to " + ip + " as root",
                                   "INFO [web-9] [YML] After-Reboot.",
                               }));
  const std::regex record(R"(\[web-9\] \[SSH\] Logged in to (\S+) at attempt (\d+) \((\d+) given up early\), )"
                          R"([0-9.]+ s after the first attempt; the handshake took [0-9.]+ s)");
  int logins = 0;
  for (const auto& r : logs.records()) {
    EXPECT_FALSE(contains(r.text, "sshd not reached yet")) << "no attempt was refused: " << r.text;
    std::smatch m;
    if (!std::regex_match(r.text, m, record)) continue;
    SCOPED_TRACE(r.text);
    ++logins;
    EXPECT_EQ(r.level, log::Level::Debug);
    EXPECT_EQ(m[1].str(), ip);
    EXPECT_GE(std::stoi(m[3].str()), 1) << "the attempts while the guest was silent were given up";
    EXPECT_LE(std::stoi(m[3].str()), std::stoi(m[2].str()) - 1);
  }
  EXPECT_EQ(logins, 2);
}

// The first login refused: only the authentication record; nothing done on
// the machine, no reboot asked.
TEST(ConfigureSequence, RefusedKeyEndsAtTheFirstLogin) {
  GuestOptions options;
  options.all.refuse_key = true;
  Sequence s(options, {"-ip-delay", "0s"});
  auto vm = s.clone("web-5");
  s.wait_for_address(vm);
  LogCapture logs;
  const guest::Outcome outcome = s.app._configure(vm, s.machine(vm));
  EXPECT_EQ(outcome.end, guest::End::LoginRefused);
  EXPECT_TRUE(outcome.password.empty());
  auto got = above_debug(logs);
  ASSERT_EQ(got.size(), 4u) << ::testing::PrintToString(got);
  EXPECT_TRUE(got[3].starts_with("ERROR [web-5] [SSH] Error: Authentication. (")) << got[3];
  EXPECT_TRUE(got[3].ends_with(")"));
  EXPECT_EQ(s.calls("RebootGuest"), 0);
}

// sshd never comes up after the address shows: the first login is tried
// once a second until 120 s after the address was found, each failed attempt
// at DEBUG, then the last failure ends the sequence. A key file that cannot be
// read is no failure of reaching sshd: it ends the sequence at once.
TEST(ConfigureSequence, FirstLoginRetriedUntilTheTimeOnAFakeClock) {
  struct Case {
    const char* name;
    bool key_file;
    size_t pauses;
    const char* trace;  // the start of the record with trace
  } cases[] = {
      {"sshd never starts", true, 120, "SSHException: Connecting to "},
      {"no key file", false, 0, "SSHException: Cannot read the key file 'rsa'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GuestOptions options;
    options.all.start_delay = std::chrono::minutes(30);
    Sequence s(options, {"-ip-delay", "0s"});
    if (!c.key_file) fs::remove(s.dir / "rsa");
    auto vm = s.clone("web-6");
    s.wait_for_address(vm);
    LogCapture logs;
    guest::Outcome outcome;
    {
      FakeTime time;
      outcome = s.app._configure(vm, s.machine(vm));
      EXPECT_EQ(time.pauses, std::vector<double>(c.pauses, 1.0));
    }
    EXPECT_EQ(outcome.end, guest::End::Failed);
    EXPECT_EQ(outcome.step, guest::Step::FirstLogin);
    auto records = logs.records();
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(test::to_string(records[records.size() - 2]), "ERROR [web-6] [SSH] Unhandled error ");
    EXPECT_TRUE(records.back().text.starts_with(std::string("[web-6] ") + c.trace)) << records.back().text;
    EXPECT_TRUE(contains(records.back().text, "\nTraceback")) << records.back().text;
    size_t attempts = 0;
    for (const auto& r : records)
      if (r.text.starts_with("[web-6] [SSH] First login to " + s.pool.ip(1) + " failed, sshd not reached yet: ")) {
        EXPECT_EQ(r.level, log::Level::Debug);
        EXPECT_TRUE(contains(r.text, "Connection refused")) << r.text;
        ++attempts;
      }
    EXPECT_EQ(attempts, c.pauses);
    EXPECT_EQ(above_debug(logs).size(), 5u) << ::testing::PrintToString(above_debug(logs));
    EXPECT_EQ(s.calls("RebootGuest"), 0);
  }
}

// The server refuses the reboot request (here: the session ended while the
// before-reboot phase ran, as vCenter ends idle sessions). The first
// session is closed already; the failure ends the sequence with no second
// login.
TEST(ConfigureSequence, RefusedRebootRequestEndsTheSequence) {
  Sequence s({}, {"-ip-delay", "0s", "-session-idle", "1s"});
  s.plans({{"a.yml", "before-reboot:\n  wait:\n    - sleep 3\n"}});
  auto vm = s.clone("web-7");
  s.wait_for_address(vm);
  LogCapture logs;
  const guest::Outcome outcome = s.app._configure(vm, s.machine(vm));
  EXPECT_EQ(outcome.end, guest::End::Failed);
  EXPECT_EQ(outcome.step, guest::Step::RebootRequest);
  auto got = above_debug(logs);
  ASSERT_GE(got.size(), 2u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[got.size() - 3], "INFO [web-7] [YML] wait: 1/1");
  EXPECT_EQ(got[got.size() - 2], "ERROR [web-7] [SSH] Unhandled error ");
  auto records = logs.records();
  EXPECT_TRUE(contains(records.back().text, "\nTraceback")) << records.back().text;
  EXPECT_TRUE(records.back().text.starts_with("[web-7] vim.fault.NotAuthenticated")) << records.back().text;
  EXPECT_EQ(s.pool.reboots(1), 0);
  for (const auto& line : got) EXPECT_FALSE(contains(line, "Rebooting")) << line;
}

// The whole sequence on guests whose root shell is dash, busybox ash or zsh
// (with a prompt hook): the password set is the one shown, the host name
// written, and both phases ran, the second on the rebooted system.
class SequenceInEveryShell : public ::testing::TestWithParam<const char*> {};

TEST_P(SequenceInEveryShell, PasswordHostNameAndBothPhases) {
  GuestOptions options;
  options.all.login_shell = GetParam();
  Sequence s(options, {"-ip-delay", "0s"});
  s.plans({{"a.yml",
            "before-reboot:\n  setup:\n    - |\n      if [ -w /etc ]; then\n        echo ready > /root/state\n"
            "      fi\n"
            "after-reboot:\n  check:\n    - cat /proc/sys/kernel/random/boot_id\n    - |\n"
            "      cat /root/state\n      cat /etc/hostname\n"}});
  auto vm = s.clone("web-8");
  s.wait_for_address(vm);
  LogCapture logs(true);
  StdoutCapture out;
  s.app._configure(vm, s.machine(vm));
  const std::string console = out.stop();
  const std::string password = password_shown(console, "web-8");
  ASSERT_EQ(password.size(), 12u) << console;
  EXPECT_TRUE(test::verify_password(password, s.pool.shadow_hash(1)));
  EXPECT_EQ(s.pool.read_guest_file(1, "/etc/hostname"), "web-8\n");
  EXPECT_EQ(s.pool.reboots(1), 1);
  std::vector<std::string> got;
  for (const auto& r : logs.records())
    if (r.level != log::Level::Debug) got.push_back(test::to_string(r));
  ASSERT_GE(got.size(), 3u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[got.size() - 3], "INFO [web-8] > " + s.pool.boot_id(1));
  EXPECT_EQ(got[got.size() - 2], "INFO [web-8] < cat /root/state\ncat /etc/hostname\n");
  EXPECT_EQ(got.back(), "INFO [web-8] > ready\nweb-8");
}

INSTANTIATE_TEST_SUITE_P(Shells, SequenceInEveryShell,
                         ::testing::Values("/bin/dash", test::BUSYBOX_ASH, "/usr/bin/zsh"),
                         [](const auto& info) {
                           std::string path = info.param;
                           return path.substr(path.rfind('/') + 1);
                         });

// chpasswd fails on the guest: the step fails with the unhandled-error
// records, the trace tells what chpasswd said (the password taken out), and
// no password is shown; nothing after it is done.
TEST(ConfigureSequence, FailedPasswordChangeEndsTheSequence) {
  struct Case {
    const char* name;
    test::GuestVariant variant;
    std::vector<std::string> said;  // in the record with trace
  };
  test::GuestVariant read_only;
  read_only.read_only_etc = true;
  test::GuestVariant refusing;
  // A password-quality check that also repeats the line it was given.
  refusing.replaced_programs["/usr/sbin/chpasswd"] =
      "#!/bin/sh\nread -r line\necho \"BAD PASSWORD: '$line' is based on a dictionary word\" >&2\nexit 1\n";
  const Case cases[] = {
      {"read-only /etc", read_only, {"exit status 1", "password not changed"}},
      {"password refused", refusing, {"exit status 1", "BAD PASSWORD: 'root:********' is based on"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GuestOptions options;
    options.all = c.variant;
    Sequence s(options, {"-ip-delay", "0s"});
    const std::string hostname_before = s.pool.read_guest_file(1, "/etc/hostname");
    const std::string shadow_before = s.pool.shadow_hash(1);
    auto vm = s.clone("web-9");
    s.wait_for_address(vm);
    LogCapture logs(true);
    StdoutCapture out;
    const guest::Outcome outcome = s.app._configure(vm, s.machine(vm));
    const std::string console = out.stop();
    EXPECT_FALSE(contains(console, "Password for root")) << console;
    EXPECT_EQ(outcome.end, guest::End::Failed);
    EXPECT_EQ(outcome.step, guest::Step::Password);
    EXPECT_TRUE(outcome.password.empty()) << "a password that was not set is not kept";
    auto records = logs.records();
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(test::to_string(records[records.size() - 2]), "ERROR [web-9] [SSH] Unhandled error ");
    const std::string& trace = records.back().text;
    EXPECT_TRUE(trace.starts_with("[web-9] PasswordError: chpasswd on " + s.pool.ip(1))) << trace;
    EXPECT_TRUE(contains(trace, "\nTraceback")) << trace;
    for (const auto& words : c.said) EXPECT_TRUE(contains(trace, words)) << trace;
    EXPECT_FALSE(std::regex_search(trace, std::regex("root:[A-Za-z0-9]{12}"))) << trace;
    EXPECT_EQ(s.pool.shadow_hash(1), shadow_before);
    EXPECT_EQ(s.pool.read_guest_file(1, "/etc/hostname"), hostname_before);
    EXPECT_EQ(s.calls("RebootGuest"), 0);
  }
}

// A cloud image's forced command turns root away after a successful key
// login: the sequence ends with the unhandled-error records, and the trace
// carries what the guest said.
TEST(ConfigureSequence, RootTurnedAwayAfterTheLogin) {
  GuestOptions options;
  options.all.force_command =
      "echo 'Please login as the user \"debian\" rather than the user \"root\".'; echo; sleep 1; exit 142";
  Sequence s(options, {"-ip-delay", "0s"});
  auto vm = s.clone("web-10");
  s.wait_for_address(vm);
  LogCapture logs;
  s.app._configure(vm, s.machine(vm));
  auto records = logs.records();
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(test::to_string(records[records.size() - 2]), "ERROR [web-10] [SSH] Unhandled error ");
  const std::string& trace = records.back().text;
  EXPECT_TRUE(
      trace.starts_with("[web-10] SSHException: The session to " + s.pool.ip(1) + " ended right after the log-in"))
      << trace;
  EXPECT_TRUE(contains(trace, "the guest printed: Please login as the user \"debian\" rather than the user \"root\"."))
      << trace;
  EXPECT_EQ(s.calls("RebootGuest"), 0);
}

// A login after the reboot that reaches a system whose boot id read hangs
// (the old system dying under it) fails as an attempt after the read's own
// bound, and the next attempt counts; with the read limit instead, that one
// attempt would outlast the window.
TEST(Reconnect, HangingBootIdReadIsOneFailedAttempt) {
  GuestOptions options;
  options.all.replaced_programs["/usr/bin/cat"] =
      "#!/bin/sh\nif [ -e /run/hang-once ]; then rm -f /run/hang-once; sleep 600; fi\nexec busybox cat \"$@\"\n";
  GuestPool pool(1, options);
  std::string dir = (fs::temp_directory_path() / ("ostrel-reconnect-" + std::to_string(getpid()))).string();
  fs::create_directories(dir);
  pool.write_key(dir);
  test::write_file(pool.guest_root_dir(1) + "/../run/hang-once", "");
  ssh::Params params{.host = pool.ip(1), .key_file = dir + "/rsa"};
  LogCapture logs;
  auto shell = guest::reconnect(params, std::string("00000000-0000-4000-8000-000000000000"));
  ASSERT_NE(shell, nullptr);
  EXPECT_FALSE(fs::exists(pool.guest_root_dir(1) + "/../run/hang-once"));
  EXPECT_EQ(shell->send_wait("cat /proc/sys/kernel/random/boot_id"), pool.boot_id(1));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ostrel
