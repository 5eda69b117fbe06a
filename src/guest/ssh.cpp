// The libssh shell layer: one ssh_session and one PTY shell channel per Shell.
//
// Prompt detection does not depend on the guest's shell set-up: right after
// log-in the session sends one line, read alike by a POSIX sh, dash, busybox
// ash, bash and zsh, that turns off the terminal's echo (bash's line editor
// then echoes nothing either; zsh's is turned off), keeps everything out of
// the shell history and sets a prompt made of a random token. A command's
// output ends where that prompt appears at the end of what was read.

#include "guest/ssh.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <libssh/libssh.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "common/failure.h"
#include "common/fd.h"
#include "common/interrupt.h"
#include "common/log.h"
#include "common/secret.h"
#include "common/utf8.h"
#include "guest/question_probe.h"

namespace ostrel::ssh {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t KEY_FILE_MAX = 64 * 1024;  // bytes; private keys are a few KiB
constexpr int PTY_COLUMNS = 200;
constexpr int PTY_ROWS = 50;
constexpr size_t READ_CHUNK = 16 * 1024;  // bytes
constexpr std::string_view PASTE_ON = "\x1b[?2004h";
constexpr std::string_view PASTE_OFF = "\x1b[?2004l";
constexpr std::string_view PID_MARK = "ostrel-shell-pid=";
constexpr auto PROBE_LIMIT = std::chrono::seconds(5);
constexpr auto PROBE_GRACE = std::chrono::milliseconds(100);
// Output kept past OUTPUT_LIMIT while a command prints on, so that the prompt
// is still seen at the end of what was read.
constexpr size_t TAIL_KEEP = 64 * 1024;  // bytes
// Bound on the time a send spends dropping output that has already arrived
// since the last send returned: a command that prints on without a pause
// would otherwise keep the drop going. It waits for nothing; what arrives
// later counts as the new command's output.
constexpr auto DRAIN_LIMIT = std::chrono::milliseconds(500);
// What a failure of the log-in's first read tells of the guest's own output.
constexpr size_t GUEST_WORDS = 400;  // bytes
// Longest wait for the network between two looks at the stop (the second
// Ctrl-C) while a session is being opened: the stop must end an attempt in
// flight within a second.
constexpr auto STOP_SLICE = std::chrono::milliseconds(200);
// Connections of one attempt that may be pending at once, a connect limit
// apart (Reach::connect).
constexpr int PENDING_MAX = 4;

// The set-up line. Every piece is one a shell that does not know it skips
// without ending the line. In dash, busybox ash and zsh an error of a special
// built-in (unset, eval, set, an assignment) drops the rest of the line, and
// a root profile may make a variable read-only (audit guides do so with
// HISTFILE and PROMPT_COMMAND): so outside zsh each variable is unset by
// `command unset` on its own (busybox's unset stops at the first read-only
// name), and in zsh, whose `command` runs external programs only, by an
// `eval` of its own, whose failure ends only that eval. bash's options are
// set only in bash; zsh's only in zsh, inside eval, since other shells could
// not parse them. PS1 is assigned before PS2, so that a read-only PS2 costs
// only the empty continuation prompt.
//  - history: no history file (bash, zsh, and busybox ash once its line
//    editor is off), bash's history list off, zsh saves none; no history
//    expansion of "!" (bash, zsh);
//  - prompts: bash's PROMPT_COMMAND and PS0, zsh's prompt hooks and
//    right-hand prompt removed, so that nothing rewrites or adds to PS1;
//    PS2 empty, so that the lines of a command of several lines print
//    nothing;
//  - the terminal's echo off. busybox ash and bash then read without
//    echoing; zsh's line editor would echo and redraw, and it is turned off
//    together with zsh's mark after output that ends without a line break;
//  - bash's line editor: no bracketed paste, and a tab is a tab, not a
//    completion (a here-document's text may hold tabs); zsh: no spelling
//    correction questions.
std::string setup_line(const std::string& token) {
  return " [ -n \"${ZSH_VERSION-}\" ] || { command unset HISTFILE; command unset PROMPT_COMMAND;"
         " command unset PS0; } 2>/dev/null;"
         " [ -n \"${ZSH_VERSION-}\" ] && { eval 'unset HISTFILE'; eval 'unset RPS1'; eval 'unset RPROMPT';"
         " eval 'unset precmd_functions'; eval 'unset preexec_functions'; eval 'SAVEHIST=0';"
         " eval 'unsetopt zle prompt_cr prompt_sp bang_hist correct correct_all';"
         " eval 'unfunction precmd'; eval 'unfunction preexec'; } 2>/dev/null;"
         " [ -n \"${BASH_VERSION-}\" ] && { set +o history +o histexpand;"
         " bind 'set enable-bracketed-paste off'; bind 'set disable-completion on'; } 2>/dev/null;"
         " stty -echo 2>/dev/null;"
         " printf '" +
         std::string(PID_MARK) + "%s\\n' \"$$\"; PS1='ostrel-''" + token + "$ '; PS2=''";
}

// "export NAME='value' ...": POSIX, read alike by every shell the set-up
// line serves; a single quote in a value is written as '\''.
std::string export_line(const std::vector<std::pair<std::string, std::string>>& exports) {
  std::string line = "export";
  for (const auto& [name, value] : exports) {
    line += " " + name + "='";
    for (char c : value) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += "'";
  }
  return line;
}

// The command as the shell is to read it: as written when it is one short
// line, else as eval of its text between single quotes, in lines of at most
// LINE_LIMIT bytes (a quoted line break stays a line break of the text; a
// break the length needs closes the quotes and continues the line with a
// backslash). The shell reads the whole before it runs any of it.
std::string as_one_command(std::string_view command) {
  if (command.find('\n') == std::string_view::npos && command.size() <= LINE_LIMIT) return std::string(command);
  std::string out = "eval '";
  size_t line = out.size();
  for (char c : command) {
    if (c == '\n') {
      out += '\n';
      line = 0;
      continue;
    }
    std::string_view piece = c == '\'' ? std::string_view("'\\''") : std::string_view(&c, 1);
    // Room for the piece and for a closing quote and backslash after it.
    if (line + piece.size() + 2 > LINE_LIMIT) {
      out += "'\\\n'";
      line = 1;
    }
    out += piece;
    line += piece.size();
  }
  out += '\'';
  return out;
}

// What libssh says when its connection failed before the server's banner
// came: refused, reset, closed, no route, or the connect limit passed.
bool reaching_failure(std::string_view why) {
  for (std::string_view words : {"Connection refused", "Connection reset", "Socket error: disconnected",
                                 "Network is unreachable", "No route to host", "Host is down", "Connection timed out", "Timeout connecting"})
    if (why.find(words) != std::string_view::npos) return true;
  return false;
}

void init_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    ssh_init();
    ssh_set_log_level(SSH_LOG_NOLOG);  // libssh would log to standard error
  });
}

