// The descriptor owner: each descriptor closed exactly once, by whoever
// holds it last.

#include "common/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace ostrel {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int open_null() {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

TEST(AutocloseFd, TheLastHolderClosesItOnce) {
  const int fd = open_null();
  {
    AutocloseFd first(fd);
    AutocloseFd second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.fd(), fd);
    std::vector<AutocloseFd> held;
    held.push_back(std::move(second));  // a container's moves too
    EXPECT_TRUE(is_open(fd));
  }
  EXPECT_FALSE(is_open(fd));
}

TEST(AutocloseFd, AssigningClosesTheDescriptorHeldBefore) {
  const int old_fd = open_null();
  const int new_fd = open_null();
  AutocloseFd owner(old_fd);
  owner = AutocloseFd(new_fd);
  EXPECT_FALSE(is_open(old_fd));
  EXPECT_TRUE(is_open(new_fd));
  AutocloseFd& same = owner;
  owner = std::move(same);  // a move onto itself keeps it
  EXPECT_TRUE(is_open(new_fd));
  owner.reset();
  EXPECT_FALSE(is_open(new_fd));
}

TEST(AutocloseFd, ReleaseHandsItOverAndCloseSaysHowItWent) {
  const int fd = open_null();
  {
    AutocloseFd owner(fd);
    EXPECT_EQ(owner.release(), fd);
  }
  EXPECT_TRUE(is_open(fd));
  AutocloseFd owner(fd);
  EXPECT_EQ(owner.close(), 0);
  EXPECT_FALSE(is_open(fd));
  EXPECT_EQ(owner.close(), 0);  // nothing held
  // A descriptor someone else closed already: close() reports it.
  const int stolen = open_null();
  AutocloseFd twice(stolen);
  ::close(stolen);
  EXPECT_EQ(twice.close(), EBADF);
}

}  // namespace
}  // namespace ostrel
