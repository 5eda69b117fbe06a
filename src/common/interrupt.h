#pragma once
// Ctrl-C. The handler only records the interrupt; the main thread's blocking
// waits watch for it (poll on fd(), or check() between short waits) and raise
// Interrupt. Worker threads block SIGINT and are never interrupted.
//
// The stop: the second Ctrl-C while the create command waits for its
// machines. The main thread requests it; from then on every wait of a worker
// (a pause, a login attempt, a server task) ends within a second and raises
// Stopped, and a worker stops at its next stop_point(). It is never taken
// back.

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
// Sleeps; on the main thread an interrupt ends the sleep and raises
// Interrupt, on any other thread the stop ends it and raises Stopped.
void sleep_for(std::chrono::duration<double> d);
// Marks an interrupt as pending, as the signal handler does (for tests).
void raise_for_test();

// Requests the stop (the second Ctrl-C); any thread may call it, more than
// once.
void request_stop();
// True once the stop was requested.
bool stop_requested();
// A descriptor that is readable once the stop was requested: a worker's
// poll waits on it beside its own descriptors.
int stop_fd();
// Off the main thread: raises Stopped once the stop was requested. The
// places between two steps of a machine's work call it.
void stop_point();
// Takes the stop back (for tests only).
void clear_stop_for_test();

}  // namespace ostrel::interrupt
