#pragma once
// What the process shows of its memory and files to the rest of the
// machine: no core dumps (they would hold the server password and the root
// passwords of the guests in work), and directories and files of its own
// that only the user can read.

#include <sys/types.h>

#include <filesystem>

namespace ostrel {

// The mode of every file the program creates: the logs hold every plan
// command and its output, which may carry a token.
inline constexpr mode_t PRIVATE_FILE_MODE = 0600;
inline constexpr mode_t PRIVATE_DIRECTORY_MODE = 0700;

// Sets the core file size limit to 0, soft and hard, so that neither this
// process nor a program it starts can raise it again. In release builds the
// process is also made undumpable (no core, no ptrace attach by the same
// user, /proc/self owned by root); sanitizer builds stay dumpable, since
// LeakSanitizer traces the process. Failures are ignored: the program runs
// as it would without these limits.
void forbid_core_dumps();

// Creates `dir` and every missing directory above it with mode 0700.
// Directories that exist are left as they are; a file in the way, or any
// other failure, raises FileError naming the path.
void create_private_directories(const std::filesystem::path& dir);

}  // namespace ostrel
