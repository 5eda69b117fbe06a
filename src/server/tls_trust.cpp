/*
 * Finds out which certificate and key a server presents and whether they would be trusted, and
 * words the result for the operator. A handshake without a request yields the chain in DER; the
 * leaf is then turned into readable facts and a key pin, and the chain is checked with OpenSSL
 * against a CA file or the system store. The same handshake with checking switched on tells
 * whether libcurl itself accepts the server. The configuration dialog gets these results through
 * ServerTrust, while failed log-ins use the pin-mismatch message and the log line, which read the
 * certificate a second time under a shorter connect limit.
 */
#include "server/tls_trust.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>

#include "common/failure.h"
#include "common/log.h"
#include "common/runtime.h"
#include "common/utf8.h"
#include "config/tls_settings.h"
#include "server/endpoint.h"

namespace ostrel::tls {

namespace {

struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
// Frees the certificates along with the stack, so whatever is pushed must be handed over, not
// shared.
struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Throws instead of returning null, so callers use the result unchecked. The error queue is
// emptied because OpenSSL keeps it per thread, and an old entry could be taken for an error of a
// later TLS operation.
X509Ptr parse_der(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  if (!x) throw CertificateError("the server's certificate does not parse");
  return x;
}

std::string base64(const unsigned char* data, size_t size, bool padded) {
  // Four characters for every three bytes begun, plus the zero byte EVP_EncodeBlock writes at the
  // end. A 32-byte SHA-256 digest needs 4 * 11 + 1 = 45; n is then 44, or 43 characters once the
  // single '=' is dropped.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<size_t>(n));
  if (!padded)
    while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// Text the certificate brings, made safe for the operator's terminal:
// control characters (C0, DEL, C1), the bidirectional overrides and bytes
// that are no UTF-8 are written as escapes, so that a certificate can
// neither move the cursor nor reorder what the line shows.
std::string escaped(std::string_view text) {
  std::string out;
  for_each_code_point(text, [&](char32_t c, std::string_view bytes, bool valid) {
    if (!valid || c < 0x20 || c == 0x7f)
      out += fmt::format("\\{:02X}", static_cast<unsigned>(c));
    else if ((c >= 0x80 && c <= 0x9f) || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069))
      out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
    else
      out += bytes;
  });
  return out;
}

// A name in RFC 2253 order (its last part first) with ", " between its
// parts; characters beyond ASCII stay as UTF-8, and escaped() applies.
std::string name_text(const X509_NAME* name) {
  std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
  // The preset's own separator bits have to be cleared before ", " is set, as the two would
  // otherwise mix. Clearing ESC_MSB is what leaves UTF-8 bytes unescaped.
  unsigned long flags = (XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB & ~XN_FLAG_SEP_MASK) | XN_FLAG_SEP_CPLUS_SPC;
  X509_NAME_print_ex(out.get(), name, 0, flags);
  char* data = nullptr;
  // `data` points into the BIO's memory; escaped() copies it before the BIO is freed.
  long n = BIO_get_mem_data(out.get(), &data);
  return escaped(std::string_view(data, static_cast<size_t>(n)));
}

// "CN=..." of a name that has a common name, escaped as name_text
// escapes it; else the whole name.
std::string common_name(const X509_NAME* name) {
  int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (at < 0) return name_text(name);
  // The first common name is copied into a name of its own, so that name_text formats it by the
  // same rules as a full name. If that copy cannot be made, the whole name is shown.
  std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> cn(X509_NAME_new(), X509_NAME_free);
  if (!cn || !X509_NAME_add_entry(cn.get(), X509_NAME_get_entry(name, at), -1, 0)) return name_text(name);
  return name_text(cn.get());
}

// Lists DNS names and IP addresses in the certificate's order and skips the other kinds. A
// certificate without the extension gives an empty list.
std::vector<std::string> alt_names(const X509* x) {
  std::vector<std::string> out;
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names.get(), i);
    if (g->type == GEN_DNS) {
      const ASN1_STRING* s = g->d.dNSName;
      // The length comes from the ASN.1 string, not from a terminating zero, so a zero byte within
      // the name shows up as \00 instead of cutting the text short.
      out.push_back("DNS:" + escaped(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                                      static_cast<size_t>(ASN1_STRING_length(s)))));
    } else if (g->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* s = g->d.iPAddress;
      // Stays "?" for an address that is neither 4 nor 16 bytes long.
      char text[INET6_ADDRSTRLEN] = "?";
      int len = ASN1_STRING_length(s);
      if (len == 4 || len == 16)
        inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(s), text, sizeof text);
      out.push_back(std::string("IP:") + text);
    }
  }
  return out;
}

// Gives "?" for a time that cannot be read. ASN1_TIME_to_tm answers in UTC, which is why callers
// may write UTC into the format.
std::string time_text(const ASN1_TIME* t, const char* format) {
  std::tm tm{};
  if (!ASN1_TIME_to_tm(t, &tm)) return "?";
  char text[64];
  std::strftime(text, sizeof text, format, &tm);
  return text;
}

// The chain of certificates in libcurl's CERTINFO, leaf first, in DER.
std::vector<std::string> chain_of(CURL* h) {
  curl_certinfo* info = nullptr;
  std::vector<std::string> chain;
  if (curl_easy_getinfo(h, CURLINFO_CERTINFO, &info) != CURLE_OK || !info) return chain;
  // CERTINFO holds a list of "name:value" texts per certificate; the one named Cert carries the
  // PEM block, and the rest are passed over.
  constexpr std::string_view CERT = "Cert:";
  for (int i = 0; i < info->num_of_certs; ++i) {
    for (curl_slist* field = info->certinfo[i]; field; field = field->next) {
      std::string_view text(field->data);
      if (!text.starts_with(CERT)) continue;
      text.remove_prefix(CERT.size());
      std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
      X509Ptr x(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
      ERR_clear_error();
      if (!x) continue;
      // With a null pointer passed in, i2d_X509 allocates the buffer itself, so it is released
      // here after the copy.
      unsigned char* der = nullptr;
      int n = i2d_X509(x.get(), &der);
      if (n > 0) chain.emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(n));
      OPENSSL_free(der);
    }
  }
  return chain;
}

// One handshake to the endpoint with libcurl's CONNECT_ONLY: the connection
// is made and closed, and no request is sent. `prepare` sets the trust and
// what to collect. Answers the result with the handle, for the caller to
// read; a result that is no certificate failure raises.
struct Handshake {
  // Returned to the caller because the collected certificate data belongs to the handle and goes
  // away with it.
  std::unique_ptr<CURL, CurlFree> handle;
  CURLcode result = CURLE_OK;
  std::string error;
};

template <class Prepare>
Handshake handshake(const soap::Endpoint& e, Prepare prepare) {
  soap::global_init();
  Handshake hs;
  hs.handle.reset(curl_easy_init());
  if (!hs.handle) throw TransportError("cannot make a transfer handle");
  CURL* h = hs.handle.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string url = "https://" + soap::authority(e) + "/";
  soap::set_connection_options(h, e);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Runs after the common options, so what `prepare` sets takes precedence over them.
  prepare(h);
  // Remains null on threads other than the main one, where perform() does without a multi handle;
  // hence the test in Cleanup.
  CURLM* raw_multi = nullptr;
  struct Cleanup {
    CURLM*& m;
    ~Cleanup() {
      if (m) curl_multi_cleanup(m);
    }
  } cleanup{raw_multi};
  hs.result = soap::perform(raw_multi, h);
  // The buffer lives in this function's frame while the handle outlives it, so the pointer must be
  // withdrawn before returning.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  hs.error = errbuf[0] ? errbuf : curl_easy_strerror(hs.result);
  // Certificate failures are returned because a caller may want them as an answer. The rest, such
  // as a timeout, a refused connection or a pin mismatch, raises.
  switch (hs.result) {
    case CURLE_OK:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return hs;
    default:
      soap::raise_transfer_failure(hs.result, hs.error.c_str(), url);
  }
}

