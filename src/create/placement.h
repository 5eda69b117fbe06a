#pragma once
// Where the new machines go, found below the datacenter before anything is
// cloned: the resource pool (-pool, or the configuration's "resource_pool"),
// the datastore or datastore cluster (-ds, or "datastore"), the host of
// each machine where one is set (-host, -spread, a cluster without DRS).
// Every command that places machines stands on this.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/runtime.h"
#include "common/stop.h"
#include "config/record.h"
#include "create/placement_run.h"
#include "server/vim.h"

namespace ostrel::create {

struct Placement {
  vim::MoRef pool;       // the resource pool the machines run in
  vim::MoRef datastore;  // the datastore of every machine; empty where Storage DRS chooses per machine
  // How the check run names them, in order: "datastore 'ds1'", then
  // "resource pool 'web'" or "the default resource pool".
  std::vector<std::string> settings;
  // What was read and chosen: each machine's host and datastore, the
  // records, -spread's rule. Shared by the jobs, which only read it.
  std::shared_ptr<RunPlacement> run;
};

// What the command line (-pool, -host, -ds, -spread; only the first value
// of each counts) and the configuration ("resource_pool", "datastore") ask.
placement::Request placement_request(const Runtime& rt, const std::optional<ConfigRecord>& config);

// Reads the host folder tree and the datastores of the datacenter (one
// round trip each), then checks and chooses as placement::decide does for
// the machines `names`. A check that fails logs one ERROR record and is the
// stop; a datacenter with no compute resource raises LookupError.
OrStop<Placement> find_placement(vim::Session& session, const vim::MoRef& datacenter,
                                 const placement::Request& request, const std::vector<std::string>& names);

}  // namespace ostrel::create
