#pragma once
// A TLS proxy in the test process between the tool and the vSphere
// simulator that can misbehave on chosen requests: answer something else
// (malformed XML, an HTTP error page), drop the connection, stall, or close
// the TLS connection part-way through the real answer.
//
// It terminates TLS with a self-signed certificate of its own (the tool
// connects with "insecure" true) and forwards each SOAP request over HTTPS
// to the simulator, passing the session cookie both ways.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::test {

struct ProxyRequest {
  std::string method;  // the SOAP method ("RetrievePropertiesEx"), "" when not SOAP
  std::string body;
  int number = 0;      // 1 for the first request the proxy saw, in arrival order
};

struct ProxyAction {
  enum Kind {
    Forward,  // pass on, answer what the simulator answered
    Answer,   // answer `status` with `content_type` and `body` instead
    Drop,     // close the connection at once, without an answer
    Stall,    // keep the connection open and never answer
    Cut,      // forward, then send only the first `bytes` of the answer and close TLS
  };
  Kind kind = Forward;
  int status = 200;
  std::string content_type = "text/xml; charset=utf-8";
  std::string body;
  size_t bytes = 0;

  static ProxyAction forward() { return {}; }
  static ProxyAction answer(int status, std::string content_type, std::string body) {
    return {Answer, status, std::move(content_type), std::move(body), 0};
  }
  static ProxyAction drop() { return {Drop}; }
  static ProxyAction stall() { return {Stall}; }
  static ProxyAction cut(size_t bytes) { return {Cut, 200, {}, {}, bytes}; }
};

class FaultProxy {
 public:
  // What to do with a request; called from the proxy's threads, one call at
  // a time.
  using Decide = std::function<ProxyAction(const ProxyRequest&)>;
  // Sees each answer that was forwarded (after `decide`); may be empty.
  using Observe = std::function<void(const ProxyRequest&, const std::string& answer)>;

  FaultProxy(int upstream_port, Decide decide, Observe observe = {});
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int port() const { return port_; }
  // How many requests of `method` arrived so far.
  int count(const std::string& method) const;
  // How many requests the proxy dropped, cut or stalled.
  int faults() const { return faults_; }

 private:
  void accept_loop();
  void serve(int fd);
  bool wait_stopping();

  int upstream_port_;
  Decide decide_;
  Observe observe_;
  std::string dir_;
  void* ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;  // guards what follows, and serialises decide_/observe_
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::map<std::string, int> counts_;
  int number_ = 0;
  std::atomic<int> faults_{0};
};

// The SOAP method of a request body: the local name of the first element
// inside the envelope's Body.
std::string soap_method(const std::string& body);

}  // namespace ostrel::test
