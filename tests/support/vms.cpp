#include "support/vms.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <sstream>
#include <stdexcept>

#include "support/netns.h"

namespace ostrel::test {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

constexpr const char* QEMU = "qemu-system-x86_64";
constexpr const char* READY = "ostrel-guest: ready ";
constexpr const char* HOST_KEY = "ostrel-guest: host key ";
constexpr const char* MACHINE_ID = "ostrel-guest: machine id ";
constexpr const char* RESTART = "reboot: Restarting system";
constexpr auto QMP_LIMIT = std::chrono::seconds(10);
// The agent: how often it is asked, and how long an answer may take (the
// sync is short, so that a guest whose agent is not up yet is asked again
// soon; the interface list may be slow under emulation).
constexpr auto AGENT_PAUSE = std::chrono::milliseconds(500);
constexpr auto AGENT_SYNC_LIMIT = std::chrono::milliseconds(1500);
constexpr auto AGENT_ANSWER_LIMIT = std::chrono::seconds(5);
// The guest's own address on QEMU's user network, which the host reaches
// through the guest's forward address.
constexpr const char* USER_NET_ADDRESS = "10.0.2.15";

// The guests' addresses are 127.1.x.y, apart from the namespace guests'
// 127.0.x.y, and handed out once per test process.
std::atomic<int> next_address{0};

std::string take_address() {
  int n = next_address++;
  return "127.1." + std::to_string(n / 253) + "." + std::to_string(n % 253 + 2);
}

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("test VMs: " + what); }

[[noreturn]] void fail_errno(const std::string& what) { fail(what + ": " + std::strerror(errno)); }

void check_run(const std::vector<std::string>& argv) {
  RunResult r = run(argv, RunOptions{.limit = std::chrono::seconds(60)});
  if (r.status != 0) fail(argv[0] + " failed (" + std::to_string(r.status) + "): " + r.err);
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

double seconds_between(VmClock::time_point from, VmClock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// What the harness learned about this machine once per process.
struct Availability {
  std::string why;        // "" when real guests can run
  std::string image_dir;
};

const Availability& availability() {
  static const Availability a = [] {
    Availability out;
    RunResult v = run({QEMU, "--version"}, RunOptions{.limit = std::chrono::seconds(30)});
    if (v.status != 0) {
      out.why = std::string(QEMU) + " cannot run here (package qemu-system-x86): " +
                (v.status == 127 ? "not installed" : trim(v.err));
      return out;
    }
    RunResult img = run({std::string(OSTREL_SOURCE_DIR) + "/scripts/vm-image", "--dir"},
                        RunOptions{.limit = std::chrono::seconds(30)});
    if (img.status == 3) {
      out.why = "the guest image is not built yet (scripts/vm-image builds it): " + trim(img.out);
      return out;
    }
    if (img.status != 0) {
      out.why = "scripts/vm-image --dir failed: " + trim(img.err);
      return out;
    }
    out.image_dir = trim(img.out);
    for (const char* f : {"kernel", "initrd.img", "base.img"})
      if (!fs::exists(out.image_dir + "/" + f)) out.why = "the guest image lacks " + std::string(f);
    return out;
  }();
  return a;
}

std::string choose_accel() {
  if (const char* forced = std::getenv("OSTREL_VM_ACCEL"); forced && *forced) return forced;
  // /dev/kvm alone is not enough: a paravirtual kind (kvm_pvm) does not boot
  // a stock kernel.
  bool hardware = fs::exists("/sys/module/kvm_intel") || fs::exists("/sys/module/kvm_amd");
  if (hardware && access("/dev/kvm", R_OK | W_OK) == 0) return "kvm";
  return "tcg";
}

// Debian's .bashrc for users, with the colour prompt on, and the history
// written after every command as many users set it up.
constexpr const char* BASH_VARIANT = R"(sed 's/^#force_color_prompt=yes/force_color_prompt=yes/' /etc/skel/.bashrc >/root/.bashrc
echo 'PROMPT_COMMAND="history -a${PROMPT_COMMAND:+; $PROMPT_COMMAND}"' >>/root/.bashrc
)";

// A prompt rewritten before every command, as prompt themes do, and a
// history written as it goes.
constexpr const char* ZSH_VARIANT = R"(cat >/root/.zshrc <<'ZSHRC'
HISTFILE=~/.zsh_history
HISTSIZE=1000
SAVEHIST=1000
setopt INC_APPEND_HISTORY
autoload -Uz add-zsh-hook
_theme_prompt() { PS1="%F{green}%n@%m%f:%F{blue}%~%f [%D{%H:%M:%S}] %# " }
add-zsh-hook precmd _theme_prompt
ZSHRC
)";

// A new instance's first boot as cloud-init's network stage runs it, before
// sshd: host keys made anew (the public one shown on the console for the
// harness's own checks), and sshd held back until SECONDS after the network
// came up. Once done, later boots start sshd at once with the same keys.
// Only the key the image's sshd serves is made: an RSA key takes many
// seconds under emulation, which would blur the wait.
constexpr const char* FIRST_BOOT_VARIANT = R"SH(if [ ! -e /var/lib/ostrel/instance ]; then
cat >/run/ostrel/before-sshd <<'FIRSTBOOT'
rm -f /etc/ssh/ssh_host_*
ssh-keygen -q -t ed25519 -N '' -C "root@$(hostname)" -f /etc/ssh/ssh_host_ed25519_key
echo "ostrel-guest: host key $(cat /etc/ssh/ssh_host_ed25519_key.pub)" >/dev/ttyS0
up=$(cat /run/ostrel/network-up)
while awk -v up="$up" -v wait=SECONDS '{ exit !($1 < up + wait) }' /proc/uptime; do sleep 0.2; done
mkdir -p /var/lib/ostrel
touch /var/lib/ostrel/instance
echo "ostrel-guest: sshd starts" >/dev/ttyS0
FIRSTBOOT
fi
)SH";

