/*
 * Runs a pool of simulated machines on one host: each guest is a real sshd on its own address,
 * inside a mount namespace with its own /etc, /root, /run, logs and boot id. A sleeping holder
 * process keeps that namespace alive while sshd is stopped and started. Reboot requests arrive
 * through a FIFO at one event thread, which stops the guest, changes its boot id and starts it
 * again after a delay. ops_ guards the state of guests, mutex_ the schedule and the stop flag;
 * neither is taken while the other is held.
 */
#include "support/guests.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <stdexcept>

#include "support/netns.h"
#include "support/process.h"

namespace ostrel::test {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Also the limit on how long stop() waits for killed processes and the listening socket to go.
constexpr auto LISTEN_WAIT = std::chrono::seconds(10);  // for sshd to take connections
constexpr const char* SSHD = "/usr/sbin/sshd";

// Addresses are handed out once per test process, so that pools made one
// after another never meet a guest of an earlier pool still shutting down.
std::atomic<int> next_address{0};

std::string take_address() {
  int n = next_address++;
  return "127.0." + std::to_string(n / 253) + "." + std::to_string(n % 253 + 2);
}

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("test guests: " + what);
}

[[noreturn]] void fail_errno(const std::string& what) {
  fail(what + ": " + std::strerror(errno));
}

// Throws on any non-zero status, with the command's standard error in the message, so callers need
// no check of their own.
void check_run(const std::vector<std::string>& argv) {
  RunResult r = run(argv, RunOptions{.limit = std::chrono::seconds(60)});
  if (r.status != 0) fail(argv[0] + " failed (" + std::to_string(r.status) + "): " + r.err);
}

// A random UUID in the kernel's text form. The two masks set version 4 and the RFC variant: a byte
// 6 of 0xab becomes 0x4b, and byte 8 always ends up between 0x80 and 0xbf. The text is 36
// characters and a terminator, which fits the buffer.
std::string random_boot_id() {
  std::random_device rd;
  unsigned char b[16];
  for (auto& c : b) c = static_cast<unsigned char>(rd());
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  char text[40];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

// Rewrites a file in place: the boot id file is bind-mounted by inode.
void overwrite(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) fail("cannot write " + path);
}

// A machine id as systemd writes it: 32 lower-case hex digits.
std::string random_machine_id() {
  std::string id = random_boot_id();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return id;
}

// These are the file names below keys/, so they have to match the paths that make_keys()
// generates.
std::string key_name(KeyType type) {
  switch (type) {
    case KeyType::Rsa: return "rsa";
    case KeyType::Ecdsa: return "ecdsa";
    case KeyType::Ed25519: return "ed25519";
    case KeyType::RsaPem: return "rsa_pem";
    case KeyType::Passphrase: return "passphrase";
    case KeyType::PassphrasePem: return "passphrase_pem";
    case KeyType::Stranger: return "stranger";
  }
  return "rsa";
}

// True when `ip`:22 is in LISTEN state in this network namespace.
bool listening(const std::string& ip) {
  in_addr addr{};
  inet_pton(AF_INET, ip.c_str(), &addr);
  char want[32];
  std::snprintf(want, sizeof want, "%08X:0016", addr.s_addr);
  std::ifstream in("/proc/self/net/tcp");
  std::string line;
  // The first line holds the column titles.
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (local == want && state == "0A") return true;
  }
  return false;
}

// True while `pid` exists and has not finished exiting.
bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The command name stands in parentheses and may itself contain spaces or ")", so the state
  // letter is found from the last ")". A process that is gone gives an empty line and counts as
  // not running, as do zombies (Z) and dead ones (X).
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z' &&
         stat[paren + 2] != 'X';
}

// The link text names the namespace, so two processes share one exactly when their texts are
// equal. Empty when the process has gone in the meantime.
std::string mount_namespace_of(pid_t pid) {
  std::error_code ec;
  auto target = fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/mnt", ec);
  return ec ? std::string() : target.string();
}

// The root .bashrc of the guests, shaped like Ubuntu's: a coloured prompt
// with a terminal title, a PROMPT_COMMAND that appends every command to the
// history file at once, and nothing left out of the history.
constexpr const char* GUEST_BASHRC = R"(# ~/.bashrc: executed by bash(1) for non-login shells.
case $- in
    *i*) ;;
      *) return;;
esac
HISTCONTROL=
shopt -s histappend
HISTSIZE=1000
HISTFILESIZE=2000
PS1='\[\e]0;\u@\h: \w\a\]${debian_chroot:+($debian_chroot)}\[\033[01;31m\]\u@\h\[\033[00m\]:\[\033[01;34m\]\w\[\033[00m\]\$ '
PROMPT_COMMAND='history -a; echo -ne "\033]0;${USER}@${HOSTNAME}: ${PWD}\007"'
bind 'set enable-bracketed-paste on' 2>/dev/null
alias ls='ls --color=auto'
)";

