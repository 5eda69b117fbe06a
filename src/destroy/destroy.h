#pragma once
// The destroy command: the machines named as create names them are found
// with one inventory scan, shown and asked about on a terminal (or taken as
// given with -yes), then powered off and destroyed by the worker pool, two
// at a time. Exact names only: a name held by a template or by several
// machines stops the command before anything is removed.

#include <optional>
#include <string>
#include <vector>

#include "common/runtime.h"
#include "machines/scan.h"
#include "server/vim.h"

namespace ostrel::destroy {

// What the command line asks destroy to remove.
struct Request {
  std::string new_name;            // NAME, unescaped
  std::vector<std::string> names;  // from NAME and -n, in order
  size_t workers = 0;
  bool yes = false;  // -yes with a value: removed without a question
};

// The usage lines, when the command line names no machine; status 0.
int usage(const Runtime& rt);

// Claims the command's log ("destroy NAME") and reads the names and
// options; nothing when a value does not hold, or when no one could answer
// the question and -yes is not given (one ERROR record).
std::optional<Request> read_request(const Runtime& rt);

// Removes the machines of `request` that `held` (the inventory scan) holds,
// the others logged as not found, and leaves the removal table for the
// program's last output. Returns 0 when every machine named was removed or
// not found (some found), 1 otherwise.
int remove(vim::Session& session, const Request& request, const machines::MachinesByName& held,
           const vim::MoRef& datacenter);

}  // namespace ostrel::destroy