// A machine id of the guest's own, as a sealed template's first boot makes
// it; the D-Bus file stays a file of its own.
constexpr const char* MACHINE_ID_OF_ITS_OWN = R"SH(id=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
echo "$id" >/etc/machine-id
echo "$id" >/var/lib/dbus/machine-id
)SH";

// Docker's bridge, made while the virtual adapter's driver is not loaded yet.
constexpr const char* BRIDGE_VARIANT = R"SH(modprobe bridge
busybox ip link add docker0 type bridge
busybox ip addr add 172.17.0.1/16 dev docker0
busybox ip link set docker0 up
)SH";

// As session-logging guides set root's profile up: neither variable can be
// changed or unset in the session.
constexpr const char* READONLY_HISTORY_VARIANT = R"SH(grep -q 'readonly HISTFILE' /root/.profile 2>/dev/null || cat >>/root/.profile <<'PROFILE'
HISTFILE=/dev/null
PROMPT_COMMAND='logger -p authpriv.info -t session "$(id -un): $PWD"'
readonly HISTFILE PROMPT_COMMAND
export HISTFILE PROMPT_COMMAND
PROFILE
)SH";

// As cloud images refuse root after a successful key log-in.
constexpr const char* FORCED_COMMAND =
    R"(no-port-forwarding,no-agent-forwarding,no-X11-forwarding,command="echo 'Please login as the user \"debian\" rather than the user \"root\".';echo;sleep 10;exit 142" )";

// The files in a tar stream whose content holds `text`.
std::vector<std::string> tar_files_holding(const std::string& tar, const std::string& text) {
  std::vector<std::string> found;
  size_t at = 0;
  std::string long_name;
  while (at + 512 <= tar.size()) {
    const char* h = tar.data() + at;
    if (h[0] == '\0') break;
    std::string name(h, strnlen(h, 100));
    size_t size = std::strtoull(std::string(h + 124, 12).c_str(), nullptr, 8);
    char type = h[156];
    at += 512;
    std::string body = tar.substr(at, std::min(size, tar.size() - at));
    at += (size + 511) / 512 * 512;
    if (type == 'L') {
      long_name = body.c_str();
      continue;
    }
    if (!long_name.empty()) name = long_name;
    long_name.clear();
    if ((type == '0' || type == '\0') && body.find(text) != std::string::npos) found.push_back(name);
  }
  return found;
}

}  // namespace

struct VmPool::Vm {
  int k = 0;
  // ip reaches the guest's sshd; name_ip is the address the simulator hands
  // the clone, which names the guest in the power-on hook. The same, unless
  // cloud-init gave the adapter a fixed address.
  std::string ip, name_ip, dir, host_public_key;
  VmVariant variant;
  std::string machine, mac;  // from the power-on hook
  MachineRecord record;      // from the lookup, at the power-on
  // The guestinfo keys handed to the guest: the record's, or for a guest
  // whose adapter is left to cloud-init, its customization as metadata.
  std::map<std::string, std::string> guestinfo;
  std::optional<FixedAddress> fixed;
  pid_t pid = -1;
  int out_fd = -1;
  std::string partial;
  std::vector<ConsoleLine> console;
  std::optional<VmClock::time_point> started;
  std::vector<VmClock::time_point> reboot_requests;
  std::vector<AgentReport> reports;
  std::optional<VmClock::time_point> address_at;
  std::thread agent;
  bool reaped = false;      // its QEMU has ended and been waited for
  size_t boot_console = 0;  // the console's first line of the running QEMU
};

int default_vcpus() {
  if (const char* v = std::getenv("OSTREL_VM_VCPUS"); v && std::atoi(v) > 0) return std::atoi(v);
  // The processors this process may run on (taskset counts), not the machine's.
  cpu_set_t set;
  CPU_ZERO(&set);
  int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return cores >= 8 ? 2 : 1;
}

std::string VmPool::unavailable() { return availability().why; }

