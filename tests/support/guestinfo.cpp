/*
 * Reads and builds the guestinfo metadata that carries a virtual machine's network settings. In
 * one direction the text is taken from the extra configuration, decoded and searched for the
 * adapter with a given MAC address. In the other, a customization in JSON is turned into metadata
 * of the same shape. Malformed encodings, uuids and addresses without a prefix throw, while absent
 * settings give an empty result.
 */
#include "support/guestinfo.h"

#include <openssl/evp.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace ostrel::test {

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("guestinfo: " + what); }

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Whitespace goes first, since encoded text may be wrapped over lines and the length check counts
// characters. Each group of four characters yields three bytes, which sizes the output.
std::string base64_decoded(std::string text) {
  text.erase(std::remove_if(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); }), text.end());
  if (text.size() % 4 != 0) fail("base64 text of odd length");
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) fail("not base64");
  // EVP_DecodeBlock counts the padding's bytes as data.
  size_t pad = text.empty() ? 0 : (text.end()[-1] == '=') + (text.size() > 1 && text.end()[-2] == '=');
  // For "TQ==" the decoder reports 3 bytes and the padding is 2, which leaves the single byte "M".
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// An empty encoding means plain text. An unknown one throws, so that encoded text is never taken
// for the value itself.
std::string decoded(const std::string& value, const std::string& encoding, const std::string& what) {
  if (encoding.empty()) return value;
  if (encoding == "base64" || encoding == "b64") return base64_decoded(value);
  fail(what + " has the encoding '" + encoding + "', which the harness does not decode");
}

}  // namespace

// Writes the 16 bytes as pairs separated by spaces, with a dash before the ninth:
// 420f1a2b-3c4d-5e6f-7081-92a3b4c5d6e7 becomes "VMware-42 0f 1a 2b 3c 4d 5e 6f-70 81 92 a3 b4 c5
// d6 e7".
std::string vmware_serial(const std::string& uuid) {
  static const std::regex form("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
  if (!std::regex_match(uuid, form)) fail("'" + uuid + "' is no uuid");
  std::string hex = lower(uuid);
  hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
  std::string out = "VMware-";
  for (size_t i = 0; i < 16; ++i) {
    if (i > 0) out += i == 8 ? "-" : " ";
    out += hex.substr(i * 2, 2);
  }
  return out;
}

std::string guestinfo_metadata(const std::map<std::string, std::string>& extra_config) {
  auto it = extra_config.find("guestinfo.metadata");
  if (it == extra_config.end()) return "";
  auto enc = extra_config.find("guestinfo.metadata.encoding");
  return decoded(it->second, enc == extra_config.end() ? "" : enc->second, "guestinfo.metadata");
}

std::optional<FixedAddress> fixed_address_in(const std::string& metadata, const std::string& mac) {
  if (metadata.empty()) return std::nullopt;
  YAML::Node root = YAML::Load(metadata);
  YAML::Node network = root["network"];
  // The network section is either a map in place or a string holding a YAML document of its own,
  // possibly encoded; both end up as a map here.
  if (network && network.IsScalar()) {
    const std::string encoding = root["network.encoding"] ? root["network.encoding"].as<std::string>() : "";
    network = YAML::Load(decoded(network.as<std::string>(), encoding, "network"));
  }
  if (!network || !network.IsMap() || !network["ethernets"]) return std::nullopt;
  for (const auto& entry : network["ethernets"]) {
    const YAML::Node e = entry.second;
    if (!e["match"] || !e["match"]["macaddress"]) continue;
    // MAC addresses are compared without regard to case, as the two sides may write the hex digits
    // differently.
    if (lower(e["match"]["macaddress"].as<std::string>()) != lower(mac)) continue;
    // The first entry with this MAC address decides: without an address the search ends, and later
    // entries are not tried.
    if (!e["addresses"] || e["addresses"].size() == 0) return std::nullopt;
    const std::string cidr = e["addresses"][0].as<std::string>();
    const size_t slash = cidr.find('/');
    if (slash == std::string::npos) fail("address without a prefix: " + cidr);
    FixedAddress out{cidr.substr(0, slash), std::stoi(cidr.substr(slash + 1)), "", {}};
    if (e["routes"])
      for (const auto& route : e["routes"]) {
        const std::string to = route["to"] ? route["to"].as<std::string>() : "";
        // If several default routes name a gateway, the last one wins; the gateway4 key below
        // counts only when none did.
        if ((to == "0.0.0.0/0" || to == "default") && route["via"]) out.gateway = route["via"].as<std::string>();
      }
    if (out.gateway.empty() && e["gateway4"]) out.gateway = e["gateway4"].as<std::string>();
    if (e["nameservers"] && e["nameservers"]["addresses"])
      for (const auto& ns : e["nameservers"]["addresses"]) out.nameservers.push_back(ns.as<std::string>());
    return out;
  }
  return std::nullopt;
}

std::string metadata_for_customization(const nlohmann::json& customization, const std::string& mac,
                                       const std::string& instance_id) {
  // Only the first adapter is looked at. No adapters, or one not written as address/netmask with
  // an optional " via gateway", gives "".
  if (!customization.is_object() || !customization.contains("adapters") || customization["adapters"].empty())
    return "";
  static const std::regex fixed(R"(([0-9.]+)/([0-9.]+)(?: via ([0-9.]+))?)");
  const std::string first = customization["adapters"][0].get<std::string>();
  std::smatch m;
  if (!std::regex_match(first, m, fixed)) return "";
  int prefix = 0;
  for (std::istringstream mask(m[2].str()); mask.good();) {
    std::string octet;
    std::getline(mask, octet, '.');
    for (unsigned bits = static_cast<unsigned>(std::stoi(octet)); bits & 0x80; bits = (bits << 1) & 0xff) ++prefix;
  }
  nlohmann::json adapter = {{"match", {{"macaddress", mac}}},
                            {"dhcp4", false},
                            {"addresses", {m[1].str() + "/" + std::to_string(prefix)}}};
  if (m[3].matched) adapter["routes"] = {{{"to", "0.0.0.0/0"}, {"via", m[3].str()}}};
  nlohmann::json nameservers = nlohmann::json::object();
  if (customization.contains("dns_servers") && !customization["dns_servers"].empty())
    nameservers["addresses"] = customization["dns_servers"];
  if (customization.contains("dns_suffixes") && !customization["dns_suffixes"].empty())
    nameservers["search"] = customization["dns_suffixes"];
  // Added only when there are servers or suffixes, so the metadata carries no empty section.
  if (!nameservers.empty()) adapter["nameservers"] = nameservers;
  // The result is JSON, which the YAML parser in fixed_address_in also reads; the network is a map
  // in place, so it needs no encoding key.
  return nlohmann::json{{"instance-id", instance_id},
                        {"local-hostname", customization.value("host_name", "")},
                        {"network", {{"version", 2}, {"ethernets", {{"id0", adapter}}}}}}
      .dump();
}

}  // namespace ostrel::test
