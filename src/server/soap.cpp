/*
 * Carries one SOAP request to the server and turns what comes back into a parsed response or a
 * typed failure. A call wraps its body in an envelope, borrows a transfer handle, runs it, and
 * hands status and bytes to the answer parser, while transfer errors go to a function that picks
 * the exception. Worker threads share the idle handles, the API version and the cookie under one
 * mutex; the main thread has its own handle and a multi handle, so its wait can also watch for an
 * interrupt. The connection options, the transfer loop and the failure mapping are free functions,
 * which the TLS trust code uses too.
 */
#include "server/soap.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <memory>
#include <mutex>

#include "common/failure.h"
#include "common/interrupt.h"
#include "common/log.h"
#include "server/curl_memory.h"
#include "server/xml.h"

namespace ostrel::soap {

namespace {

// Until the server's version is known (the service content is the first
// call of every session) requests name one that every supported server
// accepts.
constexpr const char* DEFAULT_API_VERSION = "6.5";
constexpr const char* COOKIE_NAME = "vmware_soap_session";

std::string url_for(const Endpoint& e) { return "https://" + authority(e) + "/sdk"; }

// libcurl calls this once per piece of the body, so the pieces are appended. Any return value
// other than the full byte count would make libcurl end the transfer with a write error.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// A nonzero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which raise_transfer_failure
// turns into the interrupt.
int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // Only the main thread is ever interrupted; a worker's transfer runs on.
  return interrupt::on_main_thread() && interrupt::pending() ? 1 : 0;
}

// `user` is the first mutex of the client's share_locks_, and the kind of shared data is the
// index. The array has CURL_LOCK_DATA_LAST entries, so DNS answers and TLS sessions lock
// independently of each other.
void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<std::mutex*>(user)[data].lock();
}
void unlock_share(CURL*, curl_lock_data data, void* user) {
  static_cast<std::mutex*>(user)[data].unlock();
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// Server "2001:db8::1" with port 443 gives "[2001:db8::1]:443"; a host that already begins with a
// bracket is left as it is, and "vc.example" gives "vc.example:443".
std::string authority(const Endpoint& e) {
  std::string host = e.server;
  // An IPv6 address literal needs brackets.
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return fmt::format("{}:{}", host, e.port);
}

void global_init() {
  // Clients may be constructed on several threads, and the trust code calls this as well;
  // call_once lets one caller do the set-up while the others wait for it to finish.
  static std::once_flag once;
  std::call_once(once, [] { init_curl_wiping_memory(); });
}

void set_connection_options(CURL* h, const Endpoint& e) {
  // Without this libcurl may use signals for timeouts during name resolution, which does not work
  // in a process with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "ostrel");
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  // Straight to the server: the proxy variables of the environment
  // (https_proxy, all_proxy, ...) are not read, as no setting is, so the
  // log-in never travels through a proxy nobody configured for the tool.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  // One request at a time per connection (see the header); without this
  // Debian's libcurl offers h2 and takes it when the server agrees.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // The order of the branches is the precedence: a pin wins over `insecure`, and `insecure` wins
  // over a CA file. Code that wants a lower branch must clear the fields of the higher ones first.
  if (!e.pin.empty()) {
    // The key decides, as an SSH host key does: libcurl compares it during
    // the handshake, and a mismatch ends the connection before a request.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_PINNEDPUBLICKEY, e.pin.c_str());
  } else if (e.insecure) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 is libcurl's value for requiring that the certificate names the host connected to.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!e.ca_file.empty()) {
      // Without the path set to none, Debian's libcurl would add the
      // system's certificate directory to the file.
      curl_easy_setopt(h, CURLOPT_CAINFO, e.ca_file.c_str());
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
  }
  // The units differ: the connect limit is passed in milliseconds, the idle limit below in whole
  // seconds.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(e.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(e.idle_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  // libcurl calls the progress function only while NOPROGRESS is 0, so without this line
  // on_progress would never run.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
}