VmPool::VmPool(int count, VmOptions options) : options_(std::move(options)) {
  if (!unavailable().empty()) fail(unavailable());
  enter_private_network();
  image_dir_ = availability().image_dir;
  accel_ = choose_accel();
  std::string tmpl = (fs::temp_directory_path() / "ostrel-vms-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) fail_errno("mkdtemp");
  dir_ = tmpl;
  try {
    fs::create_directories(dir_ + "/keys");
    std::vector<std::vector<std::string>> jobs = {
        {"ssh-keygen", "-q", "-t", "rsa", "-b", "3072", "-N", "", "-C", "ostrel-tool", "-f", dir_ + "/keys/rsa"},
        {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "ostrel-harness", "-f", dir_ + "/keys/harness"},
        {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "root@template", "-f", dir_ + "/keys/host-template"},
    };
    for (int k = 1; k <= count; ++k)
      jobs.push_back({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "guest-" + std::to_string(k), "-f",
                      dir_ + "/keys/host-" + std::to_string(k)});
    std::vector<std::future<void>> running;
    for (const auto& argv : jobs) running.push_back(std::async(std::launch::async, [argv] { check_run(argv); }));
    for (auto& r : running) r.get();

    std::string fifo = dir_ + "/hooks.fifo";
    if (mkfifo(fifo.c_str(), 0600) != 0) fail_errno("mkfifo");
    fifo_fd_ = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fifo_fd_ < 0 || wake_fd_ < 0 || stop_fd_ < 0) fail_errno("hook channel");
    // One line per call, "<word> <ipv4> <mac or -> <vm name>", short enough
    // to reach the pipe whole.
    for (const auto& [name, word] : {std::pair{"reboot-hook", "reboot"}, std::pair{"power-on-hook", "start"}}) {
      std::string path = dir_ + "/" + name;
      write_file(path, std::string("#!/bin/sh\n# Arguments: <vm name> <ipv4> [<mac>...].\nprintf '") + word +
                           " %s %s %s\\n' \"$2\" \"${3:--}\" \"$1\" > '" + fifo + "'\n");
      fs::permissions(path, fs::perms::owner_all);
    }

    for (int k = 1; k <= count; ++k) {
      auto it = options_.by_guest.find(k);
      make_vm(k, it != options_.by_guest.end() ? it->second : options_.all);
    }
    write_known_hosts();
    events_ = std::thread([this] { event_loop(); });
    if (options_.boot_at_once)
      for (int k = 1; k <= count; ++k) start(k);
  } catch (...) {
    shutdown();
    throw;
  }
}

VmPool::~VmPool() { shutdown(); }

void VmPool::shutdown() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  if (stop_fd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = write(stop_fd_, &one, sizeof one);
  }
  if (events_.joinable()) {
    wake();
    events_.join();
  }
  for (auto& v : vms_)
    if (v->agent.joinable()) v->agent.join();
  for (auto& v : vms_) {
    if (v->pid > 0 && !v->reaped) {
      kill(v->pid, SIGKILL);
      waitpid(v->pid, nullptr, 0);
      v->pid = -1;
    }
    if (v->out_fd >= 0) ::close(v->out_fd);
    v->out_fd = -1;
  }
  if (fifo_fd_ >= 0) ::close(fifo_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
  fifo_fd_ = wake_fd_ = stop_fd_ = -1;
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    dir_.clear();
  }
}

void VmPool::make_vm(int k, const VmVariant& variant) {
  auto owned = std::make_unique<Vm>();
  Vm& v = *owned;
  v.k = k;
  v.ip = v.name_ip = take_address();
  v.dir = dir_ + "/guest-" + std::to_string(k);
  v.variant = variant;
  v.host_public_key = read_file(host_key_file(v) + ".pub");
  vms_.push_back(std::move(owned));
  fs::create_directories(v.dir);
  check_run({"qemu-img", "create", "-q", "-f", "qcow2", "-F", "raw", "-b", image_dir_ + "/base.img",
             v.dir + "/overlay.qcow2"});
  write_file(v.dir + "/setup", setup_script(v));
  fs::permissions(v.dir + "/setup", fs::perms::owner_read | fs::perms::owner_write);
}

std::string VmPool::host_key_file(const Vm& v) const {
  return dir_ + "/keys/host-" + (v.variant.fixed_identity ? std::string("template") : std::to_string(v.k));
}

std::string VmPool::setup_script(const Vm& v) const {
  const std::string k = std::to_string(v.k);
  std::ostringstream s;
  s << "# Written by the test harness for guest " << k << "; runs at every boot before the network.\n"
    << "umask 077\nmkdir -p /root/.ssh\n"
    << "cat >/root/.ssh/authorized_keys <<'KEYS'\n"
    << read_file(dir_ + "/keys/harness.pub")
    << (v.variant.forced_command ? FORCED_COMMAND : "") << read_file(dir_ + "/keys/rsa.pub") << "KEYS\n";
  // The identity is handed over once: what the guest makes of it later (new
  // host keys, a new machine id) stays across its reboots.
  s << "if [ ! -e /var/lib/ostrel/identity ]; then\n";
  if (v.variant.first_boot_sshd_after_s == 0) {
    s << "cat >/etc/ssh/ssh_host_ed25519_key <<'KEY'\n"
      << read_file(host_key_file(v)) << "KEY\n"
      << "umask 022\n"
      << "cat >/etc/ssh/ssh_host_ed25519_key.pub <<'KEY'\n"
      << v.host_public_key << "KEY\n";
  }
  if (!v.variant.fixed_identity) s << MACHINE_ID_OF_ITS_OWN;
  s << "mkdir -p /var/lib/ostrel\n: >/var/lib/ostrel/identity\nfi\numask 022\n";
  if (v.variant.first_boot_sshd_after_s > 0) {
    std::string first_boot = FIRST_BOOT_VARIANT;
    const std::string word = "SECONDS";
    first_boot.replace(first_boot.find(word), word.size(), std::to_string(v.variant.first_boot_sshd_after_s));
    s << first_boot;
  }
  if (v.variant.cloud_init) s << ": >/run/ostrel/network-by-cloud-init\n";
  if (v.variant.container_bridge) s << BRIDGE_VARIANT;
  if (v.variant.readonly_history) s << READONLY_HISTORY_VARIANT;
  std::string shell;
  switch (v.variant.shell) {
    case RootShell::Bash:
      shell = "/bin/bash";
      s << BASH_VARIANT;
      break;
    case RootShell::Dash: shell = "/bin/dash"; break;
    case RootShell::Busybox:
      shell = "/bin/ash";
      s << "ln -sf busybox /bin/ash\ngrep -qx /bin/ash /etc/shells || echo /bin/ash >>/etc/shells\n";
      break;
    case RootShell::Zsh:
      shell = "/bin/zsh";
      s << ZSH_VARIANT;
      break;
  }
  s << "[ \"$(getent passwd root | cut -d: -f7)\" = " << shell << " ] || usermod -s " << shell << " root\n";
  if (v.variant.max_sessions_one)
    s << "echo 'MaxSessions 1' >/etc/ssh/sshd_config.d/10-variant.conf\n";
  return s.str();
}

