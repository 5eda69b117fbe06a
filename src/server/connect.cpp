// The server session of the program object: log-in, announcement, and the
// logout at the program's end.

#include "common/ending.h"
#include "common/failure.h"
#include "common/log.h"
#include "config/record.h"
#include "config/tls_settings.h"
#include "ostrel.h"
#include "server/endpoint.h"
#include "server/soap.h"
#include "server/tls_trust.h"
#include "server/vim.h"

namespace ostrel {

bool Ostrel::_connect() {
  vim::LoginParams params;
  try {
    params.server = server::required_text(config, "server");
    params.user = server::required_text(config, "user");
    // A port that is no port number is refused before the passphrase is
    // asked, as a missing server or user is.
    params.port = server::server_port(config);
    params.password = _decrypt_pass();
    params.insecure = config::flag(config, "insecure");
    tls::Trust trust = tls::trust_of(config, params.insecure);
    params.pin = trust.pin;
    params.ca_file = trust.ca_file;

    std::shared_ptr<vim::Session> session = vim::Session::login(params);
    si = session;
    std::string server = params.server;
    ending::add_exit_action([session, server] {
      try {
        session->logout();
      } catch (const std::exception& e) {
        log::warning("Logout from " + server + " failed: " + log::outside(describe(e)));
      }
    });

    vim::ServiceContent fresh = session->retrieve_content();
    content = std::move(fresh);
    log::success("Connected to " + log::outside(content->full_name) + "(" + params.server + ") as " +
                 params.user);
    return true;
  } catch (const ServerFault& e) {
    log::error("ESXI Error: " + log::outside(e.what()));
  } catch (const CertificateError& e) {
    log::error("SSL Error: " + log::outside(e.what()));
    tls::log_presented_key(vim::endpoint(params));
  } catch (const PinnedKeyMismatch&) {
    log::error(tls::pin_mismatch_message(vim::endpoint(params)));
  } catch (const config::TrustSettingError& e) {
    log::error(e.what());
  } catch (const TimeoutError& e) {
    log::error("TimeoutError: " + log::outside(e.what()));
  }
  return false;
}

}  // namespace ostrel
