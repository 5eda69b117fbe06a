#include "server/endpoint.h"

#include <charconv>

#include "common/failure.h"
#include "common/quote.h"
#include "config/json_writer.h"

namespace ostrel::server {

std::string required_text(const std::optional<ConfigRecord>& record, std::string_view key) {
  auto value = config::text(record, key);
  if (!value) throw ValueError("configuration key " + quote(key) + " holds no value");
  return *value;
}

int server_port(const std::optional<ConfigRecord>& record) {
  constexpr int DEFAULT_PORT = 443;
  if (!config::has(record, "port")) return DEFAULT_PORT;
  const ConfigRecord& v = config::value(record, "port");
  if (v.is_null()) return DEFAULT_PORT;
  // A number of the file is held as the text it was written with.
  std::optional<std::string_view> digits = config::number_text(v);
  if (v.is_string()) digits = v.get_ref<const std::string&>();
  long port = -1;
  if (v.is_number_integer()) {
    port = v.get<long>();
  } else if (digits && !digits->empty() && digits->find_first_not_of("0123456789") == std::string_view::npos) {
    auto [end, ec] = std::from_chars(digits->data(), digits->data() + digits->size(), port);
    if (ec != std::errc() || end != digits->data() + digits->size()) port = -1;
  }
  if (port < 1 || port > 65535)
    throw ValueError("configuration key 'port' must hold a port number from 1 to 65535");
  return static_cast<int>(port);
}

}  // namespace ostrel::server
