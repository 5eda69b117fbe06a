// The transport against servers that misbehave at the connection level: no
// listener, a listener that never answers, a TLS server that never answers
// after its handshake, and Ctrl-C during a transfer of the main thread; and
// calls from several threads at once against a server that offers HTTP/2.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "common/failure.h"
#include "common/interrupt.h"
#include "server/soap.h"
#include "server/vim.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/session.h"
#include "support/silent_listener.h"
#include "support/vsim.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

using test::SilentListener;
using test::unused_port;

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

TEST_F(Transport, ACallsOwnLimitEndsItBeforeTheEndpointsLimits) {
  // Past the handshake the server is silent: only the call's limit can end
  // the call before the endpoint's 300 s of silence.
  MuteTlsServer mute;
  soap::Endpoint e = loopback(mute.port());
  e.insecure = true;
  e.idle_timeout = 300s;
  soap::Client client(e);
  EXPECT_THROW(client.call("CurrentTime", PING, false, 500ms), TimeoutError);
  // The limit was the one call's: the handle's next call waits as the
  // endpoint allows (here until Ctrl-C, 300 ms on).
  std::thread ctrl_c([] {
    std::this_thread::sleep_for(300ms);
    interrupt::raise_for_test();
  });
  EXPECT_THROW(client.call("CurrentTime", PING), Interrupt);
  ctrl_c.join();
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

TEST_F(Transport, TheEnvironmentsProxyVariablesAreNotRead) {
  // A "proxy" that accepts connections and never answers: a call sent
  // through it would time out instead of reaching the simulator.
  SilentListener proxy;
  const std::string url = "http://127.0.0.1:" + std::to_string(proxy.port());
  const char* variables[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* v : variables) setenv(v, url.c_str(), 1);
  test::Vsim sim;
  soap::Endpoint e = loopback(sim.port());
  e.insecure = true;
  e.connect_timeout = 2s;
  e.idle_timeout = 2s;
  soap::Client client(e);
  bool answered = false;
  try {
    answered = !client.call("RetrieveServiceContent", PING).select_node("//*[local-name()='returnval']").node().empty();
  } catch (const std::exception& err) {
    ADD_FAILURE() << describe(err);
  }
  for (const char* v : variables) unsetenv(v);
  EXPECT_TRUE(answered);
}

TEST_F(Transport, CtrlCEndsATransferOfTheMainThreadPromptly) {
  SilentListener silent;
  soap::Endpoint e = loopback(silent.port());
  e.connect_timeout = 30s;
  soap::Client client(e);
  std::atomic<Clock::rep> raised_at{0};
  std::thread ctrl_c([&] {
    std::this_thread::sleep_for(200ms);
    raised_at = Clock::now().time_since_epoch().count();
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
  const auto ended = Clock::now();
  ctrl_c.join();
  // Without the interrupt the call would end in a TimeoutError after the 30 s
  // connect limit; raising Interrupt shows the interrupt ended it, and it
  // ended within a few seconds of Ctrl-C (the wait wakes on the interrupt's
  // descriptor; a loaded machine may still take a while to schedule it).
  EXPECT_TRUE(interrupted);
  EXPECT_FALSE(interrupt::pending());
  ASSERT_NE(raised_at.load(), 0);
  EXPECT_LT(ended - Clock::time_point(Clock::duration(raised_at.load())), 5s);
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

// The HTTP version a plain libcurl transfer that asks for `wanted` gets
// from the simulator (CURL_HTTP_VERSION_1_1, CURL_HTTP_VERSION_2_0, or 0 when
// the transfer failed).
long negotiated_version(const test::Vsim& sim, long wanted) {
  CURL* h = curl_easy_init();
  std::string url = "https://127.0.0.1:" + std::to_string(sim.port()) + "/vsim/info";
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, wanted);
  curl_easy_setopt(h, CURLOPT_CAINFO, sim.ca_file().c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
  long version = 0;
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version);
  curl_easy_cleanup(h);
  return version;
}

struct LoadCase {
  const char* name;
  int workers;  // threads beside the main thread's keep-alive
  int rounds;   // of each worker: a paged view scan, a batch name read, CurrentTime
};
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class TransportLoad : public Transport, public ::testing::WithParamInterface<LoadCase> {};

// Workers and the main thread's keep-alive call one session at once, against
// a server that would take HTTP/2: every answer is checked, every call
// reaches the server once, over HTTP/1.1, and each thread's handle keeps its
// one connection alive from call to call.
TEST_P(TransportLoad, CallsFromSeveralThreadsAtOnceOverAServerThatOffersHttp2) {
  const LoadCase c = GetParam();
  // 61 machines in pages of 7: every view scan takes nine calls.
  test::Vsim sim({"-h2", "-vms-count", "60", "-page-max", "7"});
  ASSERT_EQ(negotiated_version(sim, CURL_HTTP_VERSION_2TLS), CURL_HTTP_VERSION_2_0)
      << "the simulator does not offer HTTP/2";

  auto s = test::log_in(sim);
  vim::MoRef dc;
  for (const auto& [ref, name] : s->read_refs_with_names(s->content().root_folder, "childEntity"))
    if (ref.type == "Datacenter") dc = ref;
  vim::MoRef view = s->create_container_view(*s->read_ref(dc, "vmFolder"), {"VirtualMachine"}, true);
  const auto machines = s->view_objects_with_names(view, "VirtualMachine");
  ASSERT_EQ(machines.size(), 61u);
  std::vector<vim::MoRef> refs;
  std::vector<std::string> names;
  for (const auto& [ref, name] : machines) {
    refs.push_back(ref);
    names.push_back(name);
  }
  const std::string full_name = s->content().full_name;
  const json before = sim.get_json("/vsim/calls")["methods"];

  std::atomic<int> wrong{0}, failed{0}, running{c.workers};
  std::vector<std::string> failures(c.workers);
  auto work = [&](int w) {
    for (int i = 0; i < c.rounds; ++i) {
      try {
        if (s->view_objects_with_names(view, "VirtualMachine") != machines) ++wrong;
        if (s->read_names(refs) != names) ++wrong;
        s->current_time();
      } catch (const std::exception& e) {
        if (failed++ == 0) failures[w] = describe(e);
      }
    }
    --running;
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < c.workers; ++w) threads.emplace_back(work, w);
  int keep_alive = 0, keep_alive_failed = 0;
  // The main thread keeps the session alive while the workers run, through
  // its own transfer path (the one Ctrl-C ends).
  while (running > 0) {
    try {
      s->current_time();
      if (s->retrieve_content().full_name != full_name) ++wrong;
    } catch (const std::exception& e) {
      ADD_FAILURE() << describe(e);
      ++keep_alive_failed;
    }
    ++keep_alive;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(failed, 0) << [&] {
    std::string all;
    for (const auto& f : failures) all += f + "\n";
    return all;
  }();
  EXPECT_EQ(keep_alive_failed, 0);
  EXPECT_GT(keep_alive, 0);

  // Each call reached the server once.
  const json after = sim.get_json("/vsim/calls")["methods"];
  auto made = [&](const char* m) { return after.value(m, 0) - before.value(m, 0); };
  const int rounds = c.workers * c.rounds;
  EXPECT_EQ(made("RetrievePropertiesEx"), 2 * rounds);
  EXPECT_EQ(made("ContinueRetrievePropertiesEx"), 2 * 8 * rounds);
  EXPECT_EQ(made("CurrentTime"), rounds + keep_alive);
  EXPECT_EQ(made("RetrieveServiceContent"), keep_alive);
  EXPECT_EQ(made("CancelRetrievePropertiesEx"), 0);

  // Every call of the session came over HTTP/1.1, on no more connections
  // than there were threads calling.
  const std::string session = sim.get_json("/vsim/sessions").at(0)["key"];
  std::map<std::string, int> protos;
  std::set<std::string> conns;
  int total = 0;
  for (const auto& call : sim.get_json("/vsim/trace")) {
    if (call.value("session", "") != session) continue;
    ++total;
    ++protos[call["proto"].get<std::string>()];
    conns.insert(call["conn"].get<std::string>());
  }
  EXPECT_GE(total, 19 * rounds + 2 * keep_alive);
  EXPECT_EQ(protos, (std::map<std::string, int>{{"HTTP/1.1", total}}));
  EXPECT_LE(conns.size(), size_t(c.workers) + 1);
  RecordProperty("calls", total);
  RecordProperty("keep_alive_calls", keep_alive * 2);
  RecordProperty("connections", int(conns.size()));

  s->destroy_view(view);
  s->logout();
}

INSTANTIATE_TEST_SUITE_P(Threads, TransportLoad,
                         ::testing::Values(LoadCase{"TwoWorkersAndTheKeepAlive", 2, 200},
                                           LoadCase{"EightThreadsAndTheKeepAlive", 8, 50}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrel
