/*
 * Each object runs one program under a private tmux server, whose socket, configuration and
 * exit-status file share one temporary directory. The constructor builds a shell command that runs
 * the program and then records its status. Later reads, key presses and resizes are separate tmux
 * client calls over that socket, and a failing call throws. Waiting for text polls the screen,
 * while waiting for the end polls the status file and needs no tmux call.
 */
#include "support/tmux_screen.h"

#include <stdlib.h>

#include <cctype>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/process.h"

namespace ostrel::test {

namespace {

// Inside single quotes the shell treats all but the quote itself as literal, so each quote closes
// the string, adds an escaped one and reopens it: it's becomes 'it'\''s'.
std::string shell_quoted(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

TmuxScreen::TmuxScreen(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                       const std::string& cwd, int columns, int rows) {
  char pattern[] = "/tmp/ostrel-tmux-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("no directory for tmux");
  dir_ = pattern;
  socket_ = dir_ + "/socket";
  // remain-on-exit keeps the pane readable after the program ends, and without the status line the
  // program gets every row of the window.
  write_file(dir_ + "/tmux.conf",
             "set -g remain-on-exit on\nset -g history-limit 100000\nset -g status off\n");
  std::string command = "env";
  for (const auto& [key, value] : env) command += " " + shell_quoted(key + "=" + value);
  for (const auto& word : argv) command += " " + shell_quoted(word);
  // The program's status, as the shell that started it saw it: tmux may
  // leave an ended program unreaped for a while (its pane then shows dead
  // without a status).
  command += "; echo $? > " + shell_quoted(dir_ + "/status");
  tmux({"-f", dir_ + "/tmux.conf", "new-session", "-d", "-x", std::to_string(columns), "-y",
        std::to_string(rows), "-c", cwd, command});
}

TmuxScreen::~TmuxScreen() {
  try {
    // This throws when the server is already gone, and an exception must not leave a destructor.
    tmux({"kill-server"});
  } catch (const std::exception&) {
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string TmuxScreen::tmux(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"tmux", "-S", socket_};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.limit = std::chrono::seconds(20);
  auto r = run(argv, options);
  if (r.status != 0) throw std::runtime_error("tmux " + args.front() + " failed: " + r.err);
  return r.out;
}

namespace {

// Without tmux's own line under a program that has ended.
std::string without_pane_notice(const std::string& text) {
  std::string out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.starts_with("Pane is dead")) out += line + "\n";
  return out;
}

}  // namespace

std::string TmuxScreen::screen() const { return without_pane_notice(tmux({"capture-pane", "-p"})); }

std::string TmuxScreen::everything() const {
  // -J joins wrapped rows back into one line, so long output can be searched whole; the two lone
  // dashes select the start of the history and the end of the visible screen.
  return without_pane_notice(tmux({"capture-pane", "-p", "-J", "-S", "-", "-E", "-"}));
}

int TmuxScreen::cursor_row() const { return std::stoi(tmux({"list-panes", "-F", "#{cursor_y}"})); }

std::optional<std::string> TmuxScreen::wait_for(const std::string& text, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::string now = screen();
    if (now.find(text) != std::string::npos) return now;
    // Tested after the look at the screen, so even a zero limit gets one look.
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// -l sends the characters literally; without it a text such as "Enter" would press that key.
void TmuxScreen::type(const std::string& text) const { tmux({"send-keys", "-l", text}); }

void TmuxScreen::resize(int columns, int rows) const {
  tmux({"resize-window", "-x", std::to_string(columns), "-y", std::to_string(rows)});
}

void TmuxScreen::type_line(const std::string& text) const {
  type(text);
  tmux({"send-keys", "Enter"});
}

int TmuxScreen::wait(std::chrono::seconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  const std::string status_file = dir_ + "/status";
  for (;;) {
    if (std::filesystem::exists(status_file)) {
      const std::string text = read_file(status_file);
      // The shell creates the file before echo fills it, so only a final newline proves that the
      // number is complete.
      if (!text.empty() && text.back() == '\n') {
        const int status = std::stoi(text);
        // For example, 143 (128 + 15, SIGTERM) gives -1, the same result as a timeout.
        return status > 128 ? -1 : status;  // above 128: killed by a signal
      }
    }
    if (std::chrono::steady_clock::now() > until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace ostrel::test
