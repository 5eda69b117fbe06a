#pragma once
// Base64 with the URL- and filename-safe alphabet of RFC 4648 ("-" and "_"
// for 62 and 63), always padded with "=" to a multiple of four characters.

#include <string>
#include <string_view>

#include "common/secret.h"

namespace ostrel::config {

std::string base64url_encode(std::string_view bytes);
// The same into a Secret, for keys.
Secret base64url_encode_secret(std::string_view bytes);

// Strict decoding: only the URL-safe alphabet, a length that is a multiple of
// four, padding only where it completes the last group. Returns false (and
// leaves `out` empty) when `text` is not such a text.
bool base64url_decode_strict(std::string_view text, Secret& out);

// Lenient decoding, for texts that may have been edited by hand: characters
// of neither base64 alphabet are skipped (blanks, line breaks), "+" and "/"
// are read like "-" and "_", a stray "=" that completes no group is skipped,
// and decoding stops at the padding that completes a group. A last group left
// incomplete raises a Failure of kind "binascii.Error".
std::string base64url_decode_lenient(std::string_view text);

}  // namespace ostrel::config
