#pragma once
// Failures the operations tell apart, each carrying the chain of places it
// passed through. A trace names code locations only, never the values of
// variables.

#include <source_location>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrel {

// One place in the code: the function and its file and line.
struct Place {
  std::string function;
  std::string file;
  unsigned line = 0;

  static Place here(std::source_location loc = std::source_location::current());
  std::string text() const;
};

// Base of every failure the program raises itself, each kind a type of its
// own below. `kind` is the short name shown before the description
// ("TimeoutError", "KeyError", ...).
class Failure : public std::runtime_error {
 public:
  const std::string& kind() const { return kind_; }
  // Where the failure arose first, then every place that passed it on.
  const std::vector<Place>& places() const { return places_; }
  // Adds a place the failure passed through on its way up.
  void add_place(Place p) { places_.push_back(std::move(p)); }

 protected:
  Failure(std::string kind, const std::string& message,
          std::source_location loc = std::source_location::current());

 private:
  std::string kind_;
  std::vector<Place> places_;
};

// A fault reported by the vSphere server; `fault_type` is the fault's type
// ("InvalidLogin", "NotSupported"...), `what()` its message `msg`.
class ServerFault : public Failure {
 public:
  ServerFault(std::string fault_type, const std::string& msg,
              std::source_location loc = std::source_location::current())
      : Failure("vim.fault." + fault_type, msg, loc), fault_type_(std::move(fault_type)) {}
  const std::string& fault_type() const { return fault_type_; }

 private:
  std::string fault_type_;
};

// The server's certificate failed validation.
class CertificateError : public Failure {
 public:
  explicit CertificateError(const std::string& msg,
                            std::source_location loc = std::source_location::current())
      : Failure("SSLError", msg, loc) {}
};

// The server presented another public key than the pinned ones; the
// handshake stopped before any request byte was sent. Not a failed
// validation: a pin replaces validation.
class PinnedKeyMismatch : public Failure {
 public:
  explicit PinnedKeyMismatch(const std::string& msg,
                             std::source_location loc = std::source_location::current())
      : Failure("SSLError", msg, loc) {}
};

// A network or guest operation ran out of time.
class TimeoutError : public Failure {
 public:
  explicit TimeoutError(const std::string& msg,
                        std::source_location loc = std::source_location::current())
      : Failure("TimeoutError", msg, loc) {}
};

// A connection could not be made or broke (refused, unknown host, reset).
class ConnectionError : public Failure {
 public:
  explicit ConnectionError(const std::string& msg,
                           std::source_location loc = std::source_location::current())
      : Failure("ConnectionError", msg, loc) {}
};

// The SSH server rejected the key.
class AuthenticationError : public Failure {
 public:
  explicit AuthenticationError(const std::string& msg,
                               std::source_location loc = std::source_location::current())
      : Failure("AuthenticationException", msg, loc) {}
};

// Any other SSH failure (refused, unreachable, lost session, unusable key file).
class SshError : public Failure {
 public:
  explicit SshError(const std::string& msg,
                    std::source_location loc = std::source_location::current())
      : Failure("SSHException", msg, loc) {}
};

// A key the record lacks, or a value of another type than the reader needs.
class KeyError : public Failure {
 public:
  explicit KeyError(const std::string& msg,
                    std::source_location loc = std::source_location::current())
      : Failure("KeyError", msg, loc) {}
};

// The input ended at a prompt.
class EndOfInput : public Failure {
 public:
  explicit EndOfInput(std::source_location loc = std::source_location::current())
      : Failure("EOFError", "EOF when reading a line", loc) {}
};

// A file could not be read or written.
class FileError : public Failure {
 public:
  explicit FileError(const std::string& msg,
                     std::source_location loc = std::source_location::current())
      : Failure("OSError", msg, loc) {}
};