// The reading after a refused log-in only informs: it waits less long than
// a log-in may.
constexpr std::chrono::milliseconds SECOND_HANDSHAKE_LIMIT{10'000};

soap::Endpoint second_handshake(soap::Endpoint e) {
  // The default of 30 seconds becomes 10, while an endpoint set to 5 seconds keeps its 5. The idle
  // limit is not changed.
  e.connect_timeout = std::min(e.connect_timeout, SECOND_HANDSHAKE_LIMIT);
  return e;
}

// Clearing the pin matters as much as setting `insecure`: set_connection_options looks at the pin
// first, and a mismatch would end the handshake before the certificate could be read.
soap::Endpoint unverified(soap::Endpoint e) {
  e.insecure = true;
  e.pin.clear();
  e.ca_file.clear();
  return e;
}

// Takes only server and port from the record; trust settings and time limits keep the defaults of
// Endpoint.
soap::Endpoint endpoint_of(const ConfigRecord& record) {
  std::optional<ConfigRecord> held(record);
  soap::Endpoint e;
  e.server = server::required_text(held, "server");
  e.port = server::server_port(held);
  return e;
}

}  // namespace

// Settles the precedence before connecting: with a pin the CA file is neither checked nor
// mentioned, and with `insecure` it is dropped with a warning. Only when it will really be used
// does an unusable file raise TrustSettingError.
Trust trust_of(const std::optional<ConfigRecord>& record, bool insecure) {
  Trust t;
  t.pin = config::tls_pin(record).value_or("");
  std::optional<std::string> ca_file = config::tls_ca_file(record);
  if (!ca_file || !t.pin.empty()) return t;
  if (insecure) {
    log::warning("tls_ca_file is not used while insecure is true.");
    return t;
  }
  if (auto problem = config::ca_file_problem(*ca_file))
    throw config::TrustSettingError(config::ca_file_error(*ca_file, *problem));
  t.ca_file = *ca_file;
  return t;
}

// Expects one certificate in DER, and throws CertificateError when it or its key cannot be read.
CertificateFacts facts_of(std::string_view der) {
  X509Ptr x = parse_der(der);
  CertificateFacts f;
  f.subject = name_text(X509_get_subject_name(x.get()));
  f.subject_cn = common_name(X509_get_subject_name(x.get()));
  f.issuer = name_text(X509_get_issuer_name(x.get()));
  f.issuer_cn = common_name(X509_get_issuer_name(x.get()));
  f.alt_names = alt_names(x.get());
  f.not_before = time_text(X509_get0_notBefore(x.get()), "%Y-%m-%d %H:%M:%S UTC");
  f.not_after = time_text(X509_get0_notAfter(x.get()), "%Y-%m-%d %H:%M:%S UTC");
  f.valid_until = time_text(X509_get0_notAfter(x.get()), "%Y-%m-%d");
  // The comparison gives a negative number for a time that has passed, a positive one for a time
  // to come and 0 on error, so an unreadable date sets neither flag.
  f.expired = X509_cmp_current_time(X509_get0_notAfter(x.get())) < 0;
  f.not_yet_valid = X509_cmp_current_time(X509_get0_notBefore(x.get())) > 0;

  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(x.get(), EVP_sha256(), md, &n);
  // Written as OpenSSH writes fingerprints, in base64 without padding. The SHA-1 below is in hex
  // pairs joined by colons instead.
  f.sha256 = "SHA256:" + base64(md, n, false);
  X509_digest(x.get(), EVP_sha1(), md, &n);
  for (unsigned int i = 0; i < n; ++i) f.sha1 += fmt::format("{}{:02X}", i ? ":" : "", md[i]);

  unsigned char* spki = nullptr;
  // The pin covers the encoded public key with its algorithm, not the certificate, so it stays the
  // same when a certificate is renewed with the same key. libcurl's pin format expects the base64
  // padding to be kept.
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x.get()), &spki);
  if (len <= 0) throw CertificateError("the server's certificate holds no readable key");
  EVP_Digest(spki, static_cast<size_t>(len), md, &n, EVP_sha256(), nullptr);
  OPENSSL_free(spki);
  f.pin = "sha256//" + base64(md, n, true);
  return f;
}

