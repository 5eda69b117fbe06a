// The server session of the program object: log-in, announcement, and the
// logout at the program's end.

#include <charconv>

#include "common/ending.h"
#include "common/failure.h"
#include "common/log.h"
#include "common/quote.h"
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

// The configuration's "port" (a number or a text of digits) when set and not
// null, else the API's default port.
int server_port(const std::optional<ConfigRecord>& record) {
  constexpr int DEFAULT_PORT = 443;
  if (!config::has(record, "port")) return DEFAULT_PORT;
  const ConfigRecord& v = config::value(record, "port");
  if (v.is_null()) return DEFAULT_PORT;
  long port = -1;
  if (v.is_number_integer()) {
    port = v.get<long>();
  } else if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
    if (ec != std::errc() || end != s.data() + s.size()) port = -1;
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
    params.password = _decrypt_pass();
    params.insecure = config::flag(config, "insecure");
    params.port = server_port(config);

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
