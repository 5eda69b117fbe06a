#pragma once
// The server password behind the passphrase: sealing a password into its
// envelope and opening the configuration's envelope, each with the
// passphrase read at the terminal.

#include <optional>
#include <string>

#include "common/secret.h"
#include "config/record.h"

namespace ostrel::config {

// The envelope of `password`, sealed under `passphrase`, or under one read
// at the terminal when none (or an empty one) is given. With `announce` it
// says first that a passphrase is needed.
std::string encrypt_password(const Secret& password, bool announce, std::optional<Secret> passphrase);

// Reads the passphrase at the terminal and opens the record's "password"
// envelope with it; returns the password, or the passphrase itself when
// `password` is false. Every failure but an interrupt ends the program
// (ProgramExit with status 1 and its ERROR record's text as the reason).
Secret decrypt_password(const std::optional<ConfigRecord>& record, bool password);

}  // namespace ostrel::config
