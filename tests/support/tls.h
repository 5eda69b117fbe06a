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

// The system's certificate directory, which OpenSSL searches by subject hash.
inline constexpr const char* SYSTEM_CA_DIRECTORY = "/etc/ssl/certs";

// The same for the directory: in the private mount namespace, `dir` (made
// when missing) receives pem_path's certificate under its hash name
// ("HASH.0") beside a copy of the machine's bundle, and is bind-mounted over
// SYSTEM_CA_DIRECTORY, so that the directory trusts it and the bundle does
// not.
void trust_ca_directory_in_this_process(const std::string& pem_path, const std::string& dir);

}  // namespace ostrel::test
