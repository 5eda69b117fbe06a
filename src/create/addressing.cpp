/*
 * Turns the address options into one checked plan and renders that plan as log text, check-run
 * lines and a guest customization. check_addressing does all the parsing and stops at the first
 * value that does not hold, so an Addressing it returns is complete and the functions after it do
 * not check it again. Addresses are handled as 32-bit numbers in host order, which makes subnet
 * and range tests plain arithmetic, and become dotted text when they are stored. The log text and
 * the lines look machines up by name and need the same names the plan was made for.
 */
#include "create/addressing.h"

#include <arpa/inet.h>

#include <cstdint>

#include "common/quote.h"

namespace ostrel::create {

namespace {

// The lower bound also keeps a subnet within a single /8, which the range check in
// check_addressing relies on.
constexpr unsigned MIN_PREFIX = 8;
constexpr unsigned MAX_PREFIX = 32;
// Prefixes longer than this have no network and broadcast addresses of
// their own: every address of a /31 or /32 is a host's.
constexpr unsigned LAST_PREFIX_WITH_BROADCAST = 30;
constexpr size_t MAX_DNS_SERVERS = 3;
constexpr size_t MAX_LABEL = 63;   // characters of one DNS label
constexpr size_t MAX_DOMAIN = 253; // characters of a domain name

std::optional<uint32_t> parse_ipv4(const std::string& text) {
  in_addr a{};
  // glibc's inet_pton takes exactly four decimal parts, no leading zeros.
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

std::string dotted(uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) + "." +
         std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

// An address no machine can hold: "this network" (0.0.0.0/8), multicast
// (224.0.0.0/4) and the reserved block above it (240.0.0.0/4, with the
// limited broadcast 255.255.255.255). Loopback is a host address here: the
// test worlds run their guests on it.
bool unusable(uint32_t address) { return (address >> 24) == 0 || (address >> 28) >= 0xe; }

// Prefix 0 is answered apart because shifting a 32-bit value by 32 is undefined. For 24 the ones
// move up by 8 bits, which gives 255.255.255.0.
uint32_t mask_of(unsigned prefix) { return prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix); }

// "24" of "10.0.0.11/24": one or two digits, no leading zero.
std::optional<unsigned> parse_prefix(std::string_view text) {
  if (text.empty() || text.size() > 2 || (text.size() == 2 && text[0] == '0')) return std::nullopt;
  unsigned n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Relies on option_values giving null, not an empty list, for a key without values, since front()
// is taken untested. The pointer refers into `args` and must not outlive it.
const std::string* first_value(const OptionTable& args, const char* key) {
  const auto* values = option_values(args, key);
  return values ? &values->front() : nullptr;
}

AddressCheck refuse(std::string message) { return AddressCheck{std::nullopt, std::move(message)}; }

std::string machines_words(size_t n) { return std::to_string(n) + (n == 1 ? " machine" : " machines"); }

}  // namespace

std::string_view route_word(AddressRoute route) {
  return route == AddressRoute::Customization ? "customization" : "cloud-init";
}

// The map's transparent comparison lets a string_view be looked up without building a string. The
// pointer refers into the map, so it is good only while this Addressing and its entry exist.
const std::string* Addressing::address_of(std::string_view name) const {
  auto it = addresses.find(name);
  return it == addresses.end() ? nullptr : &it->second;
}

AddressRoute default_route(bool standalone_host) {
  return standalone_host ? AddressRoute::CloudInit : AddressRoute::Customization;
}

bool is_host_label(std::string_view name) {
  if (name.empty() || name.size() > MAX_LABEL || name.front() == '-' || name.back() == '-') return false;
  for (char c : name)
    if (!is_label_char(c)) return false;
  return true;
}

// Cuts the text at the dots and tests each label. An empty label fails, so a leading, trailing or
// doubled dot is refused: "lab.example." ends in an empty label.
bool is_domain_name(std::string_view text) {
  if (text.empty() || text.size() > MAX_DOMAIN) return false;
  for (size_t start = 0;;) {
    size_t dot = text.find('.', start);
    std::string_view label = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (!is_host_label(label)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

AddressCheck check_addressing(const OptionTable& args, const std::vector<std::string>& names,
                              bool standalone_host) {
  const std::string* ip = first_value(args, "ip");
  const std::string* gw = first_value(args, "gw");
  const std::string* dns = first_value(args, "dns");
  const std::string* domain = first_value(args, "domain");
  const std::string* by = first_value(args, "ip-by");
  // Without -ip the other options have nothing to apply to. When none of them is given either, the
  // result has neither an addressing nor an error, which tells the caller that no fixed addresses
  // are wanted.
  if (!ip) {
    if (gw || dns || domain || by) return refuse("Error: -gw, -dns, -domain and -ip-by need -ip.");
    return {};
  }

  Addressing out;
  // A value without a slash leaves both parts empty and is refused below with the other malformed
  // ones.
  const size_t slash = ip->find('/');
  std::optional<uint32_t> first;
  std::optional<unsigned> prefix;
  if (slash != std::string::npos) {
    first = parse_ipv4(ip->substr(0, slash));
    prefix = parse_prefix(std::string_view(*ip).substr(slash + 1));
  }
  if (!first || !prefix || *prefix < MIN_PREFIX || *prefix > MAX_PREFIX || unusable(*first))
    return refuse("Error: the value after -ip must be an IPv4 address and a prefix length from 8 to 32, such as "
                  "10.0.0.11/24, not " + quote(*ip) + ".");
  const uint32_t mask = mask_of(*prefix);
  const uint32_t network = *first & mask;
  const uint32_t broadcast = network | ~mask;
  const bool has_broadcast = *prefix <= LAST_PREFIX_WITH_BROADCAST;
  out.first = dotted(*first);
  out.prefix = *prefix;
  out.mask = dotted(mask);
  out.subnet = dotted(network) + "/" + std::to_string(*prefix);

  // NAME-K gets the first address plus K - 1: every one must be a host
  // address of the subnet. The unusable blocks are whole /8s or larger, so
  // a subnet of a usable first address (a /8 or smaller) holds none of
  // them, and a range that would reach one leaves the subnet first.
  const uint64_t last = uint64_t{*first} + (names.empty() ? 0 : names.size() - 1);
  if (!names.empty() &&
      (last > broadcast || (has_broadcast && (*first == network || last == broadcast))))
    return refuse("Error: -ip " + *ip + " leaves no room for " + machines_words(names.size()) + " in " +
                  out.subnet + ".");

  if (gw) {
    const auto g = parse_ipv4(*gw);
    const bool free = g && (*g & mask) == network && !(has_broadcast && (*g == network || *g == broadcast)) &&
                      (names.empty() || *g < *first || *g > last);
    if (!free)
      return refuse("Error: the gateway " + (g ? *gw : quote(*gw)) + " is not a free address of " + out.subnet +
                    ".");
    out.gateway = dotted(*g);
  }

  if (dns) {
    bool good = true;
    for (size_t start = 0; good;) {
      size_t comma = dns->find(',', start);
      const std::string entry = dns->substr(start, comma == std::string::npos ? comma : comma - start);
      const auto a = parse_ipv4(entry);
      if (!a || out.dns.size() == MAX_DNS_SERVERS) good = false;
      else out.dns.push_back(dotted(*a));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    if (!good)
      return refuse("Error: the value after -dns must be up to three IPv4 addresses separated by commas, not " +
                    quote(*dns) + ".");
  }

  if (domain) {
    if (!is_domain_name(*domain))
      return refuse("Error: the value after -domain must be a DNS domain name, not " + quote(*domain) + ".");
    out.domain = *domain;
  }

  if (by) {
    if (*by == "customization")
      out.route = AddressRoute::Customization;
    else if (*by == "cloud-init")
      out.route = AddressRoute::CloudInit;
    else
      return refuse("Error: the value after -ip-by must be customization or cloud-init, not " + quote(*by) + ".");
    // Only an explicit -ip-by can conflict with a standalone host; the default below picks
    // cloud-init for one.
    if (out.route == AddressRoute::Customization && standalone_host)
      return refuse("Error: -ip-by customization needs a vCenter; a standalone host takes -ip-by cloud-init.");
  } else {
    out.route = default_route(standalone_host);
  }

  // Both routes set the machine's name as its host name.
  for (const auto& name : names)
    if (!is_host_label(name))
      return refuse("Error: " + quote(name) + " is not a valid host name (letters, digits and hyphens, at most 63).");

  // The range check above guarantees that each address handed out lies in the subnet. A name that
  // came twice would keep its first address, as emplace does not overwrite.
  uint32_t next = *first;
  for (const auto& name : names) out.addresses.emplace(name, dotted(next++));
  return AddressCheck{std::move(out), {}};
}

std::string addressing_record(const Addressing& addressing, const std::vector<std::string>& names) {
  if (names.empty()) return {};
  const std::string suffix = "/" + std::to_string(addressing.prefix);
  std::string out = names.size() == 1 ? "Address: " : "Addresses: ";
  // Naming the first and last machine is enough, because the addresses run without gaps in the
  // order of `names`.
  out += *addressing.address_of(names.front()) + suffix;
  if (names.size() > 1) out += " to " + *addressing.address_of(names.back()) + suffix;
  out += " by " + std::string(route_word(addressing.route));
  if (!addressing.gateway.empty()) out += ", gateway " + addressing.gateway;
  if (!addressing.dns.empty()) {
    out += ", DNS ";
    for (size_t i = 0; i < addressing.dns.size(); ++i) out += (i ? ", " : "") + addressing.dns[i];
  }
  if (!addressing.domain.empty()) out += ", domain " + addressing.domain;
  return out;
}

vim::Customization customization_for(const Addressing& addressing, const std::string& name, size_t adapters) {
  vim::Customization c;
  c.host_name = name;
  c.domain = addressing.domain.empty() ? DEFAULT_DOMAIN : addressing.domain;
  c.dns_servers = addressing.dns;
  // The fallback domain is set as the machine's domain but not as a search suffix; without -domain
  // the suffixes are left as they are.
  if (!addressing.domain.empty()) c.dns_suffixes = {addressing.domain};
  const std::string* address = addressing.address_of(name);
  // A name outside the plan yields an empty address here instead of a null dereference.
  c.ip_address = address ? *address : std::string();
  c.subnet_mask = addressing.mask;
  c.gateway = addressing.gateway;
  c.adapters = adapters;
  return c;
}

std::vector<std::string> addressing_lines(const Addressing& addressing, const std::vector<std::string>& names) {
  std::vector<std::string> lines{"Addresses by " + std::string(route_word(addressing.route)) + ":"};
  const std::string suffix = "/" + std::to_string(addressing.prefix);
  // The lookup is dereferenced directly, so each name must be one the plan holds.
  for (const auto& name : names) lines.push_back("  " + name + " " + *addressing.address_of(name) + suffix);
  return lines;
}

std::string route_words(const Addressing& addressing) {
  return "addresses by " + std::string(route_word(addressing.route));
}

}  // namespace ostrel::create
