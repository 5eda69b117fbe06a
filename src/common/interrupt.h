#pragma once
// Ctrl-C. The handler only records the interrupt; the main thread's blocking
// waits watch for it (poll on fd(), or check() between short waits) and raise
// Interrupt. Worker threads block SIGINT and are never interrupted.

#include <chrono>

namespace ostrel::interrupt {

// Installs the SIGINT handler and marks the calling thread as the main thread.
void install();
// True on the thread that called install().
bool on_main_thread();
// True when an interrupt arrived that has not been raised yet.
bool pending();
// On the main thread: raises Interrupt (and clears it) when one is pending.
void check();
// A descriptor that is readable while an interrupt is pending.
int fd();
// Blocks SIGINT for the calling thread (and the threads it starts).
void block_here();
// Sleeps; on the main thread an interrupt ends the sleep and raises Interrupt.
void sleep_for(std::chrono::duration<double> d);
// Marks an interrupt as pending, as the signal handler does (for tests).
void raise_for_test();

}  // namespace ostrel::interrupt
