#pragma once
// The SSH host keys of a guest as its sshd will offer them, read over an
// authenticated session, so that the login after the reboot can be held to
// exactly those keys and the operator handed them (known_hosts, results).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guest/ssh.h"

namespace ostrel::guest {

struct HostKey {
  std::string type;    // "ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256"...
  std::string base64;  // the public key blob as OpenSSH writes it
  std::string fingerprint;  // "SHA256:" and the blob's SHA-256, base64 without padding
  bool operator==(const HostKey& other) const { return type == other.type && base64 == other.base64; }
};

// OpenSSH's SHA256 fingerprint of a public key blob.
std::string fingerprint_of(std::string_view blob);

// A public key line as OpenSSH writes it ("TYPE BASE64 [comment]"): the
// blob must decode and name the same type; nothing for any other text.
std::optional<HostKey> parse_public_key(std::string_view line);

// The command that lists the public keys: for each HostKey file that
// `sshd -T` names, its public key derived by `ssh-keygen -y` (the .pub file
// beside it where that fails), then each /etc/ssh/ssh_host_*_key.pub. It
// changes nothing.
extern const char* const HOST_KEYS_COMMAND;

// The keys in the command's answer: those derived from sshd's HostKey files,
// or, when there are none, those of the .pub files; each once, in order.
// Empty when neither gave a key.
std::vector<HostKey> host_keys_of(std::string_view output);

// Sends HOST_KEYS_COMMAND and reads its answer.
std::vector<HostKey> read_host_keys(ssh::Shell& shell);

// The fingerprints of `keys`, in order.
std::vector<std::string> fingerprints(const std::vector<HostKey>& keys);

// Reads the keys sshd will offer after the reboot and holds `params` (the
// login after the reboot) to exactly those, their types first in the
// negotiation. When none can be read (the session lost in a plan
// included): one WARNING, and the key the session was opened with is
// pinned. Returns the keys pinned.
std::vector<HostKey> pin_host_keys(ssh::Shell& shell, const std::string& name, ssh::Params& params);

// The key of the first login when it is not pinned (new keys were made):
// the system before the reboot still offers it until it goes down. Empty
// otherwise.
std::string superseded(const std::string& first_key, const ssh::Params& params);

}  // namespace ostrel::guest