// Trust is switched off so that the chain of a server not yet trusted can be read as well; what
// comes back is unverified. The result is never empty, and callers take front() on the strength of
// that.
std::vector<std::string> presented_chain(const soap::Endpoint& e) {
  Handshake hs = handshake(unverified(e), [](CURL* h) { curl_easy_setopt(h, CURLOPT_CERTINFO, 1L); });
  if (hs.result != CURLE_OK)
    soap::raise_transfer_failure(hs.result, hs.error.c_str(), "https://" + soap::authority(e) + "/");
  std::vector<std::string> chain = chain_of(hs.handle.get());
  if (chain.empty()) throw CertificateError("the server presented no certificate (" + soap::authority(e) + ")");
  return chain;
}

// No value means the chain was verified; otherwise the text says why not. The host name is not
// part of this check, see names_host. `chain` must hold at least the leaf, which comes first.
std::optional<std::string> chain_problem(const std::vector<std::string>& chain, const std::string& ca_file) {
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (ca_file.empty()) {
    // The store libcurl itself falls back on: its built-in file and
    // directory.
    soap::global_init();
    std::unique_ptr<CURL, CurlFree> h(curl_easy_init());
    char* file = nullptr;
    char* dir = nullptr;
    if (h) {
      curl_easy_getinfo(h.get(), CURLINFO_CAINFO, &file);
      curl_easy_getinfo(h.get(), CURLINFO_CAPATH, &dir);
    }
    // Results are not looked at here: a system store that cannot be loaded leaves the anchors
    // missing, and verification then reports the chain as untrusted.
    if (file) X509_STORE_load_file(store.get(), file);
    if (dir) X509_STORE_load_path(store.get(), dir);
  } else if (!X509_STORE_load_file(store.get(), ca_file.c_str())) {
    ERR_clear_error();
    return std::string("its certificates cannot be loaded");
  }
  ERR_clear_error();
  X509Ptr leaf = parse_der(chain.front());
  std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
  // Certificates the server sent besides its own only help to build a path; they do not become
  // anchors. release() passes ownership to the stack.
  for (size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted.get(), parse_der(chain[i]).release());
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!ctx || !X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), untrusted.get()))
    return std::string("the chain cannot be checked");
  // Selects the rules for a TLS server's certificate, so one issued only for another use, such as
  // client log-in, is rejected even if its chain is good.
  X509_STORE_CTX_set_default(ctx.get(), "ssl_server");
  int ok = X509_verify_cert(ctx.get());
  int err = X509_STORE_CTX_get_error(ctx.get());
  ERR_clear_error();
  if (ok == 1) return std::nullopt;
  return std::string(X509_verify_cert_error_string(err));
}

// Looks at the leaf only, since the issuers' names say nothing about the host.
bool names_host(const std::vector<std::string>& chain, const std::string& server) {
  X509Ptr leaf = parse_der(chain.front());
  std::string host = server;
  // "[2001:db8::1]" is reduced to "2001:db8::1", the form inet_pton and the address check expect.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned char addr[16];
  bool is_address = inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1;
  int r = is_address ? X509_check_ip_asc(leaf.get(), host.c_str(), 0)
                     : X509_check_host(leaf.get(), host.c_str(), host.size(), 0, nullptr);
  ERR_clear_error();
  // The checks return 1 for a match, 0 for none and a negative number on error, so an error counts
  // as no match.
  return r == 1;
}

// Both `insecure` and the pin are reset, because either would make libcurl skip the chain and the
// name. An empty `ca_file` means the system store. A certificate failure is returned as text, but
// one of the connection raises.
std::optional<std::string> verify_handshake(const soap::Endpoint& e, const std::string& ca_file) {
  soap::Endpoint checked = e;
  checked.insecure = false;
  checked.pin.clear();
  checked.ca_file = ca_file;
  Handshake hs = handshake(checked, [](CURL*) {});
  if (hs.result == CURLE_OK) return std::nullopt;
  return hs.error;
}

