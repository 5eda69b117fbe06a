#pragma once
// One owner for every file descriptor the program opens: it closes the
// descriptor when it goes, and hands it on when moved, so that no path out
// of a function (a failure included) leaks one or closes one twice.

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace ostrel {

class AutocloseFd {
 public:
  AutocloseFd() = default;
  explicit AutocloseFd(int fd) : fd_(fd) {}
  AutocloseFd(AutocloseFd&& other) noexcept : fd_(other.release()) {}
  AutocloseFd& operator=(AutocloseFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  AutocloseFd(const AutocloseFd&) = delete;
  AutocloseFd& operator=(const AutocloseFd&) = delete;
  ~AutocloseFd() { reset(); }

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor over: this owner no longer closes it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and takes `fd` in its place.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now; returns 0, or the errno close() gave (where a write's
  // delayed failure shows). Closing an owner that holds none gives 0.
  int close() {
    if (fd_ < 0) return 0;
    return ::close(release()) == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

}  // namespace ostrel