// A write to a connection the peer has closed raises SIGPIPE. The guard keeps
// it off the calling thread during libssh calls and drops a SIGPIPE they
// caused, without touching the process's signal dispositions.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{0, 0};
        sigtimedwait(&set_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t set_, old_;
  bool was_pending_ = false;
};

struct SessionFree {
  void operator()(ssh_session s) const { ssh_free(s); }
};
struct ChannelFree {
  void operator()(ssh_channel c) const { ssh_channel_free(c); }
};
struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionFree>;
using ChannelPtr = std::unique_ptr<ssh_channel_struct, ChannelFree>;
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyFree>;

// Refuses every passphrase request, so that a protected key fails at once
// instead of prompting on the terminal. `userdata` records that one came.
int refuse_passphrase(const char*, char*, size_t, int, int, void* userdata) {
  *static_cast<bool*>(userdata) = true;
  return -1;
}

KeyPtr load_key(const std::string& path) {
  // O_NONBLOCK: a FIFO in place of the key must not block the open.
  AutocloseFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  const int fd = file.fd();
  if (fd < 0) throw SshError(fmt::format("Cannot read the key file '{}': {}", path, std::strerror(errno)));
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    throw SshError(fmt::format("The key file '{}' is not a regular file", path));
  if (static_cast<size_t>(st.st_size) > KEY_FILE_MAX)
    throw SshError(fmt::format("The key file '{}' is too large to hold a private key", path));
  Secret text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      OPENSSL_cleanse(buf, sizeof buf);
      throw SshError(fmt::format("Cannot read the key file '{}': {}", path, std::strerror(err)));
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n && text.size() <= KEY_FILE_MAX; ++i) text.push_back(buf[i]);
  }
  OPENSSL_cleanse(buf, sizeof buf);
  file.reset();

  bool passphrase_asked = false;
  ssh_key key = nullptr;
  int rc = ssh_pki_import_privkey_base64(text.data(), nullptr, refuse_passphrase, &passphrase_asked, &key);
  if (rc != SSH_OK || key == nullptr) {
    if (passphrase_asked)
      throw SshError(fmt::format(
          "The key file '{}' is protected by a passphrase; a key without a passphrase is needed", path));
    throw SshError(fmt::format("The key file '{}' holds no private key that can be read", path));
  }
  KeyPtr owned(key);
  // The library reads DSA and security-key files too, which guests refuse
  // (OpenSSH turned DSA off) or which need a device: say so here rather than
  // let every log-in be refused.
  switch (ssh_key_type(key)) {
    case SSH_KEYTYPE_RSA:
    case SSH_KEYTYPE_ECDSA_P256:
    case SSH_KEYTYPE_ECDSA_P384:
    case SSH_KEYTYPE_ECDSA_P521:
    case SSH_KEYTYPE_ED25519:
      return owned;
    default: {
      const char* type = ssh_key_type_to_char(ssh_key_type(key));
      throw SshError(fmt::format("The key file '{}' holds a key of the unsupported type {}; an RSA, "
                                 "ECDSA or Ed25519 key is needed",
                                 path, type ? type : "unknown"));
    }
  }
}

std::string random_token() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw SshError("No random bytes for the session's prompt");
  return fmt::format("{:02x}", fmt::join(bytes, bytes + sizeof bytes, ""));
}