std::string pin_mismatch_message(const soap::Endpoint& e) {
  std::string presented;
  // The pinned connection ended before its key was kept, so the key is read by a new handshake. If
  // that fails, the reason takes the key's place and the message still reports the mismatch.
  try {
    presented = facts_of(presented_chain(second_handshake(e)).front()).pin;
  } catch (const std::exception& x) {
    presented = "a key a second handshake could not read (" + describe(x) + ")";
  }
  return "The TLS key of " + soap::authority(e) + " is not the pinned one: pinned " + e.pin + ", presented " +
         presented + "; nothing was sent.";
}

// Meant to accompany a failure that is already being reported, so a standard exception here goes
// to the debug log and not to the caller.
void log_presented_key(const soap::Endpoint& e) {
  try {
    CertificateFacts f = facts_of(presented_chain(second_handshake(e)).front());
    log::info("The server presents the key " + f.pin + " (certificate " + f.sha256 + ", issued to " +
              log::outside(f.subject_cn) + ", by " + log::outside(f.issuer_cn) + ", valid until " + f.valid_until +
              "). To trust it: " + runtime().program() +
              " config, then trust.");
  } catch (const std::exception& x) {
    log::debug("Reading the server's certificate again failed: " + log::outside(describe(x)));
  }
}

// Builds the text shown before a key is trusted, along with its pin. The connection itself must
// succeed or this raises; doubts about the certificate, such as an expired date or a wrong name,
// only become lines of the text.
config::PresentedKey ServerTrust::presented(const ConfigRecord& record) {
  soap::Endpoint e = endpoint_of(record);
  std::vector<std::string> chain = presented_chain(e);
  CertificateFacts f = facts_of(chain.front());
  std::optional<ConfigRecord> held(record);

  config::PresentedKey key;
  key.pin = f.pin;
  auto& l = key.lines;
  l.push_back("Certificate of " + soap::authority(e) + ":");
  l.push_back("    Subject: " + f.subject);
  std::string names;
  for (const auto& n : f.alt_names) names += (names.empty() ? "" : ", ") + n;
  l.push_back("    Alternative names: " + (names.empty() ? std::string("none") : names));
  l.push_back("    Issuer: " + f.issuer);
  l.push_back("    Valid: " + f.not_before + " to " + f.not_after +
              (f.expired ? " (expired)" : f.not_yet_valid ? " (not yet valid)" : ""));
  l.push_back("    Host name " + e.server + ": " + (names_host(chain, e.server) ? "matches" : "does not match"));
  // The anchors a log-in without a pin would use.
  std::string anchors = "the system store";
  std::optional<std::string> problem;
  // A bad tls_ca_file setting is caught and shown as the reason for "no", so the certificate can
  // still be displayed.
  try {
    std::string ca_file = config::tls_ca_file(held).value_or("");
    if (!ca_file.empty()) {
      anchors = "tls_ca_file " + ca_file;
      problem = config::ca_file_problem(ca_file);
      if (problem) problem = "the file cannot be used: " + *problem;
    }
    // Skipped when the file was already found unusable, which keeps the more precise reason. With
    // no file set, the empty name selects the system store.
    if (!problem) problem = chain_problem(chain, ca_file);
  } catch (const config::TrustSettingError& x) {
    problem = x.what();
  }
  l.push_back("    Trusted by " + anchors + ": " + (problem ? "no (" + *problem + ")" : std::string("yes")));
  l.push_back("    SHA-256 fingerprint: " + f.sha256);
  l.push_back("    SHA-1 thumbprint: " + f.sha1);
  l.push_back("    Key pin: " + f.pin);
  return key;
}

// Tests the given file, not the one the record may name, so a CA file can be tried before it is
// saved.
std::optional<std::string> ServerTrust::verify_with(const ConfigRecord& record, const std::string& ca_file) {
  return verify_handshake(endpoint_of(record), ca_file);
}

}  // namespace ostrel::tls