// `multi` is a reference because the first main-thread call fills it in; other threads leave
// before touching it. That is why callers may pass a member without a lock.
CURLcode perform(CURLM*& multi, CURL* h) {
  if (!interrupt::on_main_thread()) return curl_easy_perform(h);
  if (!multi) {
    multi = curl_multi_init();
    if (!multi) throw TransportError("cannot make a transfer multi handle");
  }
  // Takes the handle out of the multi handle on every way out, exceptions included, since a handle
  // still attached could not be added again by the next call. Removing one that was not added, or
  // was removed already, does nothing.
  struct Detach {
    CURLM* m;
    CURL* h;
    ~Detach() { curl_multi_remove_handle(m, h); }
  } detach{multi, h};
  if (curl_multi_add_handle(multi, h) != CURLM_OK) throw TransportError("cannot start a transfer");
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) throw TransportError(curl_multi_strerror(mc));
    if (running == 0) break;
    // The interrupt descriptor is polled together with the transfer's sockets, so Ctrl-C ends the
    // wait at once. With no descriptor (negative) the count passed is 0, and the one-second limit
    // bounds how late pending() is looked at.
    curl_waitfd ctrl_c{interrupt::fd(), CURL_WAIT_POLLIN, 0};
    curl_multi_poll(multi, &ctrl_c, interrupt::fd() >= 0 ? 1 : 0, 1000, nullptr);
    if (interrupt::pending()) {
      curl_multi_remove_handle(multi, h);
      interrupt::check();
    }
  }
  // Stands when no completion message for `h` is found; raise_transfer_failure reports it as a
  // ConnectionError. The messages must be read before Detach runs, because removing a handle also
  // drops its message.
  CURLcode result = CURLE_GOT_NOTHING;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left))
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
  return result;
}

// `errbuf` must not be null, but may be empty: then libcurl's general text for the code is used
// instead of the more exact one.
[[noreturn]] void raise_transfer_failure(CURLcode code, const char* errbuf, const std::string& url) {
  std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  std::string msg = fmt::format("{} ({})", text, url);
  switch (code) {
    case CURLE_ABORTED_BY_CALLBACK:
      // Raises when an interrupt is pending; if it returns, the abort is reported as a broken
      // connection.
      interrupt::check();
      throw ConnectionError(msg);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
      throw CertificateError(msg);
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      throw PinnedKeyMismatch(msg);
    case CURLE_OPERATION_TIMEDOUT:
      throw TimeoutError(msg);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_URL_MALFORMAT:
      throw ConnectionError(msg);
    default:
      throw TransportError(msg);
  }
}

std::string envelope(std::string_view method, std::string_view body) {
  std::string out;
  // The fixed text comes to 284 bytes, so 320 leaves room and the string does not grow while it is
  // filled. A body with a password is thus not left behind in a buffer that was given up, where
  // the wipe in Client::call would miss it.
  out.reserve(body.size() + method.size() * 2 + 320);
  out +=
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\""
      " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
      " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body><";
  out += method;
  out += " xmlns=\"urn:vim25\">";
  out += body;
  out += "</";
  out += method;
  out += "></soapenv:Body></soapenv:Envelope>";
  return out;
}

