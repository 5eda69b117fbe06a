#pragma once
// A fixed pool of worker threads that runs a list of jobs in order: each
// worker that ends a job takes the next one no worker has taken. Workers
// block SIGINT, so Ctrl-C reaches the main thread alone.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/fd.h"

namespace ostrel::machines {

class WorkerPool {
 public:
  WorkerPool(size_t workers, std::vector<std::function<void()>> jobs);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Waits until every job has ended, calling `tick` every `interval` while
  // it waits. On the main thread Ctrl-C ends the wait and raises Interrupt;
  // the jobs go on.
  void wait(std::chrono::milliseconds interval, const std::function<void()>& tick);
  // Waits until every job has ended and the workers have stopped; not
  // interruptible.
  void join();
  // Leaves out the jobs no worker has taken yet; the jobs in work go on.
  // Returns how many were left out.
  size_t cancel_waiting();

 private:
  void work();

  std::vector<std::function<void()>> jobs_;
  std::atomic<size_t> next_{0};
  std::atomic<size_t> ended_{0};
  // A job's end is a byte written here, which the waits poll for.
  AutocloseFd done_read_, done_write_;
  std::vector<std::thread> threads_;
  std::mutex join_mutex_;
};

}  // namespace ostrel::machines
