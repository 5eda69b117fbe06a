#include "create/placement.h"

#include "common/options.h"
#include "common/quote.h"

namespace ostrel::create {

namespace {

// The first value of the option `key`, if it is given with one.
std::optional<std::string> first_value(const OptionTable& args, const char* key) {
  const auto* values = option_values(args, key);
  return values ? std::optional<std::string>(values->front()) : std::nullopt;
}

}  // namespace

placement::Request placement_request(const Runtime& rt, const std::optional<ConfigRecord>& config) {
  placement::Request request;
  request.pool_option = first_value(rt.args, "pool");
  if (auto configured = config::text(config, "resource_pool"); configured && !configured->empty())
    request.pool_configured = configured;
  request.host = first_value(rt.args, "host");
  request.ds_option = first_value(rt.args, "ds");
  request.ds_configured = config::text(config, "datastore").value_or("None");
  request.spread = flag_given(rt.args, rt.dropped_options, "spread");
  return request;
}

OrStop<Placement> find_placement(vim::Session& session, const vim::MoRef& datacenter,
                                 const placement::Request& request, const std::vector<std::string>& names) {
  auto run = RunPlacement::find(session, datacenter, request, names);
  if (!run) return run.stop();
  Placement placement;
  placement.run = std::make_shared<RunPlacement>(std::move(*run));
  placement.pool = placement.run->pool();
  placement.datastore = placement.run->shared_datastore();
  const std::string pool_words = request.pool_option.value_or(request.pool_configured.value_or(""));
  placement.settings = {"datastore " + quote(request.ds_option.value_or(request.ds_configured)),
                        pool_words.empty() ? std::string("the default resource pool")
                                           : "resource pool " + quote(pool_words)};
  return placement;
}

}  // namespace ostrel::create
