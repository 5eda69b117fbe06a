#pragma once
// Interactive shell sessions on a guest over SSH.

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/failure.h"

namespace ostrel::ssh {

// Bound on each step of opening a session: the TCP connection, the server's
// banner and key exchange, the key log-in and the wait for the first prompt.
inline constexpr int CONNECT_TIMEOUT = 30;  // s
// A timed send whose command has not brought the prompt back and has printed
// nothing for this long asks the guest whether the command waits for input;
// if so it returns, so that the plan's next line can answer.
inline constexpr std::chrono::milliseconds QUIET_TIME{2000};
// Bound on a prompt-waiting send: a command that has not brought the prompt
// back by then fails with TimeoutError.
inline constexpr std::chrono::seconds WAIT_LIMIT{120};
// Bound on the output one send returns, as on the texts of one plan's phase:
// what a command prints beyond it is read and dropped (the prompt is still
// found after it), and one WARNING record says how many bytes were dropped.
// Memory stays flat however much a command prints until its read limit.
inline constexpr std::size_t OUTPUT_LIMIT = 16 << 20;  // bytes (16 MiB)
// Longest line the shell is sent: busybox ash reads at most 1023 bytes a
// line and a terminal in canonical mode 4095. A longer command, and one of
// several lines, is sent as `eval` of its quoted text in lines of at most
// this length, so that the shell reads it as one command.
inline constexpr std::size_t LINE_LIMIT = 512;  // bytes

// How to reach a guest: host (an IPv4 address as text), user and key file.
struct Params {
  std::string host;
  std::string username = "root";
  std::string key_file = "rsa";  // relative to the current directory
  int port = 22;
  int timeout = CONNECT_TIMEOUT;  // s, for each step of opening the session
  // The machine's name: the session's records begin with "[name] [SSH] ",
  // as every record about a machine begins with its name. Empty: the host
  // stands in for it.
  std::string name;
  // The host keys the guest may present, as SHA256 fingerprints
  // ("SHA256:..." as Shell::host_key gives it); empty: any key is accepted,
  // as on first contact. Key types whose fingerprints are given come first
  // in the negotiation (`host_key_types`), so that a guest holding keys of
  // several types presents one of those.
  std::vector<std::string> host_keys;
  std::vector<std::string> host_key_types;  // "ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256"...
  // Variables exported into the shell as part of the session's set-up,
  // before any command: name and value, the value quoted for the shell, in
  // a form that sh, dash, busybox ash, bash and zsh read alike. No record
  // is logged for them.
  std::vector<std::pair<std::string, std::string>> exports;
};

// An interactive shell on the guest. Abstract so that plan execution and the
// configuration sequence can be driven against any shell; the real
// implementation is the libssh one that open() returns.
//
// Returned text is what the command printed: neither the echoed command nor
// the prompt, line breaks as "\n", without the line break that ends its last
// line, bytes that are not UTF-8 replaced by U+FFFD, at most OUTPUT_LIMIT
// bytes.
//
// A command may hold line breaks (an if ... fi, a loop, a here-document): it
// runs as one command, and what it printed is all it printed up to the
// prompt after it. Only a line sent while an earlier command still runs
// (the answer to its question) goes as written.
class Shell {
 public:
  virtual ~Shell() = default;
  // Sends one command and returns what it printed once the shell's prompt
  // has come back. Raises TimeoutError past `limit` and SshError when the
  // session is lost.
  virtual std::string send_wait(const std::string& command, std::chrono::seconds limit = WAIT_LIMIT) = 0;
  // Sends one command and returns what it printed: as soon as the
  // prompt comes back, or once output has stopped arriving for QUIET_TIME
  // while the command waits for input, never later than `read_limit` (then
  // with what arrived so far). Whether it waits for input is asked of the
  // guest on a second channel of the session (guest/question_probe.h); a busy
  // command is waited for, and a guest that cannot tell (or refuses the second
  // channel) counts as waiting. A command still running when
  // this returns leaves its remaining output to the next send, which counts a
  // line sent meanwhile as that command's input; output that arrives between
  // two sends is dropped. Raises SshError when the session is lost.
  virtual std::string send_timed(const std::string& command, std::chrono::duration<double> read_limit) = 0;
  // True while the session is open and usable.
  virtual bool is_alive() = 0;
  // Logs out and closes the connection.
  virtual void close() = 0;
  // The SHA256 fingerprint of the host key the guest presented ("SHA256:...").
  virtual std::string host_key() const { return {}; }
  // That key as OpenSSH writes a public key: "TYPE BASE64".
  virtual std::string host_key_line() const { return {}; }
  // While on, the stop (the second Ctrl-C, interrupt::stop_requested) ends a
  // wait for the prompt within a second and raises Stopped: for the reads
  // that belong to a login, never for a command of the operator's plans,
  // which is let finish. Off unless set; opening the session is stoppable on
  // its own.
  virtual void set_stoppable(bool) {}
  // How the session was opened: the TCP connections its attempt started
  // (those but the one that was made were given up), and the time from the
  // TCP connection to the shell's first prompt (the banner, key exchange,
  // log-in and shell set-up).
  struct Opening {
    int connections = 1;
    std::chrono::steady_clock::duration handshake{};
  };
  virtual Opening opening() const { return {}; }
};

// Marks a failure of open() that came before the guest's sshd was reached:
// the connection refused or reset, no route to the network or host, or no
// banner within the connect limit or the connection closed before it. A
// guest whose sshd has not started yet fails this way.
struct NotReached {
  virtual ~NotReached() = default;
};
class NotReachedError : public SshError, public NotReached {
 public:
  explicit NotReachedError(const std::string& msg, std::source_location loc = std::source_location::current())
      : SshError(msg, loc) {}
};
class NotReachedTimeout : public TimeoutError, public NotReached {
 public:
  explicit NotReachedTimeout(const std::string& msg, std::source_location loc = std::source_location::current())
      : TimeoutError(msg, loc) {}
};

// An attempt given up before sshd was reached because it was getting
// nowhere: no TCP connection within Reach::connect, or no byte of the
// banner within Reach::banner of the connection. A guest that is down and
// silent (its packets dropped, as on a real network while it reboots) ends
// attempts this way; a new attempt may start at once.
class GivenUp : public NotReachedTimeout {
 public:
  enum class Stage { Connect, Banner };
  GivenUp(const std::string& msg, Stage stage, int connections,
          std::source_location loc = std::source_location::current())
      : NotReachedTimeout(msg, loc), stage_(stage), connections_(connections) {}
  Stage stage() const { return stage_; }
  // The TCP connections the attempt started, each given up.
  int connections() const { return connections_; }

