/*
 * Accepts TLS connections on a loopback port and serves each on a thread of its own. A worker
 * parses one HTTP request at a time, asks the test's callback what to do with it, and then answers
 * itself, breaks the connection or relays the request through libcurl. One mutex covers the
 * counters, the callbacks and the list of open sockets. The destructor uses that list to wake
 * blocked workers, then joins the acceptor before the workers.
 */
#include "support/fault_proxy.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <stdexcept>

#include "support/process.h"

namespace ostrel::test {

namespace fs = std::filesystem;

namespace {

// Bounds what a peer can make the proxy buffer without ever sending the blank line; it is checked
// before each read, so the buffer may pass it by one chunk.
constexpr size_t MAX_HEADER_BYTES = 64 * 1024;

SSL_CTX* as_ctx(void* p) { return static_cast<SSL_CTX*>(p); }

// Returns false on an orderly close as well as on an error. One read may bring the end of one
// request and the start of the next, so callers keep what they do not use.
bool read_some(SSL* ssl, std::string& buf) {
  char chunk[16384];
  int n = SSL_read(ssl, chunk, sizeof chunk);
  if (n <= 0) return false;
  buf.append(chunk, static_cast<size_t>(n));
  return true;
}

// SSL_write takes an int length, hence the pieces of at most 1 MiB; the loop also carries on after
// a partial write.
bool write_all(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The name becomes part of a regular expression, so it must hold no special characters. Requiring
// a line break before it stops "Type" from matching inside "Content-Type". A missing header and an
// empty one both give "".
std::string header_value(const std::string& head, const std::string& name) {
  std::regex re("\r\n" + name + ":[ \t]*([^\r\n]*)", std::regex::icase);
  std::smatch m;
  return std::regex_search(head, m, re) ? m[1].str() : "";
}

struct Upstream {
  long status = 0;
  std::string content_type;
  std::vector<std::string> set_cookies;
  std::string body;
};

// libcurl aborts the transfer if the returned count differs from what it passed in.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<Upstream*>(user)->body.append(data, size * n);
  return size * n;
}

// Runs once per header line. Lines without a colon, such as the status line, are passed over.
// Cookies are collected in a list because Set-Cookie may occur several times, while a repeated
// Content-Type overwrites the earlier one.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* up = static_cast<Upstream*>(user);
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    if (name == "set-cookie") up->set_cookies.push_back(value);
    if (name == "content-type") up->content_type = value;
  }
  return size * n;
}

std::string reason(long status) {
  switch (status) {
    case 200: return "OK";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

std::string http_answer(long status, const std::string& content_type,
                        const std::vector<std::string>& cookies, const std::string& body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  out += "Content-Type: " + content_type + "\r\n";
  for (const auto& c : cookies) out += "Set-Cookie: " + c + "\r\n";
  // The length is computed afresh because libcurl has already undone any chunked transfer coding,
  // so the simulator's own framing no longer fits the body.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return out + body;
}

}  // namespace

// Prefixes are optional: both "<soapenv:Body><Login" and "<Body><Login" give "Login". Text without
// such a pair gives "", which the proxy counts under that empty name.
std::string soap_method(const std::string& body) {
  static const std::regex re("<(?:[A-Za-z0-9_]+:)?Body[^>]*>\\s*<(?:[A-Za-z0-9_]+:)?([A-Za-z0-9_]+)");
  std::smatch m;
  return std::regex_search(body, m, re) ? m[1].str() : "";
}

FaultProxy::FaultProxy(int upstream_port, Decide decide, Observe observe)
    : upstream_port_(upstream_port), decide_(std::move(decide)), observe_(std::move(observe)) {
  // Writing to a connection the tool has closed must be an error, not a signal.
  signal(SIGPIPE, SIG_IGN);
  // mkdtemp replaces the X's in place, so it needs a writable string and leaves the final path in
  // it.
  std::string tmpl = (fs::temp_directory_path() / "fault-proxy-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  const std::string key = dir_ + "/key.pem", cert = dir_ + "/cert.pem";
  auto made = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                   "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert, "-days",
                   "1", "-subj", "/CN=127.0.0.1"});
  if (made.status != 0) throw std::runtime_error("openssl req: " + made.err);

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("proxy TLS context");
  ctx_ = ctx;

  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0, so the kernel picks a free one, and getsockname reads it back below for
  // port().
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_fd_, 64) != 0)
    throw std::runtime_error("proxy listen");
  socklen_t len = sizeof a;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, because the thread uses the TLS context and the listening socket at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FaultProxy::~FaultProxy() {
  {
    // Setting the flag and shutting the sockets down under one lock leaves no gap for accept_loop
    // to add a connection unseen. The shutdown wakes workers blocked in a read or write on their
    // client.
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
  }
  stopped_.notify_all();
  // On Linux this makes a blocked accept4 return, so the acceptor can see the flag and end.
  shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    // With the acceptor joined, no worker can be added any more. The threads are joined outside
    // the lock because serve() needs it to close its socket.
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  close(listen_fd_);
  SSL_CTX_free(as_ctx(ctx_));
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

int FaultProxy::count(const std::string& method) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(method);
  return it == counts_.end() ? 0 : it->second;
}

