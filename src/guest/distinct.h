#pragma once
// Clones of one template that were not sealed share its SSH host keys and
// its machine id. Each machine of a run is compared at its first login with
// the machines that logged in before it.

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace ostrel::guest {

// The first machine of the run that showed each host key and machine id.
// The workers share one: each call looks up and records under one mutex,
// so that of two machines logging in at once exactly one is the first and
// the other is told its name.
class FirstHolders {
 public:
  enum class Kind { HostKey, MachineId };
  // The machine that showed `value` before, or nothing, in which case
  // `name` is recorded as its first holder.
  std::optional<std::string> earlier(Kind kind, const std::string& value, const std::string& name);

 private:
  std::mutex mutex_;
  std::map<std::pair<Kind, std::string>, std::string> first_;
};

// One WARNING for each of the machine's host key (its fingerprint) and
// machine id (empty: not read) that an earlier machine of the run showed,
// naming the first such machine.
void warn_if_shared(FirstHolders& holders, const std::string& name, const std::string& host_key,
                    const std::string& machine_id);

}  // namespace ostrel::guest
