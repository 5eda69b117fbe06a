#pragma once
// The attempts of one login to a guest that may not answer yet: after the
// address shows, and in the reconnect window after the reboot.
//
// A guest that is down drops what it is sent rather than refusing it (it
// answers no ARP and no SYN). An attempt then does not fail: its TCP
// connection would ride on the kernel's SYN retransmissions, and a
// connection made to a forwarder (QEMU's user network) would wait for a
// banner that is still on its way. So each attempt has short limits of its
// own (ssh::Reach): a TCP connection not made within REACH_LIMIT, or a
// connection that brought no byte of the banner within the banner limit, is
// given up and the next attempt starts at once. The banner limit starts at
// REACH_LIMIT and doubles with each attempt given up on the banner, up to
// the connect limit of ssh::Params, so that a slow but live sshd still gets
// through. Refused and reset connections fail as before and are followed by
// the caller's retry pause.

#include <chrono>
#include <memory>
#include <string>

#include "common/clock.h"
#include "guest/ssh.h"

namespace ostrel::guest {

inline constexpr std::chrono::milliseconds REACH_LIMIT{500};

// Counts the attempts of one login and words its one DEBUG record, logged
// when the login succeeds or the caller gives up: how many attempts, how
// many of them were given up early, and the time from the first attempt.
class LoginAttempts {
 public:
  LoginAttempts(const ssh::Params& params, std::string tag);

  // One attempt with the present limits. A GivenUp attempt is counted and
  // passes on, as does every other failure.
  std::unique_ptr<ssh::Shell> open();
  // Logs the record of a login that opened `shell` with the last attempt.
  void log_success(const ssh::Shell& shell) const;
  // The limits the next attempt gets.
  ssh::Reach reach() const { return reach_; }
  int attempts() const { return attempts_; }
  int given_up() const { return given_up_; }

  // Logs the record of a login given up after the last attempt.
  void log_failure() const;

 private:
  const ssh::Params& params_;
  std::string tag_;  // "[name] "
  ssh::Reach reach_{REACH_LIMIT, REACH_LIMIT};
  int attempts_ = 0;
  int given_up_ = 0;
  clock::TimePoint first_{};
};

}  // namespace ostrel::guest
