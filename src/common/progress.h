#pragma once
// What each machine's job is doing, for a live view of a create command.
// The jobs report; a watcher, when one is set, shows it. Reports are cheap
// and do nothing while no one watches. Step texts are the tool's own words
// and counts, never a command's text or output (a secret must not reach the
// view).

#include <string_view>

namespace ostrel::progress {

// How a machine's job ended, as the view counts it.
enum class Ending { Ready, Failed, Interrupted };

// Receives the reports, from any thread; must be thread-safe.
class Watcher {
 public:
  virtual ~Watcher() = default;
  virtual void started(std::string_view machine) = 0;
  // The machine's job is now at `step`; the time in it counts from here.
  virtual void step(std::string_view machine, std::string_view step) = 0;
  virtual void ended(std::string_view machine, Ending ending) = 0;
};

// Sets the watcher (null: none). The caller keeps it alive until it is
// replaced, and replaces it only while no job reports.
void watch(Watcher* watcher);

void started(std::string_view machine);
void step(std::string_view machine, std::string_view step);
void ended(std::string_view machine, Ending ending);

}  // namespace ostrel::progress