// Root's .zshrc, shaped like a prompt theme's: a precmd hook that rewrites
// the prompt and a right-hand prompt before each command, a preexec hook that
// sets the terminal title, every command appended to the history file at once
// and shared between sessions.
constexpr const char* GUEST_ZSHRC = R"(# ~/.zshrc
HISTFILE=~/.zsh_history
HISTSIZE=1000
SAVEHIST=1000
setopt INC_APPEND_HISTORY SHARE_HISTORY
autoload -Uz add-zsh-hook
theme_precmd() {
  PS1="%n@%m %~ %# "
  RPROMPT="%T"
}
add-zsh-hook precmd theme_precmd
preexec() { print -Pn "\e]0;%n@%m: ${1//\%/%%}\a" }
)";

// Root's login shell set to `shell` in a copy of /etc/passwd.
std::string with_login_shell(const std::string& passwd, const std::string& shell) {
  std::istringstream lines(passwd);
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    // Replaces what follows the last colon: "root:x:0:0:root:/root:/bin/bash" keeps everything up
    // to "/root:" and gets the new shell. Other accounts pass through unchanged.
    if (line.rfind("root:", 0) == 0) line = line.substr(0, line.rfind(':') + 1) + shell;
    out += line + "\n";
  }
  return out;
}

// Under bash this reads .bashrc first, so the read-only lines that make_guest() appends to it take
// effect after .bashrc has set its own PROMPT_COMMAND, and win.
constexpr const char* GUEST_PROFILE = R"(# ~/.profile: executed by Bourne-compatible login shells.
if [ "$BASH" ]; then
  if [ -f ~/.bashrc ]; then
    . ~/.bashrc
  fi
fi
mesg n 2> /dev/null || true
)";

// What a hardened root profile adds at its end: a history file and a
// prompt command no session can change.
constexpr const char* READ_ONLY_HISTORY = R"(HISTFILE="$HOME/.sh_history"
readonly HISTFILE
PROMPT_COMMAND='history -a'
readonly PROMPT_COMMAND
)";

}  // namespace

// State of one guest. The objects are held by pointer, so references stay valid while the pool's
// list grows. A guest without a banner has only an address and a listening socket: its holder and
// sshd stay -1.
struct GuestPool::Guest {
  int k = 0;
  std::string ip;
  std::string dir;
  GuestVariant variant;
  // Child process that keeps the guest's mount namespace in existence; the pool kills and reaps it
  // in shutdown().
  pid_t holder = -1;
  std::string mnt_ns;  // the holder's mount namespace, as /proc/PID/ns/mnt names it
  // The listening daemon, a direct child of this process, or -1 while the guest is down.
  pid_t sshd = -1;
  int listen_fd = -1;  // the silent socket of a guest without a banner
  int reboots = 0;
  bool silent = false;  // packets to its port 22 dropped
  std::chrono::steady_clock::time_point listening_since{};
};

// Builds everything in order: keys, hook scripts, guests, the event thread, then the daemons. The
// list of guests is complete before the event thread starts and keeps its size until that thread
// has been joined, which is why the thread may walk it without a lock.
GuestPool::GuestPool(int count, GuestOptions options) : options_(std::move(options)) {
  enter_private_network();
  std::string tmpl = (fs::temp_directory_path() / "ostrel-guests-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) fail_errno("mkdtemp");
  dir_ = tmpl;
  // A constructor that throws never gets its destructor run, so the catch block has to undo
  // whatever was already set up.
  try {
    make_keys();
    std::string fifo = dir_ + "/reboot.fifo";
    if (mkfifo(fifo.c_str(), 0600) != 0) fail_errno("mkfifo");
    // Opened for reading and writing, so that the open needs no peer and the FIFO never reports
    // end of file when a hook script closes its end. Non-blocking, because the event loop reads it
    // until it is empty.
    fifo_fd_ = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fifo_fd_ < 0 || wake_fd_ < 0) fail_errno("reboot hook channel");
    fs::create_directories(dir_ + "/identity");
    write_file(dir_ + "/machine-id", random_machine_id() + "\n");
    std::ofstream identity(dir_ + "/identity-hook");
    // The script writes two renderings of the UUID. For 00112233-4455-6677-8899-aabbccddeeff the
    // serial is "VMware-00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ff", in plain byte order. The
    // product UUID has the bytes of its first three groups reversed and upper-case digits:
    // 33221100-5544-7766-8899-AABBCCDDEEFF. An address without a directory under identity/ is
    // ignored with status 0.
    identity << "#!/bin/sh\n"
                "# Gives the test guest that has the address $2 the firmware identity of the\n"
                "# machine $1, whose UUID is $3, as VMware's firmware shows it.\n"
                "d='"
             << dir_ << "/identity/'\"$2\"\n"
                        "[ -d \"$d\" ] || exit 0\n"
                        "hex=$(printf '%s' \"$3\" | tr -d - | tr A-F a-f)\n"
                        "pairs() { printf '%s' \"$1\" | sed 's/../& /g; s/ $//'; }\n"
                        "half() { printf '%s' \"$hex\" | cut -c\"$1\"; }\n"
                        "printf 'VMware-%s-%s\\n' \"$(pairs \"$(half 1-16)\")\" \"$(pairs \"$(half 17-32)\")\" "
                        "> \"$d/product_serial\"\n"
                        "swap() { printf '%s' \"$1\" | sed 's/\\(..\\)/\\1 /g' | awk '{ for (i = NF; i > 0; i--) printf \"%s\", $i }'; }\n"
                        "printf '%s-%s-%s-%s-%s\\n' \"$(swap \"$(half 1-8)\")\" \"$(swap \"$(half 9-12)\")\" "
                        "\"$(swap \"$(half 13-16)\")\" \"$(half 17-20)\" \"$(half 21-32)\" | tr a-f A-F > \"$d/product_uuid\"\n"
                        "chmod 0400 \"$d/product_serial\" \"$d/product_uuid\"\n";
    identity.close();
    fs::permissions(dir_ + "/identity-hook", fs::perms::owner_all);
    std::ofstream hook(dir_ + "/reboot-hook");
    hook << "#!/bin/sh\n"
            "# Reboots the test guest that has the address $2 (arguments: <vm name> <ipv4>).\n"
            "printf 'reboot %s\\n' \"$2\" > '"
         << fifo << "'\n";
    hook.close();
    fs::permissions(dir_ + "/reboot-hook", fs::perms::owner_all);

    for (int k = 1; k <= count; ++k) {
      auto it = options_.by_guest.find(k);
      make_guest(k, it != options_.by_guest.end() ? it->second : options_.all);
    }
    events_ = std::thread([this] { event_loop(); });
    for (auto& g : guests_) {
      // Silenced before its start is scheduled, so that a client meets dropped packets instead of
      // a refused connection until sshd listens.
      if (g->variant.start_delay.count() > 0 && options_.silent_down) set_silent(*g, true);
      if (g->variant.start_delay.count() > 0) schedule_start(g->k, g->variant.start_delay);
      else start_now(*g);
    }
  } catch (...) {
    shutdown();
    throw;
  }
}

