#include "create/known_hosts.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "support/log_capture.h"
#include "support/process.h"

namespace ostrel::create {
namespace {

namespace fs = std::filesystem;

const guest::HostKey kNew{"ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAINEWNEWNEWNEWNEWNEWNEWNEWNEWNEWNEWNEWNEWNEWN", ""};
const std::string kOld = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOLDOLDOLDOLDOLDOLDOLDOLDOLDOLDOLDOLDOLDOLDOLD";

using test::TempDir;

// A known_hosts line for `host` hashed by OpenSSH itself (ssh-keygen -H).
std::string hashed_line(const TempDir& dir, const std::string& host) {
  const std::string file = dir.path + "/hash-me";
  test::write_file(file, host + " " + kOld + "\n");
  test::RunResult r = test::run({"ssh-keygen", "-H", "-f", file});
  if (r.status != 0) throw std::runtime_error(r.err);
  std::string line = test::read_file(file);
  fs::remove(file);
  fs::remove(file + ".old");
  return line.substr(0, line.size() - 1);
}

TEST(KnownHosts, HashedTokensAsOpenSshMakesThem) {
  TempDir dir;
  const std::string line = hashed_line(dir, "web-1");
  const std::string token = line.substr(0, line.find(' '));
  ASSERT_TRUE(token.starts_with("|1|")) << line;
  EXPECT_TRUE(token_names(token, "web-1"));
  EXPECT_FALSE(token_names(token, "web-2"));
  EXPECT_FALSE(token_names(token, "web-1 "));
  EXPECT_FALSE(token_names("|1|notbase64|alsonot", "web-1"));
  EXPECT_FALSE(token_names("|1|", "web-1"));
  EXPECT_TRUE(token_names("web-1", "web-1"));
  EXPECT_FALSE(token_names("[web-1]:2222", "web-1"));
  // ssh looks a name up in lower case: a token in another case, or the
  // hash of the lower-case name, names the machine all the same.
  EXPECT_TRUE(token_names("WEB-1", "web-1"));
  EXPECT_TRUE(token_names("web-1", "Web-1"));
  EXPECT_TRUE(token_names(token, "Web-1"));
  const std::string mixed = hashed_line(dir, "Web-2");
  EXPECT_TRUE(token_names(mixed.substr(0, mixed.find(' ')), "Web-2"));
}

// Tokens naming a machine's name or address go, and the line only when none
// is left; everything else stays byte for byte, the machines' lines follow.
TEST(KnownHosts, RewriteTable) {
  TempDir dir;
  const std::string hashed_name = hashed_line(dir, "web-1");
  const std::string hashed_ip = hashed_line(dir, "10.0.0.5");
  const std::string hashed_other = hashed_line(dir, "db-1");
  const std::vector<KnownMachine> machines = {{"web-1", "10.0.0.5", {kNew}}};
  const std::string added = "web-1,10.0.0.5 " + kNew.type + " " + kNew.base64 + "\n";
  struct Case {
    const char* name;
    std::string old, expected;
  };
  const Case cases[] = {
      {"no file", "", added},
      {"plain name and address", "web-1,10.0.0.5 " + kOld + "\n", added},
      {"other tokens kept", "db-1,web-1,10.0.0.9 " + kOld + " a comment\n", "db-1,10.0.0.9 " + kOld + " a comment\n" + added},
      {"address alone", "10.0.0.5 " + kOld + "\n", added},
      {"similar names kept", "web-10,10.0.0.50,[web-1]:2222,!web-1,web-* " + kOld + "\n",
       "web-10,10.0.0.50,[web-1]:2222,!web-1,web-* " + kOld + "\n" + added},
      {"hashed name", hashed_name + "\n", added},
      {"hashed address", hashed_ip + "\n" + hashed_other + "\n", hashed_other + "\n" + added},
      {"markers kept", "@cert-authority *.lab " + kOld + "\n@revoked web-1 " + kOld + "\n",
       "@cert-authority *.lab " + kOld + "\n@revoked web-1 " + kOld + "\n" + added},
      {"comments and blank lines", "# web-1 10.0.0.5\n\n   \n\t# x\n", "# web-1 10.0.0.5\n\n   \n\t# x\n" + added},
      {"no trailing line break", "db-1 " + kOld, "db-1 " + kOld + "\n" + added},
      {"crlf kept", "db-1 " + kOld + "\r\nweb-1,db-2 " + kOld + "\r\n", "db-1 " + kOld + "\r\ndb-2 " + kOld + "\r\n" + added},
      {"leading blanks and tabs kept", "  db-1,web-1\t" + kOld + "\n", "  db-1\t" + kOld + "\n" + added},
      {"a line of garbage", "web-1\n", added},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rewrite_known_hosts(c.old, machines), c.expected);
  }
  // A name ssh could not match as a token: the address alone.
  EXPECT_EQ(rewrite_known_hosts("", {{"web 1", "10.0.0.5", {kNew}}}), "10.0.0.5 " + kNew.type + " " + kNew.base64 + "\n");
  // OpenSSH reads the rewritten file: ssh-keygen -F finds the machine by
  // each of its names, and only in its new line.
  const std::string file = dir.path + "/known_hosts";
  test::write_file(file, rewrite_known_hosts(hashed_name + "\n" + hashed_other + "\n", machines));
  for (const std::string host : {"web-1", "10.0.0.5"}) {
    test::RunResult found = test::run({"ssh-keygen", "-F", host, "-f", file});
    EXPECT_EQ(found.status, 0) << host;
    EXPECT_NE(found.out.find(kNew.base64), std::string::npos) << found.out;
    EXPECT_EQ(found.out.find("OLDOLD"), std::string::npos) << found.out;
  }
}

struct stat stat_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("stat " + path + ": " + std::strerror(errno));
  return st;
}

