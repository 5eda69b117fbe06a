#pragma once
// What became of one name of a destroy command, and the table that ends the
// command: one line per name with its outcome ("removed", "not found",
// "failed: FileLocked"), then the counts.

#include <string>
#include <vector>

#include "common/progress.h"
#include "common/secret.h"

namespace ostrel::destroy {

struct RemovalResult {
  enum class Stage {
    NotStarted,  // no worker took the name (left out after Ctrl-C)
    NotFound,    // no machine holds the name
    Removed,
    Failed,      // the server refused a step: `fault_type`
  };
  Stage stage = Stage::NotStarted;
  std::string fault_type;
};

// How a removal counts for the batch: removed, or not.
inline progress::Ending ending(const RemovalResult& result) {
  return result.stage == RemovalResult::Stage::Removed ? progress::Ending::Ready : progress::Ending::Failed;
}

// The outcome as the table shows it.
std::string outcome_words(const RemovalResult& result);

// The whole table, each line ending in a line feed; with `colour`, terminal
// colours.
Secret removal_table(const std::vector<std::string>& names, const std::vector<RemovalResult>& results, bool colour);

}  // namespace ostrel::destroy