GuestPool::~GuestPool() { shutdown(); }

// Runs from the destructor and from a failed constructor, so each step copes with parts that were
// never made. The event thread has to end first: otherwise a scheduled start or a reboot could
// bring up an sshd after its guest was stopped.
void GuestPool::shutdown() {
  if (events_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    // An eventfd takes writes of exactly eight bytes; this one ends the poll() in event_loop(),
    // which then sees stopping_.
    uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake_fd_, &one, sizeof one);
    events_.join();
  }
  for (auto& g : guests_) {
    stop(*g);
    try {
      set_silent(*g, false);  // the address may serve another pool later
    } catch (const std::exception& e) {
      std::fprintf(stderr, "test guests: %s\n", e.what());
    }
    if (g->listen_fd >= 0) ::close(g->listen_fd);
    g->listen_fd = -1;
    // Killed only after stop(), which does nothing for a guest that has no holder and finds the
    // guest's processes by the holder's namespace.
    if (g->holder > 0) {
      kill(g->holder, SIGKILL);
      waitpid(g->holder, nullptr, 0);
      g->holder = -1;
    }
  }
  guests_.clear();
  if (fifo_fd_ >= 0) ::close(fifo_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  fifo_fd_ = wake_fd_ = -1;
  if (!dir_.empty()) {
    std::error_code ec;
    // The bind mounts existed only in the holders' namespaces. Seen from here, the guest
    // directories contain plain files and empty mount points, so the removal cannot reach into the
    // machine's own /sys/class.
    fs::remove_all(dir_, ec);
    dir_.clear();
  }
}

// Makes the client keys and the host key shared by guests with the template's identity, then the
// two lists of accepted keys: one with all client keys but the stranger's, and one with the
// stranger's alone for guests that refuse the usual keys.
void GuestPool::make_keys() {
  std::string keys = dir_ + "/keys";
  fs::create_directories(keys);
  auto keygen = [](const std::string& path, std::vector<std::string> type_args, const std::string& phrase) {
    std::vector<std::string> argv = {"ssh-keygen", "-q", "-C", "ostrel-test", "-N", phrase, "-f", path};
    // The type options go in after "-q", giving for example: ssh-keygen -q -t rsa -b 2048 -C
    // ostrel-test.
    argv.insert(argv.begin() + 2, type_args.begin(), type_args.end());
    return argv;
  };
  std::vector<std::vector<std::string>> jobs = {
      keygen(keys + "/rsa", {"-t", "rsa", "-b", "2048"}, ""),
      keygen(keys + "/ecdsa", {"-t", "ecdsa", "-b", "256"}, ""),
      keygen(keys + "/ed25519", {"-t", "ed25519"}, ""),
      keygen(keys + "/rsa_pem", {"-t", "rsa", "-b", "2048", "-m", "PEM"}, ""),
      keygen(keys + "/passphrase", {"-t", "ed25519"}, "a guest key passphrase"),
      keygen(keys + "/passphrase_pem", {"-t", "ecdsa", "-b", "256", "-m", "PEM"}, "a guest key passphrase"),
      keygen(keys + "/stranger", {"-t", "ed25519"}, ""),
      keygen(dir_ + "/host_ed25519", {"-t", "ed25519"}, ""),
  };
  // RSA keys take a while to make: all at once.
  std::vector<std::future<void>> running;
  for (const auto& argv : jobs) running.push_back(std::async(std::launch::async, [argv] { check_run(argv); }));
  // get() rethrows a failed job's exception. Futures from std::async wait in their destructors, so
  // even then no ssh-keygen is still writing when shutdown() removes the directory.
  for (auto& r : running) r.get();

  std::string authorized;
  for (auto type : {KeyType::Rsa, KeyType::Ecdsa, KeyType::Ed25519, KeyType::RsaPem, KeyType::Passphrase,
                    KeyType::PassphrasePem})
    authorized += read_file(key_path(type) + ".pub");
  write_file(dir_ + "/authorized_keys", authorized);
  write_file(dir_ + "/authorized_refused", read_file(key_path(KeyType::Stranger) + ".pub"));
}

