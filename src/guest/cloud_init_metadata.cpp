/*
 * Builds the network metadata as a JSON tree and packs it in base64 for the machine's extraConfig.
 * The tree grows from the inside out, each finished part being moved into its parent, and
 * metadata_options encodes the text written from it. new_run_id stands apart from this and only
 * supplies random text.
 */
#include "guest/cloud_init_metadata.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>

#include "common/failure.h"
#include "config/json_writer.h"

namespace ostrel::guest {

namespace {

constexpr size_t RUN_ID_BYTES = 8;

std::string lower(std::string text) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string base64(std::string_view bytes) {
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock
  // appends: 5 bytes reserve 4 * 2 + 1 = 9, and the resize to the returned length leaves 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

ConfigRecord match_of(const std::string& mac) {
  ConfigRecord match = ConfigRecord::object();
  match["macaddress"] = lower(mac);
  return match;
}

}  // namespace

std::string new_run_id() {
  unsigned char bytes[RUN_ID_BYTES];
  // Without this check a failed call would turn unfilled bytes into an id.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw RandomError("No random bytes for the run's id");
  static const char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High half first, so the byte 0x3f becomes "3f".
    out += HEX[b >> 4];
    out += HEX[b & 0xf];
  }
  return out;
}

std::string cloud_init_metadata(const std::string& instance_id, const std::string& host_name,
                                const std::vector<std::string>& macs, const StaticNetwork& network) {
  if (macs.empty() || macs.front().empty())
    throw ValueError("the machine's first network adapter has no MAC address");
  ConfigRecord ethernets = ConfigRecord::object();
  ConfigRecord first = ConfigRecord::object();
  first["match"] = match_of(macs.front());
  first["dhcp4"] = false;
  first["addresses"] = ConfigRecord::array({network.address + "/" + std::to_string(network.prefix)});
  if (!network.gateway.empty()) {
    ConfigRecord route = ConfigRecord::object();
    route["to"] = "0.0.0.0/0";
    route["via"] = network.gateway;
    first["routes"] = ConfigRecord::array({route});
  }
  // The nameservers entry is left out altogether when there is neither a server nor a search
  // domain.
  if (!network.dns.empty() || !network.domain.empty()) {
    ConfigRecord nameservers = ConfigRecord::object();
    if (!network.dns.empty()) nameservers["addresses"] = network.dns;
    if (!network.domain.empty()) nameservers["search"] = ConfigRecord::array({network.domain});
    first["nameservers"] = std::move(nameservers);
  }
  ethernets["id0"] = std::move(first);
  for (size_t k = 1; k < macs.size(); ++k) {
    // The number stays the adapter's position, so skipping one leaves a gap: with the second of
    // three MACs empty, the ids are id0 and id2.
    if (macs[k].empty()) continue;
    ConfigRecord other = ConfigRecord::object();
    other["match"] = match_of(macs[k]);
    other["dhcp4"] = true;
    ethernets["id" + std::to_string(k)] = std::move(other);
  }

  ConfigRecord net = ConfigRecord::object();
  net["version"] = 2;
  net["ethernets"] = std::move(ethernets);
  ConfigRecord metadata = ConfigRecord::object();
  metadata["instance-id"] = instance_id;
  metadata["local-hostname"] = host_name;
  metadata["network"] = std::move(net);
  return config::write_json(metadata);
}

std::vector<vim::ExtraOption> metadata_options(std::string_view metadata) {
  return {{METADATA_KEY, base64(metadata)}, {METADATA_ENCODING_KEY, "base64"}};
}

}  // namespace ostrel::guest
