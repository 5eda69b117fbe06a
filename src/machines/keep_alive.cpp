/*
 * Asks the server for its time and drops the answer.
 */
#include "machines/keep_alive.h"

#include "common/failure.h"
#include "common/log.h"

namespace ostrel::machines {

void keep_alive(vim::Session& session) {
  // A throw not derived from std::exception passes through to the caller.
  try {
    session.current_time();
  } catch (const std::exception& e) {
    log::warning("Keeping the server session alive failed: " + log::outside(describe(e)));
  }
}

}  // namespace ostrel::machines
