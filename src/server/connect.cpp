// The server session of the program object: log-in, announcement, and the
// logout at the program's end.

#include <charconv>

#include "common/ending.h"
#include "common/failure.h"
#include "common/log.h"
#include "common/quote.h"
#include "config/json_writer.h"
#include "config/record.h"
#include "ostrel.h"
#include "server/vim.h"

namespace ostrel {

namespace {

std::string required_text(const std::optional<ConfigRecord>& record, std::string_view key) {
  auto value = config::text(record, key);
  if (!value) throw Failure("ValueError", "configuration key " + quote(key) + " holds no value");
  return *value;
}

// The configuration's "port" when set and not null: a whole number written
// as a JSON number (as a hand edit writes it) or a text of ASCII digits; else
// the API's default port.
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
    throw Failure("ValueError", "configuration key 'port' must hold a port number from 1 to 65535");
  return static_cast<int>(port);
}

}  // namespace

bool Ostrel::_connect() {
  try {
    vim::LoginParams params;
    params.server = required_text(config, "server");
    params.user = required_text(config, "user");
    // A port that is no port number is refused before the passphrase is
    // asked, as a missing server or user is.
    params.port = server_port(config);
    params.password = _decrypt_pass();
    params.insecure = config::flag(config, "insecure");

    std::shared_ptr<vim::Session> session = vim::Session::login(params);
    si = session;
    std::string server = params.server;
    ending::add_exit_action([session, server] {
      try {
        session->logout();
      } catch (const std::exception& e) {
        log::warning("Logout from " + server + " failed: " + describe(e));
      }
    });

    vim::ServiceContent fresh = session->retrieve_content();
    content = std::move(fresh);
    log::success("Connected to " + content->full_name + "(" + params.server + ") as " +
                 params.user);
    return true;
  } catch (const ServerFault& e) {
    log::error(std::string("ESXI Error: ") + e.what());
  } catch (const CertificateError& e) {
    log::error(std::string("SSL Error: ") + e.what());
  } catch (const TimeoutError& e) {
    log::error(std::string("TimeoutError: ") + e.what());
  }
  return false;
}

}  // namespace ostrel
