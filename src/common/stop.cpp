#include "common/stop.h"

#include "common/log.h"

namespace ostrel {

StopReason stop_with(std::string text) {
  log::error(text);
  return {std::move(text)};
}

StopReason stop_with(const log::Message& message) {
  log::error(message);
  return {message.text()};
}

}  // namespace ostrel
