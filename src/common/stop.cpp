#include "common/stop.h"

#include "common/log.h"

namespace ostrel {

StopReason stop_with(std::string text) {
  log::error(text);
  return {std::move(text)};
}

}  // namespace ostrel