 private:
  Stage stage_;
  int connections_;
};

// How long one attempt may wait before sshd has shown that it answers:
// for the TCP connection, and then for the first byte of the banner. Zero
// stands for `Params::timeout`. A connection not made within `connect` is
// joined by a fresh one, up to four in all, the earlier ones still open
// (a path slower than the limit still connects); the attempt is given up
// when none was made within the limit of the last. Once the first byte has
// come, the banner, the key exchange and the log-in have `Params::timeout`
// each, as always.
struct Reach {
  std::chrono::milliseconds connect{0};
  std::chrono::milliseconds banner{0};
};

// The guest presented a host key that is not one of `Params::host_keys`;
// raised before the log-in, so that nothing reaches that peer.
class HostKeyMismatch : public SshError {
 public:
  HostKeyMismatch(const std::string& msg, std::string presented,
                  std::source_location loc = std::source_location::current())
      : SshError(msg, loc), presented_(std::move(presented)) {}
  // The fingerprint of the key the guest presented.
  const std::string& presented() const { return presented_; }

 private:
  std::string presented_;
};

// True for a failure of open() that came before sshd was reached.
inline bool not_reached(const std::exception& e) { return dynamic_cast<const NotReached*>(&e) != nullptr; }

// Opens a session at the guest's shell prompt: a PTY shell, logged in with
// the private key in `key_file` (OpenSSH or PEM form; RSA, ECDSA, Ed25519;
// a key protected by a passphrase, or of another type such as DSA, is
// refused before any connection, a passphrase never prompted for). The
// server's host key is accepted on first contact (or checked against
// `params.host_keys` when given: another key raises HostKeyMismatch); Shell::host_key
// gives its fingerprint, and opening logs nothing about it, so that the
// caller words the record for the login that counted. No known_hosts file or
// SSH configuration is read or written.
//
// The session's shell is set up the same way in a POSIX sh, dash, busybox
// ash, bash and zsh: a prompt of its own (prompt hooks and a right-hand
// prompt removed), no echo, no line editor where the shell can do without
// (zsh), no bracketed paste, completion or history expansion, an empty
// continuation prompt, and nothing it runs kept in the shell's history.
//
// The stop (the second Ctrl-C) ends every wait of the opening within a
// second and raises Stopped. A rejected key raises AuthenticationError;
// every other failure raises SshError or TimeoutError, each step bounded by
// `params.timeout`; those that
// came before sshd was reached are NotReachedError and NotReachedTimeout. A session
// the guest ends before the prompt appears (a forced command that turns root
// away) raises SshError whose text ends with the last bytes the guest
// printed.
std::unique_ptr<Shell> open(const Params& params);
// The same, with the attempt given up (GivenUp) when the TCP connection or
// the banner's first byte does not come within `reach`. The connection is
// made here and handed to libssh, so that its two waits are bounded apart
// from the handshake's.
std::unique_ptr<Shell> open(const Params& params, const Reach& reach);

// Reads the private key in `path` as open() does, drops it and returns its
// type as OpenSSH names it ("ssh-ed25519"): SshError when it is missing or
// unreadable, not a regular file, protected by a passphrase, not a private
// key, or of a type other than RSA, ECDSA and Ed25519, the text saying which.
std::string read_key_file(const std::string& path);

}  // namespace ostrel::ssh
