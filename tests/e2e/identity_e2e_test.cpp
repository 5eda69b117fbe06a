// The machine's identity end to end: the firmware UUID proves the machine
// before anything on it changes, the host keys are pinned across the
// reboot, clones of a template that holds fixed keys and a fixed machine id
// are told apart (-new-identity makes them distinct), and the pinned keys
// reach the operator's known_hosts file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>

#include "support/scenario.h"

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// OpenSSH's SHA256 fingerprint of a public key line.
std::string fingerprint_of(const std::string& dir, const std::string& public_key) {
  const std::string path = dir + "/key.pub";
  write_file(path, public_key);
  RunResult r = run({"ssh-keygen", "-l", "-E", "sha256", "-f", path});
  fs::remove(path);
  std::string fp = r.out.substr(r.out.find("SHA256:"));
  return fp.substr(0, fp.find(' '));
}

std::string uuid_of(Scenario& s, const std::string& machine) {
  for (const auto& vm : s.vsim().get_json("/vsim/vms"))
    if (vm["name"] == machine) return vm["uuid"];
  return "";
}

std::string password_of(const std::string& console, const std::string& machine) {
  const std::string mark = "[" + machine + "] Password for root: ";
  const size_t at = console.find(mark);
  return at == std::string::npos ? "" : console.substr(at + mark.size(), 12);
}

size_t count(const std::vector<std::string>& records, const std::string& text) {
  return std::count(records.begin(), records.end(), text);
}

// A lease given twice: web-2 reports web-1's address. Its login reaches
// web-1, which proves to be another machine: nothing on it changes (its
// password, host name and boot are web-1's own), the session is logged out,
// web-2 ends as "wrong machine" without a password.
TEST(MachineIdentity, AnotherMachineAtTheAddressIsLeftAsItWas) {
  ScenarioOptions o;
  o.guests = 2;
  o.vsim_flags = {"-address-of", "web-2=web-1"};
  Scenario s(o);
  s.write_config();
  s.write_plan("plan.yml", "before-reboot:\n  mark:\n    - touch /root/planned\n");
  auto r = s.ostrel({"create", "ubuntu", "web", "-n", "2", "-w", "1", "-f", "plan.yml"});
  EXPECT_EQ(r.status, 1) << r.out;
  const std::string ip = s.guests().ip(1);
  const std::string web1 = uuid_of(s, "web-1"), web2 = uuid_of(s, "web-2");
  ASSERT_FALSE(web1.empty());
  ASSERT_NE(web1, web2) << "every clone has a firmware UUID of its own";

  const std::vector<std::string> expected = {
      "[web-2] Cloning from 'ubuntu-template'",
      "[web-2] Cloned",
      "[web-2] Waiting VirtualMachine..",
      "[web-2] IPv4: " + ip,
      "[web-2] IPv6: ",
      "[web-2] [SSH] Connected to " + ip + " as root (key_file='rsa')",
      "[web-2] The machine at " + ip + " is not web-2: its firmware UUID is " + web1 + ", the server's is " + web2 +
          ".",
  };
  EXPECT_EQ(records_of(r.out, "web-2"), expected) << r.out;
  EXPECT_NE(r.out.find("ERROR    | [web-2] The machine at "), std::string::npos);

  // web-1 as web-1 left it.
  EXPECT_TRUE(verify_password(password_of(r.out, "web-1"), s.guests().shadow_hash(1)));
  EXPECT_EQ(s.guests().read_guest_file(1, "/etc/hostname"), "web-1\n");
  EXPECT_EQ(s.guests().reboots(1), 1);
  // And web-2's own guest was never reached.
  EXPECT_FALSE(fs::exists(s.guests().guest_root_dir(2) + "/planned"));
  EXPECT_EQ(s.guests().reboots(2), 0);

  const auto table = result_table_of(r.out);
  ASSERT_EQ(table.rows.size(), 2u) << r.out;
  EXPECT_EQ(table.rows[0].outcome, "ready");
  EXPECT_EQ(table.rows[1], (TableRow{"web-2", ip, "wrong machine", ""}));
  EXPECT_EQ(s.vsim().get_json("/vsim/sessions").size(), 0u);
  std::cout << r.out;
}