VmPool::Vm& VmPool::vm(int k) const {
  if (k < 1 || k > size()) fail("no guest " + std::to_string(k));
  return *vms_[static_cast<size_t>(k - 1)];
}

std::string VmPool::ip(int k) const {
  std::lock_guard lock(mutex_);
  return vm(k).ip;
}

int VmPool::guest_at(const std::string& ip) const {
  std::lock_guard lock(mutex_);
  for (const auto& v : vms_)
    if (v->ip == ip || v->name_ip == ip) return v->k;
  return 0;
}

void VmPool::look_up_machines_with(MachineLookup lookup) {
  std::lock_guard lock(lookup_mutex_);
  lookup_ = std::move(lookup);
}

MachineRecord VmPool::machine_record(int k) const {
  std::lock_guard lock(mutex_);
  return vm(k).record;
}

int VmPool::guest_named(const std::string& machine) const {
  std::lock_guard lock(mutex_);
  for (const auto& v : vms_)
    if (!machine.empty() && v->machine == machine) return v->k;
  return 0;
}

void VmPool::report_agent_to(AgentSink sink) {
  std::lock_guard lock(sink_mutex_);
  sink_ = std::move(sink);
}

std::vector<AgentReport> VmPool::agent_reports(int k) const {
  std::lock_guard lock(mutex_);
  return vm(k).reports;
}

std::optional<VmClock::time_point> VmPool::address_reported_at(int k) const {
  std::lock_guard lock(mutex_);
  return vm(k).address_at;
}

// known_hosts with every guest's key as the pool knows it now, replaced
// whole, so that an ssh reading it meanwhile sees the old or the new file.
void VmPool::write_known_hosts() {
  std::string text;
  for (const auto& v : vms_) text += v->ip + " " + v->host_public_key;
  write_file(dir_ + "/known_hosts.new", text);
  fs::rename(dir_ + "/known_hosts.new", dir_ + "/known_hosts");
}

void VmPool::write_key(const std::string& dir) const {
  std::string target = dir + "/rsa";
  write_file(target, read_file(dir_ + "/keys/rsa"));
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
}

void VmPool::start(int k) {
  std::lock_guard lock(mutex_);
  Vm& v = vm(k);
  if (v.pid > 0 || stopping_) return;
  launch(v);
  wake();
}

namespace {

// QEMU's user network of the subnet of a fixed address, its own address
// (the gateway the guest is given, where there is one) and name server
// inside it: QEMU derives both from the network's own address when not told,
// and an address of the guest's own there would be taken for QEMU's.
std::string fixed_user_net(const FixedAddress& f) {
  auto parse = [](const std::string& text) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) fail("'" + text + "' is no IPv4 address");
    return ntohl(a.s_addr);
  };
  auto text_of = [](uint32_t host_order) {
    in_addr a{htonl(host_order)};
    char buf[INET_ADDRSTRLEN];
    return std::string(inet_ntop(AF_INET, &a, buf, sizeof buf));
  };
  if (f.prefix < 8 || f.prefix > 30) fail("a /" + std::to_string(f.prefix) + " subnet leaves QEMU no room");
  const uint32_t mask = ~uint32_t{0} << (32 - f.prefix);
  const uint32_t network = parse(f.address) & mask;
  auto inside = [&](const std::string& a) { return !a.empty() && (parse(a) & mask) == network; };
  std::string out = "user,id=net0,restrict=on,net=" + text_of(network) + "/" + std::to_string(f.prefix);
  const std::string host = inside(f.gateway) ? f.gateway : "";
  if (!host.empty()) out += ",host=" + host;
  for (const auto& ns : f.nameservers)
    if (inside(ns) && ns != host && ns != f.address) {
      out += ",dns=" + ns;
      break;
    }
  return out + ",hostfwd=tcp:" + f.address + ":22-" + f.address + ":22";
}

}  // namespace

// Called with the lock held, before QEMU starts: a guest whose adapter is
// left to cloud-init gets the address that its metadata gives the adapter
// with its MAC, and the namespace gets that address for the forward.
void VmPool::place_on_fixed_address(Vm& v) {
  // Placed at the first boot already: a boot after a reset keeps it.
  if (!v.variant.cloud_init || v.mac.empty() || v.fixed) return;
  v.fixed = fixed_address_in(guestinfo_metadata(v.guestinfo), v.mac);
  if (!v.fixed) return;
  RunResult r = run({"ip", "address", "add", v.fixed->address + "/32", "dev", "lo"},
                    RunOptions{.limit = std::chrono::seconds(30)});
  if (r.status != 0 && r.err.find("File exists") == std::string::npos)
    fail("cannot add " + v.fixed->address + " to the loopback device: " + r.err);
  // Connections to it leave from 127.0.0.1, which QEMU's user network
  // passes on as coming from its own address; from the guest's own address
  // they would reach the guest as martians.
  check_run({"ip", "route", "replace", "local", v.fixed->address, "dev", "lo", "table", "local", "proto", "kernel",
             "scope", "host", "src", "127.0.0.1"});
  v.ip = v.fixed->address;
  write_known_hosts();
}