// Lays out the guest's files, then forks the holder that mounts them over the machine's. It does
// not start sshd; start_now() does, once all guests exist.
void GuestPool::make_guest(int k, const GuestVariant& variant) {
  auto owned = std::make_unique<Guest>();
  Guest& g = *owned;
  g.k = k;
  if (options_.addresses.empty()) {
    g.ip = take_address();
  } else {
    // Guest numbers start at 1 while the address list starts at 0, so guest 1 takes the first
    // entry. "replace" succeeds even when the loopback device already has the address.
    if (static_cast<size_t>(k) > options_.addresses.size()) fail("no address given for guest " + std::to_string(k));
    g.ip = options_.addresses[k - 1];
    check_run({"ip", "address", "replace", g.ip + "/32", "dev", "lo"});
  }
  g.dir = dir_ + "/guest-" + std::to_string(k);
  g.variant = variant;
  // Listed before anything is created for it, so that shutdown() finds its socket or holder if a
  // later step throws.
  guests_.push_back(std::move(owned));
  fs::create_directories(g.dir);

  // The kernel completes connections from the backlog, but nobody accepts them: a client connects
  // and then waits for a banner that does not come. Such a guest needs no files and no namespace.
  if (variant.no_banner) {
    g.listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(22);
    inet_pton(AF_INET, g.ip.c_str(), &sa.sin_addr);
    int one = 1;
    setsockopt(g.listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(g.listen_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(g.listen_fd, 64) != 0)
      fail_errno("silent socket on " + g.ip);
    return;
  }

  check_run({"cp", "-a", "/etc/.", g.dir + "/etc"});
  for (const char* sub : {"root", "run/sshd", "var-log", "var-lib-dbus", "sys-class/dmi/id"})
    fs::create_directories(g.dir + "/" + sub);
  // The guest's own identity, or the template's.
  const std::string ssh_dir = g.dir + "/etc/ssh";
  // The copy of /etc brings the machine's own host keys with it; they go, so that the guest only
  // has the key made below.
  for (const auto& entry : fs::directory_iterator(ssh_dir))
    if (entry.path().filename().string().starts_with("ssh_host_")) fs::remove(entry.path());
  const std::string host_key = ssh_dir + "/ssh_host_ed25519_key";
  // Guests with the template's identity share one host key and one machine id, like clones nobody
  // has personalised; the others each get fresh ones.
  if (variant.template_identity) {
    fs::copy_file(dir_ + "/host_ed25519", host_key);
    fs::copy_file(dir_ + "/host_ed25519.pub", host_key + ".pub");
  } else {
    check_run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "root@guest-" + std::to_string(k), "-f", host_key});
  }
  const std::string machine_id = variant.template_identity ? read_file(dir_ + "/machine-id") : random_machine_id() + "\n";
  write_file(g.dir + "/etc/machine-id", machine_id);
  write_file(g.dir + "/var-lib-dbus/machine-id", machine_id);
  // Lets the identity hook find the guest by address alone. What it writes through this link lands
  // in the directory that the guest sees as /sys/class/dmi/id.
  fs::create_directory_symlink(g.dir + "/sys-class/dmi/id", dir_ + "/identity/" + g.ip);
  // The machine's /sys/class as it is, with a dmi/id of the guest's own.
  std::vector<std::string> classes;
  for (const auto& entry : fs::directory_iterator("/sys/class")) {
    const std::string name = entry.path().filename().string();
    if (name == "dmi") continue;
    // Only an empty mount point; the holder binds the machine's real class directory over it.
    fs::create_directories(g.dir + "/sys-class/" + name);
    classes.push_back(name);
  }
  fs::permissions(g.dir + "/root", fs::perms::owner_all);
  fs::permissions(g.dir + "/run/sshd", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
  const std::string hardened = variant.read_only_history ? READ_ONLY_HISTORY : "";
  write_file(g.dir + "/root/.bashrc", GUEST_BASHRC);
  write_file(g.dir + "/root/.profile", GUEST_PROFILE + hardened);
  write_file(g.dir + "/root/.zshrc", GUEST_ZSHRC + hardened);
  // busybox picks its applet by the name it is started under, so /run/ash is an ash shell inside
  // the guest.
  fs::create_symlink("/bin/busybox", g.dir + "/run/ash");
  if (!variant.login_shell.empty())
    write_file(g.dir + "/etc/passwd", with_login_shell(read_file(g.dir + "/etc/passwd"), variant.login_shell));
  std::vector<std::pair<std::string, std::string>> replaced;
  for (const auto& [path, script] : variant.replaced_programs) {
    // Both loops number their files by the size of the shared list, so the names never clash: one
    // replaced program gives replaced-0, and the first missing one is then missing-1.
    std::string copy = g.dir + "/replaced-" + std::to_string(replaced.size());
    write_file(copy, script);
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    replaced.emplace_back(copy, path);
  }
  for (const auto& path : variant.missing_programs) {
    // A program the machine does not have is missing already, and there
    // is nothing to bind over.
    if (!fs::exists(path)) continue;
    std::string none = g.dir + "/missing-" + std::to_string(replaced.size());
    write_file(none, "");
    // Without any execute bit not even root can run the file, so a program bound over with it
    // cannot be started although its path still exists.
    fs::permissions(none, fs::perms::owner_read | fs::perms::owner_write);
    replaced.emplace_back(none, path);
  }
  for (const char* log : {"lastlog", "wtmp", "btmp"}) write_file(g.dir + "/var-log/" + log, "");
  write_file(g.dir + "/boot_id", random_boot_id() + "\n");

  // Where the guest's own sshd -T reads it.
  std::ofstream config(ssh_dir + "/sshd_config");
  // Every guest uses port 22, which works because each listens on its own address only. The key
  // list lies in the pool's directory, which no bind covers. StrictModes is off because sshd would
  // otherwise refuse a key file below a world-writable directory such as /tmp.
  config << "ListenAddress " << g.ip << ":22\n"
         << "HostKey /etc/ssh/ssh_host_ed25519_key\n"
         << "AuthorizedKeysFile " << dir_ << (variant.refuse_key ? "/authorized_refused" : "/authorized_keys")
         << "\n"
         << "StrictModes no\n"
            "PermitRootLogin prohibit-password\n"
            "PubkeyAuthentication yes\n"
            "PasswordAuthentication no\n"
            "KbdInteractiveAuthentication no\n"
            "UsePAM no\n"
            "UseDNS no\n"
            "PrintMotd yes\n"
            "PrintLastLog yes\n"
            "MaxStartups 100:30:200\n"
            "LoginGraceTime 60\n";
  if (variant.max_sessions > 0) config << "MaxSessions " << variant.max_sessions << "\n";
  // Has to stay last: a Match block reaches to the next Match or the end of the file, so any
  // setting written after it would apply to root's sessions only.
  if (!variant.force_command.empty()) config << "Match User root\n  ForceCommand " << variant.force_command << "\n";
  config.close();

  // The holder: a child in a new mount namespace with the guest's private
  // directories bound over the machine's, sleeping until it is killed.
  // A machine without D-Bus has no /var/lib/dbus to bind the guest's over:
  // an empty one, as the dbus package makes it, holds nothing of the
  // machine's own.
  if (!fs::exists("/var/lib/dbus")) fs::create_directories("/var/lib/dbus");
  std::vector<std::pair<std::string, std::string>> binds = {
      {g.dir + "/etc", "/etc"},
      {g.dir + "/root", "/root"},
      {g.dir + "/run", "/run"},
      {g.dir + "/var-log", "/var/log"},
      {g.dir + "/var-lib-dbus", "/var/lib/dbus"},
      {g.dir + "/boot_id", "/proc/sys/kernel/random/boot_id"},
  };
  const std::string sys_class = g.dir + "/sys-class";
  // The program files are bound after the directories, so one that replaces a path under /etc or
  // /root lands on the guest's copy and is not covered by it.
  binds.insert(binds.end(), replaced.begin(), replaced.end());
  const bool read_only_etc = variant.read_only_etc;
  // The holder sends one byte once all mounts stand. If it dies earlier, its end closes and the
  // read below returns 0 instead of blocking, provided the parent has closed its own copy of the
  // write end.
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) fail_errno("pipe");
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) fail_errno("fork");
  if (pid == 0) {
    // Ties the holder's life to the thread that forked it. If that thread's process died before
    // the call took effect, the parent pid has changed already and the check on the next line ends
    // the child. The exit codes below differ per step, so that the parent can report which one
    // failed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    if (unshare(CLONE_NEWNS) != 0) _exit(2);
    // Private first, so that no bind below reaches the machine's namespace.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(3);
    for (const auto& [from, to] : binds)
      if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(4);
    // The class directories are bound into the guest's copy before that copy goes over /sys/class.
    // The other way round, the sources would already be hidden behind empty directories. MS_REC on
    // the last bind carries these inner mounts along.
    for (const auto& name : classes)
      if (mount(("/sys/class/" + name).c_str(), (sys_class + "/" + name).c_str(), nullptr, MS_BIND | MS_REC,
                nullptr) != 0)
        _exit(7);
    if (mount(sys_class.c_str(), "/sys/class", nullptr, MS_BIND | MS_REC, nullptr) != 0) _exit(8);
    // Makes only this mount read-only, in this namespace. The test process can still change the
    // same files through the guest's directory, as reboot() does for a new host key.
    if (read_only_etc && mount(nullptr, "/etc", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) _exit(6);
    char c = 'r';
    if (write(ready[1], &c, 1) != 1) _exit(5);
    for (;;) pause();
  }
  ::close(ready[1]);
  char c = 0;
  ssize_t n;
  do n = read(ready[0], &c, 1);
  while (n < 0 && errno == EINTR);
  ::close(ready[0]);
  g.holder = pid;
  // Zero bytes mean that the holder exited first. It is reaped here, its exit code becomes the
  // step in the message, and -1 stands for death by a signal.
  if (n != 1) {
    int status = 0;
    waitpid(pid, &status, 0);
    g.holder = -1;
    fail("guest " + std::to_string(k) + ": mount namespace set-up failed (step " +
         std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")");
  }
  // Read only after the holder has reported ready. Before its unshare() this would name the
  // machine's own namespace, and stop() kills every process in the namespace recorded here.
  g.mnt_ns = mount_namespace_of(pid);
}

