#include "create/known_hosts.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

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

// Replaced whole by a rename, the mode kept, through a link; a failure is
// one WARNING and the old file stays.
TEST(KnownHosts, FileReplacedWholeOrNotAtAll) {
  TempDir dir;
  const std::vector<KnownMachine> machines = {{"web-1", "10.0.0.5", {kNew}}};
  const std::string file = dir.path + "/known_hosts";
  test::write_file(file, "db-1 " + kOld + "\n");
  ::chmod(file.c_str(), 0640);
  fs::create_symlink(file, dir.path + "/link");
  {
    test::LogCapture logs;
    EXPECT_TRUE(write_known_hosts(dir.path + "/link", machines));
  }
  EXPECT_TRUE(fs::is_symlink(dir.path + "/link"));
  EXPECT_EQ(test::read_file(file), "db-1 " + kOld + "\n" + "web-1,10.0.0.5 " + kNew.type + " " + kNew.base64 + "\n");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  const std::string fresh = dir.path + "/fresh";
  EXPECT_TRUE(write_known_hosts(fresh, machines));
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  const std::string locked = dir.path + "/locked";
  fs::create_directory(locked);
  test::write_file(locked + "/known_hosts", "db-1 " + kOld + "\n");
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
  EXPECT_EQ(test::read_file(locked + "/known_hosts"), "db-1 " + kOld + "\n");
  EXPECT_EQ(test::read_file(file).find("db-1 "), 0u);
}

}  // namespace
}  // namespace ostrel::create
