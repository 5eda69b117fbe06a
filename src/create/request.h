#pragma once
// What the command line asks the create command to make, read and checked
// after the inventory scan and before the placement lookups: the names
// (NAME and -n), the workers (-w), the fixed addresses (-ip and its kin)
// and a new identity per machine (-new-identity); then which of the names
// exist already (-skip-existing).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/runtime.h"
#include "common/stop.h"
#include "create/addressing.h"
#include "machines/scan.h"

namespace ostrel::create {

struct Request {
  std::vector<std::string> names;  // every name of the command, in order
  bool numbered = false;           // the names were made by -n
  size_t workers = 0;
  // Shared by the jobs, which only read it; null without -ip.
  std::shared_ptr<const Addressing> addressing;
  bool new_identity = false;  // each machine makes its own host keys and machine id
};

// Reads the names of `new_name` and the options of `rt`, each checked as
// the command checks it; the first value that does not hold logs one ERROR
// record and is the stop. `standalone_host`: the server is an ESXi host
// without vCenter (no guest customization).
OrStop<Request> read_request(const Runtime& rt, const std::string& new_name, bool standalone_host);

// The names of the command split by what the inventory holds.
struct Existing {
  std::vector<std::string> to_make;  // not held by any machine, in order
  std::vector<std::string> left;     // held, and left as they are (-skip-existing)
};

// With `skip_existing` a name held by one machine that is no template (nor
// `template_machine`) is left as it is; any other name that exists logs one
// ERROR record and is the stop. Names left out are logged at INFO.
OrStop<Existing> sort_existing(const std::vector<std::string>& names, const machines::MachinesByName& held,
                               const std::optional<vim::Object>& template_machine, bool skip_existing);

}  // namespace ostrel::create
