#pragma once
// The table the create command prints when its machines have all ended: one
// line per name, in the order of the names, with the address, the outcome in
// the operator's words and, for every machine whose root password was set
// (a ready one, and one that failed or whose plan failed after it), that
// password, which is stored nowhere else; then a line with the counts. For
// the console alone: it holds passwords.

#include <string>
#include <vector>

#include "common/secret.h"
#include "create/machine_result.h"

namespace ostrel::create {

// The outcome of one machine as the table shows it ("ready", "clone failed",
// "plan failed: a.yml", ...).
std::string outcome_words(const MachineResult& result);

// The counts of the table's last line (and of the results file), over the
// first `machines` results. A machine the second Ctrl-C stopped in work is
// interrupted, not failed.
struct Counts {
  size_t machines = 0, ready = 0, failed = 0, interrupted = 0, not_started = 0, skipped = 0;
};
Counts count_results(const std::vector<MachineResult>& results, size_t machines);

// The whole table, each line ending in a line feed; with `colour`, the
// header, the outcomes and the counts carry terminal colours.
Secret result_table(const std::vector<std::string>& names, const std::vector<MachineResult>& results,
                    bool colour);

}  // namespace ostrel::create
