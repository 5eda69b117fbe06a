/*
 * Judges one machine from its stage, its end and its failed plans; a failed plan makes ending
 * return Failed even when the sequence ended Ready.
 */
#include "create/machine_result.h"

namespace ostrel::create {

bool is_ready(const MachineResult& result) {
  return result.stage == MachineResult::Stage::Configured &&
         result.outcome.end == guest::End::Ready && result.outcome.failed_plans.empty();
}

progress::Ending ending(const MachineResult& result) {
  if (is_ready(result)) return progress::Ending::Ready;
  return result.outcome.end == guest::End::Interrupted ? progress::Ending::Interrupted : progress::Ending::Failed;
}

}  // namespace ostrel::create
