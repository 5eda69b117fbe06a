// The destroy command: the names read, the log-in and the inventory scan,
// then the removal.

#include "common/runtime.h"
#include "destroy/destroy.h"
#include "machines/scan.h"
#include "program/ostrel.h"

namespace ostrel {

int Ostrel::_destroy() {
  const Runtime& rt = runtime();
  if (rt.argv.size() < 3) return destroy::usage(rt);
  const auto request = destroy::read_request(rt);
  if (!request) return 1;
  _load_config();
  if (!_connect()) return 1;
  const auto datacenter = machines::configured_datacenter(*si, content->root_folder, config);
  if (!datacenter) return 1;
  // No template is looked for: every machine of the datacenter is a
  // candidate only by its exact name.
  _cache_vms("", *datacenter);
  return destroy::remove(*si, *request, vm_by_name, datacenter->ref);
}

}  // namespace ostrel
