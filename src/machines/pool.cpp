/*
 * Runs jobs on threads that share one atomic index into the list and one count of ended jobs. The
 * wait sleeps on a pipe and the interrupt descriptor, but decides by the count alone. Cancelling
 * moves the index to the end and counts the leftover jobs as ended, so that the same wait still
 * finishes. Destruction joins, and so blocks until the jobs not cancelled are done.
 */
#include "machines/pool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "common/interrupt.h"

namespace ostrel::machines {

WorkerPool::WorkerPool(size_t workers, std::vector<std::function<void()>> jobs)
    : jobs_(std::move(jobs)) {
  if (int ends[2]; ::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
    done_read_.reset(ends[0]);
    done_write_.reset(ends[1]);
  }
  // Threads inherit the signal mask of the thread that starts them.
  sigset_t block, saved;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &saved);
  for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

WorkerPool::~WorkerPool() {
  join();
}

void WorkerPool::work() {
  for (;;) {
    size_t i = next_.fetch_add(1);
    if (i >= jobs_.size()) return;
    // A job must not let an exception out: leaving a std::thread's function with one ends the
    // program.
    jobs_[i]();
    // Counted before the byte is written, so that a waiter woken by it finds the new count.
    ended_.fetch_add(1);
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(done_write_.fd(), &c, 1);
  }
}

void WorkerPool::wait(std::chrono::milliseconds interval, const std::function<void()>& tick) {
  auto next_tick = std::chrono::steady_clock::now() + interval;
  while (ended_.load() < jobs_.size()) {
    interrupt::check();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        next_tick - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      tick();
      next_tick = std::chrono::steady_clock::now() + interval;
      continue;
    }
    pollfd p[2] = {{done_read_.fd(), POLLIN, 0}, {interrupt::fd(), POLLIN, 0}};
    if (::poll(p, 2, static_cast<int>(left.count())) > 0 && (p[0].revents & POLLIN)) {
      char buf[64];
      // Several jobs may have ended since the last look; bytes left behind would make the next
      // poll return at once.
      while (::read(done_read_.fd(), buf, sizeof buf) > 0) {
      }
    }
  }
}

size_t WorkerPool::cancel_waiting() {
  // A worker that takes an index from here on finds none left.
  const size_t taken = next_.exchange(jobs_.size());
  // Idle workers push the index past the end, so it may exceed the size; the subtraction below
  // would then wrap.
  if (taken >= jobs_.size()) return 0;
  const size_t left = jobs_.size() - taken;
  // With 10 jobs and 4 taken, 6 are added here and the 4 bring the count to 10.
  ended_.fetch_add(left);
  char c = 1;
  [[maybe_unused]] ssize_t n = ::write(done_write_.fd(), &c, 1);
  return left;
}

void WorkerPool::join() {
  std::lock_guard lock(join_mutex_);
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

}  // namespace ostrel::machines
