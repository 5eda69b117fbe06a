#pragma once
// Whether the command an interactive shell runs waits for input: the shell
// layer asks the guest this, on a channel of its own, when a command has
// printed nothing for a while, so that a plan's next line can answer a
// question while a command that merely works is waited for.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::ssh::question {

enum class Answer {
  Input,    // a process of the shell's command waits for terminal input
  Busy,     // none does: the command works
  Unknown,  // the guest cannot tell
};

// The command the guest runs: a script for /bin/sh (whatever root's login
// shell is), handed to it as one quoted argument. It prints "input" when a
// thread of some process waits for terminal input and that process belongs
// to the session `session_id` (the interactive shell's PID) or descends from
// its leader (a command run on a terminal of its own, as sudo's use_pty and
// script(1) do); "busy" when none does; "unknown" when the guest does not
// show what its processes wait in (no /proc/PID/syscall, an architecture
// whose system call numbers the script does not know).
//
// Waiting for terminal input is, from /proc/PID/task/TID/syscall (the system
// call a thread is blocked in and its arguments): a read of a descriptor
// that is a terminal; a select or pselect6 of standard input alone (bash's
// and zsh's read with a time-out), or a poll or ppoll of one descriptor (busybox's
// read built-in), by a process whose standard input is a terminal.
std::string command(long session_id);

// The answer in what the command printed; nothing when it printed something
// else.
std::optional<Answer> parse(std::string_view output);

// What running the command on the guest gave: its output, or why there is
// none (the guest refused the channel, the command did not end in time).
struct Reply {
  bool ran = false;
  std::string text;  // the output when it ran, else the reason
};

// The probe of one shell session. A guest that cannot tell (answer
// "unknown", or no session id) is not asked again. A probe that fails
// (channel refused, no answer in time, an answer of another shape) counts as
// Unknown that time and is tried again the next time; after MAX_FAILURES
// failures in a row it is switched off for the rest of the session. Each
// failure and the switching off are logged at DEBUG, so that a session that
// answers by the quiet time alone says why.
class Probe {
 public:
  static constexpr int MAX_FAILURES = 3;
  // Runs the command on the guest.
  using Run = std::function<Reply(const std::string& command)>;

  // `tag` begins each record ("[name] [SSH] ").
  Probe(std::string tag, long session_id);
  Answer ask(const Run& run);
  // False once the probe has been switched off.
  bool on() const { return on_; }

 private:
  void switch_off(const std::string& why);

  std::string tag_;
  long session_id_;
  bool on_ = true;
  int failures_ = 0;  // in a row
};

}  // namespace ostrel::ssh::question
