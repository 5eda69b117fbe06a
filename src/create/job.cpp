/*
 * Keeps two thread-local flags, so each worker thread judges its own job and begin must clear the
 * last one's.
 */
#include "create/job.h"

namespace ostrel::job {

namespace {
thread_local bool t_ready = false;
thread_local bool t_plan_failed = false;
}  // namespace

void begin() {
  t_ready = false;
  t_plan_failed = false;
}
void mark_ready() { t_ready = true; }
void mark_plan_failed() { t_plan_failed = true; }
bool ready() { return t_ready && !t_plan_failed; }

}  // namespace ostrel::job
