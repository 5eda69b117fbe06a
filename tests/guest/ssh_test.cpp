// The SSH shell layer against real sshd guests.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <algorithm>

#include "common/failure.h"
#include "guest/login.h"
#include "guest/question_probe.h"
#include "guest/ssh.h"
#include "support/guests.h"
#include "support/log_capture.h"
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
  p.name = "web-" + std::to_string(k);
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


// A command that waits for input returns after the quiet time, and the next
// line answers it.
TEST_F(SshTest, TimedSendAnswersAQuestionWithTheNextLine) {
  auto shell = open();
  auto start = Clock::now();
  EXPECT_EQ(shell->send_timed("read -r x; echo \"got $x\"", 120.0s), "");
  double waited = seconds_since(start);
  EXPECT_GE(waited, 1.9);
  EXPECT_LT(waited, 10.0);
  EXPECT_EQ(shell->send_timed("hello there", 120.0s), "got hello there");

  // A question printed without a line break, as installers ask.
  EXPECT_EQ(shell->send_timed("read -r -p 'Continue? [y/N] ' a", 120.0s), "Continue? [y/N] ");
  EXPECT_EQ(shell->send_timed("y", 120.0s), "");
  EXPECT_EQ(shell->send_wait("echo \"answer=$a\""), "answer=y");

  // Questions asked by other programs than the shell, on standard input or
  // on the terminal itself, after some silence.
  EXPECT_EQ(shell->send_timed("sleep 1; head -n 1 | tr a-z A-Z", 120.0s), "");
  EXPECT_EQ(shell->send_timed("shout", 120.0s), "SHOUT");
  EXPECT_EQ(shell->send_timed("sh -c 'read a < /dev/tty; echo \"tty:$a\"'", 120.0s), "");
  EXPECT_EQ(shell->send_timed("typed", 120.0s), "tty:typed");
}

TEST_F(SshTest, SlowCommands) {
  auto shell = open();
  // Printing now and then, each pause shorter than the quiet time.
  auto start = Clock::now();
  EXPECT_EQ(shell->send_timed("echo start; sleep 1; echo middle; sleep 1.5; echo done", 120.0s),
            "start\nmiddle\ndone");
  EXPECT_GE(seconds_since(start), 2.4);
  // The prompt-waiting send waits through any silence.
  EXPECT_EQ(shell->send_wait("sleep 3; echo done"), "done");

  // Silent for longer than the quiet time without waiting for input: the
  // timed send waits on for the prompt.
  // Ending right at the quiet time is the narrowest case.
  for (const char* command : {"sleep 3; echo late", "sleep 3 | cat; echo late", "(sleep 3); echo late",
                              "sleep 2; echo late", "sleep 2.05; echo late"}) {
    SCOPED_TRACE(command);
    start = Clock::now();
    EXPECT_EQ(shell->send_timed(command, 120.0s), "late");
    EXPECT_GE(seconds_since(start), 2.0);
    EXPECT_LT(seconds_since(start), 6.0);
  }
  EXPECT_EQ(shell->send_timed("echo next", 120.0s), "next");
}

TEST_F(SshTest, TimedSendStopsAtTheReadLimit) {
  auto shell = open();
  auto start = Clock::now();
  std::string text = shell->send_timed("while :; do echo tick; sleep 0.2; done", 1.5s);
  double waited = seconds_since(start);
  EXPECT_GE(waited, 1.5);
  EXPECT_LT(waited, 3.0);
  EXPECT_NE(text.find("tick\ntick"), std::string::npos) << text;
  EXPECT_TRUE(shell->is_alive());

  auto silent = open();
  start = Clock::now();
  EXPECT_EQ(silent->send_timed("sleep 30", 3.0s), "");
  waited = seconds_since(start);
  EXPECT_GE(waited, 3.0);
  EXPECT_LT(waited, 4.5);
}

// A prompt-like text the command prints does not end its output early.
TEST_F(SshTest, PromptLookalikesDoNotEndTheOutput) {
  auto shell = open();
  EXPECT_EQ(shell->send_timed("printf 'root@web:~# '; sleep 0.5; printf '$ '; sleep 0.5; echo end", 120.0s),
            "root@web:~# $ end");
  // Even the session's own prompt shape with another token.
  EXPECT_EQ(shell->send_wait("printf 'ostrel-0123456789abcdef$ '; sleep 0.5; echo end"),
            "ostrel-0123456789abcdef$ end");
}