// A value of the right type that does not hold (a port out of range, a setting that names nothing).
class ValueError : public Failure {
 public:
  explicit ValueError(const std::string& msg, std::source_location loc = std::source_location::current())
      : Failure("ValueError", msg, loc) {}
};

// A value of another type than its reader needs.
class TypeError : public Failure {
 public:
  explicit TypeError(const std::string& msg, std::source_location loc = std::source_location::current())
      : Failure("TypeError", msg, loc) {}
};

// Something the server should hold and does not (a datacenter without its folders).
class LookupError : public Failure {
 public:
  explicit LookupError(const std::string& msg, std::source_location loc = std::source_location::current())
      : Failure("LookupError", msg, loc) {}
};

// An answer that is not what the API promises.
class ProtocolError : public Failure {
 public:
  explicit ProtocolError(const std::string& msg, std::source_location loc = std::source_location::current())
      : Failure("ProtocolError", msg, loc) {}
};

// A transfer that failed for another reason than the connection or the certificate.
class TransportError : public Failure {
 public:
  explicit TransportError(const std::string& msg, std::source_location loc = std::source_location::current())
      : Failure("TransportError", msg, loc) {}
};

// A call of the cryptography library that failed.
class OpenSSLError : public Failure {
 public:
  explicit OpenSSLError(const std::string& msg, std::source_location loc = std::source_location::current())
      : Failure("OpenSSLError", msg, loc) {}
};

// The secure random source gave no bytes.
class RandomError : public Failure {
 public:
  explicit RandomError(const std::string& msg, std::source_location loc = std::source_location::current())
      : Failure("RandomError", msg, loc) {}
};

// The guest refused the new root password.
class PasswordError : public Failure {
 public:
  explicit PasswordError(const std::string& msg, std::source_location loc = std::source_location::current())
      : Failure("PasswordError", msg, loc) {}
};

// A text that is no JSON document, or not the one expected.
class JsonDecodeError : public Failure {
 public:
  explicit JsonDecodeError(const std::string& msg, std::source_location loc = std::source_location::current())
      : Failure("JSONDecodeError", msg, loc) {}
};

// Bytes that are not the text encoding they must be.
class UnicodeDecodeError : public Failure {
 public:
  explicit UnicodeDecodeError(const std::string& msg, std::source_location loc = std::source_location::current())
      : Failure("UnicodeDecodeError", msg, loc) {}
};

// A text that cannot be written in the encoding it must be.
class UnicodeEncodeError : public Failure {
 public:
  explicit UnicodeEncodeError(const std::string& msg, std::source_location loc = std::source_location::current())
      : Failure("UnicodeEncodeError", msg, loc) {}
};

// A text that is not base64 of the form expected.
class Base64Error : public Failure {
 public:
  explicit Base64Error(const std::string& msg, std::source_location loc = std::source_location::current())
      : Failure("binascii.Error", msg, loc) {}
};

// The failure of a call on `path` that the system refused with `err`:
// "[Errno {err}] {reason}: {path}", the path in quoted form. It arises where
// the caller stands.
FileError errno_error(int err, const std::string& path,
                      std::source_location loc = std::source_location::current());

// Ctrl-C on the main thread. Not a std::exception, so that the handlers that
// log failures and go on never swallow it.
struct Interrupt {};

// The second Ctrl-C, raised on a worker by the waits of a machine's work
// (interrupt::stop_point): the machine's job stops there. Not a
// std::exception either, for the same reason as Interrupt.
struct Stopped {};

// The program ends with a status. Not a std::exception either. `reason`:
// the text of the ERROR record that ended it, if one did.
struct ProgramExit {
  int status;
  std::string reason = {};
};

// "Kind: message" of any exception, the form shown on standard error and in
// records with trace.
std::string describe(const std::exception& e);

// The trace lines of `e`, from the place `caught` down to where it arose.
std::vector<std::string> trace_lines(const std::exception& e, const Place& caught);

}  // namespace ostrel