const std::string kAdded = "web-1,10.0.0.5 " + kNew.type + " " + kNew.base64 + "\n";

// With no line to go the lines are appended to the file itself; with one
// the file is replaced by a rename. Either way the mode stays, a new file
// is its owner's alone, and a link stays a link to the file written.
TEST(KnownHosts, AppendedWhenNoLineHasToGoReplacedWhenOneDoes) {
  struct Case {
    const char* name;
    std::optional<std::string> old;
    mode_t mode;
    bool same_file;
    std::string expected;
  };
  const Case cases[] = {
      {"no file", std::nullopt, 0600, false, kAdded},
      {"no line to go", "db-1 " + kOld + "\n", 0640, true, "db-1 " + kOld + "\n" + kAdded},
      {"a last line without its break", "db-1 " + kOld, 0644, true, "db-1 " + kOld + "\n" + kAdded},
      {"an empty file", "", 0640, true, kAdded},
      {"a line to go", "web-1 " + kOld + "\ndb-1 " + kOld + "\n", 0640, false, "db-1 " + kOld + "\n" + kAdded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir.path + "/known_hosts";
    ino_t before = 0;
    if (c.old) {
      test::write_file(file, *c.old);
      ::chmod(file.c_str(), c.mode);
      before = stat_of(file).st_ino;
    }
    fs::create_symlink(file, dir.path + "/link");
    {
      test::LogCapture logs;
      EXPECT_TRUE(write_known_hosts(dir.path + "/link", {{"web-1", "10.0.0.5", {kNew}}}));
      EXPECT_EQ(logs.lines(), std::vector<std::string>{"INFO Host keys written to " + dir.path +
                                                       "/link: 1 key of 1 machine"});
    }
    EXPECT_TRUE(fs::is_symlink(dir.path + "/link"));
    EXPECT_EQ(test::read_file(file), c.expected);
    EXPECT_EQ(stat_of(file).st_mode & 07777, c.mode);
    if (c.old) EXPECT_EQ(stat_of(file).st_ino == before, c.same_file);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 2);  // no temporary left
  }
}

