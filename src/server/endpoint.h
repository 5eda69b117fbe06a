#pragma once
// Where the configuration record says the server is: its "server" and its
// "port", the API's default port 443 when none is set.

#include <optional>
#include <string>
#include <string_view>

#include "config/record.h"

namespace ostrel::server {

// A text key that must hold a value; raises ValueError for null.
std::string required_text(const std::optional<ConfigRecord>& record, std::string_view key);

// The configuration's "port" when set and not null: a whole number written
// as a JSON number (as a hand edit writes it) or a text of ASCII digits; else
// 443. Anything else raises ValueError.
int server_port(const std::optional<ConfigRecord>& record);

}  // namespace ostrel::server
