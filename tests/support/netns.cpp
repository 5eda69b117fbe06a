/*
 * Moves the test process into a network namespace of its own and brings up loopback there, once
 * per process; a failed step aborts.
 */
#include "support/netns.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ostrel::test {

void enter_private_network() {
  static bool done = false;
  if (done) return;
  if (unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "unshare(CLONE_NEWNET): %s (the tests need root)\n", std::strerror(errno));
    std::abort();
  }
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) != 0) std::abort();
  // A new namespace starts with loopback down. The flags read above are kept and only these two
  // added.
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) std::abort();
  close(s);
  done = true;
}

}  // namespace ostrel::test
