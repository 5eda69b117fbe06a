#pragma once
// Test guests: real OpenSSH servers, one per guest on 127.0.0.x:22 inside the
// test process's private network namespace. Each guest lives in a mount
// namespace of its own holding private copies of /etc, /root, /run and
// /var/log and its own boot id, so that what a session changes there (root's
// password, /etc/hostname, the shell history) changes only the guest's copy.
//
// Each guest also has an identity of its own, as a clone does: its own SSH
// host key (in its /etc/ssh, named by its /etc/ssh/sshd_config, so that
// `sshd -T` in a session tells what sshd offers), its own /etc/machine-id
// with a D-Bus copy in a private /var/lib/dbus, and a firmware identity: a
// private /sys/class whose dmi/id holds product_serial and product_uuid,
// written by the identity hook from the clone's firmware UUID.
//
// A guest is a holder process that keeps the mount namespace, and an sshd
// started inside it. Everything started is stopped by its process id when the
// pool is destroyed, and dies with the test process if that dies first.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::test {

// The private keys a pool makes. Every one but Stranger is authorized on the
// guests (unless the guest refuses keys). RsaPem is an RSA key in the older
// PEM form; Passphrase (OpenSSH form) and PassphrasePem are protected by a
// passphrase.
enum class KeyType { Rsa, Ecdsa, Ed25519, RsaPem, Passphrase, PassphrasePem, Stranger };

// Root's login shell for busybox's ash: a link named "ash" to busybox inside
// the guest (busybox picks the applet by the name it is started under).
inline constexpr const char* BUSYBOX_ASH = "/run/ash";

// How one guest behaves.
struct GuestVariant {
  bool refuse_key = false;   // no pool key is authorized: every log-in is refused
  bool no_banner = false;    // a plain socket that accepts TCP and never sends a banner
  std::chrono::milliseconds start_delay{0};  // sshd starts this long after the pool is made
  // Root's login shell as a path inside the guest ("/bin/dash",
  // "/usr/bin/zsh", BUSYBOX_ASH), written into the guest's /etc/passwd.
  // Empty: the machine's own (bash). Root's home holds a distribution-style
  // .bashrc and .profile and a .zshrc whose prompt hook rewrites the prompt
  // before each command.
  std::string login_shell;
  // Root's start-up files (.profile, .zshrc) end by making HISTFILE and
  // PROMPT_COMMAND read-only, as audit and session-logging guides do.
  bool read_only_history = false;
  // Run by sshd for root instead of anything the client asks (ForceCommand),
  // as cloud images turn root away after a successful key log-in.
  std::string force_command;
  // sshd's MaxSessions; 1 refuses a second channel on one connection. 0:
  // sshd's default.
  int max_sessions = 0;
  // The guest's /etc is read-only (a guest whose password cannot be set).
  bool read_only_etc = false;
  // Programs replaced inside the guest: path -> the text of a script bound
  // over the file there (for example a chpasswd that refuses the password).
  std::map<std::string, std::string> replaced_programs;
  // Programs the guest lacks: an empty file that is not executable is bound
  // over each, so that the shell finds none.
  std::vector<std::string> missing_programs;
  // The guest holds the template's identity, as a clone of a template that
  // was not sealed: the one host key and machine id of the whole pool.
  bool template_identity = false;
  // At each reboot the guest makes itself a new host key before sshd starts
  // (a first-boot unit that regenerates keys, or another system answering).
  bool new_host_key_at_reboot = false;
  // At each reboot the guest takes another firmware UUID (another machine
  // answering the address after the reboot).
  bool other_identity_at_reboot = false;
};

struct GuestOptions {
  GuestVariant all;                         // for every guest...
  std::map<int, GuestVariant> by_guest;     // ...unless overridden here (guest number from 1)
  std::chrono::milliseconds reboot_delay{1000};  // sshd's down time on a reboot through the hook
  // While a guest is down, packets to its port 22 are dropped (iptables in
  // the test's network namespace) rather than refused, as a machine that is
  // powering on or rebooting answers nothing on a real network: from the
  // pool's start until a guest with a start delay listens, and through the
  // down time of a reboot, until sshd listens again.
  bool silent_down = false;
  // The guests' addresses in guest order (a fixed subnet such as 10.0.0.11,
  // 10.0.0.12, ...), put on the namespace's loopback interface; empty: each
  // guest takes the next free 127.0.x.y.
  std::vector<std::string> addresses;
};

