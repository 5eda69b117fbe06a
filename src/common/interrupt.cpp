#include "common/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "common/failure.h"

namespace ostrel::interrupt {

namespace {

std::atomic<bool> g_pending{false};
int g_pipe[2] = {-1, -1};
pthread_t g_main{};
bool g_installed = false;

void on_sigint(int) {
  int saved = errno;
  g_pending.store(true);
  char c = 1;
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &c, 1);
  errno = saved;
}

void drain() {
  char buf[64];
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
  if (!on_main_thread()) {
    std::this_thread::sleep_for(d);
    return;
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(d);
  for (;;) {
    check();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      if (std::chrono::steady_clock::now() >= end) return;
      left = std::chrono::milliseconds(1);
    }
    pollfd p{g_pipe[0], POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
}

void raise_for_test() {
  if (!g_installed) install();
  on_sigint(SIGINT);
}

}  // namespace ostrel::interrupt