// The host key algorithms offered, those of `types` first: a guest that
// holds keys of several types then presents one of a type asked for, as
// OpenSSH's client prefers the types its known_hosts holds.
std::string host_key_algorithms(const std::vector<std::string>& types) {
  static const std::vector<std::string> all = {"ssh-ed25519", "ecdsa-sha2-nistp521", "ecdsa-sha2-nistp384",
                                               "ecdsa-sha2-nistp256", "rsa-sha2-512", "rsa-sha2-256"};
  std::vector<std::string> order;
  auto add = [&order](const std::string& algorithm) {
    if (std::find(all.begin(), all.end(), algorithm) != all.end() &&
        std::find(order.begin(), order.end(), algorithm) == order.end())
      order.push_back(algorithm);
  };
  for (const auto& type : types) {
    if (type == "ssh-rsa") {
      add("rsa-sha2-512");
      add("rsa-sha2-256");
    } else {
      add(type);
    }
  }
  for (const auto& algorithm : all) add(algorithm);
  std::string out;
  for (const auto& algorithm : order) out += (out.empty() ? "" : ",") + algorithm;
  return out;
}

// The server's host key: its SHA256 fingerprint, and the key as a public
// key line ("TYPE BASE64") into `line`.
std::string take_host_key(ssh_session s, const std::string& host, std::string& line) {
  ssh_key server_key = nullptr;
  if (ssh_get_server_publickey(s, &server_key) != SSH_OK)
    throw SshError(fmt::format("{} presented no host key", host));
  KeyPtr owned(server_key);
  char* base64 = nullptr;
  if (ssh_pki_export_pubkey_base64(server_key, &base64) == SSH_OK && base64) {
    const char* type = ssh_key_type_to_char(ssh_key_type(server_key));
    line = std::string(type ? type : "") + " " + base64;
    ssh_string_free_char(base64);
  }
  unsigned char* hash = nullptr;
  size_t hash_len = 0;
  if (ssh_get_publickey_hash(server_key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hash_len) != 0)
    throw SshError(fmt::format("The host key of {} cannot be read", host));
  char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hash_len);
  std::string fingerprint = text ? text : "";
  ssh_string_free_char(text);
  ssh_clean_pubkey_hash(&hash);
  return fingerprint;
}

// Runs one step of opening a session with the session in libssh's
// nonblocking mode: calls `step` again while it answers `again`, waiting in
// between until the session's socket is ready for what libssh waits for (or
// STOP_SLICE has passed). Returns the step's last answer, `again` once
// `deadline` has passed. The stop ends the wait at once and raises Stopped,
// so that no wait of the login holds a worker after the second Ctrl-C.
template <class Step>
int drive(ssh_session s, Clock::time_point deadline, int again, Step step) {
  for (;;) {
    int rc = step();
    if (rc != again) return rc;
    interrupt::stop_point();
    const auto now = Clock::now();
    if (now >= deadline) return again;
    const short events = POLLIN | ((ssh_get_poll_flags(s) & SSH_WRITE_PENDING) ? POLLOUT : 0);
    pollfd p[2] = {{ssh_get_fd(s), events, 0}, {interrupt::stop_fd(), POLLIN, 0}};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    ::poll(p, 2, static_cast<int>(std::clamp<long long>(left.count(), 1, STOP_SLICE.count())));
  }
}

// Waits until one of `fds` shows an event it asks for (or an error or
// hang-up), each entry's revents then telling which, or `deadline` passes:
// false then. The stop ends the wait within STOP_SLICE and raises Stopped.
bool wait_for(std::vector<pollfd>& fds, Clock::time_point deadline) {
  std::vector<pollfd> p = fds;
  p.push_back({interrupt::stop_fd(), POLLIN, 0});
  for (;;) {
    interrupt::stop_point();
    const auto now = Clock::now();
    if (now >= deadline) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (::poll(p.data(), p.size(), static_cast<int>(std::clamp<long long>(left.count(), 1, STOP_SLICE.count()))) <
            0 &&
        errno != EINTR)
      throw SshError(fmt::format("Waiting for the network failed: {}", std::strerror(errno)));
    for (size_t i = 0; i < fds.size(); ++i) fds[i].revents = p[i].revents;
    if (std::any_of(fds.begin(), fds.end(), [](const pollfd& each) { return each.revents != 0; })) return true;
  }
}

// The failure of a connection that the system refused or reported: those
// that come before any sshd answered are marked as not reached.
[[noreturn]] void connect_failed(const Params& params, int err) {
  const std::string msg = fmt::format("Connecting to {}:{} failed: {}", params.host, params.port, std::strerror(err));
  switch (err) {
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case ETIMEDOUT:
      throw NotReachedError(msg);
    default:
      throw SshError(msg);
  }
}

// A socket closed when its owner goes, unless handed on.
using Socket = AutocloseFd;

