#pragma once
// Interactive shell sessions on a guest over SSH.

#include <chrono>
#include <memory>
#include <string>

namespace ostrel::ssh {

// How to reach a guest: host (an IPv4 address as text), user and key file.
struct Params {
  std::string device_type = "linux";
  std::string host;
  std::string username = "root";
  std::string key_file = "rsa";  // relative to the current directory
  int port = 22;
};

// An interactive shell on the guest. Abstract so that plan execution and the
// configuration sequence can be driven against any shell; the real
// implementation is the libssh one that open() returns.
class Shell {
 public:
  virtual ~Shell() = default;
  // Sends one command line and returns what it printed once the shell's
  // prompt has come back (neither the echoed command nor the prompt).
  virtual std::string send_wait(const std::string& command) = 0;
  // Sends one command line and returns what it printed: as soon as the
  // prompt comes back, or once output has stopped arriving for the quiet
  // time (a command waiting for input), never later than `read_limit`.
  virtual std::string send_timed(const std::string& command, std::chrono::duration<double> read_limit) = 0;
  // True while the session is open and usable.
  virtual bool is_alive() = 0;
  // Logs out and closes the connection.
  virtual void close() = 0;
};

// Opens a session at the guest's shell prompt. A rejected key raises
// AuthenticationError; every other failure raises SshError or TimeoutError.
std::unique_ptr<Shell> open(const Params& params);

}  // namespace ostrel::ssh
