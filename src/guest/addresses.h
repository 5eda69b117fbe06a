#pragma once
// The guest's network addresses as the server reports them, and the wait
// for the one the logins go to.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "guest/fixed_address.h"
#include "server/vim.h"

namespace ostrel::guest {

// The guest's addresses in the order reported: every address of an adapter
// that has an IP configuration, those holding ":" in the IPv6 list, the
// others in the IPv4 list. Nothing is removed or sorted.
std::pair<std::vector<std::string>, std::vector<std::string>> address_lists(const std::vector<vim::GuestNic>& nics);

// The address the logins go to: the first IPv4 address (dotted form) of an
// adapter that is one of the machine's own virtual adapters (deviceConfigId
// not negative; a server that leaves the key out counts as such) and that is
// not link-local (169.254.0.0/16). A container bridge or tunnel the guest made
// itself, and an address the guest gave itself while DHCP has not answered,
// cannot be reached from outside. Nothing while there is none such.
std::optional<std::string> login_address(const std::vector<vim::GuestNic>& nics);

// The machine's fixed address `fixed` when the guest reports it on one of
// the machine's own adapters (as login_address counts them); nothing before.
std::optional<std::string> fixed_login_address(const std::vector<vim::GuestNic>& nics, const std::string& fixed);

// The addresses as a record shows them: "10.0.0.5, 10.0.0.6".
std::string address_text(const std::vector<std::string>& addresses);

// What the address wait found.
struct FoundAddresses {
  std::string login;  // the address the logins go to
  std::pair<std::vector<std::string>, std::vector<std::string>> lists;  // address_lists when it was found
};

// Reads guest.net every `pause` until it holds an address the logins can
// use (with `fixed`, that address), logging at DEBUG each new set of IPv4
// addresses it cannot use; after `timeout` polls without one, logs one ERROR
// record ("No IPv4 address found.") and gives nothing. `tag` ("[web-1] ")
// begins its records. The second Ctrl-C ends the wait (Stopped).
std::optional<FoundAddresses> await_login_address(const vim::Object& vm, const FixedAddress* fixed,
                                                  clock::Seconds pause, const std::string& tag);

}  // namespace ostrel::guest
