#pragma once
// Tests that send traffic do so only inside a network namespace of their own:
// the test process leaves the machine's network for a fresh one whose only
// interface is loopback (127.0.0.0/8). Children started afterwards (the
// simulator, the guests, the tool under test) share it.

namespace ostrel::test {

// Moves the calling process into a new network namespace with loopback up.
// Idempotent; call before starting any thread. Aborts the test run when it
// cannot (the tests need root).
void enter_private_network();

}  // namespace ostrel::test
