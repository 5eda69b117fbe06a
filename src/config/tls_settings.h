#pragma once
// The two optional keys that say how the server is trusted: "tls_pin", the
// public keys the server may present, and "tls_ca_file", a PEM file of
// certificates that replaces the system store. Neither is written by the
// setup dialog; a key that is absent or null means none.

#include <optional>
#include <string>
#include <string_view>

#include "common/failure.h"
#include "config/record.h"

namespace ostrel::config {

inline constexpr std::string_view TLS_PIN = "tls_pin";
inline constexpr std::string_view TLS_CA_FILE = "tls_ca_file";

// A setting that cannot be used; what() is the whole message, as the
// operator reads it ("Error: ...").
class TrustSettingError : public Failure {
 public:
  explicit TrustSettingError(const std::string& msg,
                             std::source_location loc = std::source_location::current())
      : Failure("ValueError", msg, loc) {}
};

// One pin in libcurl's form: "sha256//" and the padded base64 of a 32-byte
// digest.
bool is_pin(std::string_view text);
// One pin or several joined by ';', as "tls_pin" holds them.
bool is_pin_list(std::string_view text);
// Whether `pin` is one of the list's pins.
bool pin_list_holds(std::string_view list, std::string_view pin);

// The record's "tls_pin"; raises TrustSettingError for a value that is not
// a pin list.
std::optional<std::string> tls_pin(const std::optional<ConfigRecord>& record);

// The record's "tls_ca_file" made absolute: a relative path is taken from
// the directory of the configuration file (config_path()).
std::optional<std::string> tls_ca_file(const std::optional<ConfigRecord>& record);

// Why the PEM file at `path` cannot serve as trust anchors (it cannot be
// read, a block does not parse, or it holds no certificate); nothing when it
// can.
std::optional<std::string> ca_file_problem(const std::string& path);

// "Error: the tls_ca_file FILE cannot be used: REASON."
std::string ca_file_error(const std::string& path, const std::string& reason);

}  // namespace ostrel::config