class GuestPool {
 public:
  // Enters the private network namespace and starts `count` guests, numbered
  // from 1. Returns once every guest without a start delay takes connections.
  explicit GuestPool(int count, GuestOptions options = {});
  ~GuestPool();
  GuestPool(const GuestPool&) = delete;
  GuestPool& operator=(const GuestPool&) = delete;

  int size() const { return static_cast<int>(guests_.size()); }
  // The guest's IPv4 address (127.0.0.2 for the first guest of the first pool).
  std::string ip(int k) const;
  // The directory holding the pool's private keys, named after KeyType in
  // lower case ("rsa", "ecdsa", "ed25519", "rsa_pem", "passphrase",
  // "passphrase_pem", "stranger").
  std::string key_dir() const;
  std::string key_path(KeyType type) const;
  // The guest's host public key as its .pub file holds it (OpenSSH form).
  std::string host_public_key(int k = 1) const;
  // The guest's /etc/machine-id, without its line break.
  std::string machine_id(int k) const;
  // Gives the guest the firmware identity of a machine with this UUID, as
  // VMware's firmware shows it (product_serial "VMware-42 1a ...",
  // product_uuid with the first three fields byte-swapped).
  void set_firmware_uuid(int k, const std::string& uuid);
  // A script run as `<script> <vm name> <ipv4> <uuid>` (the simulator's
  // -identity-hook): gives the guest with that address that firmware
  // identity; returns once it holds it.
  std::string identity_hook() const;
  // Writes the private key of `type` as the file "rsa" in `dir` (mode 0600).
  void write_key(const std::string& dir, KeyType type = KeyType::Rsa) const;

  // Root's password hash in the guest's /etc/shadow.
  std::string shadow_hash(int k) const;
  // A file as the guest sees it ("/etc/hostname").
  std::string read_guest_file(int k, const std::string& path) const;
  // The guest's /root, as seen from outside.
  std::string guest_root_dir(int k) const;
  // The guest's /proc/sys/kernel/random/boot_id.
  std::string boot_id(int k) const;
  // How many reboots the guest has gone through.
  int reboots(int k) const;
  // When the guest's sshd last began to listen (with silent_down, the drop
  // of its packets ended then).
  std::chrono::steady_clock::time_point listening_since(int k) const;

  // Stops every process of the guest (sshd and the sessions it serves).
  void stop_sshd(int k);
  // Starts sshd and returns once it takes connections. The sshd dies with
  // the calling thread.
  void start_sshd(int k);
  // Waits until no session is left in the guest: nothing runs in it but its
  // sshd listener (the processes serving connections, their shells and
  // what those ran have exited). False when `limit` passed first.
  bool wait_sessions_ended(int k, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Starts sshd after `delay`, from the pool's own thread; returns at once.
  void start_sshd_later(int k, std::chrono::milliseconds delay);
  // Stops the guest's processes, gives it a new boot id and starts sshd again
  // after `delay`, in the background; returns at once.
  void reboot(int k, std::chrono::milliseconds delay);
  // A script that reboots the guest with the given address, with the pool's
  // reboot delay: run as `<script> <vm name> <ipv4>`. Returns at once.
  std::string reboot_hook() const;

 private:
  struct Guest;
  Guest& guest(int k) const;
  void start_now(Guest& g);
  void stop(Guest& g);
  void schedule_start(int k, std::chrono::milliseconds delay);
  void set_silent(Guest& g, bool on);
  void event_loop();
  void make_keys();
  void make_guest(int k, const GuestVariant& variant);
  void shutdown();

  GuestOptions options_;
  std::string dir_;
  std::vector<std::unique_ptr<Guest>> guests_;

  // Delayed starts and the reboot hook's requests are served by one thread.
  mutable std::recursive_mutex ops_;  // one process operation on the guests at a time
  mutable std::mutex mutex_;          // guards starts_ and stopping_
  std::multimap<std::chrono::steady_clock::time_point, int> starts_;
  int wake_fd_ = -1;  // eventfd that wakes the event thread
  int fifo_fd_ = -1;  // the reboot hook's requests
  bool stopping_ = false;
  std::thread events_;
};

// True when `password` hashes to `hash` (a crypt(3) hash as in /etc/shadow).
bool verify_password(const std::string& password, const std::string& hash);

}  // namespace ostrel::test
