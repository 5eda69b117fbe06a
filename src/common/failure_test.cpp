#include "common/failure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace ostrel {
namespace {

// The message names the system's reason and the path as a literal, so that
// a path holding a quote or a line break stays readable and whole on one
// line.
TEST(ErrnoError, NamesTheReasonAndThePathInQuotedForm) {
  struct Case {
    int err;
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {ENOENT, "/home/a/.ostrel/config.json",
       "[Errno 2] No such file or directory: '/home/a/.ostrel/config.json'"},
      {EISDIR, "", "[Errno 21] Is a directory: ''"},
      {EACCES, "it's.yml", "[Errno 13] Permission denied: \"it's.yml\""},
      {ENAMETOOLONG, "logs/a\nb.log", "[Errno 36] File name too long: 'logs/a\\nb.log'"},
  };
  for (const auto& c : cases) {
    const FileError e = errno_error(c.err, c.path);
    EXPECT_EQ(e.kind(), "OSError");
    EXPECT_EQ(std::string(e.what()), c.message);
  }
}

// The trace begins where the call failed, not in the helper.
TEST(ErrnoError, ArisesWhereItIsCalled) {
  const unsigned line = __LINE__ + 1;
  const FileError e = errno_error(ENOENT, "x");
  ASSERT_EQ(e.places().size(), 1u);
  EXPECT_EQ(e.places().front().line, line);
  EXPECT_EQ(e.places().front().file, "src/common/failure_test.cpp");
}

}  // namespace
}  // namespace ostrel
