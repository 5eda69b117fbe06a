#include "server/connect.h"

#include "common/ending.h"
#include "common/failure.h"
#include "common/log.h"
#include "config/record.h"
#include "config/tls_settings.h"
#include "server/endpoint.h"
#include "server/soap.h"
#include "server/tls_trust.h"
#include "server/vim.h"

namespace ostrel::vim {

OrStop<ServiceContent> connect(const std::optional<ConfigRecord>& config, const std::function<Secret()>& password,
                               std::shared_ptr<Session>& session) {
  LoginParams params;
  try {
    params.server = server::required_text(config, "server");
    params.user = server::required_text(config, "user");
    // A port that is no port number is refused before the passphrase is
    // asked, as a missing server or user is.
    params.port = server::server_port(config);
    params.password = password();
    params.insecure = config::flag(config, "insecure");
    tls::Trust trust = tls::trust_of(config, params.insecure);
    params.pin = trust.pin;
    params.ca_file = trust.ca_file;

    std::shared_ptr<Session> opened = Session::login(params);
    session = opened;
    std::string server = params.server;
    ending::add_exit_action([opened, server] {
      try {
        opened->logout();
      } catch (const std::exception& e) {
        log::warning("Logout from " + server + " failed: " + log::outside(describe(e)));
      }
    });

    ServiceContent content = opened->retrieve_content();
    log::success("Connected to " + log::outside(content.full_name) + "(" + params.server + ") as " + params.user);
    return content;
  } catch (const ServerFault& e) {
    return stop_with("ESXI Error: " + log::outside(e.what()));
  } catch (const CertificateError& e) {
    StopReason reason = stop_with("SSL Error: " + log::outside(e.what()));
    tls::log_presented_key(endpoint(params));
    return reason;
  } catch (const PinnedKeyMismatch&) {
    return stop_with(tls::pin_mismatch_message(endpoint(params)));
  } catch (const config::TrustSettingError& e) {
    return stop_with(e.what());
  } catch (const TimeoutError& e) {
    return stop_with("TimeoutError: " + log::outside(e.what()));
  }
}

}  // namespace ostrel::vim
