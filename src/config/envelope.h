#pragma once
// The password envelope stored under "password": padded base64url of the
// 16 salt bytes followed by the text of a Fernet token that seals the
// password under a key derived from the passphrase with the salt.

#include <string>
#include <string_view>

#include "common/secret.h"

namespace ostrel::config {

inline constexpr int PBKDF2_ITERATIONS = 100000;
inline constexpr size_t SALT_BYTES = 16;
inline constexpr size_t DERIVED_KEY_BYTES = 32;

// PBKDF2-HMAC-SHA256 of the passphrase's bytes with `salt`, in padded
// base64url (a Fernet key of 44 characters).
Secret derive_key(const Secret& passphrase, std::string_view salt);

// Seals `password` under `passphrase` with a fresh salt and IV.
std::string seal_envelope(const Secret& password, const Secret& passphrase);

// Opens `envelope` (decoded leniently, see base64url.h) under `passphrase`.
// A wrong passphrase or an altered envelope raises fernet::InvalidToken; a
// text that does not decode raises "binascii.Error", a password that is not
// UTF-8 "UnicodeDecodeError".
Secret open_envelope(std::string_view envelope, const Secret& passphrase);

}  // namespace ostrel::config
