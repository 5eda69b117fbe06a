#pragma once
// The wait for the end of a clone's guest customization. The server tells
// it only through the machine's events: CustomizationStartedEvent, then
// CustomizationSucceeded, or CustomizationFailed or one of its subtypes.

#include <functional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "server/vim.h"

namespace ostrel::guest {

// How long a customization may take from the clone's end: the guest boots,
// its tools apply the settings and restart it once.
inline constexpr clock::Seconds CUSTOMIZATION_LIMIT{600};

// The event types the wait reads: every concrete type of the customization's
// start and end, so that a server that matches types exactly and one that
// also takes subtypes answer the same.
extern const std::vector<std::string> CUSTOMIZATION_EVENTS;

enum class CustomizationEnd { Succeeded, Failed, TimedOut };

struct CustomizationResult {
  CustomizationEnd end = CustomizationEnd::TimedOut;
  // Failed: "TYPE: TEXT", the event's type and its reason where the server
  // sends one, else its full message.
  std::string failure;
};

// The machine's customization events, read afresh at each call (one round
// trip, whatever the server's history holds).
using EventSource = std::function<std::vector<vim::Event>()>;

// Reads the events at once and then after each pause of `pause` until the
// newest end event (by key) is there, or CUSTOMIZATION_LIMIT has passed.
// The start event is logged at DEBUG once, with `tag` ("[web-1] ") before it.
CustomizationResult await_customization(const EventSource& events, clock::Seconds pause, const std::string& tag);

}  // namespace ostrel::guest
