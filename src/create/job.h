#pragma once
// The outcome of the job running on the calling thread: a machine counts as
// ready only when its configuration sequence reached its end and every plan
// ran through. The create command ends with status 1 when one did not.

namespace ostrel::job {

// Starts a job on this thread, outcome not ready.
void begin();
// The configuration sequence reached its end.
void mark_ready();
// A plan failed on this machine.
void mark_plan_failed();
// True when the job on this thread ended ready.
bool ready();

}  // namespace ostrel::job
