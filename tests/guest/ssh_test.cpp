// The SSH shell layer against real sshd guests.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/failure.h"
#include "guest/ssh.h"
#include "support/guests.h"
#include "support/process.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::GuestOptions;
using test::GuestPool;
using test::KeyType;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A temporary working directory holding the key file "rsa".
struct KeyDir {
  explicit KeyDir(const GuestPool& pool, KeyType type = KeyType::Rsa) {
    std::string tmpl = (fs::temp_directory_path() / "ostrel-keydir-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path = tmpl;
    pool.write_key(path, type);
  }
  ~KeyDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string rsa() const { return path + "/rsa"; }
  std::string path;
};

ssh::Params params_for(const GuestPool& pool, int k, const KeyDir& keys) {
  ssh::Params p;
  p.host = pool.ip(k);
  p.key_file = keys.rsa();
  return p;
}

class SshTest : public ::testing::Test {
 protected:
  GuestPool pool{1};
  KeyDir keys{pool};
  std::unique_ptr<ssh::Shell> open() { return ssh::open(params_for(pool, 1, keys)); }
};

TEST_F(SshTest, OpensWithEachKeyFormat) {
  for (KeyType type : {KeyType::Rsa, KeyType::Ecdsa, KeyType::Ed25519, KeyType::RsaPem}) {
    SCOPED_TRACE(static_cast<int>(type));
    KeyDir dir(pool, type);
    auto shell = ssh::open(params_for(pool, 1, dir));
    EXPECT_EQ(shell->send_wait("whoami"), "root");
    EXPECT_TRUE(shell->is_alive());
    shell->close();
  }
}

TEST_F(SshTest, SendsReturnOutputWithoutEchoOrPrompt) {
  auto shell = open();
  struct Case {
    const char* command;
    const char* text;
  } cases[] = {
      {"echo hi", "hi"},
      {"true", ""},
      {"printf 'a\\nb\\n\\nc\\n'", "a\nb\n\nc"},
      {"printf 'no line break'", "no line break"},
      {"printf 'x\\377y\\n'", "x\xef\xbf\xbdy"},
      {"printf 'crlf\\r\\n'", "crlf"},
      {"echo 'root@guest:~# '; echo '$ '", "root@guest:~# \n$ "},
      {"echo \"$PS1\" | wc -l", "1"},
      {"echo out; echo err >&2", "out\nerr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(shell->send_wait(c.command), c.text);
    EXPECT_EQ(shell->send_timed(c.command, 120.0s), c.text);
  }
}

}  // namespace
}  // namespace ostrel
