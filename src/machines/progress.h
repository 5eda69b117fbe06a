#pragma once
// The live status line of a create command on a terminal: how many machines
// are ready, failed, in work and waiting, and for each machine in work its
// step and the time in it, for example
//   3/10 ready, 1 failed, 4 in work, 2 waiting: web-4 IPv4 wait 0:34, web-5 before-reboot 2/5 0:03
// Drawn through the console sink (log::set_status_line), so that it shows
// only on a terminal and records pass it whole; redrawn on each report and
// once a second, erased when the line is destroyed.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/progress.h"

namespace ostrel::machines {

struct MachineProgress {
  enum class State { Waiting, InWork, Ready, Failed, Interrupted, LeftOut };
  std::string name;
  State state = State::Waiting;
  std::string step;
  std::chrono::steady_clock::time_point since;  // when the step began
};

// The status text for these machines at `now`, uncut.
std::string status_text(const std::vector<MachineProgress>& machines, std::chrono::steady_clock::time_point now);

// "0:34", "12:05", "1:02:03".
std::string elapsed_words(std::chrono::steady_clock::duration d);

class ProgressLine : public progress::Watcher {
 public:
  // Watches the jobs of these names from now on, and draws.
  explicit ProgressLine(const std::vector<std::string>& names);
  // Stops watching and erases the line.
  ~ProgressLine() override;
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void started(std::string_view machine) override;
  void step(std::string_view machine, std::string_view step) override;
  void ended(std::string_view machine, progress::Ending ending) override;
  // The names no worker has taken yet will not start.
  void leave_out_waiting();

 private:
  void change(std::string_view machine, MachineProgress::State state, std::string_view step);
  void draw_locked();
  void tick();

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<MachineProgress> machines_;
  std::map<std::string, size_t, std::less<>> index_;
  std::thread ticker_;
};

}  // namespace ostrel::machines
