// Hand-made and hostile configuration files met by the whole program, and a
// save into a full file system. Each must end in a clear failure within a
// bounded time, never a crash or a hang.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "config/envelope.h"
#include "config/json_writer.h"
#include "support/faults.h"
#include "support/process.h"

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string sealed_config() {
  ConfigRecord record{{"server", "127.0.0.1"},     {"user", "root"},
                      {"password", config::seal_envelope(Secret(std::string_view("pw")),
                                                         Secret(std::string_view("pp")))},
                      {"insecure", true},          {"datacenter", "DC0"},
                      {"datastore", "datastore1"}, {"resource_pool", nullptr}};
  return config::write_json(record);
}

// Configuration files that cannot be loaded: each command that loads one
// fails with status 1, names the file on standard error, and neither hangs
// nor aborts.
TEST(Files, ConfigurationsThatCannotBeLoaded) {
  struct Case {
    std::string title;
    std::function<void(const std::string& path)> make;
    bool drop_dac = false;
    std::string expected;  // on standard error
  };
  const Case cases[] = {
      {"a directory", [](const std::string& p) { fs::create_directory(p); }, false,
       "Is a directory"},
      {"no read permission (root without DAC override)",
       [](const std::string& p) {
         write_file(p, sealed_config());
         chmod(p.c_str(), 0);
       },
       true, "Permission denied"},
      {"not UTF-8", [](const std::string& p) { write_file(p, "{\"server\": \"caf\xe9\"}"); },
       false, "not valid JSON"},
      {"empty", [](const std::string& p) { write_file(p, ""); }, false, "not valid JSON"},
      {"a FIFO", [](const std::string& p) { mkfifo(p.c_str(), 0600); }, false, "config.json"},
      {"a device that never ends",
       [](const std::string& p) { (void)symlink("/dev/zero", p.c_str()); }, false, "config.json"},
  };
  for (const auto& c : cases) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"create", "ubuntu", "web"}, std::vector<std::string>{"config"}}) {
      SCOPED_TRACE(c.title + " / " + args[0]);
      TempHome home;
      fs::create_directories(home.path + "/.ostrel");
      const std::string path = home.path + "/.ostrel/config.json";
      c.make(path);
      RunOptions o;
      o.stdin_text = "pp\nexit\n";
      o.limit = 30s;
      RunResult r = c.drop_dac ? ostrel_without_dac(home, args, o) : home.ostrel(args, o);
      expect_clean_end(r, c.title);
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
      EXPECT_EQ(r.out.find("Connected to"), std::string::npos);
    }
  }
}

// A console edit saved into a full file system: the save fails with a
// description on standard error (status 1), and the old file stays whole,
// with no temporary file left beside it.
TEST(Files, SaveIntoAFullFileSystemKeepsTheOldFile) {
  enter_private_mounts();
  TempHome home;
  const std::string workdir = home.path + "/.ostrel";
  fs::create_directories(workdir);
  ASSERT_EQ(mount("none", workdir.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
  // The logs live on a file system of their own that has room.
  fs::create_directories(workdir + "/logs");
  ASSERT_EQ(mount("none", (workdir + "/logs").c_str(), "tmpfs", 0, "size=4m"), 0);
  const std::string old_text = sealed_config();
  write_file(workdir + "/config.json", old_text);
  {
    std::ofstream filler(workdir + "/filler", std::ios::binary);
    std::string block(4096, 'x');
    while (filler.write(block.data(), block.size()) && filler.flush()) {
    }
  }
  RunOptions o;
  o.stdin_text = "edit datastore " + std::string(8000, 'd') + "\nexit\n";
  o.limit = 30s;
  RunResult r = home.ostrel({"config"}, o);
  expect_clean_end(r, "full file system");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("Saving: " + workdir + "/config.json;"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(workdir + "/config.json"), old_text);
  for (const auto& e : fs::directory_iterator(workdir)) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "config.json" || name == "filler" || name == "logs") << name;
  }
  umount2((workdir + "/logs").c_str(), MNT_DETACH);
  umount2(workdir.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace ostrel::test
