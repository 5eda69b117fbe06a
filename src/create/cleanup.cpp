/*
 * Destroys the machines of a finished command that did not end ready and records which are gone.
 * The failed ones are picked out with their places in the results, removed by a pool of workers,
 * and marked once the pool has been joined. Nothing is written to the results while workers run.
 */
#include "create/cleanup.h"

#include <map>

#include "common/failure.h"
#include "common/interrupt.h"
#include "common/log.h"
#include "create/result_table.h"
#include "machines/batch.h"
#include "machines/keep_alive.h"
#include "machines/names.h"
#include "server/removal.h"

namespace ostrel::create {

void clean_up(vim::Session& session, const std::vector<std::string>& names, std::vector<MachineResult>& results,
              size_t workers) {
  std::vector<std::string> failed;
  std::vector<size_t> index;
  // What each removal needs: the machine and the outcome it ended with.
  std::map<std::string, std::pair<vim::MoRef, std::string>> targets;
  for (size_t i = 0; i < names.size() && i < results.size(); ++i) {
    const MachineResult& r = results[i];
    // Without a vm there is nothing on the server to remove.
    if (!r.vm || is_ready(r) || r.stage == MachineResult::Stage::Skipped) continue;
    failed.push_back(names[i]);
    index.push_back(i);
    targets[names[i]] = {*r.vm, outcome_words(r)};
  }
  if (failed.empty()) return;
  if (interrupt::stop_requested()) {
    log::warning("Cleanup left out after the second Ctrl-C; kept: " + machines::name_list(failed));
    return;
  }
  // The targets are copied into the job and only read there; the session is shared by reference
  // and must outlive the batch.
  auto job = [&session, targets](const std::string& name) {
    const auto& [vm, outcome] = targets.at(name);
    const std::string prefix = "[" + name + "] ";
    vim::Removal removal = vim::remove_machine(session, vm, prefix);
    if (removal.removed)
      log::info(prefix + "Removed (it did not end ready: " + outcome + ")");
    else
      log::error(prefix + "Not removed: " + log::outside(removal.fault_text));
    return removal;
  };
  // The list is not empty here, so the smaller number is at least 1 whenever workers is.
  machines::Batch<vim::Removal> batch(failed, std::min(workers, failed.size()), job,
                                      [](const vim::Removal& r) { return r.removed ? progress::Ending::Ready : progress::Ending::Failed; },
                                      false);
  // Ctrl-C here leaves the removals not started yet out; those in work on
  // the server are carried to their end.
  for (;;) {
    try {
      batch.wait(machines::KEEPALIVE_INTERVAL, [&session] { machines::keep_alive(session); });
      // Reached only when the wait ends by itself; after an interrupt the loop waits again.
      break;
    } catch (const Interrupt&) {
      batch.cancel_waiting();
    }
  }
  batch.join();
  std::vector<std::string> left_out;
  for (size_t k = 0; k < failed.size(); ++k) {
    const vim::Removal& removal = batch.results()[k];
    // Entry k of the batch belongs to failed[k], and index leads back to the full list: if only
    // the third of three names failed, k = 0 marks results[2].
    results[index[k]].removed = removal.removed;
    if (!removal.removed && removal.fault_type.empty()) left_out.push_back(failed[k]);
  }
  if (!left_out.empty()) log::warning("Cleanup left out after Ctrl-C; kept: " + machines::name_list(left_out));
}

}  // namespace ostrel::create
