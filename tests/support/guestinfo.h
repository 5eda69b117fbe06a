#pragma once
// What the test world's hypervisor hands a real guest of a machine: the
// firmware identity VMware gives the machine and the static address that
// cloud-init metadata in its guestinfo holds for an adapter.

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::test {

// The SMBIOS system serial that VMware writes for a config.uuid: "VMware-"
// and the sixteen bytes in order, "42 1a ... 70-81 92 ... f8". Throws on a
// uuid that is not 8-4-4-4-12 hexadecimal digits.
std::string vmware_serial(const std::string& uuid);

// guestinfo.metadata as cloud-init's datasource decodes it (its .encoding
// base64 or none; gzip+base64 throws, as the harness has no use for it), or
// "" when the machine has none.
std::string guestinfo_metadata(const std::map<std::string, std::string>& extra_config);

// The static address of an adapter in cloud-init metadata (JSON or YAML):
// network version 2, the ethernet whose match.macaddress is that MAC, its
// first address; the default route's gateway and the name servers with it.
struct FixedAddress {
  std::string address;  // "192.0.2.11"
  int prefix = 0;
  std::string gateway;  // "" without a default route
  std::vector<std::string> nameservers;
};
std::optional<FixedAddress> fixed_address_in(const std::string& metadata, const std::string& mac);

// The metadata that stands for a clone's guest customization, as /vsim/vms
// shows it ("host_name", "dns_servers", "dns_suffixes" and per adapter
// "ADDRESS/MASK via GW" or "dhcp"): what VMware Tools would set in the
// guest, for cloud-init to set instead. The first adapter is the one with
// that MAC; it gets the first setting. "" when the customization gives it
// no fixed address.
std::string metadata_for_customization(const nlohmann::json& customization, const std::string& mac,
                                       const std::string& instance_id);

}  // namespace ostrel::test