// Valid numbers are 1 to size(); anything else throws.
GuestPool::Guest& GuestPool::guest(int k) const {
  if (k < 1 || k > size()) fail("no guest " + std::to_string(k));
  return *guests_[static_cast<size_t>(k - 1)];
}

void GuestPool::start_now(Guest& g) {
  // Held until sshd listens, so a stop or reboot from another thread waits for the start to
  // finish. set_silent() locks ops_ again on the same thread, as do calls made by reboot(), so it
  // has to be a recursive mutex.
  std::lock_guard lock(ops_);
  if (g.sshd > 0) return;
  if (g.variant.no_banner) {
    // Its socket listens all along: the start ends the drop alone.
    if (g.silent) set_silent(g, false);
    return;
  }
  std::string ns_path = "/proc/" + std::to_string(g.holder) + "/ns/mnt";
  const char* config = "/etc/ssh/sshd_config";  // inside the guest
  // On the command line, so that it names the guest's directory.
  const std::string pid_file = "PidFile=" + g.dir + "/sshd.pid";
  std::string log_path = g.dir + "/sshd.log";
  // Files and strings are prepared before the fork, which leaves the child with little more than
  // system calls; the process has other threads, and one of them could hold the allocator's lock
  // at the fork.
  int ns_fd = ::open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (ns_fd < 0 || null_fd < 0 || log_fd < 0) fail_errno("guest " + std::to_string(g.k) + ": sshd set-up");
  // With -D sshd stays in the foreground, so the forked pid remains the daemon's; -e sends its log
  // to standard error, which goes to sshd.log.
  const char* argv[] = {SSHD, "-D", "-e", "-f", config, "-o", pid_file.c_str(), nullptr};
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // Dies with the thread that started it, should the pool not stop it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    if (setns(ns_fd, CLONE_NEWNS) != 0) _exit(2);
    if (chdir("/") != 0) _exit(3);
    dup2(null_fd, 0);
    dup2(log_fd, 1);
    dup2(log_fd, 2);
    execv(SSHD, const_cast<char* const*>(argv));
    _exit(127);
  }
  ::close(ns_fd);
  ::close(null_fd);
  ::close(log_fd);
  if (pid < 0) fail_errno("fork");
  // Recorded before the wait, so that stop() can still kill and reap a daemon that never came to
  // listen.
  g.sshd = pid;
  auto deadline = SteadyClock::now() + LISTEN_WAIT;
  while (!listening(g.ip)) {
    int status = 0;
    // Notices an sshd that exits at once, for instance over a bad configuration, and reports its
    // log instead of waiting for the deadline.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      g.sshd = -1;
      fail("guest " + std::to_string(g.k) + ": sshd ended: " + read_file(log_path));
    }
    if (SteadyClock::now() > deadline) fail("guest " + std::to_string(g.k) + ": sshd does not listen");
    std::this_thread::sleep_for(milliseconds(2));
  }
  g.listening_since = SteadyClock::now();
  // Packets are let through only once sshd listens, so a client goes from silence straight to a
  // working port and never sees a refusal in between.
  if (g.silent) set_silent(g, false);
}

