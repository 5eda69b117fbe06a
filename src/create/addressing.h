#pragma once
// Fixed IPv4 addresses for the new machines, from the options of `create`:
// the first machine's address and the subnet (-ip ADDRESS/PREFIX), the
// gateway (-gw), the name servers (-dns), the DNS domain (-domain) and how
// the address reaches the guest (-ip-by: vSphere's guest customization or
// cloud-init's guestinfo metadata). Only the first value of each counts.
// Every value is checked before anything is cloned.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/options.h"
#include "server/vim_types.h"

namespace ostrel::create {

// The option keys read here, in the order the description names them.
inline constexpr const char* ADDRESSING_OPTIONS[] = {"ip", "gw", "dns", "domain", "ip-by"};

// How the fixed address reaches the guest.
enum class AddressRoute {
  Customization,  // the clone's CustomizationSpec (vCenter only)
  CloudInit,      // guestinfo.metadata for cloud-init's VMware datasource
};

// "customization" or "cloud-init", the words of -ip-by.
std::string_view route_word(AddressRoute route);

// What every machine of the command gets, and each machine's own address.
struct Addressing {
  AddressRoute route = AddressRoute::Customization;
  std::string first;            // the first machine's address, dotted
  unsigned prefix = 0;          // 8 to 32
  std::string mask;             // the prefix as a dotted mask ("255.255.255.0")
  std::string subnet;           // "10.0.0.0/24"
  std::string gateway;          // empty: no gateway is set
  std::vector<std::string> dns; // up to three, in the order given
  std::string domain;           // empty when -domain is not given
  // Each machine's address (dotted, without the prefix), by machine name.
  std::map<std::string, std::string, std::less<>> addresses;

  // The machine's address, or null for a name the command does not make.
  const std::string* address_of(std::string_view name) const;
};

// Where a machine's new adapter address comes from, given a standalone host
// (an ESXi host without vCenter, which has no customization) or a vCenter.
AddressRoute default_route(bool standalone_host);

// The outcome of reading the options: no -ip (and none of the others), the
// addressing, or the ERROR record's text.
struct AddressCheck {
  std::optional<Addressing> addressing;
  std::string error;  // non-empty: the values do not hold
};

// Reads and checks the options for the machines `names` (in their order),
// without a server round trip.
AddressCheck check_addressing(const OptionTable& args, const std::vector<std::string>& names,
                              bool standalone_host);

// The INFO record before the first clone: "Addresses: 10.0.0.11/24 to
// 10.0.0.13/24 by customization, gateway 10.0.0.1, DNS 10.0.0.2, domain
// lab.example" ("Address: ..." for one machine; parts without a value left
// out). Empty when there are no machines.
std::string addressing_record(const Addressing& addressing, const std::vector<std::string>& names);

// How the addresses reach the guests, as the clone settings name it:
// "addresses by customization" or "addresses by cloud-init".
std::string route_words(const Addressing& addressing);

// The check run's block: "Addresses by customization:" and a line per
// machine, "  web-1 10.0.0.11/24".
std::vector<std::string> addressing_lines(const Addressing& addressing, const std::vector<std::string>& names);

// The domain the customization sets when -domain is not given.
inline constexpr const char* DEFAULT_DOMAIN = "localdomain";

// The guest customization of the machine `name`, for a template with
// `adapters` network adapters: the machine's name as host name, the fixed
// address on the first adapter, DHCP on the others.
vim::Customization customization_for(const Addressing& addressing, const std::string& name, size_t adapters);

// Whether `name` can be a host name: one label of letters, digits and
// hyphens, 1 to 63 long, not beginning or ending with a hyphen.
bool is_host_label(std::string_view name);

// Whether `text` is a DNS domain name: labels of letters, digits and hyphens
// (each 1 to 63, not beginning or ending with a hyphen) joined by dots, 253
// characters at most.
bool is_domain_name(std::string_view text);

}  // namespace ostrel::create
