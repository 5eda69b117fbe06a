#include "guest/reconnect.h"

#include <chrono>

#include "common/failure.h"
#include "common/log.h"
#include "common/runtime.h"
#include "guest/key_file_mode.h"
#include "guest/login.h"
#include "guest/shell_setup.h"

namespace ostrel::guest {

namespace {

constexpr clock::Seconds RETRY_PAUSE{1};
// Bound on the boot id read of a session opened after the reboot: a login
// that reached the old system just before it went down must not hold the
// reconnect window until the read limit.
constexpr std::chrono::seconds BOOT_ID_LIMIT{10};

void close_quietly(ssh::Shell& shell) {
  try {
    shell.close();
  } catch (const std::exception&) {
  }
}

}  // namespace

std::unique_ptr<ssh::Shell> first_login(const ssh::Params& params, clock::TimePoint address_found,
                                        const std::string& tag) {
  const auto deadline =
      address_found + std::chrono::duration_cast<std::chrono::steady_clock::duration>(clock::Seconds(timeout));
  std::exception_ptr last;
  warn_if_key_file_exposed(params.key_file);
  LoginAttempts attempts(params, tag);
  for (;;) {
    try {
      auto shell = attempts.open();
      attempts.log_success(*shell);
      return shell;
    } catch (const ssh::GivenUp&) {
      // Getting nowhere: tried again at once, without the pause.
      last = std::current_exception();
      if (clock::now() < deadline) continue;
    } catch (const std::exception& e) {
      if (!ssh::not_reached(e)) {
        attempts.log_failure();
        throw;
      }
      last = std::current_exception();
      log::debug(tag + "[SSH] First login to " + params.host + " failed, sshd not reached yet: " + log::outside(e.what()));
    }
    if (clock::now() < deadline) clock::pause(RETRY_PAUSE);
    if (clock::now() >= deadline) {
      attempts.log_failure();
      std::rethrow_exception(last);
    }
  }
}

std::unique_ptr<ssh::Shell> reconnect(const ssh::Params& params, const std::optional<std::string>& old_boot_id,
                                      const std::string& superseded_key) {
  const auto deadline = clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                           clock::Seconds(timeout) - REBOOT_PAUSE);
  LoginAttempts attempts(params, "[" + (params.name.empty() ? params.host : params.name) + "] ");
  while (clock::now() < deadline) {
    std::unique_ptr<ssh::Shell> shell;
    try {
      shell = attempts.open();
      if (!old_boot_id) {
        attempts.log_success(*shell);
        return shell;
      }
      shell->set_stoppable(true);
      auto now_id = read_boot_id(*shell, BOOT_ID_LIMIT);
      shell->set_stoppable(false);
      if (!now_id || *now_id != *old_boot_id) {
        attempts.log_success(*shell);
        return shell;
      }
      close_quietly(*shell);
    } catch (const ssh::HostKeyMismatch& e) {
      // The system before the reboot still offers the key it loaded at its
      // start; any other key ends the attempts.
      if (superseded_key.empty() || e.presented() != superseded_key) {
        attempts.log_failure();
        throw;
      }
    } catch (const ssh::GivenUp&) {
      continue;  // getting nowhere: tried again at once, without the pause
    } catch (const std::exception&) {
      // Any other failed attempt, an authentication failure included, is retried.
    }
    clock::pause(RETRY_PAUSE);
  }
  attempts.log_failure();
  return nullptr;
}

}  // namespace ostrel::guest