// Run by root on another user's file (sudo), the file stays that user's,
// group and mode included. Where the owner cannot be kept (a user whose
// file's group is not theirs), nothing is written.
TEST(KnownHosts, TheOwnerAndGroupStay) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to own a file as another user";
  TempDir dir;
  const std::string file = dir.path + "/known_hosts";
  const std::string old = "web-1 " + kOld + "\ndb-1 " + kOld + "\n";
  test::write_file(file, old);
  ASSERT_EQ(::chown(file.c_str(), 4242, 4343), 0);
  ::chmod(file.c_str(), 0644);
  {
    test::LogCapture logs;
    EXPECT_TRUE(write_known_hosts(file, {{"web-1", "10.0.0.5", {kNew}}}));
  }
  EXPECT_EQ(test::read_file(file), "db-1 " + kOld + "\n" + kAdded);
  EXPECT_EQ(stat_of(file).st_uid, 4242u);
  EXPECT_EQ(stat_of(file).st_gid, 4343u);
  EXPECT_EQ(stat_of(file).st_mode & 07777, 0644u);

  // User 4242, in no group but its own, on its file whose group is root's.
  test::write_file(file, old);
  ASSERT_EQ(::chown(file.c_str(), 4242, 0), 0);
  ::chmod(dir.path.c_str(), 0777);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(report[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(4242) != 0 || ::setuid(4242) != 0) _exit(2);
    std::string lines;
    bool written;
    {
      test::LogCapture logs;
      written = write_known_hosts(file, {{"web-1", "10.0.0.5", {kNew}}});
      for (const auto& line : logs.lines()) lines += line + "\n";
    }
    if (::write(report[1], lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) _exit(3);
    _exit(written ? 0 : 1);
  }
  ::close(report[1]);
  std::string lines;
  char buffer[4096];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) lines.append(buffer, static_cast<size_t>(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(lines, "WARNING known_hosts file '" + file +
                       "' not written: its owner and group cannot be kept: Operation not permitted; the file is as it "
                       "was\n");
  EXPECT_EQ(test::read_file(file), old);
  EXPECT_EQ(stat_of(file).st_gid, 0u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

// Another program (ssh meeting a new host) appends lines while the tool
// writes the file again and again, both by appending and by replacing it:
// every line appended is there once, and so are the machines' lines.
TEST(KnownHosts, NoLineAnotherProgramAppendsIsLost) {
  TempDir dir;
  const std::string file = dir.path + "/known_hosts";
  test::write_file(file, "db-1 " + kOld + "\n");
  std::atomic<bool> stop = false;
  std::atomic<int> appended = 0;
  std::thread other([&] {
    // As ssh adds a host, or a shell's echo >>: open, append one line,
    // close.
    for (int k = 1; !stop; ++k) {
      const std::string line = "other-" + std::to_string(k) + " " + kOld + "\n";
      int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd < 0) continue;
      if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) ++appended;
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  test::LogCapture logs;
  constexpr int ROUNDS = 40;
  for (int round = 0; round < ROUNDS; ++round) {
    // Even rounds add a machine (appended); odd ones give web-1 a new key,
    // so that its old line has to go (replaced).
    const std::string name = round % 2 ? "web-1" : "new-" + std::to_string(round);
    const guest::HostKey key{kNew.type, kNew.base64.substr(0, kNew.base64.size() - 2) + std::to_string(round % 10) + "A", ""};
    EXPECT_TRUE(write_known_hosts(file, {{name, "10.1.0." + std::to_string(round), {key}}}));
  }
  stop = true;
  other.join();
  std::map<std::string, int> seen;
  std::istringstream text(test::read_file(file));
  for (std::string line; std::getline(text, line);) ++seen[line.substr(0, line.find(' '))];
  int found = 0;
  std::string missing;
  for (int k = 1; k <= appended; ++k) {
    if (seen.count("other-" + std::to_string(k)))
      ++found;
    else
      missing += " " + std::to_string(k);
  }
  std::cout << appended << " lines appended by the other program, " << found << " found\n";
  EXPECT_EQ(found, appended) << "missing:" << missing;
  for (const auto& [host, count] : seen) EXPECT_EQ(count, 1) << host;
  EXPECT_EQ(seen.count("db-1"), 1u);
  for (int round = 0; round < ROUNDS; round += 2) EXPECT_EQ(seen.count("new-" + std::to_string(round) + ",10.1.0." + std::to_string(round)), 1u);
  EXPECT_EQ(seen.count("web-1,10.1.0." + std::to_string(ROUNDS - 1)), 1u);
  for (const auto& r : logs.records()) EXPECT_NE(r.level, log::Level::Warning) << r.text;
}

// A failure is one WARNING and the old file stays.
TEST(KnownHosts, AFailureLeavesTheFileAsItWas) {
  TempDir dir;
  const std::vector<KnownMachine> machines = {{"web-1", "10.0.0.5", {kNew}}};
  const std::string file = dir.path + "/known_hosts";
  test::write_file(file, "db-1 " + kOld + "\n");
  const std::string locked = dir.path + "/locked";
  fs::create_directory(locked);
  test::write_file(locked + "/known_hosts", "web-1 " + kOld + "\n");
  ::chmod(locked.c_str(), 0500);
  test::LogCapture logs;
  // Root writes anywhere; a directory that is no directory fails for all.
  const std::string target = getuid() == 0 ? file + "/below" : locked + "/known_hosts";
  EXPECT_FALSE(write_known_hosts(target, machines));
  ::chmod(locked.c_str(), 0700);
  size_t warnings = 0;
  for (const auto& r : logs.records())
    if (r.level == log::Level::Warning) {
      ++warnings;
      EXPECT_TRUE(r.text.starts_with("known_hosts file '" + target + "' not written: ")) << r.text;
    }
  EXPECT_EQ(warnings, 1u);
  EXPECT_EQ(test::read_file(locked + "/known_hosts"), "web-1 " + kOld + "\n");
  EXPECT_EQ(test::read_file(file), "db-1 " + kOld + "\n");
}

}  // namespace
}  // namespace ostrel::create
