/*
 * Turns off core dumps through a resource limit and a process flag, and builds directory chains
 * one component at a time.
 */
#include "common/exposure.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/failure.h"

namespace ostrel {

namespace {

#if defined(OSTREL_SANITIZED) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

#ifdef NDEBUG
constexpr bool RELEASE = true;
#else
constexpr bool RELEASE = false;
#endif

}  // namespace

void forbid_core_dumps() {
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  if constexpr (RELEASE && !SANITIZED) ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

void create_private_directories(const std::filesystem::path& dir) {
  std::filesystem::path made;
  // For /a/b this tries /, /a, then /a/b; an empty path creates nothing.
  for (const auto& part : dir) {
    made /= part;
    if (::mkdir(made.c_str(), PRIVATE_DIRECTORY_MODE) == 0) continue;
    // Saved now, since the stat() below may overwrite errno.
    const int err = errno;
    struct stat st{};
    if (err == EEXIST && ::stat(made.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // A file or dangling link in the way gives EEXIST, reported as ENOTDIR.
    throw errno_error(err == EEXIST ? ENOTDIR : err, made.string());
  }
}

}  // namespace ostrel
