/*
 * Takes a powered-off machine through its first boot: the MACs read from it go into the metadata,
 * the metadata into its configuration, and only then is the power switched on, so that the guest
 * finds its network settings when it starts. Each task is followed to its end before the next
 * begins, and a failed one returns at once.
 */
#include "guest/cloud_init_boot.h"

#include <algorithm>

#include "common/log.h"
#include "common/quote.h"
#include "server/vim.h"
#include "server/vim_config.h"

namespace ostrel::guest {

bool boot_with_metadata(const vim::Object& vm, const std::string& name, const std::string& instance_id,
                        const StaticNetwork& network) {
  vim::Session& session = *vm.session;
  const std::string prefix = "[" + name + "] ";
  vim::AdapterRead adapters = vim::read_adapters(session, vm.ref, GUESTINFO_PREFIX);
  auto options = metadata_options(cloud_init_metadata(instance_id, name, adapters.macs, network));

  std::vector<std::string> kept, replaced;
  for (const auto& key : adapters.option_keys) {
    // Keys are compared exactly: guestinfo.metadata counts as replaced, guestinfo.userdata as
    // kept.
    bool ours = std::any_of(options.begin(), options.end(), [&](const auto& o) { return o.key == key; });
    (ours ? replaced : kept).push_back(key);
  }
  const std::string keys = prefix + "Keys under guestinfo. from the template, ";
  if (!kept.empty()) log::debug(keys + "left as they are: " + quote_list(kept));
  if (!replaced.empty()) log::debug(keys + "replaced by the metadata: " + quote_list(replaced));

  vim::TaskInfo written = vim::follow_task(session, vim::set_extra_config(session, vm.ref, options));
  if (written.state != "success") {
    log::error(prefix + "Writing the cloud-init metadata failed: " + log::outside(written.error_text));
    return false;
  }
  // The list of MACs has a front here, because cloud_init_metadata throws on an empty one.
  log::info(prefix + "cloud-init metadata written: " + network.address + "/" +
            std::to_string(network.prefix) + " for the adapter " + log::outside(adapters.macs.front()));
  vim::TaskInfo on = vim::follow_task(session, vim::power_on(session, vm.ref));
  if (on.state != "success") {
    log::error(prefix + "Power-on failed: " + log::outside(on.error_text));
    return false;
  }
  log::info(prefix + "Powered on");
  return true;
}

}  // namespace ostrel::guest
