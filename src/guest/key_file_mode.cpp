/*
 * Checks the permission bits of a private key file and logs a warning when group or others may
 * read it.
 */
#include "guest/key_file_mode.h"

#include <sys/stat.h>

#include <cstdio>
#include <mutex>

#include "common/log.h"

namespace ostrel::guest {

std::optional<std::string> key_file_exposure(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) == 0) return std::nullopt;
  char mode[8];
  // The mask drops the file type bits that st_mode also carries: 0100644 is shown as 0644.
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return "The key file " + path + " can be read by group or others (mode " + mode + "); ssh refuses such keys.";
}

void warn_if_key_file_exposed(const std::string& path) {
  static std::once_flag once;
  std::call_once(once, [&path] {
    if (auto warning = key_file_exposure(path)) log::warning(*warning);
  });
}

}  // namespace ostrel::guest
