/*
 * Starts a program on a pseudo-terminal and drives it from the master side. Output enters through
 * read_some, which appends it to out_; until() searches out_ from pos_ and moves pos_ past each
 * match, so successive calls walk forward through the output. The typing methods write to the
 * master, where the terminal itself gives control characters their meaning. wait() goes on reading
 * while it polls for the exit, and reaped_ keeps a collected pid from being signalled or waited
 * for again.
 */
#include "support/pty_session.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace ostrel::test {

PtySession::PtySession(const std::vector<std::string>& argv,
                       const std::map<std::string, std::string>& env, const std::string& cwd) {
  winsize ws{};
  // A program that asks for the window size gets 50 rows by 200 columns; expected texts that
  // depend on wrapping rest on this.
  ws.ws_row = 50;
  ws.ws_col = 200;
  pid_ = forkpty(&master_, nullptr, nullptr, &ws);
  if (pid_ < 0) throw std::runtime_error("forkpty failed");
  if (pid_ == 0) {
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
}

PtySession::PtySession(PtySession&& other) noexcept
    : master_(other.master_),
      pid_(other.pid_),
      out_(std::move(other.out_)),
      pos_(other.pos_),
      ended_(other.ended_),
      status_(other.status_),
      reaped_(other.reaped_) {
  // With no descriptor and reaped_ set, the destructor of the moved-from object does nothing.
  other.master_ = -1;
  other.pid_ = -1;
  other.reaped_ = true;
}

PtySession::~PtySession() {
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
}

bool PtySession::read_some(std::chrono::milliseconds wait) {
  if (ended_) return false;
  pollfd p{master_, POLLIN, 0};
  int r = poll(&p, 1, static_cast<int>(wait.count()));
  // A timeout or an interrupted poll counts as "more may come"; callers keep their own deadlines.
  if (r <= 0) return true;
  char buf[4096];
  ssize_t n = read(master_, buf, sizeof buf);
  if (n <= 0) {
    // EIO once the child and every holder of the terminal are gone.
    if (n < 0 && errno == EINTR) return true;
    ended_ = true;
    return false;
  }
  for (ssize_t i = 0; i < n; ++i)
    if (buf[i] != '\r') out_ += buf[i];
  return true;
}

std::string PtySession::until(std::string_view text, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Searching all unconsumed output each time finds a text split over two reads, such as "Pass"
    // and "word:".
    size_t at = out_.find(text, pos_);
    if (at != std::string::npos) {
      // With pos_ 10 and a text of 6 characters found at 14, this returns the 10 characters from
      // 10 to 19 and pos_ becomes 20.
      std::string part = out_.substr(pos_, at + text.size() - pos_);
      pos_ = at + text.size();
      return part;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The end shows only in a read that brings no data, so the last output has already been
    // searched by then.
    if (left.count() <= 0 || !read_some(std::min(left, std::chrono::milliseconds(200))))
      if (left.count() <= 0 || ended_)
        throw std::runtime_error("waited in vain for '" + std::string(text) +
                                 "'; the program wrote:\n" + out_);
  }
}

void PtySession::wait_echo_off(std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    termios t{};
    // On Linux the master reports the terminal's settings.
    if (tcgetattr(master_, &t) == 0 && !(t.c_lflag & ECHO)) return;
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("echo stayed on; the program wrote:\n" + out_);
    // Reading on keeps the program from blocking on a full terminal buffer, and what arrives stays
    // in out_ for until().
    read_some(std::chrono::milliseconds(5));
  }
}

void PtySession::type_line(std::string_view line) {
  std::string s(line);
  s += '\n';
  if (write(master_, s.data(), s.size()) != static_cast<ssize_t>(s.size()))
    throw std::runtime_error("write to the terminal failed");
}

void PtySession::type(std::string_view text) {
  if (write(master_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    throw std::runtime_error("write to the terminal failed");
}

void PtySession::interrupt() {
  char c = '\x03';
  if (write(master_, &c, 1) != 1) throw std::runtime_error("write to the terminal failed");
}

void PtySession::end_input() {
  // In line mode this ends the input only on an empty line; after typed text it merely hands over
  // the unfinished line.
  char c = '\x04';
  if (write(master_, &c, 1) != 1) throw std::runtime_error("write to the terminal failed");
}

int PtySession::wait(std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!reaped_) {
    // Reading comes before the exit check, since a child blocked on its output could never exit.
    read_some(std::chrono::milliseconds(100));
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      reaped_ = true;
      status_ = -1;
    }
  }
  // Whatever is still buffered in the terminal.
  while (read_some(std::chrono::milliseconds(50)) && !ended_) {
    // A descendant may still hold the terminal open, so the drain stops once nothing is ready
    // instead of waiting for the end.
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) break;
  }
  return status_;
}

}  // namespace ostrel::test