// Makes the TCP connection to the guest's sshd and waits for the first
// byte of its banner (or for the connection's end, which libssh then
// reports), without reading it. With a limit in `reach`, a wait that
// passes it gives the attempt up (GivenUp); without, the wait ends at
// `deadline` as a time-out of reaching sshd. The socket is nonblocking.
Socket connect_to(const Params& params, const Reach& reach, Clock::time_point deadline, Clock::time_point& connected,
                  int& connections) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(params.port);
  if (int rc = getaddrinfo(params.host.c_str(), port.c_str(), &hints, &found); rc != 0 || !found)
    throw SshError(fmt::format("Connecting to {}:{} failed: the address cannot be resolved ({})", params.host,
                               params.port, gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, freeaddrinfo);
  auto start_one = [&params, found](bool& connected) {
    Socket sock(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (sock.fd() < 0) throw SshError(fmt::format("No socket for {}: {}", params.host, std::strerror(errno)));
    int one = 1;
    setsockopt(sock.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connected = ::connect(sock.fd(), found->ai_addr, found->ai_addrlen) == 0;
    if (!connected && errno != EINPROGRESS) connect_failed(params, errno);
    return sock;
  };
  // With a connect limit, a connection not made within it is not waited
  // for alone: a fresh one is started beside it, each limit, so that a
  // guest that has just come up is reached by a new SYN within the limit
  // rather than by the kernel's next retransmission. The earlier ones stay
  // open a while, so that a path whose round trip is longer than the limit
  // still connects; the attempt is given up once the last of PENDING_MAX
  // has had its limit.
  const int most = reach.connect.count() > 0 ? PENDING_MAX : 1;
  const auto started = Clock::now();
  std::vector<Socket> pending;
  std::optional<Socket> sock;
  while (!sock) {
    const auto now = Clock::now();
    if (static_cast<int>(pending.size()) < most &&
        now >= started + static_cast<long>(pending.size()) * reach.connect) {
      bool connected = false;
      pending.push_back(start_one(connected));
      if (connected) {
        sock.emplace(std::move(pending.back()));
        break;
      }
    }
    auto until = deadline;
    if (reach.connect.count() > 0)
      until = std::min(deadline, started + static_cast<long>(pending.size()) * reach.connect);
    if (now >= until) {
      if (reach.connect.count() > 0)
        throw GivenUp(fmt::format("Connecting to {}:{} failed: no TCP connection within {} s", params.host,
                                  params.port, std::chrono::duration<double>(reach.connect).count()),
                      GivenUp::Stage::Connect, static_cast<int>(pending.size()));
      throw NotReachedTimeout(fmt::format("Connecting to {}:{} failed: Timeout connecting to {}", params.host,
                                          params.port, params.host));
    }
    // Waits on every pending connection, until one is made or refused.
    std::vector<pollfd> p;
    for (const auto& each : pending) p.push_back({each.fd(), POLLOUT, 0});
    if (!wait_for(p, until)) continue;
    for (size_t i = 0; i < pending.size(); ++i) {
      if (p[i].revents == 0) continue;
      int err = 0;
      socklen_t len = sizeof err;
      if (getsockopt(pending[i].fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) connect_failed(params, err);
      sock.emplace(std::move(pending[i]));
      break;
    }
  }
  connections = static_cast<int>(pending.size());
  pending.clear();
  connected = Clock::now();
  const auto until = reach.banner.count() > 0 ? std::min(deadline, connected + reach.banner) : deadline;
  std::vector<pollfd> banner{{sock->fd(), POLLIN, 0}};
  if (!wait_for(banner, until)) {
    if (reach.banner.count() > 0)
      throw GivenUp(fmt::format("Connecting to {}:{} failed: no byte of the banner within {} s of the connection",
                                params.host, params.port, std::chrono::duration<double>(reach.banner).count()),
                    GivenUp::Stage::Banner, connections);
    throw NotReachedTimeout(
        fmt::format("Connecting to {}:{} failed: Timeout waiting for the banner", params.host, params.port));
  }
  return std::move(*sock);
}

// Removes the bracketed-paste switches a line editor may send.
void erase_paste_switches(std::string& s) {
  for (std::string_view seq : {PASTE_ON, PASTE_OFF}) {
    for (size_t at = s.find(seq); at != std::string::npos; at = s.find(seq, at)) s.erase(at, seq.size());
  }
}

// CR before LF dropped (the terminal's "\r\n", also "\r\r\n"); other CRs kept.
std::string to_lf(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      size_t j = i;
      while (j < s.size() && s[j] == '\r') ++j;
      if (j < s.size() && s[j] == '\n') {
        i = j - 1;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// What the guest printed before a session ended, for the failure's text: the
// echo of the set-up line and terminal controls left out, the last
// GUEST_WORDS bytes.
std::string guest_words(std::string raw, const std::string& setup) {
  for (size_t at = raw.find(setup); at != std::string::npos; at = raw.find(setup, at)) raw.erase(at, setup.size());
  erase_paste_switches(raw);
  std::string text;
  for (char c : to_lf(raw))
    if (static_cast<unsigned char>(c) >= 0x20 || c == '\n' || c == '\t') text += c;
  size_t first = text.find_first_not_of(" \t\n");
  size_t last = text.find_last_not_of(" \t\n");
  if (first == std::string::npos) return "; the guest printed nothing";
  text = text.substr(first, last - first + 1);
  if (text.size() > GUEST_WORDS) text = "..." + text.substr(text.size() - GUEST_WORDS);
  return "; the guest printed: " + utf8_replace_invalid(text);
}

class LibsshShell final : public Shell {
 public:
  LibsshShell(SessionPtr session, const Params& params, std::string host_key, std::string host_key_line)
      : session_(std::move(session)),
        host_(params.host),
        tag_("[" + (params.name.empty() ? params.host : params.name) + "] [SSH] "),
        timeout_(params.timeout),
        host_key_(std::move(host_key)),
        host_key_line_(std::move(host_key_line)),
        probe_(tag_, 0),
        exports_(params.exports) {}
  ~LibsshShell() override {
    close();
    OPENSSL_cleanse(sent_.data(), sent_.size());
  }

  // Opens the PTY shell, sends the set-up line and waits for the first
  // prompt. The session comes in nonblocking mode and is left blocking; until
  // the prompt has come, the stop ends every wait.
  void start() {
    ssh_session s = session_.get();
    stoppable_ = true;
    channel_.reset(ssh_channel_new(s));
    if (!channel_) throw SshError(fmt::format("No channel to {}: {}", host_, ssh_get_error(s)));
    ssh_channel ch = channel_.get();
    auto step = [this, s](const char* what, auto call) {
      const int rc = drive(s, Clock::now() + std::chrono::seconds(timeout_), SSH_AGAIN, call);
      if (rc == SSH_AGAIN)
        throw TimeoutError(fmt::format("{} gave no answer within {} s: {}", host_, timeout_, what));
      return rc == SSH_OK;
    };
    if (!step("the session channel", [ch] { return ssh_channel_open_session(ch); }))
      throw SshError(fmt::format("Opening a session channel to {} failed: {}", host_, ssh_get_error(s)));
    if (!step("the terminal", [ch] { return ssh_channel_request_pty_size(ch, "dumb", PTY_COLUMNS, PTY_ROWS); }))
      throw SshError(fmt::format("{} refused a terminal: {}", host_, ssh_get_error(s)));
    if (!step("the shell", [ch] { return ssh_channel_request_shell(ch); }))
      throw SshError(fmt::format("{} refused a shell: {}", host_, ssh_get_error(s)));
    ssh_set_blocking(s, 1);

    std::string token = random_token();
    prompt_ = "ostrel-" + token + "$ ";
    // The prompt is assigned in two quoted pieces, so that the echo of this
    // line never contains the prompt itself.
    const std::string setup = setup_line(token);
    std::string raw;
    End end;
    try {
      write_line(setup);
      end = read_until(raw, Clock::now() + std::chrono::seconds(timeout_), std::nullopt);
    } catch (const SshError&) {
      take_what_is_left(raw);
      throw SshError(fmt::format("The session to {} ended right after the log-in{}", host_, guest_words(raw, setup)));
    }
    if (end != End::Prompt)
      throw TimeoutError(fmt::format("No shell prompt from {} within {} s of the log-in{}", host_, timeout_,
                                     guest_words(raw, setup)));
    // The echoed set-up line holds the mark followed by "%s", the output by digits.
    long shell_pid = 0;
    for (size_t at = raw.find(PID_MARK); at != std::string::npos; at = raw.find(PID_MARK, at + 1)) {
      size_t digits = at + PID_MARK.size();
      size_t end_at = raw.find_first_not_of("0123456789", digits);
      if (end_at != std::string::npos && end_at > digits && end_at - digits < 10 &&
          (raw[end_at] == '\r' || raw[end_at] == '\n'))
        shell_pid = std::stol(raw.substr(digits, end_at - digits));
    }
    probe_ = question::Probe(tag_, shell_pid);
    if (!exports_.empty()) send_wait(export_line(exports_), std::chrono::seconds(timeout_));
    stoppable_ = false;
  }

  std::string send_wait(const std::string& command, std::chrono::seconds limit) override {
    SigpipeGuard guard;
    begin(command);
    std::string raw;
    End end = read_until(raw, Clock::now() + limit, std::nullopt);
    if (end != End::Prompt) {
      running_ = true;
      throw TimeoutError(fmt::format("The prompt of {} did not come back within {} s", host_, limit.count()));
    }
    running_ = false;
    return text_of(std::move(raw), true);
  }

  std::string send_timed(const std::string& command, std::chrono::duration<double> read_limit) override {
    SigpipeGuard guard;
    begin(command);
    std::string raw;
    auto limit = std::chrono::duration_cast<Clock::duration>(std::max(read_limit, std::chrono::duration<double>(0)));
    End end = read_until(raw, Clock::now() + limit, std::chrono::milliseconds(QUIET_TIME));
    running_ = end != End::Prompt;
    return text_of(std::move(raw), end == End::Prompt);
  }

  std::string host_key() const override { return host_key_; }
  std::string host_key_line() const override { return host_key_line_; }

  void set_stoppable(bool on) override { stoppable_ = on; }

  Opening opening() const override { return opening_; }
  void set_opening(const Opening& opening) { opening_ = opening; }

  bool is_alive() override {
    if (closed_ || !channel_) return false;
    SigpipeGuard guard;
    ssh_channel ch = channel_.get();
    if (!ssh_is_connected(session_.get()) || !ssh_channel_is_open(ch) || ssh_channel_is_eof(ch)) return false;
    // Takes in what has arrived, so that a connection the guest dropped is seen.
    int rc = ssh_channel_poll_timeout(ch, 0, 0);
    if (rc == SSH_ERROR || rc == SSH_EOF) return false;
    return ssh_is_connected(session_.get()) && ssh_channel_is_open(ch) && !ssh_channel_is_eof(ch);
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    SigpipeGuard guard;
    if (channel_) {
      ssh_channel ch = channel_.get();
      if (ssh_channel_is_open(ch) && !ssh_channel_is_eof(ch)) {
        if (!running_) ssh_channel_write(ch, "exit\n", 5);
        ssh_channel_send_eof(ch);
        ssh_channel_close(ch);
      }
      channel_.reset();
    }
    if (ssh_is_connected(session_.get())) {
      // The socket is the one open() made: ssh_disconnect leaves a socket
      // handed to it open (ssh_free and a failed connection close it), so
      // it is closed here, after the session has said goodbye on it.
      const socket_t fd = ssh_get_fd(session_.get());
      ssh_disconnect(session_.get());
      if (fd != SSH_INVALID_SOCKET) ::close(fd);
    }
  }

 private:
  enum class End { Prompt, Quiet, Limit };

  [[noreturn]] void lost() {
    throw SshError(fmt::format("The session to {} was closed: {}", host_, ssh_get_error(session_.get())));
  }

  void check_open() {
    if (closed_ || !channel_) throw SshError(fmt::format("The session to {} is closed", host_));
  }

  // Adds what the channel still holds, on either stream, to `raw`.
  void take_what_is_left(std::string& raw) {
    if (!channel_) return;
    char buf[READ_CHUNK];
    for (int stream : {0, 1}) {
      for (size_t taken = 0; taken < TAIL_KEEP;) {
        int n = ssh_channel_read_nonblocking(channel_.get(), buf, sizeof buf, stream);
        if (n <= 0) break;
        raw.append(buf, static_cast<size_t>(n));
        taken += static_cast<size_t>(n);
      }
    }
  }

  // Drops the output that has arrived since the last send returned (for at
  // most DRAIN_LIMIT), then sends the command: as one command when the shell
  // is at its prompt, as written when it is the input of a command still
  // running. A command that was still running and whose prompt is at the end
  // of what was dropped has ended: the shell is at its prompt again.
  void begin(const std::string& command) {
    check_open();
    char buf[READ_CHUNK];
    size_t dropped = 0;
    std::string tail;  // the end of what was dropped, where a prompt would be
    const size_t window = prompt_.size() + 2 * PASTE_ON.size();
    const auto until = Clock::now() + DRAIN_LIMIT;
    while (Clock::now() < until) {
      int n = ssh_channel_read_nonblocking(channel_.get(), buf, sizeof buf, 0);
      if (n == SSH_ERROR) lost();
      if (n <= 0) break;
      dropped += static_cast<size_t>(n);
      tail.append(buf, static_cast<size_t>(n));
      if (tail.size() > window) tail.erase(0, tail.size() - window);
    }
    if (dropped > 0) {
      log::debug(fmt::format("{}{} bytes of earlier output dropped before a command", tag_, dropped));
      if (running_ && ends_with_prompt(tail)) running_ = false;
    }
    dropped_ = 0;
    OPENSSL_cleanse(sent_.data(), sent_.size());
    if (running_) {
      sent_ = command;
      write_line(command);
    } else {
      sent_ = as_one_command(command);
      write_line(sent_);
    }
  }

  void write_line(const std::string& line) {
    std::string data = line + "\n";
    std::string_view rest = data;
    while (!rest.empty()) {
      int n = ssh_channel_write(channel_.get(), rest.data(), static_cast<uint32_t>(rest.size()));
      if (n == SSH_ERROR || n < 0) {
        OPENSSL_cleanse(data.data(), data.size());
        lost();
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    OPENSSL_cleanse(data.data(), data.size());  // the line may hold a password
  }

  bool ends_with_prompt(const std::string& raw) const {
    size_t window = prompt_.size() + 2 * PASTE_ON.size();
    std::string tail = raw.substr(raw.size() > window ? raw.size() - window : 0);
    erase_paste_switches(tail);
    return tail.size() >= prompt_.size() && tail.compare(tail.size() - prompt_.size(), prompt_.size(), prompt_) == 0;
  }

  // Appends what was read, keeping `raw` within OUTPUT_LIMIT and a tail in
  // which the prompt can still be found.
  void take(std::string& raw, const char* data, size_t n) {
    raw.append(data, n);
    if (raw.size() > OUTPUT_LIMIT + 2 * TAIL_KEEP) {
      size_t cut = raw.size() - OUTPUT_LIMIT - TAIL_KEEP;
      raw.erase(OUTPUT_LIMIT, cut);
      dropped_ += cut;
    }
  }

  // Reads into `raw` until the prompt ends it, until no output has come for
  // `quiet` (when given), or until `deadline`.
  End read_until(std::string& raw, Clock::time_point deadline, std::optional<std::chrono::milliseconds> quiet) {
    char buf[READ_CHUNK];
    auto last_output = Clock::now();
    for (;;) {
      if (!raw.empty() && ends_with_prompt(raw)) return End::Prompt;
      if (stoppable_) interrupt::stop_point();
      auto now = Clock::now();
      if (now >= deadline) return End::Limit;
      auto wait = deadline - now;
      if (quiet) {
        auto quiet_left = last_output + *quiet - now;
        if (quiet_left <= Clock::duration::zero()) {
          // Silent for the quiet time: return when the command waits for
          // input (or when the guest cannot tell), wait on while it works.
          if (probe() == question::Answer::Busy) {
            last_output = Clock::now();
            continue;
          }
          // A shell back at its prompt reads the terminal too: its prompt
          // may still be on the way.
          return read_grace(raw) ? End::Prompt : End::Quiet;
        }
        wait = std::min(wait, quiet_left);
      }
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
      const long long slice = stoppable_ ? STOP_SLICE.count() : 1000;
      int n = ssh_channel_read_timeout(channel_.get(), buf, sizeof buf, 0,
                                       static_cast<int>(std::clamp<long long>(ms, 1, slice)));
      if (n == SSH_ERROR) lost();
      if (n > 0) {
        take(raw, buf, static_cast<size_t>(n));
        last_output = Clock::now();
        continue;
      }
      if (ssh_channel_is_eof(channel_.get()) || !ssh_channel_is_open(channel_.get()) ||
          !ssh_is_connected(session_.get()))
        lost();
    }
  }

  // Reads for PROBE_GRACE; true when the prompt came in that time.
  bool read_grace(std::string& raw) {
    char buf[READ_CHUNK];
    auto end = Clock::now() + PROBE_GRACE;
    for (;;) {
      if (!raw.empty() && ends_with_prompt(raw)) return true;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return false;
      int n = ssh_channel_read_timeout(channel_.get(), buf, sizeof buf, 0, static_cast<int>(left));
      if (n == SSH_ERROR) lost();
      if (n > 0) take(raw, buf, static_cast<size_t>(n));
    }
  }

  // Asks the guest whether the running command waits for input, on a
  // channel of its own.
  question::Answer probe() {
    return probe_.ask([this](const std::string& command) { return run_aside(command); });
  }

  // Runs `command` on a new channel of the session and returns what it
  // printed within PROBE_LIMIT.
  question::Reply run_aside(const std::string& command) {
    ssh_session s = session_.get();
    ChannelPtr ch(ssh_channel_new(s));
    if (!ch || ssh_channel_open_session(ch.get()) != SSH_OK) {
      if (!ssh_is_connected(s)) lost();
      return {false, fmt::format("the guest refused a second channel: {}", ssh_get_error(s))};
    }
    if (ssh_channel_request_exec(ch.get(), command.c_str()) != SSH_OK) {
      if (!ssh_is_connected(s)) lost();
      return {false, fmt::format("the guest refused to run a command beside the shell: {}", ssh_get_error(s))};
    }
    std::string answer;
    char buf[256];
    bool ended = false;
    auto deadline = Clock::now() + PROBE_LIMIT;
    while (Clock::now() < deadline && answer.size() < 4096) {
      int n = ssh_channel_read_timeout(ch.get(), buf, sizeof buf, 0, 100);
      if (n == SSH_ERROR) lost();
      if (n > 0) {
        answer.append(buf, static_cast<size_t>(n));
      } else if (ssh_channel_is_eof(ch.get()) || !ssh_channel_is_open(ch.get())) {
        ended = true;
        break;
      }
    }
    if (ssh_channel_is_open(ch.get())) ssh_channel_close(ch.get());
    if (!ended && answer.empty())
      return {false, fmt::format("no answer within {} s", PROBE_LIMIT.count())};
    return {true, answer};
  }

  std::string text_of(std::string raw, bool prompt_seen) {
    erase_paste_switches(raw);
    if (prompt_seen && raw.size() >= prompt_.size()) raw.resize(raw.size() - prompt_.size());
    if (raw.size() > OUTPUT_LIMIT) {
      dropped_ += raw.size() - OUTPUT_LIMIT;
      raw.resize(OUTPUT_LIMIT);
    }
    if (dropped_ > 0)
      log::warning(fmt::format("{}a command printed more than {} MiB; the {} bytes beyond were dropped", tag_,
                               OUTPUT_LIMIT >> 20, dropped_));
    std::string text = to_lf(raw);
    raw = std::string();
    // A shell that kept its echo despite the set-up.
    std::string echoed = to_lf(sent_) + "\n";
    if (text.compare(0, echoed.size(), echoed) == 0) text.erase(0, echoed.size());
    OPENSSL_cleanse(echoed.data(), echoed.size());  // may hold a password
    OPENSSL_cleanse(sent_.data(), sent_.size());
    sent_.clear();
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return utf8_replace_invalid(text);
  }

  SessionPtr session_;
  ChannelPtr channel_;
  std::string host_;
  std::string tag_;  // "[name] [SSH] ", the start of the session's records
  int timeout_;
  std::string host_key_;
  std::string host_key_line_;
  std::string prompt_;
  std::string sent_;       // the last command as sent
  size_t dropped_ = 0;     // bytes of the current command's output past OUTPUT_LIMIT
  bool running_ = false;   // the last command had not brought the prompt back
  bool stoppable_ = false;  // the stop ends a wait for the prompt (set_stoppable)
  question::Probe probe_;  // knows the guest's shell once the set-up has run
  std::vector<std::pair<std::string, std::string>> exports_;
  bool closed_ = false;
  Opening opening_;
};

}  // namespace

std::string read_key_file(const std::string& path) {
  init_library();
  KeyPtr key = load_key(path);
  const char* type = ssh_key_type_to_char(ssh_key_type(key.get()));
  return type ? type : "";
}

std::unique_ptr<Shell> open(const Params& params) { return open(params, Reach{}); }

std::unique_ptr<Shell> open(const Params& params, const Reach& reach) {
  init_library();
  SigpipeGuard guard;
  KeyPtr key = load_key(params.key_file);

  SessionPtr session(ssh_new());
  if (!session) throw SshError("No SSH session could be made");
  ssh_session s = session.get();
  int port = params.port;
  long timeout = params.timeout;
  int verbosity = SSH_LOG_NOLOG;
  int nodelay = 1;
  bool process_config = false;
  if (ssh_options_set(s, SSH_OPTIONS_HOST, params.host.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_PORT, &port) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_USER, params.username.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_NODELAY, &nodelay) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &process_config) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") != SSH_OK)
    throw SshError(fmt::format("Bad SSH options for {}: {}", params.host, ssh_get_error(s)));
  if (!params.host_key_types.empty()) {
    const std::string algorithms = host_key_algorithms(params.host_key_types);
    if (ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, algorithms.c_str()) != SSH_OK)
      throw SshError(fmt::format("Bad host key algorithms for {}: {}", params.host, ssh_get_error(s)));
  }

  // Nonblocking until the shell is up, so that the stop ends every wait of
  // the login: the TCP connection, the banner, the key exchange, the key
  // log-in and the channel's requests.
  ssh_set_blocking(s, 0);
  auto started = Clock::now();
  const auto step_limit = std::chrono::seconds(params.timeout);
  // The connection is made here, so that a guest that does not answer is
  // told apart from a handshake that is slow. Once handed over, libssh
  // closes the socket when the connection fails or the session is freed;
  // LibsshShell::close closes it after ssh_disconnect, which leaves it open.
  Clock::time_point connected;
  int connections = 0;
  Socket sock = connect_to(params, reach, started + step_limit, connected, connections);
  // A slow guest that has begun its banner keeps the full limit for it and
  // for the key exchange.
  const auto handshake_deadline =
      (reach.connect.count() > 0 || reach.banner.count() > 0 ? Clock::now() : started) + step_limit;
  socket_t fd = sock.fd();
  if (ssh_options_set(s, SSH_OPTIONS_FD, &fd) != SSH_OK)
    throw SshError(fmt::format("Bad SSH options for {}: {}", params.host, ssh_get_error(s)));
  sock.release();
  if (int rc = drive(s, handshake_deadline, SSH_AGAIN, [s] { return ssh_connect(s); }); rc != SSH_OK) {
    std::string why = rc == SSH_AGAIN ? fmt::format("Timeout connecting to {}", params.host) : ssh_get_error(s);
    bool timed_out = why.find("imeout") != std::string::npos || Clock::now() - started >= step_limit;
    std::string msg = fmt::format("Connecting to {}:{} failed: {}", params.host, params.port, why);
    const bool reached = ssh_get_serverbanner(s) != nullptr || !reaching_failure(why);
    if (timed_out) {
      if (!reached) throw NotReachedTimeout(msg);
      throw TimeoutError(msg);
    }
    if (!reached) throw NotReachedError(msg);
    throw SshError(msg);
  }
  std::string host_key_line;
  std::string host_key = take_host_key(s, params.host, host_key_line);
  if (!params.host_keys.empty() &&
      std::find(params.host_keys.begin(), params.host_keys.end(), host_key) == params.host_keys.end())
    throw HostKeyMismatch(fmt::format("The host key of {} is none of those expected: {}", params.host, host_key),
                          host_key);

  int rc = drive(s, Clock::now() + step_limit, SSH_AUTH_AGAIN,
                 [s, &key] { return ssh_userauth_publickey(s, nullptr, key.get()); });
  key.reset();
  if (rc == SSH_AUTH_AGAIN)
    throw TimeoutError(fmt::format("Log-in to {} gave no answer within {} s", params.host, params.timeout));
  if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL)
    throw AuthenticationError(fmt::format("Authentication failed: {}@{} did not accept the key in '{}'",
                                          params.username, params.host, params.key_file));
  if (rc != SSH_AUTH_SUCCESS)
    throw SshError(fmt::format("Log-in to {} failed: {}", params.host, ssh_get_error(s)));

  auto shell = std::make_unique<LibsshShell>(std::move(session), params, std::move(host_key), std::move(host_key_line));
  shell->start();
  shell->set_opening({connections, Clock::now() - connected});
  return shell;
}

}  // namespace ostrel::ssh
