/*
 * Turns the results of a batch of removals into the text that reports them. The table takes two
 * passes over the same indexes: the first words each outcome and tallies its stage, the second
 * adds the rows with their hues, and the tallies then make up the last line.
 */
#include "destroy/removal_result.h"

#include "machines/table.h"

namespace ostrel::destroy {

std::string outcome_words(const RemovalResult& result) {
  using Stage = RemovalResult::Stage;
  switch (result.stage) {
    case Stage::NotStarted: return "not started, interrupted";
    case Stage::NotFound: return "not found";
    case Stage::Removed: return "removed";
    case Stage::Failed: return "failed: " + result.fault_type;
  }
  // Reached only when the stage holds a value that no case names.
  return "unknown";
}

Secret removal_table(const std::vector<std::string>& names, const std::vector<RemovalResult>& results, bool colour) {
  using Stage = RemovalResult::Stage;
  // Names and results are paired by index, so the shorter list sets the number of rows: three
  // names with two results give two rows and a count of two.
  const size_t count = std::min(names.size(), results.size());
  std::vector<std::string> outcomes;
  size_t removed = 0, failed = 0, not_found = 0, not_started = 0;
  for (size_t i = 0; i < count; ++i) {
    outcomes.push_back(outcome_words(results[i]));
    switch (results[i].stage) {
      case Stage::Removed: ++removed; break;
      case Stage::Failed: ++failed; break;
      case Stage::NotFound: ++not_found; break;
      case Stage::NotStarted: ++not_started; break;
    }
  }
  machines::Table table({"NAME", "OUTCOME"}, 1);
  for (size_t i = 0; i < count; ++i) {
    const Stage stage = results[i].stage;
    // NotStarted has no test of its own and takes the last branch.
    table.add_row({names[i], outcomes[i]}, stage == Stage::Removed    ? machines::Hue::Good
                                           : stage == Stage::Failed   ? machines::Hue::Bad
                                           : stage == Stage::NotFound ? machines::Hue::None
                                                                      : machines::Hue::Pending);
  }
  std::string last = machines::machine_count_words(count) + ": " + std::to_string(removed) + " removed, " +
                     std::to_string(failed) + " failed, " + std::to_string(not_found) + " not found";
  // Added only above zero, so a batch whose names were all taken up ends with the not-found count.
  if (not_started) last += ", " + std::to_string(not_started) + " not started";
  return table.text(last, colour);
}

}  // namespace ostrel::destroy
