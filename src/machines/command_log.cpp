/*
 * Turns a stem into an escaped file name and tries numbered variants until an exclusive create
 * succeeds, handing the caller an open descriptor.
 */
#include "machines/command_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/exposure.h"
#include "common/failure.h"
#include "common/runtime.h"
#include "server/entity_name.h"

namespace ostrel::machines {

std::string file_name_of(const std::string& name) { return vim::escaped_name(name); }

int claim_command_log(const std::string& stem) {
  const auto dir = runtime().logdir / "by-new_name";
  const std::string base = file_name_of(stem);
  for (unsigned long k = 0;; ++k) {
    std::string file = k == 0 ? base + ".log" : base + " (" + std::to_string(k) + ").log";
    // O_EXCL makes the existence test and the create one step. With "web.log" present, k = 1 tries
    // "web (1).log".
    int fd = ::open((dir / file).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC,
                    PRIVATE_FILE_MODE);
    if (fd >= 0) return fd;
    const int err = errno;
    if (err != EEXIST) throw errno_error(err, (dir / file).string());
  }
}

}  // namespace ostrel::machines
