/*
 * Polls an event source until a guest customization ends or its time runs out. Each round takes a
 * fresh list, picks the newest event in it that is not a start, and turns that event into the
 * result. A list without one leads to a pause and another read.
 */
#include "guest/customization.h"

#include "common/log.h"

namespace ostrel::guest {

namespace {
constexpr const char* STARTED = "CustomizationStartedEvent";
constexpr const char* SUCCEEDED = "CustomizationSucceeded";
}  // namespace

const std::vector<std::string> CUSTOMIZATION_EVENTS = {
    STARTED,
    SUCCEEDED,
    "CustomizationFailed",
    "CustomizationLinuxIdentityFailed",
    "CustomizationNetworkSetupFailed",
    "CustomizationSysprepFailed",
    "CustomizationUnknownFailure",
};

CustomizationResult await_customization(const EventSource& events, clock::Seconds pause, const std::string& tag) {
  const auto deadline =
      clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(CUSTOMIZATION_LIMIT);
  bool started = false;
  for (;;) {
    const auto list = events();
    const vim::Event* end = nullptr;
    for (const auto& e : list) {
      if (e.type == STARTED) {
        if (!started) log::debug(tag + "Customization started: " + log::outside(e.message));
        started = true;
      } else if (!end || e.key > end->key) {
        // Whatever is not the start counts as an end, so the source must deliver only the types in
        // CUSTOMIZATION_EVENTS.
        end = &e;
      }
    }
    if (end) {
      if (end->type == SUCCEEDED) {
        log::debug(tag + "Customization succeeded: " + log::outside(end->message));
        return {CustomizationEnd::Succeeded, {}};
      }
      return {CustomizationEnd::Failed, end->type + ": " + (end->reason.empty() ? end->message : end->reason)};
    }
    if (clock::now() >= deadline) return {CustomizationEnd::TimedOut, {}};
    clock::pause(pause);
    // Checked again after the pause so that no read begins past the deadline; the check above
    // catches a slow read.
    if (clock::now() >= deadline) return {CustomizationEnd::TimedOut, {}};
  }
}

}  // namespace ostrel::guest