void FaultProxy::accept_loop() {
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Taken only after accept4 returns, so waiting for a client does not block the others. A
    // connection is either registered before stopping begins, and shut down by the destructor, or
    // closed right here.
    std::lock_guard lock(mu_);
    if (stopping_) {
      if (fd >= 0) close(fd);
      return;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

bool FaultProxy::wait_stopping() {
  std::unique_lock lock(mu_);
  // The predicate also covers a stop that was announced before this wait began.
  stopped_.wait(lock, [this] { return stopping_; });
  return true;
}

// Serves one connection until it ends, possibly for many requests. Each way out goes through
// `done`, where clean_close chooses between a TLS close and a reset.
void FaultProxy::serve(int fd) {
  SSL* ssl = SSL_new(as_ctx(ctx_));
  SSL_set_fd(ssl, fd);
  CURL* curl = curl_easy_init();
  bool clean_close = true;
  if (SSL_accept(ssl) == 1) {
    std::string buf;
    for (;;) {
      // One request: its head, then Content-Length bytes of body.
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos)
        if (buf.size() > MAX_HEADER_BYTES || !read_some(ssl, buf)) goto done;
      std::string head = "\r\n" + buf.substr(0, end);
      // The leading zero turns a missing header into 0 and leaves others unchanged: "0" + "57" is
      // still 57 in base ten.
      size_t length = std::stoul("0" + header_value(head, "Content-Length"));
      buf.erase(0, end + 4);
      while (buf.size() < length)
        if (!read_some(ssl, buf)) goto done;
      ProxyRequest req;
      req.body = buf.substr(0, length);
      buf.erase(0, length);
      req.method = soap_method(req.body);
      ProxyAction action;
      {
        // The callback runs with the mutex held, so it must not call count(), which locks the same
        // mutex. The request is counted first, whatever the action turns out to be.
        std::lock_guard lock(mu_);
        req.number = ++number_;
        ++counts_[req.method];
        action = decide_ ? decide_(req) : ProxyAction::forward();
      }
      if (action.kind == ProxyAction::Drop) {
        ++faults_;
        clean_close = false;
        goto done;
      }
      if (action.kind == ProxyAction::Stall) {
        ++faults_;
        // Holds this worker until the destructor starts, so the client gets silence rather than an
        // end of stream.
        wait_stopping();
        clean_close = false;
        goto done;
      }
      // A substituted answer is not added to faults_ and is not shown to observe_; the connection
      // stays open for the next request.
      if (action.kind == ProxyAction::Answer) {
        if (!write_all(ssl, http_answer(action.status, action.content_type, {}, action.body)))
          goto done;
        continue;
      }
      // Forward to the simulator.
      Upstream up;
      const std::string url = "https://127.0.0.1:" + std::to_string(upstream_port_) + "/sdk";
      curl_slist* headers = nullptr;
      for (const char* name : {"Content-Type", "SOAPAction", "Cookie"}) {
        std::string v = header_value(head, name);
        if (!v.empty()) headers = curl_slist_append(headers, (std::string(name) + ": " + v).c_str());
      }
      // An empty value removes the header libcurl may add itself, so it does not wait for a "100
      // Continue" before sending a larger body.
      headers = curl_slist_append(headers, "Expect:");
      // Clears the previous request's options but keeps the live connection to the simulator for
      // reuse.
      curl_easy_reset(curl);
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      // libcurl does not copy this data, so req.body must stay unchanged until the transfer is
      // over.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.body.size()));
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
      // Keeps libcurl from using signals for timeouts, which do not suit a process with several
      // threads.
      curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &up);
      curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
      curl_easy_setopt(curl, CURLOPT_HEADERDATA, &up);
      CURLcode rc = curl_easy_perform(curl);
      curl_slist_free_all(headers);
      if (rc != CURLE_OK) goto done;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &up.status);
      if (observe_) {
        std::lock_guard lock(mu_);
        observe_(req, up.body);
      }
      std::string answer = http_answer(up.status, up.content_type.empty() ? "text/xml" : up.content_type,
                                       up.set_cookies, up.body);
      if (action.kind == ProxyAction::Cut) {
        ++faults_;
        // The count starts at the status line, so a small value cuts inside the headers: 20 bytes
        // of a 300-byte answer end before the body. A count beyond the answer's size sends all of
        // it.
        write_all(ssl, std::string_view(answer).substr(0, std::min(action.bytes, answer.size())));
        goto done;  // with close_notify: the peer sees an orderly TLS end mid-answer
      }
      if (!write_all(ssl, answer)) goto done;
    }
  }
done:
  if (clean_close) SSL_shutdown(ssl);
  SSL_free(ssl);
  curl_easy_cleanup(curl);
  {
    std::lock_guard lock(mu_);
    // Removal and close share one lock, so the destructor cannot shut down a descriptor number
    // that has since been reused.
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    // A drop resets the connection rather than closing it in order.
    if (!clean_close) {
      // Lingering for zero seconds makes close() discard unsent data and send a TCP reset.
      linger l{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    close(fd);
  }
}

}  // namespace ostrel::test