void VmPool::launch(Vm& v) {
  for (const auto& [key, value] : v.record.extra_config)
    if (key.rfind("guestinfo.", 0) == 0 && value.find('\n') == std::string::npos) v.guestinfo[key] = value;
  if (v.variant.cloud_init && !v.guestinfo.count("guestinfo.metadata") && !v.mac.empty()) {
    const std::string metadata =
        metadata_for_customization(v.record.customization, v.mac, "customized-" + v.record.uuid);
    if (!metadata.empty()) v.guestinfo["guestinfo.metadata"] = metadata;
  }
  place_on_fixed_address(v);
  // A reset of the guest ends QEMU (-no-reboot), and the event loop starts it
  // again on the same disk: each boot gets a QEMU of its own, which never
  // goes through QEMU's own reset. Under load, a QEMU once died in that reset
  // and left a guest that never came back.
  std::vector<std::string> argv = {QEMU, "-name", "ostrel-guest-" + std::to_string(v.k), "-nodefaults",
                                   "-no-user-config", "-display", "none", "-machine", "pc", "-no-reboot"};
  if (!v.record.uuid.empty()) {
    // QEMU's option syntax doubles a comma inside a value.
    argv.insert(argv.end(), {"-uuid", v.record.uuid, "-smbios",
                             "type=1,manufacturer=VMware,, Inc.,product=VMware Virtual Platform,serial=" +
                                 vmware_serial(v.record.uuid)});
  }
  std::string guestinfo;
  for (const auto& [key, value] : v.guestinfo) guestinfo += key + "=" + value + "\n";
  if (!guestinfo.empty()) {
    write_file(v.dir + "/guestinfo", guestinfo);
    argv.insert(argv.end(), {"-fw_cfg", "name=opt/ostrel/guestinfo,file=" + v.dir + "/guestinfo"});
  }
  std::string user_net = "user,id=net0,restrict=on,hostfwd=tcp:" + v.ip + ":22-:22";
  if (v.fixed) user_net = fixed_user_net(*v.fixed);
  if (accel_ == "kvm") {
    argv.insert(argv.end(), {"-accel", "kvm", "-cpu", "host"});
  } else {
    // The default translation cache (1 GiB) makes QEMU grow and reboots slower.
    argv.insert(argv.end(), {"-accel", "tcg,thread=multi,tb-size=128"});
  }
  argv.insert(argv.end(),
              {"-smp", std::to_string(options_.vcpus), "-m", std::to_string(options_.memory_mib), "-kernel",
               image_dir_ + "/kernel", "-initrd", image_dir_ + "/initrd.img", "-append",
               std::string("root=/dev/vda rw console=ttyS0 quiet cloud-init=") +
                   (v.variant.cloud_init ? "enabled" : "disabled"),
               "-drive",
               "file=" + v.dir + "/overlay.qcow2,if=virtio,format=qcow2,cache=unsafe", "-netdev", user_net,
               "-device",
               "virtio-net-pci,netdev=net0" + (v.mac.empty() ? "" : ",mac=" + v.mac), "-fw_cfg",
               "name=opt/ostrel/setup,file=" + v.dir + "/setup", "-serial", "stdio", "-qmp",
               "unix:" + v.dir + "/qmp.sock,server=on,wait=off",
               // The guest agent's port; the pool holds the host's end.
               "-device", "virtio-serial-pci,id=vser0", "-chardev",
               "socket,id=agent0,path=" + v.dir + "/agent.sock,server=on,wait=off", "-device",
               "virtserialport,bus=vser0.0,chardev=agent0,name=org.qemu.guest_agent.0"});
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) fail_errno("pipe");
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int log_fd = ::open((v.dir + "/qemu.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (null_fd < 0 || log_fd < 0) fail_errno("QEMU set-up");
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // Dies with the thread that started it, should the pool not stop it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    dup2(null_fd, 0);
    dup2(out[1], 1);
    dup2(log_fd, 2);
    execvp(QEMU, args.data());
    _exit(127);
  }
  ::close(out[1]);
  ::close(null_fd);
  ::close(log_fd);
  if (pid < 0) {
    ::close(out[0]);
    fail_errno("fork");
  }
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  v.pid = pid;
  v.reaped = false;
  v.out_fd = out[0];
  v.boot_console = v.console.size();
  if (!v.started) v.started = VmClock::now();
  // One agent thread for all of the guest's boots: it connects again to
  // each QEMU's socket.
  if (!v.agent.joinable()) v.agent = std::thread([this, &v] { agent_loop(v); });
}

namespace {

// How a QEMU whose output has ended went: its exit status or signal, once it
// has gone (it closes its output as it exits).
std::string reap(pid_t pid, bool& reaped) {
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      reaped = true;
      if (WIFEXITED(status)) return ": exit status " + std::to_string(WEXITSTATUS(status));
      if (WIFSIGNALED(status)) return std::string(": ") + strsignal(WTERMSIG(status));
      return "";
    }
    if (r < 0) return "";
    std::this_thread::sleep_for(milliseconds(10));
  }
  return ": still running";
}

}  // namespace

void VmPool::wake() {
  uint64_t one = 1;
  [[maybe_unused]] auto n = write(wake_fd_, &one, sizeof one);
}

