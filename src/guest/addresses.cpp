#include "guest/addresses.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "common/log.h"
#include "common/runtime.h"

namespace ostrel::guest {

std::string address_text(const std::vector<std::string>& addresses) {
  std::string out;
  for (const auto& address : addresses) {
    if (!out.empty()) out += ", ";
    out += address;
  }
  return out;
}

std::pair<std::vector<std::string>, std::vector<std::string>> address_lists(const std::vector<vim::GuestNic>& nics) {
  std::vector<std::string> ipv4, ipv6;
  for (const auto& nic : nics) {
    if (!nic.has_ip_config) continue;
    for (const auto& address : nic.addresses)
      (address.find(':') != std::string::npos ? ipv6 : ipv4).push_back(address);
  }
  return {std::move(ipv4), std::move(ipv6)};
}

std::optional<std::string> login_address(const std::vector<vim::GuestNic>& nics) {
  for (const auto& nic : nics) {
    if (!nic.has_ip_config || (nic.device_config_id && *nic.device_config_id < 0)) continue;
    for (const auto& address : nic.addresses) {
      in_addr a{};
      if (inet_pton(AF_INET, address.c_str(), &a) != 1) continue;
      const uint32_t host_order = ntohl(a.s_addr);
      if ((host_order & 0xffff0000u) == 0xa9fe0000u) continue;  // 169.254.0.0/16
      return address;
    }
  }
  return std::nullopt;
}

std::optional<std::string> fixed_login_address(const std::vector<vim::GuestNic>& nics, const std::string& fixed) {
  for (const auto& nic : nics) {
    if (!nic.has_ip_config || (nic.device_config_id && *nic.device_config_id < 0)) continue;
    for (const auto& address : nic.addresses)
      if (address == fixed) return address;
  }
  return std::nullopt;
}

std::optional<FoundAddresses> await_login_address(const vim::Object& vm, const FixedAddress* fixed,
                                                  clock::Seconds pause, const std::string& tag) {
  // The wait goes on while no address the login can use is reported, as if
  // there were none; with a fixed address, until the guest reports that one.
  std::vector<std::string> unusable_seen;
  for (int polls = 0;;) {
    const auto nics = vm.session->guest_net(vm.ref);
    auto lists = address_lists(nics);
    auto login = fixed ? fixed_login_address(nics, fixed->ipv4) : login_address(nics);
    if (login) return FoundAddresses{std::move(*login), std::move(lists)};
    if (lists.first != unusable_seen) {
      unusable_seen = lists.first;
      if (!unusable_seen.empty())
        log::debug(tag + "No IPv4 address for the login yet: " + log::outside(address_text(unusable_seen)) +
                   (fixed ? " (not the machine's fixed address " + fixed->ipv4 + " on its own adapter)"
                          : std::string(" (an interface the guest made itself, or link-local)")));
    }
    clock::pause(pause);
    if (++polls > timeout) {
      log::error(tag + "No IPv4 address found.");
      return std::nullopt;
    }
  }
}

}  // namespace ostrel::guest
