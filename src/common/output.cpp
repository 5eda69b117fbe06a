/*
 * Writes text straight to a file descriptor, with no buffer of its own.
 */
#include "common/output.h"

#include <unistd.h>

#include <cerrno>

namespace ostrel {

void print(std::string_view text) { write_all(STDOUT_FILENO, text); }

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A write may take only part of the text; the loop goes on with the rest.
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace ostrel