void VmPool::event_loop() {
  std::string pending;
  for (;;) {
    std::vector<pollfd> fds = {{wake_fd_, POLLIN, 0}, {fifo_fd_, POLLIN, 0}};
    std::vector<Vm*> watched;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      for (auto& v : vms_)
        if (v->out_fd >= 0) {
          fds.push_back({v->out_fd, POLLIN, 0});
          watched.push_back(v.get());
        }
    }
    poll(fds.data(), fds.size(), -1);
    if (fds[0].revents & POLLIN) {
      uint64_t n;
      [[maybe_unused]] auto r = read(wake_fd_, &n, sizeof n);
    }
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      for (size_t i = 0; i < watched.size(); ++i) {
        if (!fds[i + 2].revents) continue;
        Vm& v = *watched[i];
        char buf[8192];
        ssize_t n = read(v.out_fd, buf, sizeof buf);
        auto now = VmClock::now();
        if (n > 0) {
          v.partial.append(buf, static_cast<size_t>(n));
          for (size_t nl; (nl = v.partial.find('\n')) != std::string::npos; v.partial.erase(0, nl + 1)) {
            std::string line = v.partial.substr(0, nl);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            v.console.push_back({now, line});
            console_line(v, line);
          }
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          ::close(v.out_fd);
          v.out_fd = -1;
          const std::string how = reap(v.pid, v.reaped);
          // The guest restarted (or QEMU died as it did): boot it again,
          // as the reset would have.
          const bool restarted = std::any_of(v.console.begin() + static_cast<std::ptrdiff_t>(v.boot_console),
                                             v.console.end(), [](const ConsoleLine& line) {
                                               return line.text.find(RESTART) != std::string::npos;
                                             });
          v.console.push_back({now, "(QEMU ended" + how + (restarted ? "; started again for the reset)" : ")")});
          if (restarted && v.reaped) {
            try {
              launch(v);
            } catch (const std::exception& e) {
              v.console.push_back({VmClock::now(), std::string("(QEMU did not start again: ") + e.what() + ")"});
            }
          }
        }
      }
    }
    if (fds[1].revents & POLLIN) {
      char buf[512];
      ssize_t n;
      while ((n = read(fifo_fd_, buf, sizeof buf)) > 0) pending.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
        hook_line(pending.substr(0, nl));
    }
  }
}

// Called with the lock held: the guest that the power-on hook's address
// names, or else one for a clone that the simulator gave no pool address
// (its customization's fixed address): the first guest no machine has yet.
// It is this machine's from then on.
int VmPool::claim_guest(const std::string& address, const std::string& machine) {
  Vm* found = nullptr;
  for (auto& v : vms_)
    if (v->ip == address || v->name_ip == address) found = v.get();
  for (auto& v : vms_)
    if (!found && v->machine.empty() && v->pid <= 0) found = v.get();
  if (!found) return 0;
  found->machine = machine;
  return found->k;
}

// A hook's line "<word> <ipv4> <mac or -> <vm name>". The power-on hook's
// address names the guest (see claim_guest); the reboot hook's machine
// names it (its address may be any the guest has).
void VmPool::hook_line(const std::string& line) {
  std::istringstream in(line);
  std::string word, address, mac, machine;
  in >> word >> address >> mac;
  std::getline(in >> std::ws, machine);
  try {
    if (word == "start") {
      int k = 0;
      {
        std::lock_guard lock(mutex_);
        k = claim_guest(address, machine);
        if (k == 0) return;
        Vm& v = vm(k);
        if (v.pid > 0) return;  // booted before: its adapter keeps QEMU's own MAC
        if (mac != "-") v.mac = mac;
      }
      std::optional<MachineRecord> record;
      {
        std::lock_guard lock(lookup_mutex_);
        if (lookup_) record = lookup_(machine);
      }
      if (record) {
        std::lock_guard lock(mutex_);
        vm(k).record = *record;
      }
      start(k);
    } else if (word == "reboot") {
      int k = guest_named(machine);
      if (k == 0) k = guest_at(address);
      if (k != 0) reboot(k);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
}

// Called with the lock held: a guest that made its own host key shows it.
void VmPool::console_line(Vm& v, const std::string& text) {
  if (auto at = text.find(HOST_KEY); at != std::string::npos) {
    v.host_public_key = trim(text.substr(at + std::strlen(HOST_KEY))) + "\n";
    write_known_hosts();
  }
}

namespace {

// The host's end of a guest agent's port: one JSON object a line, answers
// read against a deadline that the pool's shutdown cuts short.
class AgentChannel {
 public:
  AgentChannel(std::string path, int stop_fd) : path_(std::move(path)), stop_fd_(stop_fd) {}
  ~AgentChannel() { close(); }
  AgentChannel(const AgentChannel&) = delete;
  AgentChannel& operator=(const AgentChannel&) = delete;

  bool open() {
    if (fd_ >= 0) return true;
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close();
      return false;
    }
    fcntl(fd_, F_SETFL, O_NONBLOCK);
    return true;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    in_.clear();
  }

  // guest-sync-delimited: what the agent sent before its 0xFF, and answers
  // to earlier requests, are dropped. False when no answer with this id came.
  bool sync(long id) {
    in_.clear();
    if (!send("\xff{\"execute\":\"guest-sync-delimited\",\"arguments\":{\"id\":" + std::to_string(id) + "}}\n"))
      return false;
    const auto deadline = VmClock::now() + AGENT_SYNC_LIMIT;
    for (;;) {
      size_t mark = in_.find('\xff');
      if (mark != std::string::npos) {
        in_.erase(0, mark + 1);
        nlohmann::json answer;
        if (!next_line(answer, deadline)) return false;
        if (answer.is_object() && answer.contains("return") && answer["return"] == id) return true;
        continue;
      }
      in_.clear();
      if (!fill(deadline)) return false;
    }
  }

  // The "return" of a command, or null (an error, no answer in time).
  nlohmann::json call(const std::string& command, std::chrono::milliseconds limit) {
    if (!send("{\"execute\":\"" + command + "\"}\n")) return nullptr;
    const auto deadline = VmClock::now() + limit;
    nlohmann::json answer;
    while (next_line(answer, deadline)) {
      if (!answer.is_object()) continue;
      if (answer.contains("error")) return nullptr;
      if (answer.contains("return") && answer["return"].is_array()) return answer["return"];
    }
    return nullptr;
  }

 private:
  bool send(const std::string& text) {
    if (!open()) return false;
    if (::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
      close();
      return false;
    }
    return true;
  }
  // Reads more; false at the deadline, at the shutdown, or when the
  // socket ended.
  bool fill(VmClock::time_point deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - VmClock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(left)) <= 0 || fds[1].revents) return false;
    char buf[16384];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) {
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) close();
      return n < 0 && (errno == EAGAIN || errno == EINTR);
    }
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }
  // The next whole line that parses as JSON (others are skipped).
  bool next_line(nlohmann::json& out, VmClock::time_point deadline) {
    for (;;) {
      for (size_t nl; (nl = in_.find('\n')) != std::string::npos;) {
        std::string line = in_.substr(0, nl);
        in_.erase(0, nl + 1);
        out = nlohmann::json::parse(line, nullptr, false);
        if (!out.is_discarded()) return true;
      }
      if (fd_ < 0 || !fill(deadline)) return false;
    }
  }

  std::string path_;
  int stop_fd_;
  int fd_ = -1;
  std::string in_;
};

}  // namespace

// Asks guest k's agent for its interfaces until the pool stops. Before the
// agent runs (QEMU starting, the guest booting or rebooting) the sync goes
// unanswered and is tried again.
void VmPool::agent_loop(Vm& v) {
  AgentChannel agent(v.dir + "/agent.sock", stop_fd_);
  long id = static_cast<long>(v.k) * 1000000;
  bool synced = false;
  auto stopped = [this] {
    pollfd p{stop_fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  };
  while (!stopped()) {
    if (!agent.open()) {
      std::this_thread::sleep_for(milliseconds(100));
      continue;
    }
    if (!synced) synced = agent.sync(++id);
    if (synced) {
      nlohmann::json interfaces = agent.call("guest-network-get-interfaces", AGENT_ANSWER_LIMIT);
      if (interfaces.is_array()) {
        agent_answered(v, interfaces);
      } else {
        synced = false;
      }
    }
    pollfd p{stop_fd_, POLLIN, 0};
    poll(&p, 1, static_cast<int>(AGENT_PAUSE.count()));
  }
}

// Turns the agent's interfaces into the guest as the simulator takes it,
// and hands it on when it changed.
void VmPool::agent_answered(Vm& v, const nlohmann::json& interfaces) {
  nlohmann::json list = nlohmann::json::array();
  bool own_address = false;
  for (const auto& i : interfaces) {
    const std::string name = i.value("name", "");
    if (name == "lo") continue;
    nlohmann::json addresses = nlohmann::json::array();
    if (i.contains("ip-addresses"))
      for (const auto& a : i["ip-addresses"]) {
        std::string address = a.value("ip-address", "");
        if (!v.variant.cloud_init && address == USER_NET_ADDRESS) address = v.ip;
        own_address = own_address || address == v.ip;
        addresses.push_back({{"address", address}, {"prefix", a.value("prefix", 0)}});
      }
    list.push_back({{"name", name}, {"mac", i.value("hardware-address", "")}, {"addresses", addresses}});
  }
  nlohmann::json guest;
  {
    std::lock_guard lock(mutex_);
    if (!v.reports.empty() && v.reports.back().guest["interfaces"] == list) return;
    guest = {{"name", v.machine}, {"interfaces", list}};
    v.reports.push_back({VmClock::now(), guest});
    if (own_address && !v.address_at) v.address_at = v.reports.back().time;
  }
  if (guest["name"].get<std::string>().empty()) return;
  std::lock_guard lock(sink_mutex_);
  if (sink_) {
    try {
      sink_(guest);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "test VMs: guest %d's agent report: %s\n", v.k, e.what());
    }
  }
}

void VmPool::reboot(int k) {
  std::string path;
  {
    std::lock_guard lock(mutex_);
    Vm& v = vm(k);
    if (v.pid <= 0) fail("guest " + std::to_string(k) + " is not running");
    path = v.dir + "/qmp.sock";
  }
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) fail_errno("QMP socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  timeval tv{static_cast<time_t>(QMP_LIMIT.count()), 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  auto deadline = VmClock::now() + QMP_LIMIT;
  while (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (VmClock::now() > deadline) {
      ::close(s);
      fail_errno("QMP of guest " + std::to_string(k));
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  std::string in;
  // Reads until a line holding `want` (QMP sends one JSON object a line).
  auto expect = [&](const std::string& want) {
    for (;;) {
      for (size_t nl; (nl = in.find('\n')) != std::string::npos;) {
        std::string line = in.substr(0, nl);
        in.erase(0, nl + 1);
        if (line.find("\"error\"") != std::string::npos) fail("QMP: " + line);
        if (line.find(want) != std::string::npos) return;
      }
      char buf[4096];
      ssize_t n = read(s, buf, sizeof buf);
      if (n <= 0) fail("QMP of guest " + std::to_string(k) + " closed before " + want);
      in.append(buf, static_cast<size_t>(n));
    }
  };
  auto send = [&](const std::string& command) {
    std::string line = command + "\n";
    if (write(s, line.data(), line.size()) != static_cast<ssize_t>(line.size())) fail_errno("QMP write");
  };
  try {
    expect("\"QMP\"");
    send(R"({"execute":"qmp_capabilities"})");
    expect("\"return\"");
    {
      std::lock_guard lock(mutex_);
      vm(k).reboot_requests.push_back(VmClock::now());
    }
    send(R"({"execute":"send-key","arguments":{"keys":[{"type":"qcode","data":"ctrl"},)"
         R"({"type":"qcode","data":"alt"},{"type":"qcode","data":"delete"}]}})");
    expect("\"return\"");
  } catch (...) {
    ::close(s);
    throw;
  }
  ::close(s);
}

std::string VmPool::reboot_hook() const { return dir_ + "/reboot-hook"; }
std::string VmPool::power_on_hook() const { return dir_ + "/power-on-hook"; }

bool VmPool::wait_ready(int k, int count, std::chrono::seconds limit) {
  auto deadline = VmClock::now() + limit;
  while (static_cast<int>(boot_ids(k).size()) < count) {
    if (VmClock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(100));
  }
  return true;
}

RunResult VmPool::ssh(int k, const std::string& command, std::chrono::seconds limit) const {
  return run({"ssh", "-F", "/dev/null", "-i", dir_ + "/keys/harness", "-o", "IdentitiesOnly=yes", "-o",
              "UserKnownHostsFile=" + dir_ + "/known_hosts", "-o", "StrictHostKeyChecking=yes", "-o",
              "BatchMode=yes", "-o", "ConnectTimeout=20", "-o", "LogLevel=ERROR", "root@" + ip(k), command},
             RunOptions{.limit = limit});
}

std::string VmPool::shadow_hash(int k) const {
  RunResult r = ssh(k, "getent shadow root");
  if (r.status != 0) fail("cannot read the shadow entry of guest " + std::to_string(k) + ": " + r.err);
  std::string line = trim(r.out);
  size_t a = line.find(':');
  size_t b = line.find(':', a + 1);
  if (a == std::string::npos || b == std::string::npos) fail("odd shadow entry on guest " + std::to_string(k));
  return line.substr(a + 1, b - a - 1);
}

std::vector<std::string> VmPool::root_files_holding(int k, const std::string& text) const {
  RunResult r = ssh(k, "tar -C /root -cf - .");
  if (r.status != 0) fail("cannot read /root of guest " + std::to_string(k) + ": " + r.err);
  return tar_files_holding(r.out, text);
}

std::vector<ConsoleLine> VmPool::console(int k) const {
  std::lock_guard lock(mutex_);
  return vm(k).console;
}

std::vector<std::string> VmPool::boot_ids(int k) const {
  std::vector<std::string> ids;
  for (const auto& line : console(k))
    if (auto at = line.text.find(READY); at != std::string::npos)
      ids.push_back(trim(line.text.substr(at + std::strlen(READY))));
  return ids;
}

namespace {

// "TYPE BASE64" of a public key line, without its comment.
std::string key_fields(const std::string& line) {
  std::istringstream in(line);
  std::string type, base64;
  in >> type >> base64;
  return type + " " + base64;
}

}  // namespace

std::vector<VmPool::Identity> VmPool::identities_shown(int k) const {
  std::vector<Identity> out;
  Identity now;
  for (const auto& line : console(k)) {
    if (auto at = line.text.find(HOST_KEY); at != std::string::npos)
      now.host_key = key_fields(line.text.substr(at + std::strlen(HOST_KEY)));
    if (auto at = line.text.find(MACHINE_ID); at != std::string::npos)
      now.machine_id = trim(line.text.substr(at + std::strlen(MACHINE_ID)));
    if (line.text.find(READY) != std::string::npos) out.push_back(now);
  }
  return out;
}

std::string VmPool::template_host_key() const { return key_fields(read_file(dir_ + "/keys/host-template.pub")); }

std::optional<VmClock::time_point> VmPool::started_at(int k) const {
  std::lock_guard lock(mutex_);
  return vm(k).started;
}

std::vector<VmClock::time_point> VmPool::reboots_requested(int k) const {
  std::lock_guard lock(mutex_);
  return vm(k).reboot_requests;
}

double VmPool::boot_seconds(int k) const {
  auto start = started_at(k);
  if (!start) return NAN;
  for (const auto& line : console(k))
    if (line.text.find(READY) != std::string::npos) return seconds_between(*start, line.time);
  return NAN;
}

std::vector<VmPool::RebootTimes> VmPool::reboot_seconds(int k) const {
  std::vector<RebootTimes> out;
  const auto lines = console(k);
  for (auto request : reboots_requested(k)) {
    RebootTimes t{NAN, NAN};
    for (const auto& line : lines) {
      if (line.time < request) continue;
      if (std::isnan(t.down) && line.text.find(RESTART) != std::string::npos)
        t.down = seconds_between(request, line.time);
      if (std::isnan(t.ready) && line.text.find(READY) != std::string::npos)
        t.ready = seconds_between(request, line.time);
    }
    out.push_back(t);
  }
  return out;
}

std::string VmPool::qemu_log(int k) const {
  std::error_code ec;
  std::string path = vm(k).dir + "/qemu.log";
  return fs::exists(path, ec) ? read_file(path) : "";
}

}  // namespace ostrel::test
