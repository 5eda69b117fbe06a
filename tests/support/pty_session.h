#pragma once
// A program run on a real pseudo-terminal, driven like an operator at a
// terminal: the child is a session leader with the terminal as its
// controlling terminal, so that echo and no-echo reads are real.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::test {

class PtySession {
 public:
  PtySession(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& cwd);
  ~PtySession();  // kills the child if it still runs
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;
  PtySession(PtySession&& other) noexcept;

  // Reads until `text` appears after what earlier calls consumed; returns
  // the output from there up to and including `text`, or throws
  // std::runtime_error (with all output seen) when the limit passes or the
  // program ends first. Carriage returns are dropped from the output.
  std::string until(std::string_view text, std::chrono::seconds limit = std::chrono::seconds(20));
  // Waits until the program has turned the terminal's echo off, as a prompt
  // without echo does after showing itself; typing earlier would be echoed
  // (and the switch discards what was typed ahead).
  void wait_echo_off(std::chrono::seconds limit = std::chrono::seconds(20));
  // Types `line` and a line break.
  void type_line(std::string_view line);
  // Types `text` as it is (no line break added; "\x04" is Ctrl-D).
  void type(std::string_view text);
  // Types Ctrl-C (the terminal sends SIGINT to the program).
  void interrupt();
  // Types Ctrl-D at the start of a line: the end of the input.
  void end_input();
  // Reads to the end of the output and returns the exit status (-1 when the
  // child was killed by a signal or the limit passed).
  int wait(std::chrono::seconds limit = std::chrono::seconds(30));
  // Everything the program wrote so far.
  const std::string& output() const { return out_; }
  // What has not been consumed by until() yet.
  std::string rest() const { return out_.substr(pos_); }

 private:
  bool read_some(std::chrono::milliseconds wait);  // false at the end of the output
  int master_ = -1;
  pid_t pid_ = -1;
  std::string out_;
  size_t pos_ = 0;
  bool ended_ = false;
  int status_ = -1;
  bool reaped_ = false;
};

}  // namespace ostrel::test
