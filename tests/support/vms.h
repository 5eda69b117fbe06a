#pragma once
// Real virtual machines as test guests: QEMU guests booted from the image
// that scripts/vm-image builds from Debian's packages (a bookworm with
// systemd, openssh-server, busybox, bash, dash, zsh and sudo).
//
// Each guest runs on a copy-on-write overlay of the read-only base image, on
// QEMU's user network with restrict=on (the guest reaches nothing outside)
// and a forward from its own loopback address, port 22, to the guest's sshd.
// The test process first enters its private network namespace, so those
// addresses exist only there. Root's authorized keys and the guest's variant
// (root's shell, sshd settings, a first boot that makes its own host keys, a
// container bridge, a hardened profile) come in through fw_cfg as a setup
// script that runs at every boot before sshd starts; the guest's SSH host key
// and machine id are handed over on its first boot only, so that the overlay
// keeps what sessions change (root's password, /etc/hostname, new host keys,
// a new machine id) across reboots. The guest shows its host key and its
// machine id on the serial console at every boot; the harness's own
// known_hosts follows the key.
//
// A guest booted for a machine carries that machine's firmware identity, as
// VMware gives it: QEMU's -uuid is the machine's config.uuid and the SMBIOS
// system serial "VMware-42 1a 2b ...-81 92 ..." (vendor "VMware, Inc.",
// product "VMware Virtual Platform"). The hypervisor's part of the machine's
// configuration comes from the lookup the test sets (the simulator's
// /vsim/vms): besides the uuid, its guestinfo.* keys, handed to the guest
// through fw_cfg as VMware Tools would serve them, for cloud-init's VMware
// datasource; and its guest customization, which a guest whose adapter is
// left to cloud-init gets as metadata of the same form (the part VMware Tools
// plays in applying it). A guest whose adapter is left to cloud-init is on a user
// network of the subnet that the metadata gives the adapter with the
// machine's first MAC, and its forward listens on that fixed address (added
// to the namespace's loopback device), so that the address the agent reports
// is the one the login reaches.
//
// What a guest's addresses are, and when it has them, is what its own guest
// agent (qemu-ga, on a virtio-serial port whose socket the pool owns) says:
// the pool asks it every half second (guest-sync-delimited, then
// guest-network-get-interfaces) and hands every changed answer, as the
// interfaces VMware Tools would list (loopback left out; the default user
// network's 10.0.2.15 as the guest's forward address, everything else, a
// fixed address too, as reported), to the sink the test sets, for the
// simulator's guest.net. The agent runs from
// right after the guest's network is up, before sshd, as VMware Tools does.
//
// A reboot is the one a hypervisor's guest-reboot request makes: ctrl-alt-
// delete through QMP, which systemd turns into a clean reboot. The serial
// console is read with a time stamp per line; the guest prints
// "ostrel-guest: ready <boot id>" once sshd serves, and the kernel
// "reboot: Restarting system" when the old system ends. Boot and reboot
// times are read off these lines.
//
// KVM is used where the hardware kind is loaded (kvm_intel, kvm_amd);
// elsewhere multi-threaded TCG. OSTREL_VM_ACCEL overrides ("kvm" or "tcg").

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/guestinfo.h"
#include "support/process.h"