void GuestPool::set_silent(Guest& g, bool on) {
  std::lock_guard lock(ops_);
  // Keeps at most one rule per guest: deleting a rule that is not there would make iptables fail.
  // The flag changes only after the command succeeded, because check_run() throws otherwise.
  if (g.silent == on) return;
  // -w: the rule table's lock is shared with the test runs beside this one.
  check_run({"iptables", "-w", on ? "-I" : "-D", "INPUT", "-d", g.ip, "-p", "tcp", "--dport", "22", "-j", "DROP"});
  g.silent = on;
}

void GuestPool::stop(Guest& g) {
  std::lock_guard lock(ops_);
  if (g.variant.no_banner || g.holder <= 0) return;
  // Every process in the guest's mount namespace but the holder: sshd, the
  // processes serving its connections and what their shells run.
  std::vector<pid_t> killed;
  // One pass over /proc is not enough, since a process can fork while the scan is under way. The
  // passes repeat until one finds nothing in the namespace, or 500 have been made.
  for (int round = 0; round < 500; ++round) {
    bool found = false;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      pid_t pid = std::stoi(name);
      if (pid == g.holder || pid == getpid()) continue;
      if (mount_namespace_of(pid) == g.mnt_ns) {
        kill(pid, SIGKILL);
        killed.push_back(pid);
        found = true;
      }
    }
    // sshd is a direct child and would stay a zombie unless it is waited for; the processes below
    // it are not this process's to reap.
    if (g.sshd > 0) {
      kill(g.sshd, SIGKILL);
      waitpid(g.sshd, nullptr, 0);
      g.sshd = -1;
    }
    if (!found) break;
    std::this_thread::sleep_for(milliseconds(2));
  }
  // A killed process leaves its namespace before it has finished exiting:
  // wait until each one is gone or a zombie.
  auto deadline = SteadyClock::now() + LISTEN_WAIT;
  // One deadline covers this wait and the next together. When it passes, stop() returns without an
  // error.
  for (pid_t pid : killed)
    while (running(pid) && SteadyClock::now() < deadline) std::this_thread::sleep_for(milliseconds(1));
  // And until the listening socket is gone, so that a restart can bind.
  while (listening(g.ip) && SteadyClock::now() < deadline) std::this_thread::sleep_for(milliseconds(2));
}

