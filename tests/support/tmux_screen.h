#pragma once
// A program run in a terminal emulator whose screen the test can read:
// Debian's tmux, on a server of its own (a private socket), one window of a
// fixed size. What the test reads is what an operator would see: the
// visible screen, or the whole scrollback as the emulator keeps it, with
// every cursor movement and erasure already applied.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::test {

class TmuxScreen {
 public:
  // Starts `argv` in `cwd` with `env` set on top of the inherited
  // environment, in a window of `columns` x `rows`. The window stays when
  // the program ends, so that its last screen can be read.
  TmuxScreen(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& cwd, int columns, int rows);
  ~TmuxScreen();  // stops the server and the program with it
  TmuxScreen(const TmuxScreen&) = delete;
  TmuxScreen& operator=(const TmuxScreen&) = delete;

  // The visible screen, one line per row, trailing blanks cut.
  std::string screen() const;
  // The scrollback and the visible screen together.
  std::string everything() const;
  // The row the cursor is on (0 at the top of the visible screen).
  int cursor_row() const;
  // Polls the visible screen until it holds `text` and returns that very
  // screen (a later read may already show the next state); nothing past
  // `limit`.
  std::optional<std::string> wait_for(const std::string& text, std::chrono::milliseconds limit) const;
  // Types `text` as it is (no line break added).
  void type(const std::string& text) const;
  // Types `text` and Enter.
  void type_line(const std::string& text) const;
  // Gives the window a new size, as an operator's terminal that is resized.
  void resize(int columns, int rows) const;
  // Waits until the program has ended and returns its exit status (-1 past
  // `limit`).
  int wait(std::chrono::seconds limit) const;

 private:
  std::string tmux(const std::vector<std::string>& args) const;
  std::string dir_;
  std::string socket_;
};

}  // namespace ostrel::test