namespace ostrel::test {

enum class RootShell { Bash, Dash, Busybox, Zsh };

int default_vcpus();

// How one guest differs from the plain image.
struct VmVariant {
  // Root's login shell. Bash comes with Debian's .bashrc (colour prompt,
  // terminal title, history appended after every command); zsh with a
  // precmd hook that rewrites the prompt before every command.
  RootShell shell = RootShell::Bash;
  // The tool's key is accepted and then meets a forced command that prints a
  // refusal and ends the session, as cloud images refuse root.
  bool forced_command = false;
  // sshd allows one channel per connection (MaxSessions 1).
  bool max_sessions_one = false;
  // A new instance's first boot as cloud-init runs it: the guest makes its
  // own SSH host keys, and sshd starts this many seconds after the network
  // is up (and so after the agent reports the address). Later boots keep
  // the keys and start sshd at once. 0: the harness's host key, no wait.
  int first_boot_sshd_after_s = 0;
  // A container bridge as Docker makes it (docker0, 172.17.0.1/16), made
  // before the virtual adapter appears, so that the agent lists it first.
  bool container_bridge = false;
  // Root's ~/.profile sets HISTFILE and PROMPT_COMMAND and makes them
  // read-only, as audit and session-logging guides do (read by the login
  // shells that read ~/.profile: dash, busybox ash, bash without
  // ~/.bash_profile).
  bool readonly_history = false;
  // A template that was not sealed: every such guest gets the same SSH host
  // key and keeps the image's machine id (and its D-Bus copy). Otherwise each
  // guest gets a host key and a machine id of its own on its first boot.
  bool fixed_identity = false;
  // cloud-init runs (elsewhere the kernel command line disables it) and the
  // adapter is left to it: no address of the image's own, no DHCP client. It
  // reads the machine's guestinfo.metadata; without a static address for the
  // adapter there, the guest has none.
  bool cloud_init = false;
};

// What the hypervisor holds for a machine: its config.uuid, its
// configuration's extraConfig keys and the guest customization it was
// cloned with (null for none; see metadata_for_customization).
struct MachineRecord {
  std::string uuid;
  std::map<std::string, std::string> extra_config;
  nlohmann::json customization;
};

// The record of the machine of that name, or nothing (then the guest boots
// without a firmware identity and without guestinfo).
using MachineLookup = std::function<std::optional<MachineRecord>(const std::string& machine)>;


struct VmOptions {
  VmVariant all;                        // for every guest...
  std::map<int, VmVariant> by_guest;    // ...unless overridden here (guest number from 1)
  // Processors of each guest: 2 on a machine with 8 cores or more, else 1
  // (OSTREL_VM_VCPUS overrides).
  int vcpus = default_vcpus();
  int memory_mib = 384;
  // Boot every guest when the pool is made. Otherwise a guest boots on
  // start(k) or when the power-on hook names its address.
  bool boot_at_once = false;
};

using VmClock = std::chrono::steady_clock;

// One line of a guest's serial console.
struct ConsoleLine {
  VmClock::time_point time;
  std::string text;
};

// One answer of a guest's agent that differed from the one before:
// {"name": machine, "interfaces": [{"name", "mac", "addresses": [{"address",
// "prefix"}]}]}, the body of the simulator's POST /vsim/guest.
struct AgentReport {
  VmClock::time_point time;
  nlohmann::json guest;
};

// Takes a guest's changed agent report for the machine the guest is.
using AgentSink = std::function<void(const nlohmann::json& guest)>;

class VmPool {
 public:
  // Why real guests cannot run here, or "" when they can: QEMU missing or not
  // runnable, or the image not built (scripts/vm-image builds it).
  static std::string unavailable();

  explicit VmPool(int count, VmOptions options = {});
  ~VmPool();
  VmPool(const VmPool&) = delete;
  VmPool& operator=(const VmPool&) = delete;

  int size() const { return static_cast<int>(vms_.size()); }
  // The address whose port 22 reaches guest k (from 1): a loopback address,
  // or, for a guest whose adapter cloud-init set, its fixed address from its
  // boot on.
  std::string ip(int k) const;
  // The guest with that address (as ip() says, or as the simulator's pool
  // named it), or 0.
  int guest_at(const std::string& ip) const;
  // The guest that the power-on hook booted for this machine, or 0.
  int guest_named(const std::string& machine) const;
  // Where the pool reads a machine's uuid and guestinfo when the power-on
  // hook boots a guest for it. Set it to {} before what it calls ends; it
  // returns once no call is under way.
  void look_up_machines_with(MachineLookup lookup);
  // The record the guest was booted with (empty before its boot).
  MachineRecord machine_record(int k) const;
  // Where the agent reports of guests booted for a machine go (none: kept
  // only). Set it to {} before what it calls ends; it returns once no call
  // is under way.
  void report_agent_to(AgentSink sink);
  // Guest k's agent reports so far, in order.
  std::vector<AgentReport> agent_reports(int k) const;
  // When the agent first reported the guest's own address on its virtual
  // adapter.
  std::optional<VmClock::time_point> address_reported_at(int k) const;
  // Writes the tool's private key as the file "rsa" in `dir` (mode 0600).
  void write_key(const std::string& dir) const;
  // "kvm" or "tcg".
  std::string accel() const { return accel_; }

