#pragma once
// -new-identity: a clone of a template that was not sealed made a machine of
// its own, in one guest command: new SSH host keys of the types sshd offers
// (in the files sshd names), and a new machine id.

#include <string>
#include <string_view>

#include "guest/ssh.h"

namespace ostrel::guest {

// The guest command. It changes nothing when a tool it needs is missing,
// makes each key beside its file and renames it over it, and puts the old
// machine id back when no new one could be made.
extern const char* const NEW_IDENTITY_COMMAND;

// What the command reported.
struct NewIdentity {
  std::string missing;        // the tools the guest lacks, comma-separated
  std::string key_types;      // the types of the keys made, comma-separated ("ed25519, rsa")
  std::string machine_id;     // the new machine id
  std::string failures;       // what failed, "; "-separated
  bool ended = false;         // the command ran to its end
};
NewIdentity new_identity_of(std::string_view output);

// Runs the command. Logs INFO "[{name}] New identity: ..." and returns true,
// or logs one ERROR saying what is missing or what failed and returns false.
bool make_new_identity(ssh::Shell& shell, const std::string& name, const std::string& ip);

}  // namespace ostrel::guest
