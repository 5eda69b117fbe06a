#include "create/placement.h"

#include "common/failure.h"
#include "common/log.h"
#include "common/quote.h"
#include "server/entity_name.h"

namespace ostrel::create {

namespace {

// The first of `candidates` (names as read, unescaped) whose name is
// exactly `name`, which may be written either way.
std::optional<vim::MoRef> find_named(const std::vector<std::pair<vim::MoRef, std::string>>& candidates,
                                     const std::string& name) {
  const std::string wanted = vim::unescaped_name(name);
  for (const auto& [ref, n] : candidates)
    if (n == wanted) return ref;
  return std::nullopt;
}

// The root resource pool of the datacenter's first compute resource.
vim::MoRef root_pool(vim::Session& session, const vim::MoRef& datacenter) {
  auto host_folder = session.read_ref(datacenter, "hostFolder");
  if (!host_folder) throw Failure("LookupError", "the datacenter has no hostFolder");
  auto compute = session.read_refs(*host_folder, "childEntity");
  if (compute.empty()) throw Failure("LookupError", "the datacenter's hostFolder is empty");
  auto pool = session.read_ref(compute.front(), "resourcePool");
  if (!pool) throw Failure("LookupError", "the first compute resource has no resource pool");
  return *pool;
}

}  // namespace

OrStop<Placement> find_placement(vim::Session& session, const vim::MoRef& datacenter,
                                 const std::optional<ConfigRecord>& config) {
  Placement placement;
  placement.pool = root_pool(session, datacenter);
  const auto pool_name = config::text(config, "resource_pool");
  const bool named_pool = pool_name && !pool_name->empty();
  if (named_pool) {
    auto found = find_named(session.read_refs_with_names(placement.pool, "resourcePool"), *pool_name);
    if (!found) return stop_with("Resource pool not found: " + *pool_name);
    placement.pool = *found;
    log::debug("resource_pool found");
  } else {
    log::debug("Use default resource_pool");
  }

  const std::string ds_name = config::text(config, "datastore").value_or("None");
  auto datastore = find_named(session.read_refs_with_names(datacenter, "datastore"), ds_name);
  if (!datastore) return stop_with("Datastore not found: " + ds_name);
  log::debug("datastore found");
  placement.datastore = *datastore;
  placement.settings = {"datastore " + quote(ds_name),
                        named_pool ? "resource pool " + quote(*pool_name) : std::string("the default resource pool")};
  return placement;
}

}  // namespace ostrel::create