TEST_F(SshTest, LongAndLargeOutput) {
  auto shell = open();
  std::string long_word(5000, 'x');
  EXPECT_EQ(shell->send_wait("echo " + long_word), long_word);
  std::string lines = shell->send_timed("seq 1 20000", 120.0s);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 19999);
  EXPECT_EQ(lines.substr(lines.size() - 6), "\n20000");
}

TEST_F(SshTest, IsAliveAndClose) {
  auto shell = open();
  EXPECT_TRUE(shell->is_alive());
  shell->close();
  EXPECT_FALSE(shell->is_alive());
  shell->close();  // a second close does nothing
  EXPECT_THROW(shell->send_wait("echo hi"), SshError);

  auto other = open();
  EXPECT_TRUE(other->is_alive());
  pool.stop_sshd(1);
  // The connection's end reaches the client a moment later.
  auto deadline = Clock::now() + 5s;
  while (other->is_alive() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(other->is_alive());
  EXPECT_THROW(other->send_timed("echo hi", 5.0s), SshError);
}

TEST_F(SshTest, SessionsOfTwoThreadsAreIndependent) {
  GuestPool two(2);
  KeyDir dir(two);
  std::string results[2];
  auto work = [&](int k) {
    auto shell = ssh::open(params_for(two, k, dir));
    std::string all;
    for (int i = 0; i < 50; ++i) all += shell->send_timed("echo " + std::to_string(k * 1000 + i), 120.0s) + ",";
    shell->close();
    results[k - 1] = all;
  };
  std::thread a(work, 1), b(work, 2);
  a.join();
  b.join();
  for (int k = 1; k <= 2; ++k) {
    std::string want;
    for (int i = 0; i < 50; ++i) want += std::to_string(k * 1000 + i) + ",";
    EXPECT_EQ(results[k - 1], want);
  }
}

// Nothing a session runs reaches the guest's shell history, although the
// guest's own set-up records every command at once (checked with the system
// ssh client first).
TEST_F(SshTest, NothingReachesTheShellHistory) {
  test::RunResult plain = test::run({"ssh", "-tt", "-F", "/dev/null", "-i", keys.rsa(), "-o", "BatchMode=yes",
                                     "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                     "root@" + pool.ip(1)},
                                    {.stdin_text = "echo control-line-7\nexit\n", .limit = 30s});
  ASSERT_NE(test::read_file(pool.guest_root_dir(1) + "/.bash_history").find("control-line-7"),
            std::string::npos)
      << plain.out << plain.err;

  const std::string secret = "S3cretPassw0rd";
  auto shell = open();
  shell->send_wait("echo 'root:" + secret + "' | cat > /dev/null");
  shell->send_timed("echo " + secret + " > /dev/null", 120.0s);
  shell->close();
  auto abrupt = open();
  abrupt->send_wait("echo 'root:" + secret + "' | cat > /dev/null");
  pool.stop_sshd(1);  // the shell is killed, not logged out
  abrupt.reset();
  pool.start_sshd(1);
  auto after = open();  // a later session's start does not flush anything either
  after->close();
  // A shell writes its history as it exits: look once every shell is gone.
  ASSERT_TRUE(pool.wait_sessions_ended(1));

  for (const auto& entry : fs::recursive_directory_iterator(pool.guest_root_dir(1))) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(test::read_file(entry.path().string()).find(secret), std::string::npos) << entry.path();
  }
}

// Questions asked by a thread other than the main one, and by a command on a
// terminal of its own (as sudo's use_pty runs it), are answered by the next
// line. Each command gives up after 30 s, printing "unanswered", should the
// probe take it for work.
TEST_F(SshTest, QuestionsOfOtherThreadsAndTerminalsAreAnswered) {
  auto shell = open();
  struct Case {
    const char* name;
    const char* command;
    const char* answer;
    const char* output;
  } cases[] = {
      {"thread", "python3 -c 'import sys, threading, select\n"
                 "def ask():\n"
                 "    ready = select.select([sys.stdin], [], [], 30)[0]\n"
                 "    print(\"got \" + sys.stdin.readline().strip() if ready else \"unanswered\")\n"
                 "t = threading.Thread(target=ask); t.start(); t.join()'",
       "from a thread", "got from a thread"},
      {"terminal of its own", "script -q -c 'read -t 30 x && echo \"got $x\" || echo unanswered' /dev/null",
       "on its terminal", "got on its terminal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shell->send_timed(c.command, 120.0s), "");
    std::string out = shell->send_timed(c.answer, 120.0s);
    EXPECT_NE(out.find(c.output), std::string::npos) << out;
    EXPECT_EQ(shell->send_wait("echo next"), "next");
  }
}

// A command that prints more than the output bound: the text kept is the
// first OUTPUT_LIMIT bytes, one WARNING record tells how much was dropped,
// and the prompt after it is still found.
TEST_F(SshTest, OutputBeyondTheBoundIsDropped) {
  auto shell = open();
  test::LogCapture logs;
  const size_t printed = ssh::OUTPUT_LIMIT + 4 * 1024 * 1024 + 12345;
  std::string text = shell->send_wait("head -c " + std::to_string(printed) + " /dev/zero | tr '\\0' x", 120s);
  EXPECT_EQ(text.size(), ssh::OUTPUT_LIMIT);
  EXPECT_EQ(text.find_first_not_of('x'), std::string::npos);
  std::vector<std::string> warnings;
  for (const auto& r : logs.records())
    if (r.level == log::Level::Warning) warnings.push_back(r.text);
  EXPECT_EQ(warnings, (std::vector<std::string>{"[web-1] [SSH] a command printed more than 16 MiB; the " +
                                                std::to_string(printed - ssh::OUTPUT_LIMIT) +
                                                " bytes beyond were dropped"}));
  // Within the bound: all of it, and no record.
  text = shell->send_timed("head -c 1000000 /dev/zero | tr '\\0' y", 120.0s);
  EXPECT_EQ(text, std::string(1000000, 'y'));
  EXPECT_EQ(shell->send_wait("echo next"), "next");
  EXPECT_EQ(logs.records().size(), 1u);
}

// The guest ends the session right after the log-in (a forced command that
// turns root away): SshError, whose text ends with what the guest printed,
// its last bytes when it printed much.
TEST(SshTurnedAway, TheFailureCarriesWhatTheGuestPrinted) {
  struct Case {
    const char* name;
    std::string force_command;
    std::vector<std::string> present, absent;
  } cases[] = {
      {"cloud image",
       "echo 'Please login as the user \"debian\" rather than the user \"root\".'; echo; sleep 1; exit 142",
       {"ended right after the log-in; the guest printed: Please login as the user \"debian\" rather than the user "
        "\"root\"."},
       {"ostrel-shell-pid"}},
      {"much text", "seq 1 3000; sleep 1", {"ended right after the log-in; the guest printed: ...", "\n2999\n3000"},
       {"\n2000\n", "ostrel-shell-pid"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GuestOptions options;
    options.all.force_command = c.force_command;
    GuestPool pool(1, options);
    KeyDir keys(pool);
    try {
      ssh::open(params_for(pool, 1, keys));
      ADD_FAILURE() << "opened";
    } catch (const SshError& e) {
      const std::string what = e.what();
      for (const auto& text : c.present) EXPECT_NE(what.find(text), std::string::npos) << what;
      for (const auto& text : c.absent) EXPECT_EQ(what.find(text), std::string::npos) << what;
      EXPECT_LT(what.size(), 600u) << what;
    }
  }
}

// sshd refuses a second channel (MaxSessions 1): the probe cannot ask, says
// so at DEBUG and, after repeated refusals, that it is off; questions are
// answered by the quiet-time rule and the session goes on.
TEST(SshOneChannel, QuestionsAnsweredByTheQuietTime) {
  GuestOptions options;
  options.all.max_sessions = 1;
  GuestPool pool(1, options);
  KeyDir keys(pool);
  test::LogCapture logs;
  auto shell = ssh::open(params_for(pool, 1, keys));
  for (int i = 0; i < ssh::question::Probe::MAX_FAILURES + 1; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(shell->send_timed("read -r x; echo \"got $x\"", 120.0s), "");
    EXPECT_EQ(shell->send_timed("answer " + std::to_string(i), 120.0s), "got answer " + std::to_string(i));
  }
  EXPECT_EQ(shell->send_wait("echo still here"), "still here");
  std::vector<std::string> probe_records;
  for (const auto& r : logs.records())
    if (r.text.find("question probe") != std::string::npos) probe_records.push_back(test::to_string(r));
  ASSERT_EQ(probe_records.size(), static_cast<size_t>(ssh::question::Probe::MAX_FAILURES + 1))
      << ::testing::PrintToString(probe_records);
  for (int i = 0; i < ssh::question::Probe::MAX_FAILURES; ++i)
    EXPECT_TRUE(probe_records[i].starts_with(
        "DEBUG [web-1] [SSH] the question probe failed (the guest refused a second channel"))
        << probe_records[i];
  EXPECT_TRUE(probe_records.back().starts_with("DEBUG [web-1] [SSH] the question probe is off for the rest of the session"))
      << probe_records.back();
}

TEST_F(SshTest, RejectedKeyIsAnAuthenticationFailure) {
  KeyDir stranger(pool, KeyType::Stranger);
  try {
    ssh::open(params_for(pool, 1, stranger));
    FAIL() << "opened with a key the guest does not know";
  } catch (const AuthenticationError& e) {
    EXPECT_NE(std::string(e.what()).find("Authentication failed"), std::string::npos) << e.what();
  }

  GuestOptions refusing;
  refusing.all.refuse_key = true;
  GuestPool strict(1, refusing);
  KeyDir good(strict);
  EXPECT_THROW(ssh::open(params_for(strict, 1, good)), AuthenticationError);
}

// Every other failure is SshError or TimeoutError, and comes in bounded time.
TEST_F(SshTest, OtherFailuresAreBounded) {
  KeyDir protected_key(pool, KeyType::Passphrase);
  KeyDir protected_pem(pool, KeyType::PassphrasePem);
  fs::create_directories(keys.path + "/dir/rsa");
  test::write_file(keys.path + "/garbage", "-----BEGIN OPENSSH PRIVATE KEY-----\nnot a key\n");
  ASSERT_EQ(mkfifo((keys.path + "/fifo").c_str(), 0600), 0);
  GuestPool down(1);
  down.stop_sshd(1);

  struct Case {
    std::string name, host, key_file, message;
  } cases[] = {
      {"passphrase", pool.ip(1), protected_key.rsa(), "passphrase"},
      {"passphrase, PEM form", pool.ip(1), protected_pem.rsa(), "passphrase"},
      {"missing key file", pool.ip(1), keys.path + "/none", "Cannot read the key file"},
      {"key file is a directory", pool.ip(1), keys.path + "/dir/rsa", "not a regular file"},
      {"key file is a FIFO", pool.ip(1), keys.path + "/fifo", "not a regular file"},
      {"not a key", pool.ip(1), keys.path + "/garbage", "no private key"},
      {"connection refused", down.ip(1), keys.rsa(), "Connecting to"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ssh::Params p;
    p.host = c.host;
    p.key_file = c.key_file;
    p.timeout = 5;
    auto start = Clock::now();
    try {
      ssh::open(p);
      ADD_FAILURE() << "opened";
    } catch (const SshError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    } catch (const Failure& e) {
      ADD_FAILURE() << e.kind() << ": " << e.what();
    }
    EXPECT_LT(seconds_since(start), 5.0);
  }
}

TEST(SshSilentGuest, ABannerThatNeverComesTimesOut) {
  GuestOptions silent;
  silent.all.no_banner = true;
  GuestPool pool(1, silent);
  KeyDir keys(pool);
  ssh::Params p = params_for(pool, 1, keys);
  p.timeout = 2;
  auto start = Clock::now();
  EXPECT_THROW(ssh::open(p), TimeoutError);
  double waited = seconds_since(start);
  EXPECT_GE(waited, 1.5);
  EXPECT_LT(waited, 6.0);
}

// A command that returned at the quiet time (it waited for input) and then
// ended by itself: its prompt, dropped before the next send, puts the session
// back at the prompt, so that a command of several lines runs as one.
TEST_F(SshTest, PromptDroppedBeforeTheNextSendEndsTheRunningCommand) {
  auto shell = open();
  EXPECT_EQ(shell->send_timed("read -t 3 x; echo gave-up", 120.0s), "");
  std::this_thread::sleep_for(2500ms);  // the read gives up; its output and the prompt arrive
  EXPECT_EQ(shell->send_wait("echo a; sleep 1\necho b"), "a\nb");
}

// A TCP server on 127.0.0.1 that treats each connection as `mode` says:
// reset it at once, close it before any banner, or send a banner and close.
class TcpServer {
 public:
  // LateBanner: the banner LATE_BANNER after the connection, then the
  // connection closed; each connection served on its own.
  enum class Mode { Reset, Close, BannerThenClose, LateBanner };
  static constexpr auto LATE_BANNER = 1200ms;
  explicit TcpServer(Mode mode) : mode_(mode) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error(std::string("test server: ") + std::strerror(errno));
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TcpServer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (auto& t : late_) t.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      if (mode_ == Mode::LateBanner) {
        late_.emplace_back([c] {
          std::this_thread::sleep_for(LATE_BANNER);
          const char banner[] = "SSH-2.0-OpenSSH_9.2p1\r\n";
          [[maybe_unused]] auto n = send(c, banner, sizeof banner - 1, MSG_NOSIGNAL);
          std::this_thread::sleep_for(200ms);
          ::close(c);
        });
        continue;
      }
      if (mode_ == Mode::Reset) {
        linger off{1, 0};
        setsockopt(c, SOL_SOCKET, SO_LINGER, &off, sizeof off);
      } else if (mode_ == Mode::BannerThenClose) {
        const char banner[] = "SSH-2.0-OpenSSH_9.2p1\r\n";
        [[maybe_unused]] auto n = write(c, banner, sizeof banner - 1);
        std::this_thread::sleep_for(200ms);
      }
      ::close(c);
    }
  }
  Mode mode_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<std::thread> late_;
};

// The failures of reaching sshd, which a caller may try again while a new
// guest starts its sshd, are told apart from every other failure.
TEST_F(SshTest, FailuresBeforeSshdIsReachedAreMarked) {
  GuestPool down(1);
  down.stop_sshd(1);
  GuestOptions silent_options;
  silent_options.all.no_banner = true;
  GuestPool silent(1, silent_options);
  TcpServer reset(TcpServer::Mode::Reset), closing(TcpServer::Mode::Close),
      banner_only(TcpServer::Mode::BannerThenClose);
  KeyDir stranger(pool, KeyType::Stranger);
  struct Case {
    std::string name, host;
    int port;
    std::string key_file;
    bool not_reached;
    std::string message;
  } cases[] = {
      {"connection refused", down.ip(1), 22, keys.rsa(), true, "Connection refused"},
      {"connection reset", "127.0.0.1", reset.port(), keys.rsa(), true, "Connection reset"},
      {"closed before the banner", "127.0.0.1", closing.port(), keys.rsa(), true, "Connecting to"},
      {"no route", "10.255.0.1", 22, keys.rsa(), true, "Network is unreachable"},
      {"no banner within the limit", silent.ip(1), 22, keys.rsa(), true, "Timeout"},
      {"closed after the banner", "127.0.0.1", banner_only.port(), keys.rsa(), false, "Connecting to"},
      {"key refused", pool.ip(1), 22, stranger.rsa(), false, "did not accept the key"},
      {"no key file", down.ip(1), 22, keys.path + "/none", false, "Cannot read the key file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ssh::Params p;
    p.host = c.host;
    p.port = c.port;
    p.key_file = c.key_file;
    p.timeout = 2;
    try {
      ssh::open(p);
      ADD_FAILURE() << "opened";
    } catch (const std::exception& e) {
      EXPECT_EQ(ssh::not_reached(e), c.not_reached) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      if (c.name == "no banner within the limit") EXPECT_NE(dynamic_cast<const TimeoutError*>(&e), nullptr);
    }
  }
}

std::string fd_list() {
  std::string out;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    out += e.path().filename().string() + "->" + fs::read_symlink(e.path(), ec).string() + " ";
  }
  return out;
}
size_t open_descriptors() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// An attempt with limits on reaching sshd: a guest whose packets are
// dropped is given up after four TCP connections half a second apart, a
// connection without a banner after the banner limit; a refused connection
// still fails at once as not reached, one closed after the banner as
// reached, and a live guest opens as always, its handshake timed from the
// TCP connection. No attempt leaves a descriptor behind, whichever way it
// ended, nor does a session once closed.
TEST_F(SshTest, AttemptsThatGetNowhereAreGivenUp) {
  GuestOptions silent_options;
  silent_options.silent_down = true;
  GuestPool silent(1, silent_options);
  silent.reboot(1, std::chrono::hours(1));  // down and silent for the test's length
  GuestOptions no_banner_options;
  no_banner_options.all.no_banner = true;
  GuestPool no_banner(1, no_banner_options);
  GuestPool down(1);
  down.stop_sshd(1);
  TcpServer banner_only(TcpServer::Mode::BannerThenClose);
  struct Case {
    std::string name, host;
    int port;
    bool given_up, not_reached;
    ssh::GivenUp::Stage stage;
    int connections;
    std::string message;
  } cases[] = {
      {"packets dropped", silent.ip(1), 22, true, true, ssh::GivenUp::Stage::Connect, 4,
       "no TCP connection within 0.5 s"},
      {"no banner", no_banner.ip(1), 22, true, true, ssh::GivenUp::Stage::Banner, 1,
       "no byte of the banner within 0.5 s of the connection"},
      {"refused", down.ip(1), 22, false, true, {}, 0, "Connection refused"},
      {"closed after the banner", "127.0.0.1", banner_only.port(), false, false, {}, 0, "Connecting to"},
  };
  const ssh::Reach reach{500ms, 500ms};
  // What the libraries open once (random sources, the stop's descriptor)
  // is open before the count.
  ssh::open(params_for(pool, 1, keys), reach)->close();
  const size_t descriptors = open_descriptors();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ssh::Params p = params_for(pool, 1, keys);
    p.host = c.host;
    p.port = c.port;
    p.timeout = 20;
    const auto start = Clock::now();
    try {
      ssh::open(p, reach);
      ADD_FAILURE() << "opened";
    } catch (const ssh::GivenUp& e) {
      EXPECT_TRUE(c.given_up) << e.what();
      EXPECT_EQ(e.stage(), c.stage);
      EXPECT_EQ(e.connections(), c.connections);
      EXPECT_TRUE(ssh::not_reached(e));
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    } catch (const std::exception& e) {
      EXPECT_FALSE(c.given_up) << e.what();
      EXPECT_EQ(ssh::not_reached(e), c.not_reached) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_LT(seconds_since(start), 10.0) << "ended long before the connect limit";
    EXPECT_EQ(open_descriptors(), descriptors);
  }
  auto shell = ssh::open(params_for(pool, 1, keys), reach);
  EXPECT_EQ(shell->send_wait("echo up"), "up");
  EXPECT_GT(shell->opening().handshake, Clock::duration::zero());
  EXPECT_EQ(shell->opening().connections, 1);
  shell->close();
  shell.reset();
  EXPECT_EQ(open_descriptors(), descriptors) << fd_list();
}

// A live but slow sshd whose banner comes 1.2 s after the connection: the
// banner limit doubles with each attempt given up there (0.5 s, 1 s, 2 s),
// so that the third attempt gets the banner; what follows it has the full
// limit, and this server's close then fails as a reached sshd.
TEST(SshSlowBanner, TheBannerLimitDoublesUntilItComes) {
  GuestPool pool(1);  // first: it enters the test's own network namespace
  KeyDir keys(pool);
  TcpServer slow(TcpServer::Mode::LateBanner);
  ssh::Params p = params_for(pool, 1, keys);
  p.host = "127.0.0.1";
  p.port = slow.port();
  p.timeout = 4;
  guest::LoginAttempts attempts(p, "[web] ");
  std::vector<int> banner_limits;  // ms, before each attempt
  for (;;) {
    banner_limits.push_back(static_cast<int>(attempts.reach().banner.count()));
    try {
      attempts.open();
      FAIL() << "opened";
    } catch (const ssh::GivenUp& e) {
      EXPECT_EQ(e.stage(), ssh::GivenUp::Stage::Banner) << e.what();
      ASSERT_LT(banner_limits.size(), 4u) << "never got the banner";
    } catch (const std::exception& e) {
      EXPECT_FALSE(ssh::not_reached(e)) << e.what();
      break;
    }
  }
  EXPECT_EQ(banner_limits, (std::vector<int>{500, 1000, 2000}));
  EXPECT_EQ(attempts.attempts(), 3);
  EXPECT_EQ(attempts.given_up(), 2);
  // The limit stops at the connect limit.
  EXPECT_EQ(attempts.reach().banner, 2000ms);
}

// A guest silent while the attempt's first connections are pending, then a
// socket that sends no banner: the attempt is given up on the banner, and
// every connection it started counts as given up, as it does when the
// banner comes.
TEST_F(SshTest, AnAttemptGivenUpOnTheBannerCountsEveryConnectionItStarted) {
  GuestOptions options;
  options.silent_down = true;
  options.all.no_banner = true;
  GuestPool late(1, options);
  ssh::Params p = params_for(pool, 1, keys);
  p.host = late.ip(1);
  p.timeout = 20;
  late.reboot(1, 200ms);  // silent from now on, listening again after 0.2 s
  guest::LoginAttempts attempts(p, "[web] ");
  try {
    attempts.open();
    ADD_FAILURE() << "opened";
  } catch (const ssh::GivenUp& e) {
    EXPECT_EQ(e.stage(), ssh::GivenUp::Stage::Banner) << e.what();
    EXPECT_GE(e.connections(), 2) << "a connection was started beside the first while the guest was silent";
    EXPECT_EQ(attempts.attempts(), e.connections());
    EXPECT_EQ(attempts.given_up(), e.connections());
  }
}

// The host key is taken on first contact and its fingerprint given by
// host_key(); opening logs nothing about it (the caller words that record for
// the login that counted). The user's SSH configuration and known_hosts play
// no part: here root's home holds a configuration that would send the client
// elsewhere and a known_hosts entry with another key for the guest.
TEST(SshHostKey, AcceptedOnFirstContactWithoutTheUsersSshFiles) {
  ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  std::string home_tmpl = (fs::temp_directory_path() / "ostrel-home-XXXXXX").string();
  ASSERT_NE(mkdtemp(home_tmpl.data()), nullptr);
  const std::string home = home_tmpl;
  ASSERT_EQ(mount(home.c_str(), "/root", nullptr, MS_BIND, nullptr), 0);
  struct Unmount {
    std::string home;
    ~Unmount() {
      umount2("/root", MNT_DETACH);
      std::error_code ec;
      fs::remove_all(home, ec);
    }
  } unmount{home};

  GuestPool pool(1);
  KeyDir keys(pool);
  fs::create_directories("/root/.ssh");
  const std::string config = "Host *\n  User nobody\n  Port 2222\n  HostName 127.0.0.99\n";
  const std::string stranger = test::read_file(pool.key_path(KeyType::Stranger) + ".pub");
  const std::string known = pool.ip(1) + " " + stranger.substr(0, stranger.rfind(' ')) + "\n";
  test::write_file("/root/.ssh/config", config);
  test::write_file("/root/.ssh/known_hosts", known);

  test::LogCapture capture;
  auto shell = ssh::open(params_for(pool, 1, keys));
  EXPECT_EQ(shell->send_wait("whoami"), "root");
  shell->close();
  const std::string seen = shell->host_key();

  test::write_file(keys.path + "/host.pub", pool.host_public_key());
  test::RunResult fp = test::run({"ssh-keygen", "-l", "-E", "sha256", "-f", keys.path + "/host.pub"});
  ASSERT_EQ(fp.status, 0) << fp.err;
  std::string fingerprint = fp.out.substr(fp.out.find("SHA256:"));
  fingerprint = fingerprint.substr(0, fingerprint.find(' '));
  for (const auto& line : capture.lines()) EXPECT_EQ(line.find(fingerprint), std::string::npos) << line;
  EXPECT_EQ(seen, fingerprint);

  // A key asked for: the same one opens, another one does not.
  ssh::Params pinned = params_for(pool, 1, keys);
  pinned.host_keys = {"SHA256:0000000000000000000000000000000000000000000", seen};
  pinned.host_key_types = {"ssh-ed25519"};
  EXPECT_NO_THROW(ssh::open(pinned)->close());
  pinned.host_keys = {"SHA256:0000000000000000000000000000000000000000000"};
  try {
    ssh::open(pinned);
    ADD_FAILURE() << "opened with another host key";
  } catch (const ssh::HostKeyMismatch& e) {
    EXPECT_EQ(e.presented(), seen);
    EXPECT_NE(std::string(e.what()).find("host key"), std::string::npos) << e.what();
  }

  EXPECT_EQ(test::read_file("/root/.ssh/known_hosts"), known);
  EXPECT_EQ(test::read_file("/root/.ssh/config"), config);
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator("/root/.ssh")) files.push_back(entry.path().filename());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"config", "known_hosts"}));
}
}  // namespace
}  // namespace ostrel
