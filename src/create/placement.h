#pragma once
// Where the new machines go: the resource pool and the datastore that the
// configuration names, found below the datacenter before anything is
// cloned. Every command that places machines stands on this.

#include <optional>
#include <string>
#include <vector>

#include "common/stop.h"
#include "config/record.h"
#include "server/vim.h"

namespace ostrel::create {

struct Placement {
  vim::MoRef pool;       // the resource pool the machines run in
  vim::MoRef datastore;  // the datastore that receives their files
  // How the check run names them, in order: "datastore 'ds1'", then
  // "resource pool 'web'" or "the default resource pool".
  std::vector<std::string> settings;
};

// The resource pool "resource_pool" (a child of the first compute
// resource's root pool; that root pool when the key is empty or null) and
// the datastore "datastore" of the datacenter, names compared unescaped. A
// name not found logs one ERROR record and is the stop; a datacenter with no
// compute resource raises LookupError.
OrStop<Placement> find_placement(vim::Session& session, const vim::MoRef& datacenter,
                                 const std::optional<ConfigRecord>& config);

}  // namespace ostrel::create
