#pragma once
// Trusting a test CA without touching the machine's own trust store: the
// test process gets a mount namespace of its own in which the CA's PEM is
// bind-mounted over the system bundle, so a client that validates against
// the system store (with "insecure" false) trusts the simulator's
// certificate. Children started afterwards inherit the namespace; the
// machine's /etc never changes.

#include <string>

namespace ostrel::test {

// The system bundle that the mount replaces.
inline constexpr const char* SYSTEM_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";

// Moves the calling thread (and its later children) into a private mount
// namespace, once, and bind-mounts pem_path over SYSTEM_CA_BUNDLE. Call from
// the main thread before starting threads. Throws std::runtime_error when it
// cannot (the tests need root).
void trust_ca_in_this_process(const std::string& pem_path);

}  // namespace ostrel::test
