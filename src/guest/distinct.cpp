/*
 * Remembers which machine first showed a host key or machine id and warns when a later one shows
 * it again.
 */
#include "guest/distinct.h"

#include "common/log.h"

namespace ostrel::guest {

std::optional<std::string> FirstHolders::earlier(Kind kind, const std::string& value, const std::string& name) {
  std::lock_guard lock(mutex_);
  // An existing entry keeps its name, so a third clone is told the first one's name, not the
  // second's.
  auto [it, added] = first_.try_emplace({kind, value}, name);
  if (added) return std::nullopt;
  return it->second;
}

void warn_if_shared(FirstHolders& holders, const std::string& name, const std::string& host_key,
                    const std::string& machine_id) {
  const std::string tag = "[" + name + "] ";
  // An empty value is not recorded, else two machines whose key was not read would match each
  // other.
  if (!host_key.empty())
    if (auto first = holders.earlier(FirstHolders::Kind::HostKey, host_key, name))
      log::warning(tag + "has the same SSH host key as " + *first +
                   ": the template holds fixed host keys (see -new-identity).");
  if (!machine_id.empty())
    if (auto first = holders.earlier(FirstHolders::Kind::MachineId, machine_id, name))
      log::warning(tag + "has the same machine id as " + *first +
                   ": the template holds a fixed machine id (see -new-identity).");
}

}  // namespace ostrel::guest
