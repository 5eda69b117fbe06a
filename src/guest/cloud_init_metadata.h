#pragma once
// The metadata that cloud-init's VMware datasource (cloud-init 21.3 and
// later) reads from a machine's guestinfo: an instance id, the host name and
// a version-2 network with the fixed address on the first adapter, each
// adapter matched by its MAC address. Anyone who may read the machine's
// configuration can read guestinfo, so nothing secret goes there, and no
// userdata.

#include <string>
#include <string_view>
#include <vector>

#include "server/vim_config.h"

namespace ostrel::guest {

inline constexpr const char* METADATA_KEY = "guestinfo.metadata";
inline constexpr const char* METADATA_ENCODING_KEY = "guestinfo.metadata.encoding";
// The prefix of every key the datasource and the guest's tools read.
inline constexpr const char* GUESTINFO_PREFIX = "guestinfo.";

// What the first adapter of a machine is set to.
struct StaticNetwork {
  std::string address;           // dotted IPv4
  unsigned prefix = 0;           // 8 to 32
  std::string gateway;           // empty: no default route
  std::vector<std::string> dns;  // name servers; empty: none
  std::string domain;            // the search domain; empty: none
};

// A text that makes instance ids of this run its own (16 hex digits from
// the secure random source): cloud-init treats a machine whose instance id
// changed as a new one and applies its network again.
std::string new_run_id();

// The metadata as JSON, for a machine whose network adapters have `macs` in
// device order: `instance-id`, `local-hostname` and `network` version 2.
// The first adapter is ethernet "id0" with `network` (no set-name, so the
// guest keeps its own name for it; the gateway as a default route); every
// further adapter "id1", ... takes DHCP. An adapter without a MAC cannot be
// matched and is left out; a first adapter without one raises a Failure.
std::string cloud_init_metadata(const std::string& instance_id, const std::string& host_name,
                                const std::vector<std::string>& macs, const StaticNetwork& network);

// The extraConfig options that hand `metadata` to the datasource: the
// metadata in base64 and its encoding.
std::vector<vim::ExtraOption> metadata_options(std::string_view metadata);

}  // namespace ostrel::guest
