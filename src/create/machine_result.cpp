#include "create/machine_result.h"

namespace ostrel::create {

bool is_ready(const MachineResult& result) {
  return result.stage == MachineResult::Stage::Configured &&
         result.outcome.end == guest::End::Ready && result.outcome.failed_plans.empty();
}

}  // namespace ostrel::create