pugi::xml_document parse_answer(long http_status, std::string_view body) {
  // 500 is let through because SOAP 1.1 sends its faults with that status.
  if (http_status != 200 && http_status != 500)
    throw ProtocolError(fmt::format("the server answered with HTTP status {} instead of SOAP", http_status));
  pugi::xml_document doc;
  // Whitespace-only text is kept where it is an element's only content: a
  // name may consist of blanks.
  auto parsed = doc.load_buffer(body.data(), body.size(),
                                pugi::parse_default | pugi::parse_ws_pcdata_single,
                                pugi::encoding_utf8);
  if (!parsed)
    throw ProtocolError(
        fmt::format("the server's answer (HTTP {}) is not XML: {}", http_status, parsed.description()));
  // Must come before the look-ups below, which compare plain names such as "Body" without a
  // prefix.
  vim::xml::resolve_namespaces(doc);
  pugi::xml_node envelope = doc.document_element();
  pugi::xml_node soap_body = envelope.child("Body");
  if (std::string_view(envelope.name()) != "Envelope" || !soap_body)
    throw ProtocolError(fmt::format("the server's answer (HTTP {}) is not a SOAP envelope", http_status));
  pugi::xml_node response = soap_body.find_child(
      [](pugi::xml_node n) { return n.type() == pugi::node_element; });
  // The first element inside `detail` gives the fault its type; without one the type is
  // "SystemError". An empty faultstring is replaced by the default message for that type.
  if (std::string_view(response.name()) == "Fault") {
    pugi::xml_node detail = response.child("detail").find_child(
        [](pugi::xml_node n) { return n.type() == pugi::node_element; });
    std::string type = detail ? vim::xml::fault_type(detail) : std::string("SystemError");
    std::string msg = vim::xml::child_text(response, "faultstring");
    if (msg.empty()) msg = vim::xml::default_fault_message(type);
    throw ServerFault(type, msg);
  }
  // Reached with status 500 when the body is no fault, or with an empty Body element.
  if (!response || http_status != 200)
    throw ProtocolError(
        fmt::format("the server's answer (HTTP {}) holds neither a result nor a fault", http_status));
  // The response is moved to the top level first, since it lives inside the envelope and would be
  // deleted along with it.
  doc.append_move(response);
  doc.remove_child(envelope);
  return doc;
}

// url_ is built from endpoint_, not from the parameter, which has been moved from by then; this
// relies on endpoint_ being declared before url_.
Client::Client(Endpoint endpoint) : endpoint_(std::move(endpoint)), url_(url_for(endpoint_)) {
  global_init();
  api_version_ = DEFAULT_API_VERSION;
  share_ = curl_share_init();
  if (!share_) throw TransportError("cannot make a transfer share handle");
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lock_share);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock_share);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, share_locks_.data());
  // No CURL_LOCK_DATA_CONNECT: each handle keeps its own connection (see
  // the header).
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

Client::~Client() {
  // The multi handle first: it closes the main handle's connection, which
  // it holds.
  if (main_multi_) curl_multi_cleanup(main_multi_);
  if (main_handle_) curl_easy_cleanup(main_handle_);
  for (CURL* h : idle_) curl_easy_cleanup(h);
  // Last, because libcurl refuses to free a share that handles still use. Handles lent to a
  // running call are not in idle_, so no call may be under way when the client is destroyed.
  curl_share_cleanup(share_);
}

// An empty version brings back the default. Calls copy the version when they start, so a change
// reaches only later ones.
void Client::set_api_version(const std::string& version) {
  std::lock_guard lock(mu_);
  api_version_ = version.empty() ? DEFAULT_API_VERSION : version;
}

// The main thread's handle needs no lock, as no other thread touches it. Other threads take the
// handle returned last, and make a new one outside the lock when none is idle.
CURL* Client::acquire() {
  if (interrupt::on_main_thread()) {
    if (!main_handle_) main_handle_ = make_handle();
    return main_handle_;
  }
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      CURL* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return make_handle();
}

CURL* Client::make_handle() {
  CURL* h = curl_easy_init();
  if (!h) throw TransportError("cannot make a transfer handle");
  set_connection_options(h, endpoint_);
  curl_easy_setopt(h, CURLOPT_SHARE, share_);
  curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // whatever the server compresses with
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Client::on_header);
  // The handle keeps this pointer for its whole life, so the client must stay at its address;
  // copying is deleted in the class.
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  return h;
}

// Must run on the thread that called acquire(), since the thread decides which handle is meant.
void Client::release(CURL* handle) {
  if (interrupt::on_main_thread()) return;  // the main handle stays where it is
  std::lock_guard lock(mu_);
  idle_.push_back(handle);
}

std::string Client::cookie_header() {
  std::lock_guard lock(mu_);
  return cookie_;
}