// Adds a start to the time-ordered schedule and wakes the event thread, which may be sleeping
// without a limit or towards a later start and has to work out its timeout again.
void GuestPool::schedule_start(int k, milliseconds delay) {
  {
    std::lock_guard lock(mutex_);
    starts_.emplace(SteadyClock::now() + delay, k);
  }
  uint64_t one = 1;
  [[maybe_unused]] auto n = write(wake_fd_, &one, sizeof one);
}

void GuestPool::event_loop() {
  std::string pending;
  for (;;) {
    int wait_ms = -1;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      if (!starts_.empty()) {
        // Rounded up: with 0.4 ms left, a timeout cut down to 0 would make the loop spin until the
        // start is due. Overdue starts give 0, and with no start planned the wait has no limit.
        auto left = std::chrono::ceil<milliseconds>(starts_.begin()->first - SteadyClock::now()).count();
        wait_ms = static_cast<int>(std::max<long long>(0, left));
      }
    }
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {fifo_fd_, POLLIN, 0}};
    poll(fds, 2, wait_ms);
    if (fds[0].revents & POLLIN) {
      // Reading resets the counter; otherwise every later poll() would return at once.
      uint64_t v;
      [[maybe_unused]] auto n = read(wake_fd_, &v, sizeof v);
    }
    if (fds[1].revents & POLLIN) {
      char buf[512];
      ssize_t n;
      while ((n = read(fifo_fd_, buf, sizeof buf)) > 0) pending.append(buf, static_cast<size_t>(n));
      // Handles complete lines only. A line that has arrived in part stays in pending until the
      // rest comes, and a line that is not a reboot request is erased by the loop's last clause.
      // "reboot " is seven characters, hence substr(7).
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
        std::string line = pending.substr(0, nl);
        if (line.rfind("reboot ", 0) != 0) continue;
        std::string ip = line.substr(7);
        for (auto& g : guests_)
          if (g->ip == ip) {
            try {
              reboot(g->k, options_.reboot_delay);
            } catch (const std::exception& e) {
              std::fprintf(stderr, "test guests: reboot of %s: %s\n", ip.c_str(), e.what());
            }
          }
      }
    }
    // Due starts are collected under the lock but run after it is released: start_now() can take
    // seconds, and schedule_start(), stop_sshd() and shutdown() need mutex_ meanwhile. A failed
    // start is printed and the others go on.
    std::vector<int> due;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      auto now = SteadyClock::now();
      while (!starts_.empty() && starts_.begin()->first <= now) {
        due.push_back(starts_.begin()->second);
        starts_.erase(starts_.begin());
      }
    }
    for (int k : due) {
      try {
        start_now(guest(k));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
      }
    }
  }
}

std::string GuestPool::ip(int k) const { return guest(k).ip; }

std::string GuestPool::key_dir() const { return dir_ + "/keys"; }

// Read from the file at each call, so it gives the new key after a reboot that changed it.
std::string GuestPool::host_public_key(int k) const {
  return read_file(guest(k).dir + "/etc/ssh/ssh_host_ed25519_key.pub");
}

std::string GuestPool::machine_id(int k) const {
  std::string id = read_guest_file(k, "/etc/machine-id");
  while (!id.empty() && id.back() == '\n') id.pop_back();
  return id;
}

void GuestPool::set_firmware_uuid(int k, const std::string& uuid) {
  // Runs the same script that identity_hook() names, with a made-up machine name as its first
  // argument, which the script does not use.
  check_run({identity_hook(), "guest-" + std::to_string(k), guest(k).ip, uuid});
}

std::string GuestPool::identity_hook() const { return dir_ + "/identity-hook"; }

std::string GuestPool::key_path(KeyType type) const { return key_dir() + "/" + key_name(type); }

