#pragma once
// Reading and judging the certificate a vSphere server presents: a
// handshake with verification off in which nothing is sent (libcurl
// CONNECT_ONLY with CERTINFO), the facts an operator decides on, and the
// records of a refused connection that say what was presented.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/record.h"
#include "config/trust_command.h"
#include "server/soap.h"

namespace ostrel::tls {

// The trust a configuration record asks for.
struct Trust {
  std::string pin;      // "tls_pin", or empty
  std::string ca_file;  // "tls_ca_file" made absolute, or empty; empty too when a pin or insecure leave it unused
};

// Reads "tls_pin" and "tls_ca_file" before any connection: a pin that is
// none, or a CA file that cannot be read or holds no certificate, raises
// config::TrustSettingError; with `insecure` and no pin a CA file is not
// used, and one WARNING says so.
Trust trust_of(const std::optional<ConfigRecord>& record, bool insecure);

// One certificate, as the operator reads it.
struct CertificateFacts {
  std::string subject;  // RFC 2253 order (the last part of the name first), ", " between the parts
  std::string subject_cn;  // "CN=..." when the subject has one, else the subject
  std::string issuer;
  std::string issuer_cn;
  std::vector<std::string> alt_names;  // "DNS:name", "IP:address"
  std::string not_before;              // "2027-01-03 07:00:00 UTC"
  std::string not_after;
  std::string valid_until;  // the day of not_after, "2027-05-01"
  bool expired = false;
  bool not_yet_valid = false;
  std::string sha256;  // of the DER, "SHA256:" and base64 without padding
  std::string sha1;    // of the DER, colon-separated upper-case hex, as vSphere shows it
  std::string pin;     // "sha256//" and the padded base64 of the SubjectPublicKeyInfo's SHA-256
};

// Facts of a DER certificate; a Failure for bytes that are none.
CertificateFacts facts_of(std::string_view der);

// The chain the endpoint's server presents, leaf first, each certificate in
// DER: one handshake with verification off and no pin, in which nothing is
// sent. Raises what a transfer raises (ConnectionError, TimeoutError, ...).
std::vector<std::string> presented_chain(const soap::Endpoint& e);

// Why `chain` does not verify against `ca_file` (the system store that
// libcurl uses when it is empty); nothing when it does. The name is not
// looked at.
std::optional<std::string> chain_problem(const std::vector<std::string>& chain, const std::string& ca_file);

// Whether the leaf of `chain` names `server` (a host name or an address).
bool names_host(const std::vector<std::string>& chain, const std::string& server);

// Nothing when a handshake with `ca_file` as the only trust anchor, the
// chain and the name checked, succeeds; else libcurl's reason. Nothing is
// sent. A server that cannot be reached raises as presented_chain does.
std::optional<std::string> verify_handshake(const soap::Endpoint& e, const std::string& ca_file);

// The ERROR of a server whose key is not the pinned one, the presented key
// read by a second handshake: "The TLS key of HOST:PORT is not the pinned
// one: pinned ..., presented sha256//...; nothing was sent."
std::string pin_mismatch_message(const soap::Endpoint& e);

// After a failed validation: reads the certificate by a second handshake
// and logs at INFO which key the server presents and how to trust it. A
// second handshake that fails is logged at DEBUG only.
void log_presented_key(const soap::Endpoint& e);

// The trust command's server side over real handshakes.
class ServerTrust : public config::ServerTrust {
 public:
  config::PresentedKey presented(const ConfigRecord& record) override;
  std::optional<std::string> verify_with(const ConfigRecord& record, const std::string& ca_file) override;
};

}  // namespace ostrel::tls
