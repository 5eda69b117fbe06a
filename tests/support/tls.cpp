#include "support/tls.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace ostrel::test {

void trust_ca_in_this_process(const std::string& pem_path) {
  static bool private_mounts = false;
  if (!private_mounts) {
    if (unshare(CLONE_NEWNS) != 0)
      throw std::runtime_error(std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno));
    // Without this, the bind mount below would propagate to the machine.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      throw std::runtime_error(std::string("making / private: ") + std::strerror(errno));
    private_mounts = true;
  }
  // Replace rather than stack: a mount stacked on the previous one would make
  // the previous PEM file a mount point, which then cannot be deleted.
  static bool mounted = false;
  if (mounted && umount2(SYSTEM_CA_BUNDLE, MNT_DETACH) != 0)
    throw std::runtime_error(std::string("unmounting the previous CA: ") + std::strerror(errno));
  mounted = false;
  if (mount(pem_path.c_str(), SYSTEM_CA_BUNDLE, nullptr, MS_BIND, nullptr) != 0)
    throw std::runtime_error("bind-mounting " + pem_path + " over " + SYSTEM_CA_BUNDLE + ": " +
                             std::strerror(errno));
  mounted = true;
}

}  // namespace ostrel::test