void GuestPool::write_key(const std::string& dir, KeyType type) const {
  // The file is called rsa whatever the key's type.
  std::string target = dir + "/rsa";
  write_file(target, read_file(key_path(type)));
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
}

std::string GuestPool::read_guest_file(int k, const std::string& path) const {
  Guest& g = guest(k);
  if (g.holder <= 0) fail("guest " + std::to_string(k) + " has no file system");
  // /proc/PID/root shows the file system as the holder sees it, so the bound files are read and
  // not the machine's. The path has to begin with "/".
  std::string seen = "/proc/" + std::to_string(g.holder) + "/root" + path;
  std::ifstream in(seen, std::ios::binary);
  if (!in) fail("cannot read " + path + " of guest " + std::to_string(k));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string GuestPool::shadow_hash(int k) const {
  std::istringstream lines(read_guest_file(k, "/etc/shadow"));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("root:", 0) != 0) continue;
    // The hash is the second field: in "root:HASH:1:" it runs from offset 5 up to the next colon,
    // at 9.
    size_t end = line.find(':', 5);
    return line.substr(5, end == std::string::npos ? std::string::npos : end - 5);
  }
  fail("no root entry in the shadow file of guest " + std::to_string(k));
}

std::string GuestPool::guest_root_dir(int k) const { return guest(k).dir + "/root"; }

std::string GuestPool::boot_id(int k) const {
  std::string id = read_guest_file(k, "/proc/sys/kernel/random/boot_id");
  while (!id.empty() && id.back() == '\n') id.pop_back();
  return id;
}

std::chrono::steady_clock::time_point GuestPool::listening_since(int k) const {
  // Waits for a start or reboot in progress, so the time is not read half-way through one. It
  // stays at the clock's epoch for a guest without a banner.
  std::lock_guard lock(ops_);
  return guest(k).listening_since;
}

int GuestPool::reboots(int k) const {
  std::lock_guard lock(ops_);
  return guest(k).reboots;
}

void GuestPool::stop_sshd(int k) {
  {
    std::lock_guard lock(mutex_);
    // Planned starts are dropped before the stop, since one still in the schedule would bring the
    // guest back up.
    for (auto it = starts_.begin(); it != starts_.end();)
      it = it->second == k ? starts_.erase(it) : std::next(it);
  }
  stop(guest(k));
}

void GuestPool::start_sshd(int k) { start_now(guest(k)); }

// Waits until only the holder and the listening sshd are left in the guest's namespace. Zombies
// count as ended. The scan runs at least once, even with a limit of zero, and false means that the
// limit passed.
bool GuestPool::wait_sessions_ended(int k, milliseconds limit) const {
  const Guest& g = guest(k);
  const auto deadline = SteadyClock::now() + limit;
  for (;;) {
    bool session_left = false;
    {
      // Locked for each scan but not for the sleep, so that starts, stops and reboots can take
      // their turn between scans.
      std::lock_guard lock(ops_);
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        if (pid == g.holder || pid == g.sshd || pid == getpid()) continue;
        if (mount_namespace_of(pid) == g.mnt_ns && running(pid)) session_left = true;
      }
    }
    if (!session_left) return true;
    if (SteadyClock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

void GuestPool::start_sshd_later(int k, milliseconds delay) {
  // Called for its range check alone: a bad number throws here, to the caller, and not later in
  // the event thread, where it would merely be printed.
  guest(k);
  schedule_start(k, delay);
}

// The order matters: packets are dropped before sshd is killed, so that clients see silence and
// not a closed connection, and the boot id changes while nothing runs in the guest. ops_ is held
// throughout, so no start can slip in half-way.
void GuestPool::reboot(int k, milliseconds delay) {
  Guest& g = guest(k);
  {
    std::lock_guard lock(ops_);
    if (options_.silent_down) set_silent(g, true);
    stop(g);
    if (!g.variant.no_banner) overwrite(g.dir + "/boot_id", random_boot_id() + "\n");
    if (g.variant.new_host_key_at_reboot) {
      const std::string key = g.dir + "/etc/ssh/ssh_host_ed25519_key";
      // ssh-keygen asks before it overwrites an existing key, so the old pair has to go first.
      fs::remove(key);
      fs::remove(key + ".pub");
      check_run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key});
    }
    if (g.variant.other_identity_at_reboot) set_firmware_uuid(k, random_boot_id());
    ++g.reboots;
  }
  // Scheduled after ops_ is released, which keeps it from being held together with mutex_.
  schedule_start(k, delay);
}

std::string GuestPool::reboot_hook() const { return dir_ + "/reboot-hook"; }

bool verify_password(const std::string& password, const std::string& hash) {
  crypt_data data{};
  // The stored hash also serves as the setting: crypt_r() takes method and salt from it, so the
  // right password gives back the same string. Failure is a null pointer or a text starting with
  // "*", which is refused so that it can never equal a locked entry.
  const char* out = crypt_r(password.c_str(), hash.c_str(), &data);
  return out != nullptr && out[0] != '*' && hash == out;
}

}  // namespace ostrel::test
