// The vSphere client under server faults injected by a proxy between it and
// the simulator: answers that are not SOAP, connections dropped, closed
// part-way through an answer or left silent. Each call must fail with its own kind in bounded time and leave the
// session usable.

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "common/failure.h"
#include "server/vim.h"
#include "support/fault_proxy.h"
#include "support/netns.h"
#include "support/session.h"
#include "support/vsim.h"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;

// Runs `f` on a thread of its own and fails the test when it does not end
// within `limit` (a hang), instead of hanging the test.
template <class F>
auto bounded(F f, std::chrono::seconds limit = 60s) {
  auto task = std::async(std::launch::async, std::move(f));
  if (task.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "no end within " << limit.count() << " s";
    std::abort();  // the thread cannot be abandoned safely
  }
  return task.get();
}

// The failure kind a call raises, "" when it succeeds.
template <class F>
std::string failure_of(F f) {
  return bounded([&]() -> std::string {
    try {
      f();
      return "";
    } catch (const Failure& e) {
      return e.kind() + ": " + e.what();
    }
  });
}

vim::LoginParams through(const FaultProxy& proxy, const Vsim& sim) {
  vim::LoginParams p = login_params(sim);
  p.port = proxy.port();
  p.limits = vim::Limits{5000ms, 2s};
  return p;
}

class ServerFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { enter_private_network(); }
};

// One fault on a call of a logged-in session: the call fails with the kind
// the fault calls for, the answer's raw bytes stay out of the message, and
// the next call on the same session works.
TEST_F(ServerFaults, EachFaultFailsOneCallAndTheSessionGoesOn) {
  Vsim sim({"-template", ""});
  std::atomic<int> armed{0};  // faults left to inject into CurrentTime
  ProxyAction fault;
  FaultProxy proxy(sim.port(), [&](const ProxyRequest& r) {
    if (r.method == "CurrentTime" && armed > 0) {
      --armed;
      return fault;
    }
    return ProxyAction::forward();
  });
  auto session = vim::Session::login(through(proxy, sim));
  ASSERT_NO_THROW(session->current_time());

  const std::string html = "<html><body><h1>503 Service Temporarily Unavailable</h1></body></html>";
  struct Case {
    std::string title;
    ProxyAction action;
    std::string kind;
  };
  const Case cases[] = {
      {"malformed XML", ProxyAction::answer(200, "text/xml", "<soapenv:Envelope><soapenv:Body><Curr"),
       "ProtocolError"},
      {"XML that is not SOAP", ProxyAction::answer(200, "text/xml", "<html><body/></html>"),
       "ProtocolError"},
      {"HTTP 500 with a page that is not SOAP", ProxyAction::answer(500, "text/html", html),
       "ProtocolError"},
      {"HTTP 503 with a page", ProxyAction::answer(503, "text/html", html), "ProtocolError"},
      {"an empty answer", ProxyAction::answer(200, "text/xml", ""), "ProtocolError"},
      {"connection dropped before the answer", ProxyAction::drop(), "ConnectionError"},
      {"TLS closed after the head", ProxyAction::cut(120), "ConnectionError"},
      {"TLS closed mid-answer", ProxyAction::cut(300), "ConnectionError"},
      {"a server that stops answering", ProxyAction::stall(), "TimeoutError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    fault = c.action;
    armed = 1000;  // every attempt of this call, retries included
    const std::string failure = failure_of([&] { session->current_time(); });
    EXPECT_EQ(failure.substr(0, failure.find(':')), c.kind) << failure;
    EXPECT_EQ(failure.find("503 Service Temporarily"), std::string::npos) << failure;
    armed = 0;
    EXPECT_EQ(failure_of([&] { session->current_time(); }), "") << "the session did not survive";
  }
  session->logout();
  EXPECT_EQ(sim.get_json("/vsim/sessions").size(), 0u);
}

// A server that stops answering during the log-in: a time-out, not a hang.
TEST_F(ServerFaults, ASilentLoginTimesOut) {
  Vsim sim({"-template", ""});
  for (const std::string method : {"RetrieveServiceContent", "Login"}) {
    SCOPED_TRACE(method);
    FaultProxy proxy(sim.port(), [&](const ProxyRequest& r) {
      return r.method == method ? ProxyAction::stall() : ProxyAction::forward();
    });
    const std::string failure = failure_of([&] { vim::Session::login(through(proxy, sim)); });
    EXPECT_EQ(failure.rfind("TimeoutError", 0), 0u) << failure;
  }
}

// The password never reaches a proxy answer or failure text when the log-in
// answer is cut: the failure is a connection failure.
TEST_F(ServerFaults, LoginAnswersThatAreNotSoap) {
  Vsim sim({"-template", ""});
  const std::pair<ProxyAction, std::string> cases[] = {
      {ProxyAction::answer(500, "text/html", "<html>Internal error</html>"), "ProtocolError"},
      {ProxyAction::answer(200, "text/xml", "<?xml version='1.0'?><soapenv:Envelope"), "ProtocolError"},
      {ProxyAction::cut(200), "ConnectionError"},
      {ProxyAction::drop(), "ConnectionError"},
  };
  for (const auto& [action, kind] : cases) {
    FaultProxy proxy(sim.port(), [&, action = action](const ProxyRequest& r) {
      return r.method == "Login" ? action : ProxyAction::forward();
    });
    const std::string failure = failure_of([&] { vim::Session::login(through(proxy, sim)); });
    EXPECT_EQ(failure.substr(0, failure.find(':')), kind) << failure;
    EXPECT_EQ(failure.find(sim.password()), std::string::npos) << failure;
  }
}

}  // namespace
}  // namespace ostrel::test
