#pragma once
// The console's "trust" command: first contact with a server whose
// certificate the system store does not vouch for. It shows what the server
// presents and pins its key ("tls_pin"), checks a given PIN against the key
// presented now, removes the pin, or sets a CA file ("tls_ca_file") once the
// server's chain verifies with it.

#include <optional>
#include <string>
#include <vector>

#include "config/record.h"

namespace ostrel::config {

// What the server presents, as the command shows it.
struct PresentedKey {
  std::string pin;                 // "sha256//..." of the leaf's public key
  std::vector<std::string> lines;  // the certificate described, one fact a line
};

// The server side of the command. Abstract so that the console's layer
// needs no transport; the real implementation is tls::ServerTrust.
class ServerTrust {
 public:
  virtual ~ServerTrust() = default;
  // What the server that `record` names presents, read by a handshake with
  // verification off in which nothing is sent. A server that cannot be
  // reached raises what a log-in would (ConnectionError, TimeoutError).
  virtual PresentedKey presented(const ConfigRecord& record) = 0;
  // Nothing when the server's chain verifies with the PEM file `ca_file`
  // alone, for the record's server name; else why it does not.
  virtual std::optional<std::string> verify_with(const ConfigRecord& record, const std::string& ca_file) = 0;
};

inline constexpr const char* TRUST_USAGE = "Usage: trust [PIN|off|ca FILE]";

// Carries out a console line whose first word is "trust" (`words` as the
// console cut it) on `record`. Prints what it shows and asks at the
// terminal; a server that cannot be reached is logged as the console's
// "test" logs it, and nothing is stored. True when the record changed.
bool trust_command(const std::vector<std::string>& words, ConfigRecord& record, ServerTrust& server);

}  // namespace ostrel::config