void Client::store_cookie(std::string_view value) {
  // "vmware_soap_session=...; Path=/; HttpOnly; Secure"
  auto end = value.find(';');
  // For " vmware_soap_session=abc; Path=/" the part before the semicolon is kept and the blank
  // cut, which stores "vmware_soap_session=abc". Without a semicolon the whole value is taken and
  // its line end is trimmed below.
  std::string_view pair = value.substr(0, end);
  while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
  while (!pair.empty() && (pair.back() == ' ' || pair.back() == '\r' || pair.back() == '\n'))
    pair.remove_suffix(1);
  // The comparison includes the equals sign, so a cookie whose name merely begins the same way is
  // ignored.
  if (pair.substr(0, std::string_view(COOKIE_NAME).size() + 1) !=
      std::string(COOKIE_NAME) + "=")
    return;
  std::lock_guard lock(mu_);
  cookie_ = std::string(pair);
}

// libcurl passes each header line here, line end included. Header names ignore case, so each
// character is lowered before it is compared with the lower-case prefix.
size_t Client::on_header(char* data, size_t size, size_t n, void* user) {
  std::string_view line(data, size * n);
  constexpr std::string_view prefix = "set-cookie:";
  if (line.size() > prefix.size()) {
    bool match = true;
    for (size_t i = 0; i < prefix.size() && match; ++i)
      match = std::tolower(static_cast<unsigned char>(line[i])) == prefix[i];
    if (match) static_cast<Client*>(user)->store_cookie(line.substr(prefix.size()));
  }
  return size * n;
}

pugi::xml_document Client::call(std::string_view method, std::string_view body, bool sensitive,
                                std::chrono::milliseconds limit) {
  std::string request = envelope(method, body);
  // Declared before the Release guard and so destroyed after it: the handle has let go of the
  // buffer by the time it is overwritten. It runs when the call throws, too.
  struct Wipe {
    std::string& s;
    bool on;
    ~Wipe() {
      if (on) OPENSSL_cleanse(s.data(), s.size());
    }
  } wipe{request, sensitive};

  std::string version;
  {
    std::lock_guard lock(mu_);
    version = api_version_;
  }
  curl_slist* raw = nullptr;
  raw = curl_slist_append(raw, "Content-Type: text/xml; charset=\"utf-8\"");
  raw = curl_slist_append(raw, ("SOAPAction: urn:vim25/" + version).c_str());
  // A header without a value removes libcurl's own "Expect: 100-continue", which could make a
  // larger request wait for the server's go-ahead.
  raw = curl_slist_append(raw, "Expect:");
  std::unique_ptr<curl_slist, SlistFree> headers(raw);
  std::string cookie = cookie_header();

  CURL* h = acquire();
  struct Release {
    Client* c;
    CURL* h;
    ~Release() {
      // A handle is reused for the next call so that its connection stays
      // open; the per-call pointers are cleared first.
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 0L);
      c->release(h);
    }
  } release{this, h};

  std::string answer;
  // Starts out zeroed because raise_transfer_failure takes a first byte of 0 to mean that libcurl
  // wrote no text.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // libcurl keeps only this pointer and does not copy the data, so `request` must live until the
  // transfer ends.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.size()));
  curl_easy_setopt(h, CURLOPT_COOKIE, cookie.empty() ? nullptr : cookie.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Zero means no limit on the whole call; the connect and idle limits of the handle still apply.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));

  auto started = std::chrono::steady_clock::now();
  CURLcode code = perform(main_multi_, h);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  started);
  if (code != CURLE_OK) {
    log::debug(fmt::format("vSphere call {} failed after {} ms", method, ms.count()));
    raise_transfer_failure(code, errbuf, url_);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  log::debug(fmt::format("vSphere call {}: HTTP {}, {} bytes, {} ms", method, status, answer.size(),
                         ms.count()));
  return parse_answer(status, answer);
}

}  // namespace ostrel::soap