  // Boots guest k (once; a second call does nothing).
  void start(int k);
  // Waits until guest k has printed its ready line `count` times (the first
  // boot is 1, after one reboot 2); false after `limit`.
  bool wait_ready(int k, int count, std::chrono::seconds limit);
  // Presses ctrl-alt-delete on guest k through QMP; returns at once.
  void reboot(int k);
  // Scripts for the simulator, run as `<script> <vm name> <ipv4> [<mac>...]`:
  // the power-on hook boots the guest with that address (for an address no
  // guest has, a fixed one, the first guest no machine has yet) for that
  // machine, its virtual adapter with the first MAC; the reboot hook reboots the
  // guest of that machine (else the one with the address). Both return at
  // once.
  std::string reboot_hook() const;
  std::string power_on_hook() const;

  // A command run on guest k over SSH as root with the harness's own key
  // (which no variant refuses), host key checked.
  RunResult ssh(int k, const std::string& command, std::chrono::seconds limit = std::chrono::seconds(60)) const;
  // Root's password hash in the guest's /etc/shadow.
  std::string shadow_hash(int k) const;
  // The files under the guest's /root whose content holds `text` (read as a
  // tar stream, so that `text` never goes to the guest).
  std::vector<std::string> root_files_holding(int k, const std::string& text) const;

  // The guest's serial console so far.
  std::vector<ConsoleLine> console(int k) const;
  // The boot ids of the guest's ready lines, in order.
  std::vector<std::string> boot_ids(int k) const;
  // What the guest showed of its identity on the console before each ready
  // line: its host key ("TYPE BASE64") and its machine id, per boot.
  struct Identity {
    std::string host_key, machine_id;
  };
  std::vector<Identity> identities_shown(int k) const;
  // The host key ("TYPE BASE64") that every fixed_identity guest is given.
  std::string template_host_key() const;
  // When the guest's QEMU was started, and when each reboot was requested.
  std::optional<VmClock::time_point> started_at(int k) const;
  std::vector<VmClock::time_point> reboots_requested(int k) const;
  // Seconds from the start to the first ready line; from each reboot request
  // to the kernel's restart line and to the next ready line (NaN for what
  // has not happened).
  double boot_seconds(int k) const;
  struct RebootTimes {
    double down = 0;   // request to "reboot: Restarting system"
    double ready = 0;  // request to the next ready line
  };
  std::vector<RebootTimes> reboot_seconds(int k) const;
  // The QEMU log (standard error) of guest k.
  std::string qemu_log(int k) const;

 private:
  struct Vm;
  Vm& vm(int k) const;
  void make_vm(int k, const VmVariant& variant);
  void launch(Vm& v);
  void place_on_fixed_address(Vm& v);
  void event_loop();
  void hook_line(const std::string& line);
  int claim_guest(const std::string& address, const std::string& machine);
  void console_line(Vm& v, const std::string& text);
  void write_known_hosts();
  void agent_loop(Vm& v);
  void agent_answered(Vm& v, const nlohmann::json& interfaces);
  void wake();
  void shutdown();
  std::string setup_script(const Vm& v) const;
  std::string host_key_file(const Vm& v) const;

  VmOptions options_;
  std::string image_dir_, accel_, dir_;
  std::vector<std::unique_ptr<Vm>> vms_;
  mutable std::mutex mutex_;  // guards every Vm's process, console and times
  int wake_fd_ = -1;
  int fifo_fd_ = -1;
  int stop_fd_ = -1;  // readable from the shutdown on: ends every agent wait
  std::mutex sink_mutex_;
  AgentSink sink_;
  std::mutex lookup_mutex_;  // held through a lookup's call
  MachineLookup lookup_;
  bool stopping_ = false;
  std::thread events_;
};

}  // namespace ostrel::test
