/*
 * Opens SSH sessions one attempt at a time, keeping the counts and the banner limit between calls.
 * The caller repeats open() until it returns a shell or the caller stops trying, then logs the
 * matching record.
 */
#include "guest/login.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/log.h"

namespace ostrel::guest {

// Keeps a reference to `params`, which must outlive this object.
LoginAttempts::LoginAttempts(const ssh::Params& params, std::string tag) : params_(params), tag_(std::move(tag)) {}

std::unique_ptr<ssh::Shell> LoginAttempts::open() {
  if (attempts_++ == 0) first_ = clock::now();
  try {
    auto shell = ssh::open(params_, reach_);
    // The connections it gave up for the one that was made count as
    // attempts given up.
    const int connections = shell->opening().connections;
    // The call itself is counted already: three connections add two attempts and two given up, the
    // third being the session.
    attempts_ += connections - 1;
    given_up_ += connections - 1;
    return shell;
  } catch (const ssh::GivenUp& e) {
    // Each TCP connection the attempt started counts as an attempt.
    attempts_ += e.connections() - 1;
    // Here no connection survived, so all of them count as given up.
    given_up_ += e.connections();
    if (e.stage() == ssh::GivenUp::Stage::Banner)
      reach_.banner = std::min<std::chrono::milliseconds>(reach_.banner * 2, std::chrono::seconds(params_.timeout));
    throw;
  }
}

namespace {
double seconds(clock::Seconds d) { return d.count(); }
}  // namespace

void LoginAttempts::log_success(const ssh::Shell& shell) const {
  log::debug(fmt::format("{}[SSH] Logged in to {} at attempt {} ({} given up early), {:.2f} s after the first "
                         "attempt; the handshake took {:.2f} s",
                         tag_, params_.host, attempts_, given_up_, seconds(clock::now() - first_),
                         seconds(shell.opening().handshake)));
}

// With no attempt made `first_` holds no start time, hence the fixed 0.0.
void LoginAttempts::log_failure() const {
  log::debug(fmt::format("{}[SSH] No login to {} after {} attempt{} ({} given up early), {:.2f} s after the first",
                         tag_, params_.host, attempts_, attempts_ == 1 ? "" : "s", given_up_,
                         attempts_ ? seconds(clock::now() - first_) : 0.0));
}

}  // namespace ostrel::guest
