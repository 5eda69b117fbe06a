/*
 * Keeps one state per machine and renders them all as a single status line. Progress reports go
 * through change, which updates the state under the mutex and redraws at once, while a ticker
 * thread redraws every second so that elapsed times move, or sooner when the line is stale. The
 * destructor unhooks the object, stops the ticker and clears the line, in that order.
 */
#include "machines/progress.h"

#include "common/interrupt.h"
#include "common/log.h"

namespace ostrel::machines {

namespace {

constexpr std::chrono::seconds REDRAW_INTERVAL{1};
// How often the terminal's width is looked at between redraws: a narrowed
// terminal gets the line cut to its new width this soon.
constexpr std::chrono::milliseconds RESIZE_CHECK_INTERVAL{100};

// A name as one line of text: control characters would move the cursor.
std::string printable(std::string_view text) {
  std::string out;
  // The cast keeps UTF-8 bytes, which are negative where char is signed and would otherwise turn
  // into '?'.
  for (char c : text) out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
  return out;
}

}  // namespace

std::string elapsed_words(std::chrono::steady_clock::duration d) {
  // A start later than now counts as zero; 75 s reads 1:15 and 3725 s reads 1:02:05.
  long s = std::max(0L, static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
  char buf[32];
  if (s >= 3600)
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  return buf;
}

std::string status_text(const std::vector<MachineProgress>& machines, std::chrono::steady_clock::time_point now) {
  using State = MachineProgress::State;
  size_t ready = 0, failed = 0, interrupted = 0, in_work = 0, waiting = 0;
  std::string work;
  for (const auto& m : machines) {
    switch (m.state) {
      case State::Ready: ++ready; break;
      case State::Failed: ++failed; break;
      case State::Interrupted: ++interrupted; break;
      case State::Waiting: ++waiting; break;
      // Left-out machines show only in the total: of 5 with 2 ready and 3 left out, the text
      // begins 2/5 ready.
      case State::LeftOut: break;
      case State::InWork:
        ++in_work;
        work += (work.empty() ? ": " : ", ") + printable(m.name) + " " + m.step + " " + elapsed_words(now - m.since);
        break;
    }
  }
  std::string text = std::to_string(ready) + "/" + std::to_string(machines.size()) + " ready, " +
                     std::to_string(failed) + " failed, ";
  // Counted apart from the failed ones, as the table counts them.
  if (interrupted) text += std::to_string(interrupted) + " interrupted, ";
  text += std::to_string(in_work) + " in work";
  if (waiting) text += ", " + std::to_string(waiting) + " waiting";
  return text + work;
}

ProgressLine::ProgressLine(const std::vector<std::string>& names) {
  const auto now = std::chrono::steady_clock::now();
  for (const auto& name : names) {
    index_.emplace(name, machines_.size());
    machines_.push_back({name, MachineProgress::State::Waiting, "", now});
  }
  {
    std::lock_guard lock(mutex_);
    draw_locked();
  }
  progress::watch(this);
  ticker_ = std::thread([this] { tick(); });
}

ProgressLine::~ProgressLine() {
  progress::watch(nullptr);
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so that the ticker cannot miss the wake-up between its test and its
    // wait.
    stopping_ = true;
  }
  wake_.notify_all();
  ticker_.join();
  log::clear_status_line();
}

void ProgressLine::tick() {
  // Ctrl-C belongs to the main thread.
  interrupt::block_here();
  std::unique_lock lock(mutex_);
  auto next_redraw = std::chrono::steady_clock::now() + REDRAW_INTERVAL;
  while (!stopping_) {
    // The wait gives up the mutex, so workers can report meanwhile; an early wake only tests the
    // clock and the width again.
    wake_.wait_for(lock, RESIZE_CHECK_INTERVAL);
    if (stopping_) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_redraw || log::status_line_stale()) {
      draw_locked();
      next_redraw = now + REDRAW_INTERVAL;
    }
  }
}

void ProgressLine::draw_locked() { log::set_status_line(status_text(machines_, std::chrono::steady_clock::now())); }

void ProgressLine::change(std::string_view machine, MachineProgress::State state, std::string_view step) {
  std::lock_guard lock(mutex_);
  auto it = index_.find(machine);
  // Unknown names are ignored, and so is a report that arrives during shutdown, which could bring
  // the cleared line back.
  if (it == index_.end() || stopping_) return;
  auto& m = machines_[it->second];
  m.state = state;
  m.step = std::string(step);
  // Each step restarts the clock, so the line shows the time in the current step, not in the whole
  // job.
  m.since = std::chrono::steady_clock::now();
  draw_locked();
}

void ProgressLine::started(std::string_view machine) { change(machine, MachineProgress::State::InWork, "clone"); }

void ProgressLine::step(std::string_view machine, std::string_view step) {
  change(machine, MachineProgress::State::InWork, step);
}

void ProgressLine::ended(std::string_view machine, progress::Ending ending) {
  using State = MachineProgress::State;
  change(machine,
         ending == progress::Ending::Ready         ? State::Ready
         : ending == progress::Ending::Interrupted ? State::Interrupted
                                                   : State::Failed,
         "");
}

void ProgressLine::leave_out_waiting() {
  std::lock_guard lock(mutex_);
  // A name that a worker has taken but not reported yet is marked here too; its report then sets
  // InWork.
  for (auto& m : machines_)
    if (m.state == MachineProgress::State::Waiting) m.state = MachineProgress::State::LeftOut;
  draw_locked();
}

}  // namespace ostrel::machines
