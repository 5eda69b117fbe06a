#pragma once
// SOAP 1.1 over HTTPS to a vSphere server's /sdk endpoint, with libcurl.
//
// One Client serves one session: it keeps the session cookie the server sets
// and sends it with every later call. Calls may run from several threads at
// once; each takes a transfer handle of its own (the main thread always the
// same one, other threads an idle one, made on first need), so that no lock
// is held for the length of a transfer.
//
// Each handle owns its connection: one HTTP/1.1 connection, kept alive from
// call to call, that carries one request at a time. Handles share only TLS
// sessions (so a new connection resumes rather than repeats the handshake)
// and DNS answers. libcurl does not support a connection cache shared by
// threads that run transfers at once, and HTTP/2 would only matter if
// several calls shared one connection: that is exactly what is avoided, so
// HTTP/2 is not offered even when a server would take it. vSphere's SOAP
// endpoint serves HTTP/1.1 on every version, and only a few calls run at
// once (one per worker of `create` and the main thread's), so a connection
// for each is cheap.

#include <curl/curl.h>
#include <pugixml.hpp>

#include <array>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::soap {

// How long a connection may take to be made (TCP and TLS handshake) and how
// long an open transfer may sit without receiving a byte before it is given
// up (measured as an average below 1 byte/s, so a silent server is noticed
// a few seconds later than this). A loaded vCenter can take many seconds to
// accept a connection and minutes to answer a large property read, so both
// are generous.
inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{30'000};
inline constexpr std::chrono::seconds IDLE_TIMEOUT{300};

struct Endpoint {
  std::string server;  // host name or address
  int port = 443;
  bool insecure = false;  // true: neither the certificate nor the host name is checked
  // Not empty: the server's public key must be one of these ("sha256//BASE64",
  // ';'-joined), checked during the handshake; chain and name are then not
  // checked, whatever `insecure` says.
  std::string pin;
  // Not empty, without a pin and not insecure: this PEM file is the only
  // trust anchor, in place of the system store.
  std::string ca_file;
  std::chrono::milliseconds connect_timeout = CONNECT_TIMEOUT;
  std::chrono::seconds idle_timeout = IDLE_TIMEOUT;
};

// "host:port" as a URL writes it (an IPv6 address in brackets).
std::string authority(const Endpoint& e);

// Makes libcurl ready, once per process; every user of libcurl calls it
// before its first handle.
void global_init();

// Sets on `h` what every connection to the endpoint has: time limits, no
// proxy, HTTPS only, HTTP/1.1, and the trust the endpoint asks for.
void set_connection_options(CURL* h, const Endpoint& e);

// Runs the transfer of `h`. On the main thread it runs through `multi`
// (made on first need; the caller keeps and cleans it up), whose wait also
// watches for Ctrl-C, so that an interrupt ends it at once; on any other
// thread it is a plain curl_easy_perform.
CURLcode perform(CURLM*& multi, CURL* h);

// Raises the failure a transfer result stands for: CertificateError,
// PinnedKeyMismatch, TimeoutError, ConnectionError, Interrupt, or a Failure
// of kind "TransportError"; the description names `url`.
[[noreturn]] void raise_transfer_failure(CURLcode code, const char* errbuf, const std::string& url);

// The envelope of one request: `body` is the method element's content,
// already escaped; the method element is in the urn:vim25 namespace.
std::string envelope(std::string_view method, std::string_view body);

// Reads an answer: a SOAP fault raises ServerFault (its type from the detail
// element, its message from faultstring); an HTTP status other than 200 and
// 500, or a body that is not a SOAP envelope, raises a Failure of kind
// "ProtocolError". Otherwise answers a document whose element is the body's
// response element ("{method}Response"), with namespaces resolved (see
// xml::resolve_namespaces).
pugi::xml_document parse_answer(long http_status, std::string_view body);

class Client {
 public:
  explicit Client(Endpoint endpoint);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The API version sent in SOAPAction ("urn:vim25/{version}").
  void set_api_version(const std::string& version);

  // One call. Raises what parse_answer raises, CertificateError when the
  // server's certificate fails validation, PinnedKeyMismatch when the
  // server's key is not a pinned one, TimeoutError, ConnectionError
  // (refused, unknown host, reset, broken), and Interrupt when Ctrl-C ends
  // a transfer of the main thread. `sensitive`: the request holds a
  // password; its buffer is wiped after sending. `limit`, when not zero,
  // bounds the whole call (connecting included) for calls that must not
  // wait as long as the endpoint's limits allow.
  pugi::xml_document call(std::string_view method, std::string_view body, bool sensitive = false,
                          std::chrono::milliseconds limit = std::chrono::milliseconds::zero());

  const std::string& url() const { return url_; }

 private:
  // The calling thread's handle: the main thread's own, or an idle one.
  CURL* acquire();
  void release(CURL* handle);
  CURL* make_handle();
  std::string cookie_header();
  void store_cookie(std::string_view set_cookie_value);

  static size_t on_header(char* data, size_t size, size_t n, void* user);

  Endpoint endpoint_;
  std::string url_;

  std::mutex mu_;  // guards the fields below; never held during a transfer
  std::string api_version_;
  std::string cookie_;  // "vmware_soap_session=..." once set
  std::vector<CURL*> idle_;  // handles of other threads than the main one

  CURLSH* share_ = nullptr;
  // Used by the main thread only: its handle, and the multi handle through
  // which it runs (whose connection cache then holds that handle's
  // connection).
  CURL* main_handle_ = nullptr;
  CURLM* main_multi_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks_;
};

}  // namespace ostrel::soap
