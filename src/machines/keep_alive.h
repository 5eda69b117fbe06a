#pragma once
// Keeping the server session alive while the main thread waits for the
// workers: vCenter drops a session after about 30 minutes without a call.

#include <chrono>

#include "server/vim.h"

namespace ostrel::machines {

// How often the main thread calls the server while it waits.
constexpr std::chrono::minutes KEEPALIVE_INTERVAL{5};

// One cheap call; a failure is reported as a WARNING and the wait goes on.
void keep_alive(vim::Session& session);

}  // namespace ostrel::machines
