#include "guest/host_keys.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "support/process.h"

namespace ostrel::guest {
namespace {

namespace fs = std::filesystem;

struct KeyFiles {
  KeyFiles() {
    std::string tmpl = (fs::temp_directory_path() / "ostrel-host-keys-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    dir = tmpl;
  }
  ~KeyFiles() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // A new key of this type: its public key line and ssh-keygen's SHA256
  // fingerprint of it.
  std::pair<std::string, std::string> make(const std::vector<std::string>& type_args) {
    const std::string path = dir + "/key" + std::to_string(++made);
    std::vector<std::string> argv = {"ssh-keygen", "-q", "-N", "", "-C", "a comment", "-f", path};
    argv.insert(argv.begin() + 2, type_args.begin(), type_args.end());
    auto r = test::run(argv);
    if (r.status != 0) throw std::runtime_error(r.err);
    std::string line = test::read_file(path + ".pub");
    line.pop_back();
    auto fp = test::run({"ssh-keygen", "-l", "-E", "sha256", "-f", path + ".pub"});
    std::string fingerprint = fp.out.substr(fp.out.find("SHA256:"));
    return {line, fingerprint.substr(0, fingerprint.find(' '))};
  }
  std::string dir;
  int made = 0;
};

// The fingerprint is OpenSSH's own (base64 of the SHA-256 without padding),
// for every type a guest's sshd holds; the comment plays no part.
TEST(HostKeys, FingerprintsAsOpenSshGivesThem) {
  KeyFiles keys;
  for (const auto& type : std::vector<std::vector<std::string>>{
           {"-t", "ed25519"}, {"-t", "ecdsa", "-b", "256"}, {"-t", "ecdsa", "-b", "521"}, {"-t", "rsa", "-b", "2048"}}) {
    auto [line, fingerprint] = keys.make(type);
    SCOPED_TRACE(line);
    auto key = parse_public_key(line);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->fingerprint, fingerprint);
    EXPECT_EQ(key->type + " " + key->base64 + " a comment", line);
    EXPECT_EQ(key->fingerprint.find('='), std::string::npos);
  }
}

TEST(HostKeys, PublicKeyLinesThatAreNone) {
  KeyFiles keys;
  const std::string line = keys.make({"-t", "ed25519"}).first;
  const std::string base64 = parse_public_key(line).value().base64;
  for (const std::string& bad : std::vector<std::string>{
           "",
           "ssh-ed25519",
           "ssh-rsa " + base64,         // the blob names another type
           "ssh-foo " + base64,         // a type that is none
           "ssh-ed25519 " + base64.substr(1),  // not base64 any more
           "ssh-ed25519 AAAA",          // too short to hold a type
           "ssh-ed25519 " + base64 + "@@",
       }) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_public_key(bad));
  }
}

// sshd's HostKey files count; the .pub files of /etc/ssh only where sshd
// gave none. Each key once, in order; lines that are no key are passed over.
TEST(HostKeys, AnswerOfTheKeyRead) {
  KeyFiles keys;
  const auto a = keys.make({"-t", "ed25519"});
  const auto b = keys.make({"-t", "ecdsa", "-b", "256"});
  const auto c = keys.make({"-t", "ed25519"});
  auto fps = [](const std::vector<HostKey>& found) { return fingerprints(found); };
  EXPECT_EQ(fps(host_keys_of("sshd " + a.first + "\nsshd " + b.first + "\nfile " + c.first + "\n")),
            (std::vector<std::string>{a.second, b.second}));
  EXPECT_EQ(fps(host_keys_of("sshd " + b.first + "\r\nsshd " + b.first + "\nsshd garbage\nfile " + a.first)),
            (std::vector<std::string>{b.second}));
  EXPECT_EQ(fps(host_keys_of("sshd garbage\nfile " + c.first + "\nfile " + a.first + "\n")),
            (std::vector<std::string>{c.second, a.second}));
  EXPECT_TRUE(host_keys_of("").empty());
  EXPECT_TRUE(host_keys_of("sh: sshd: not found\n").empty());
}

}  // namespace
}  // namespace ostrel::guest
