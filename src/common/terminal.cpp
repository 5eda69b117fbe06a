#include "common/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/failure.h"
#include "common/fd.h"
#include "common/output.h"
#include "common/interrupt.h"

namespace ostrel::terminal {

namespace {

// Waits until `fd` is readable; raises Interrupt on Ctrl-C.
void wait_readable(int fd) {
  for (;;) {
    interrupt::check();
    pollfd p[2] = {{fd, POLLIN, 0}, {interrupt::fd(), POLLIN, 0}};
    int nfds = interrupt::fd() >= 0 ? 2 : 1;
    int r = ::poll(p, nfds, -1);
    if (r < 0 && errno != EINTR) throw FileError(std::strerror(errno));
    if (r > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      interrupt::check();
      return;
    }
  }
}

// Reads one line from `fd` byte by byte, so that nothing past the line break
// is taken from the descriptor (the next reader, maybe another program or the
// terminal reader, gets the rest). Appends to `out` through `push`.
// Only an end of input met before anything was read is the end: a last line
// without a line break is a line like any other.
template <typename Push>
void read_line_from(int fd, Push&& push) {
  bool read_any = false;
  for (;;) {
    wait_readable(fd);
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw FileError(std::strerror(errno));
    }
    if (n == 0) {
      if (!read_any) throw EndOfInput();
      return;
    }
    read_any = true;
    if (c == '\n') return;
    push(c);
  }
}

class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (tcgetattr(fd_, &saved_) == 0) {
      termios t = saved_;
      t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      t.c_lflag |= ECHONL;
      // TCSANOW: what the operator types right after the prompt must not be
      // thrown away.
      active_ = tcsetattr(fd_, TCSANOW, &t) == 0;
    }
  }
  ~EchoOff() {
    if (active_) tcsetattr(fd_, TCSANOW, &saved_);
  }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

}  // namespace

std::string read_line(std::string_view prompt) {
  write_all(STDOUT_FILENO, prompt);
  std::string line;
  read_line_from(STDIN_FILENO, [&](char c) { line.push_back(c); });
  return line;
}

Secret read_secret(std::string_view prompt) {
  int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  Secret line;
  if (tty < 0) {
    write_all(STDOUT_FILENO, prompt);
    read_line_from(STDIN_FILENO, [&](char c) { line.push_back(c); });
    return line;
  }
  const AutocloseFd closer(tty);
  {
    // Echo goes off before the prompt shows, so nothing typed after it is echoed.
    EchoOff echo_off(tty);
    write_all(tty, prompt);
    read_line_from(tty, [&](char c) { line.push_back(c); });
  }
  return line;
}

}  // namespace ostrel::terminal
