// The transport against servers that misbehave at the connection level: no
// listener, a listener that never answers, a TLS server that never answers
// after its handshake, and Ctrl-C during a transfer of the main thread.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/failure.h"
#include "common/interrupt.h"
#include "server/soap.h"
#include "support/netns.h"
#include "support/process.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A loopback TCP socket that listens but never accepts: the kernel completes
// the TCP handshake, nobody ever answers the TLS one.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("listen");
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

int unused_port() {
  SilentListener l;
  return l.port();  // closed again when `l` goes: nothing listens there
}

// `openssl s_server` with a fresh self-signed certificate: it completes the
// TLS handshake and then never writes an answer.
class MuteTlsServer {
 public:
  MuteTlsServer() {
    dir_ = std::filesystem::temp_directory_path() / ("mute-tls-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    auto key = (dir_ / "key.pem").string(), cert = (dir_ / "cert.pem").string();
    auto made = test::run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                           "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1"});
    if (made.status != 0) throw std::runtime_error("openssl req: " + made.err);
    port_ = unused_port();
    // Its standard input stays open (and silent): at its end s_server would
    // close the connection.
    if (pipe2(input_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(input_[0], 0);
      dup2(null, 1);
      dup2(null, 2);
      execlp("openssl", "openssl", "s_server", "-quiet", "-accept",
             ("127.0.0.1:" + std::to_string(port_)).c_str(), "-cert", cert.c_str(), "-key",
             key.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Ready once it accepts connections.
    for (int i = 0; i < 200; ++i) {
      int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port_));
      bool up = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(s);
      if (up) return;
      std::this_thread::sleep_for(25ms);
    }
    throw std::runtime_error("openssl s_server did not start");
  }
  ~MuteTlsServer() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    close(input_[0]);
    close(input_[1]);
    std::filesystem::remove_all(dir_);
  }
  int port() const { return port_; }

 private:
  std::filesystem::path dir_;
  int port_ = 0;
  int input_[2] = {-1, -1};
  pid_t pid_ = -1;
};

soap::Endpoint loopback(int port) {
  soap::Endpoint e;
  e.server = "127.0.0.1";
  e.port = port;
  return e;
}

const std::string PING = "<_this type=\"ServiceInstance\">ServiceInstance</_this>";

// As in the program, the main thread is marked as the one Ctrl-C reaches, so
// that its calls take the interruptible path.
class Transport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::enter_private_network();
    interrupt::install();
  }
};

TEST_F(Transport, NobodyListeningIsAConnectionError) {
  soap::Client client(loopback(unused_port()));
  try {
    client.call("CurrentTime", PING);
    FAIL() << "no failure";
  } catch (const ConnectionError& e) {
    EXPECT_NE(std::string(e.what()).find("https://127.0.0.1:"), std::string::npos) << e.what();
  }
}

TEST_F(Transport, AnUnknownHostIsAConnectionError) {
  soap::Endpoint e = loopback(443);
  e.server = "no-such-host.invalid";
  soap::Client client(e);
  EXPECT_THROW(client.call("CurrentTime", PING), ConnectionError);
}

TEST_F(Transport, AServerThatNeverAnswersTheHandshakeTimesOut) {
  SilentListener silent;
  soap::Endpoint e = loopback(silent.port());
  e.connect_timeout = 400ms;
  soap::Client client(e);
  auto start = Clock::now();
  EXPECT_THROW(client.call("CurrentTime", PING), TimeoutError);
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST_F(Transport, AServerThatStopsAnsweringAfterTheHandshakeTimesOut) {
  MuteTlsServer mute;
  soap::Endpoint e = loopback(mute.port());
  e.insecure = true;
  e.idle_timeout = 1s;
  soap::Client client(e);
  auto start = Clock::now();
  EXPECT_THROW(client.call("CurrentTime", PING), TimeoutError);
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST_F(Transport, ASelfSignedCertificateFailsValidationUnlessInsecure) {
  MuteTlsServer mute;
  soap::Endpoint e = loopback(mute.port());
  e.idle_timeout = 1s;
  soap::Client checked(e);
  try {
    checked.call("CurrentTime", PING);
    FAIL() << "certificate accepted";
  } catch (const CertificateError& err) {
    EXPECT_NE(std::string(err.what()).find("certificate"), std::string::npos) << err.what();
  }
  e.insecure = true;
  soap::Client unchecked(e);
  EXPECT_THROW(unchecked.call("CurrentTime", PING), TimeoutError);  // past TLS, then silence
}

TEST_F(Transport, CtrlCEndsATransferOfTheMainThreadPromptly) {
  SilentListener silent;
  soap::Endpoint e = loopback(silent.port());
  e.connect_timeout = 30s;
  soap::Client client(e);
  std::thread ctrl_c([] {
    std::this_thread::sleep_for(200ms);
    interrupt::raise_for_test();
  });
  bool interrupted = false;
  try {
    client.call("CurrentTime", PING);
  } catch (const Interrupt&) {
    interrupted = true;
  } catch (const std::exception& err) {
    ADD_FAILURE() << describe(err);
  }
  ctrl_c.join();
  // Without the interrupt the call would end in a TimeoutError after the 30 s
  // connect limit; raising Interrupt shows the interrupt ended it.
  EXPECT_TRUE(interrupted);
  EXPECT_FALSE(interrupt::pending());
}

TEST_F(Transport, CtrlCLeavesTheTransfersOfOtherThreadsAlone) {
  SilentListener silent;
  soap::Endpoint e = loopback(silent.port());
  e.connect_timeout = 1500ms;
  soap::Client client(e);
  interrupt::raise_for_test();
  std::string outcome;
  std::thread worker([&] {
    try {
      client.call("CurrentTime", PING);
    } catch (const TimeoutError&) {
      outcome = "timeout";
    } catch (const Interrupt&) {
      outcome = "interrupt";
    } catch (const std::exception& err) {
      outcome = describe(err);
    }
  });
  worker.join();
  EXPECT_EQ(outcome, "timeout");
  EXPECT_THROW(interrupt::check(), Interrupt);  // still pending for the main thread
}

}  // namespace
}  // namespace ostrel
