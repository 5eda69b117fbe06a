/*
 * Carries two events to waiting threads, each as an atomic flag plus a pipe byte that wakes poll.
 * SIGINT sets the pending flag, which check() consumes and raises as Interrupt on the thread that
 * called install(); request_stop() sets the stop flag, which stop_point() raises as Stopped on
 * other threads without clearing it. sleep_for() serves both, choosing flag and pipe by thread.
 */
#include "common/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "common/failure.h"

namespace ostrel::interrupt {

namespace {

std::atomic<bool> g_pending{false};
int g_pipe[2] = {-1, -1};
pthread_t g_main{};
bool g_installed = false;

void on_sigint(int) {
  // The handler can run between a failed call and the interrupted code's look at errno, which
  // write may change.
  int saved = errno;
  g_pending.store(true);
  char c = 1;
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &c, 1);
  errno = saved;
}

// The stop's pipe, made on first use; a byte written into it stays there,
// so that the read end is readable from then on.
struct StopPipe {
  int fds[2] = {-1, -1};
  StopPipe() {
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) fds[0] = fds[1] = -1;
  }
};
StopPipe& stop_pipe() {
  static StopPipe pipe;
  return pipe;
}
std::atomic<bool> g_stop{false};

void drain() {
  char buf[64];
  // Ends because the pipe is non-blocking: once it is empty, read returns -1.
  while (::read(g_pipe[0], buf, sizeof buf) > 0) {
  }
}

}  // namespace

void install() {
  if (!g_installed) {
    if (::pipe2(g_pipe, O_NONBLOCK | O_CLOEXEC) != 0) return;
    g_installed = true;
  }
  g_main = pthread_self();
  struct sigaction sa {};
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: blocking calls return with EINTR
  sigaction(SIGINT, &sa, nullptr);
}

// Before install() this is false on every thread, so stop_point() can raise on any of them.
bool on_main_thread() { return g_installed && pthread_equal(pthread_self(), g_main); }

bool pending() { return g_pending.load(); }

void check() {
  if (on_main_thread() && g_pending.exchange(false)) {
    drain();
    throw Interrupt{};
  }
}

int fd() { return g_pipe[0]; }

void block_here() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void sleep_for(std::chrono::duration<double> d) {
  const bool main = on_main_thread();
  auto end = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(d);
  for (;;) {
    if (main)
      check();
    else
      stop_point();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // The cast truncates: with 0.4 ms to go it gives 0, so poll waits 1 ms instead of the sleep
    // ending early.
    if (left.count() <= 0) {
      if (std::chrono::steady_clock::now() >= end) return;
      left = std::chrono::milliseconds(1);
    }
    pollfd p{main ? g_pipe[0] : stop_fd(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
}

void raise_for_test() {
  if (!g_installed) install();
  on_sigint(SIGINT);
}

void request_stop() {
  // The exchange lets only the first request write a byte; repeats return here.
  if (g_stop.exchange(true)) return;
  char c = 1;
  [[maybe_unused]] ssize_t n = ::write(stop_pipe().fds[1], &c, 1);
}

bool stop_requested() { return g_stop.load(); }

int stop_fd() { return stop_pipe().fds[0]; }

void stop_point() {
  if (!on_main_thread() && stop_requested()) throw Stopped{};
}

void clear_stop_for_test() {
  g_stop.store(false);
  char buf[64];
  while (::read(stop_pipe().fds[0], buf, sizeof buf) > 0) {
  }
}

}  // namespace ostrel::interrupt
