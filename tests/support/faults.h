#pragma once
// Small helpers of the fault tests: judging how a run ended, running the
// tool without root's power to read any file, and private mounts.

#include <string>
#include <vector>

#include "support/process.h"

namespace ostrel::test {

// Expects a run that was neither killed (a hang past its limit, a signal)
// nor aborted: a failure, if any, reached standard error as a description.
void expect_clean_end(const RunResult& r, const std::string& what);

// Runs the built ostrel with HOME set to `home` (and the options' cwd, or
// the home) without the capabilities that let root read and write any file
// (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH), so that file modes bind it.
RunResult ostrel_without_dac(const TempHome& home, std::vector<std::string> args,
                             RunOptions options);

// Moves the calling process into a mount namespace of its own whose mounts
// do not propagate back, so that what a test mounts never reaches the
// machine; children started afterwards inherit it. Call before starting
// threads.
void enter_private_mounts();

// Numbers of open file descriptors and of threads of process `pid` (0: this
// process).
int open_fds(int pid = 0);
int threads(int pid = 0);

}  // namespace ostrel::test