// After the reboot the login must be offered a key the machine held before
// it. A guest that comes back with another key ends at that attempt, after
// no after-reboot command; a plan that makes new keys before the reboot
// passes, since the keys are read after the plans.
TEST(MachineIdentity, HostKeyPinnedAcrossTheReboot) {
  {
    ScenarioOptions o;
    o.guests = 1;
    o.guest_options.all.new_host_key_at_reboot = true;
    Scenario s(o);
    s.write_config();
    s.write_plan("plan.yml", "after-reboot:\n  mark:\n    - touch /root/after-ran\n");
    const auto started = std::chrono::steady_clock::now();
    auto r = s.ostrel({"create", "ubuntu", "web", "-f", "plan.yml", "-o", "results.json"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60)) << "the wrong key is not retried";
    const std::string ip = s.guests().ip(1);
    const std::string now = fingerprint_of(s.workdir(), s.guests().host_public_key(1));
    const auto web = records_of(r.out, "web");
    ASSERT_FALSE(web.empty());
    EXPECT_EQ(web.back(), "[web] [SSH] The host key of " + ip + " after the reboot is none that web held before it: " + now)
        << r.out;
    EXPECT_EQ(count(web, "[web] [YML] After-Reboot."), 0u);
    EXPECT_FALSE(fs::exists(s.guests().guest_root_dir(1) + "/after-ran"));
    const auto table = result_table_of(r.out);
    ASSERT_EQ(table.rows.size(), 1u) << r.out;
    EXPECT_EQ(table.rows[0].outcome, "host key changed");
    // The keys that were pinned are in the results, though the machine failed.
    const json results = json::parse(read_file(s.workdir() + "/results.json"));
    ASSERT_EQ(results["machines"][0]["host_keys"].size(), 1u);
    EXPECT_NE(fingerprint_of(s.workdir(), results["machines"][0]["host_keys"][0].get<std::string>()), now);
    std::cout << r.out;
  }
  {
    ScenarioOptions o;
    o.guests = 1;
    Scenario s(o);
    s.write_config();
    s.write_plan("plan.yml",
                 "before-reboot:\n  keys:\n    - rm -f /etc/ssh/ssh_host_ed25519_key /etc/ssh/ssh_host_ed25519_key.pub\n"
                 "    - ssh-keygen -q -t ed25519 -N '' -f /etc/ssh/ssh_host_ed25519_key\n"
                 "after-reboot:\n  mark:\n    - touch /root/after-ran\n");
    const std::string before = s.guests().host_public_key(1);
    auto r = s.ostrel({"create", "ubuntu", "web", "-f", "plan.yml", "-o", "results.json"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(fs::exists(s.guests().guest_root_dir(1) + "/after-ran"));
    const std::string after = s.guests().host_public_key(1);
    ASSERT_NE(after, before);
    const json results = json::parse(read_file(s.workdir() + "/results.json"));
    ASSERT_EQ(results["machines"][0]["host_keys"].size(), 1u);
    EXPECT_EQ(results["machines"][0]["host_keys"][0].get<std::string>(), after.substr(0, after.find(' ', after.find(' ') + 1)));
  }
}

// The same firmware UUID after the reboot is asked for again: another
// machine answering with the same host key (clones of a template with
// fixed keys) is refused before any after-reboot command.
TEST(MachineIdentity, AnotherMachineAfterTheRebootIsRefused) {
  ScenarioOptions o;
  o.guests = 1;
  o.guest_options.all.other_identity_at_reboot = true;
  Scenario s(o);
  s.write_config();
  s.write_plan("plan.yml", "after-reboot:\n  mark:\n    - touch /root/after-ran\n");
  auto r = s.ostrel({"create", "ubuntu", "web", "-f", "plan.yml"});
  EXPECT_EQ(r.status, 1) << r.out;
  const auto web = records_of(r.out, "web");
  ASSERT_GE(web.size(), 2u) << r.out;
  EXPECT_EQ(web[web.size() - 2], "[web] [SSH] Connected to " + s.guests().ip(1) + " as root");
  EXPECT_TRUE(web.back().starts_with("[web] The machine at " + s.guests().ip(1) + " is not web: its firmware UUID is "))
      << web.back();
  EXPECT_TRUE(web.back().ends_with(", the server's is " + uuid_of(s, "web") + ".")) << web.back();
  EXPECT_FALSE(fs::exists(s.guests().guest_root_dir(1) + "/after-ran"));
  EXPECT_EQ(result_table_of(r.out).rows.at(0).outcome, "wrong machine");
}

// A guest whose firmware identity cannot be read, or reads as no UUID: the
// machine cannot be proved, so each check (right after the first login and
// again after the reboot) says so in one WARNING, and the machine goes
// through.
TEST(MachineIdentity, AnIdentityThatCannotBeToldIsAWarning) {
  const TempDir hooks;
  struct Case {
    std::string title;
    std::string hook;  // the identity hook's script: what the guest's firmware files hold
    std::string reason;
  } cases[] = {
      {"no firmware files", "",
       "its firmware gives no UUID: product_serial cannot be read (cat: /sys/class/dmi/id/product_serial: No such "
       "file or directory), and product_uuid cannot be read (cat: /sys/class/dmi/id/product_uuid: No such file or "
       "directory)"},
      {"files with no UUID",
       "printf 'Not Specified\\n' > \"$d/product_serial\"\n"
       "printf '00000000-0000-0000-0000-000000000000\\n' > \"$d/product_uuid\"\n",
       "its firmware gives no UUID: product_serial is not in VMware's form ('Not Specified'), and product_uuid "
       "holds no UUID ('00000000-0000-0000-0000-000000000000')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string hook = hooks.path + "/identity-hook";
    ScenarioOptions o;
    o.guests = 1;
    // On top of the pool's own hook: the last -identity-hook counts.
    o.vsim_flags = {"-identity-hook", hook};
    Scenario s(o);
    // The guest's firmware files, as the pool's hook finds them, by address.
    const std::string identity_dir = fs::path(s.guests().identity_hook()).parent_path().string() + "/identity";
    write_file(hook, "#!/bin/sh\nd='" + identity_dir + "/'\"$2\"\n" + c.hook);
    fs::permissions(hook, fs::perms::owner_all);
    s.write_config();
    auto r = s.ostrel({"create", "ubuntu", "web"});
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string ip = s.guests().ip(1);
    const std::string warning = "[web] Cannot check that " + ip + " is web: " + c.reason;
    const auto web = records_of(r.out, "web");
    std::vector<std::string> after_logins;
    for (size_t i = 0; i + 1 < web.size(); ++i)
      if (web[i].starts_with("[web] [SSH] Connected to ")) after_logins.push_back(web[i + 1]);
    EXPECT_EQ(after_logins, (std::vector<std::string>{warning, warning})) << r.out;
    EXPECT_EQ(count(web, warning), 2u) << r.out;
    EXPECT_NE(r.out.find("| WARNING  | " + warning + "\n"), std::string::npos) << r.out;
    const auto table = result_table_of(r.out);
    ASSERT_EQ(table.rows.size(), 1u) << r.out;
    EXPECT_EQ(table.rows[0].outcome, "ready");
    std::cout << r.out;
  }
}

// Clones of a template that holds fixed host keys and a fixed machine id:
// each machine after the first is told which earlier machine it shares them
// with. With -new-identity the warnings still tell what the template holds,
// and every machine ends with keys and an id of its own, which the
// known_hosts file holds and OpenSSH accepts.
TEST(MachineIdentity, ClonesOfATemplateWithAFixedIdentity) {
  for (const bool renew : {false, true}) {
    SCOPED_TRACE(renew ? "-new-identity" : "template as it is");
    ScenarioOptions o;
    o.guest_options.all.template_identity = true;
    Scenario s(o);
    s.write_config();
    std::vector<std::string> args = {"create", "ubuntu", "web", "-n", "3", "-known-hosts", "known_hosts"};
    if (renew) args.insert(args.end(), {"-new-identity", "1"});
    const std::string template_key = s.guests().host_public_key(1);
    auto r = s.ostrel(args);
    ASSERT_EQ(r.status, 0) << r.out;
    const auto console = record_texts(r.out);
    std::set<std::string> warned_keys, warned_ids;
    std::vector<std::string> named;
    for (int m = 1; m <= 3; ++m) {
      const std::string name = "web-" + std::to_string(m);
      for (const auto& rec : records_of(r.out, name)) {
        const std::string key_words = " has the same SSH host key as ";
        const std::string id_words = " has the same machine id as ";
        if (size_t at = rec.find(key_words); at != std::string::npos) {
          warned_keys.insert(name);
          const std::string first = rec.substr(at + key_words.size(), 5);
          EXPECT_EQ(rec, "[" + name + "]" + key_words + first +
                             ": the template holds fixed host keys (see -new-identity).");
          named.push_back(first);
        }
        if (size_t at = rec.find(id_words); at != std::string::npos) {
          warned_ids.insert(name);
          const std::string first = rec.substr(at + id_words.size(), 5);
          EXPECT_EQ(rec, "[" + name + "]" + id_words + first +
                             ": the template holds a fixed machine id (see -new-identity).");
          named.push_back(first);
        }
      }
    }
    // Two machines warned of each, both naming the one that logged in first.
    EXPECT_EQ(warned_keys.size(), 2u) << r.out;
    EXPECT_EQ(warned_ids, warned_keys);
    ASSERT_EQ(named.size(), 4u);
    EXPECT_EQ(std::set<std::string>(named.begin(), named.end()).size(), 1u);
    EXPECT_EQ(warned_keys.count(named.front()), 0u);
    for (const auto& rec : console)
      if (rec.find("same SSH host key") != std::string::npos) EXPECT_TRUE(rec.starts_with("WARNING  | ")) << rec;

    std::set<std::string> keys, ids;
    for (int k = 1; k <= 3; ++k) {
      keys.insert(s.guests().host_public_key(k));
      ids.insert(s.guests().machine_id(k));
    }
    EXPECT_EQ(keys.size(), renew ? 3u : 1u);
    EXPECT_EQ(ids.size(), renew ? 3u : 1u);
    if (renew) {
      EXPECT_EQ(keys.count(template_key), 0u);
      for (int k = 1; k <= 3; ++k) {
        EXPECT_EQ(fs::read_symlink(s.guests().guest_root_dir(k) + "/../var-lib-dbus/machine-id"), "/etc/machine-id");
        EXPECT_EQ(ids.count(s.guests().machine_id(k)), 1u);
      }
      EXPECT_EQ(std::count_if(console.begin(), console.end(),
                              [](const std::string& rec) { return rec.find("] New identity: SSH host keys (ed25519) and machine id ") != std::string::npos; }),
                3);
    }

    // OpenSSH itself, with nothing but the file, accepts every machine by
    // its name and by its address.
    const std::string known = s.workdir() + "/known_hosts";
    for (int m = 1; m <= 3; ++m) {
      const std::string name = "web-" + std::to_string(m);
      const std::string ip = s.guests().ip(s.guest_of(r.out, name));
      for (const std::string& host : {name, ip}) {
        std::vector<std::string> argv = {"ssh", "-F", "/dev/null", "-i", s.workdir() + "/rsa", "-o", "BatchMode=yes",
                                         "-o", "StrictHostKeyChecking=yes", "-o", "UserKnownHostsFile=" + known,
                                         "-o", "GlobalKnownHostsFile=/dev/null", "-o", "HostKeyAlias=" + host,
                                         "-o", "IdentitiesOnly=yes", "root@" + ip, "cat /etc/hostname"};
        RunResult ssh = run(argv);
        EXPECT_EQ(ssh.status, 0) << host << ": " << ssh.err << "\n" << read_file(known);
        EXPECT_EQ(ssh.out, name + "\n") << host;
      }
    }
    // What the operator saw, and the file OpenSSH accepted, in the run's output.
    std::cout << r.out << "known_hosts:\n" << read_file(known);
  }
}

// The known_hosts file takes the machines that went through their reboot: a
// machine that failed before it (here at its root password) gets no line,
// and the lines the file held for its name stay as they were.
TEST(MachineIdentity, AMachineFailingBeforeItsRebootIsLeftOutOfKnownHosts) {
  ScenarioOptions o;
  o.guests = 2;
  o.guest_options.by_guest[2].read_only_etc = true;
  Scenario s(o);
  s.write_config();
  const std::string known = s.workdir() + "/known_hosts";
  const std::string before = "# lab\nweb-2 ssh-ed25519 AAAAold-web-2\ndb-1 ssh-ed25519 AAAAdb\n";
  write_file(known, before);
  // One worker: the machines take the guests' addresses in name order.
  auto r = s.ostrel({"create", "ubuntu", "web", "-n", "2", "-w", "1", "-known-hosts", "known_hosts"});
  EXPECT_EQ(r.status, 1) << r.out;
  ASSERT_EQ(s.guest_of(r.out, "web-2"), 2) << r.out;
  const auto table = result_table_of(r.out);
  ASSERT_EQ(table.rows.size(), 2u) << r.out;
  EXPECT_EQ(table.rows[0].outcome, "ready");
  EXPECT_EQ(table.rows[1].outcome, "failed: root password");
  EXPECT_EQ(s.guests().reboots(2), 0);
  const std::string pub = s.guests().host_public_key(1);
  const std::string web1 = "web-1," + s.guests().ip(1) + " " + pub.substr(0, pub.find(' ', pub.find(' ') + 1)) + "\n";
  EXPECT_EQ(read_file(known), before + web1);
}

// A guest without a tool that a new identity needs: one ERROR naming it,
// nothing changed, the machine ends at that step before any plan.
TEST(MachineIdentity, NewIdentityOnAGuestWithoutTheTools) {
  ScenarioOptions o;
  o.guests = 1;
  o.guest_options.all.missing_programs = {"/usr/bin/systemd-machine-id-setup"};
  Scenario s(o);
  s.write_config();
  s.write_plan("plan.yml", "before-reboot:\n  mark:\n    - touch /root/planned\n");
  const std::string key = s.guests().host_public_key(1), id = s.guests().machine_id(1);
  auto r = s.ostrel({"create", "ubuntu", "web", "-f", "plan.yml", "-new-identity", "yes"});
  EXPECT_EQ(r.status, 1) << r.out;
  const auto web = records_of(r.out, "web");
  ASSERT_FALSE(web.empty());
  EXPECT_EQ(web.back(), "[web] A new identity for web at " + s.guests().ip(1) +
                            " failed: the guest lacks systemd-machine-id-setup; nothing was changed")
      << r.out;
  EXPECT_NE(r.out.find("| ERROR    | [web] A new identity"), std::string::npos);
  EXPECT_EQ(s.guests().host_public_key(1), key);
  EXPECT_EQ(s.guests().machine_id(1), id);
  EXPECT_FALSE(fs::exists(s.guests().guest_root_dir(1) + "/planned"));
  EXPECT_EQ(result_table_of(r.out).rows.at(0).outcome, "failed: new identity");
  std::cout << r.out;
}

}  // namespace
}  // namespace ostrel::test
