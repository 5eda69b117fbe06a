#pragma once
// A machine made with a fixed IPv4 address: what its configuration sequence
// waits for before the first login.

#include <string>

namespace ostrel::guest {

struct FixedAddress {
  // The machine's address (dotted): the address wait ends only once the
  // guest reports it on one of the machine's own adapters.
  std::string ipv4;
  // The clone carries a guest customization: its end is awaited, from the
  // machine's events, before the address wait.
  bool customization = false;
};

}  // namespace ostrel::guest
