/*
 * Supports fault tests by checking a finished run for signs of a crash, starting the tool with
 * reduced capabilities, detaching mounts and counting entries under /proc.
 */
#include "support/faults.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace ostrel::test {

namespace fs = std::filesystem;

// An ordinary non-zero exit status passes. The two texts are what the C++ runtime prints for an
// uncaught exception and what sanitizer reports contain.
void expect_clean_end(const RunResult& r, const std::string& what) {
  EXPECT_NE(r.status, -1) << what << ": killed (a hang or a crash)\n" << r.out << r.err;
  EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << what << "\n" << r.err;
  EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << what << "\n" << r.err;
}

RunResult ostrel_without_dac(const TempHome& home, std::vector<std::string> args,
                             RunOptions options) {
  // Root would regain the capabilities at exec, but the bounding set limits that gain, so they
  // must be dropped there.
  std::vector<std::string> argv = {"setpriv", "--bounding-set", "-dac_override,-dac_read_search",
                                   "--inh-caps", "-all", "--", OSTREL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  options.env["HOME"] = home.path;
  if (options.cwd.empty()) options.cwd = home.path;
  return run(argv, options);
}

void enter_private_mounts() {
  if (unshare(CLONE_NEWNS) != 0)
    throw std::runtime_error(std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno));
  // A new namespace keeps the propagation type of the mounts it copies, so shared ones would still
  // pass changes back without this recursive step.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    throw std::runtime_error(std::string("making / private: ") + std::strerror(errno));
}

namespace {
int entries(const std::string& dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}
std::string proc(int pid) { return pid ? "/proc/" + std::to_string(pid) : "/proc/self"; }
}  // namespace

int open_fds(int pid) { return entries(proc(pid) + "/fd") - (pid ? 0 : 1); }  // less the iterator's own
int threads(int pid) { return entries(proc(pid) + "/task"); }

}  // namespace ostrel::test
