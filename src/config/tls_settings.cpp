/*
 * Reads the two trust settings from the configuration record and checks that they can be used.
 * Both readers go through one helper, which takes an absent key, null and the empty text alike as
 * no value and refuses other types. A pin is checked for its form while it is read; a CA path is
 * only made absolute, and ca_file_problem looks into the file as a separate step that returns a
 * reason instead of throwing one. Validating a pin list and searching it share one splitter, so
 * both cut it the same way.
 */
#include "config/tls_settings.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "common/quote.h"
#include "config/config_file.h"
#include "config/json_writer.h"

namespace ostrel::config {

namespace {

constexpr std::string_view PIN_PREFIX = "sha256//";
constexpr size_t DIGEST_BASE64 = 44;  // characters of 32 bytes in padded base64

bool base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// The value of `key` when it holds a text that is not empty; no value for
// an absent key, null or the empty text. Another type raises
// TrustSettingError with `wrong(shown value)`.
template <class Wrong>
std::optional<std::string> setting(const std::optional<ConfigRecord>& record, std::string_view key,
                                   Wrong wrong) {
  // Asked first because value() raises KeyError for an absent key, which here just means that the
  // setting is not in use.
  if (!has(record, key)) return std::nullopt;
  const ConfigRecord& v = value(record, key);
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) throw TrustSettingError(wrong(write_json(v)));
  const std::string& text = v.get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return text;
}

// Calls f with each piece between semicolons, empty ones included: "a;" gives "a" and "". An empty
// piece is no pin, so a leading, trailing or doubled ';' spoils a list.
template <class F>
void each_pin(std::string_view list, F f) {
  size_t start = 0;
  for (;;) {
    size_t end = list.find(';', start);
    f(list.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
// Frees the entries together with the stack; freeing the stack alone would leak each X509_INFO.
struct InfoStackFree {
  void operator()(STACK_OF(X509_INFO) * s) const { sk_X509_INFO_pop_free(s, X509_INFO_free); }
};

}  // namespace

bool is_pin(std::string_view text) {
  if (!text.starts_with(PIN_PREFIX)) return false;
  std::string_view digest = text.substr(PIN_PREFIX.size());
  // 32 bytes are ten groups of three and two bytes over, so the padded form has 43 characters and
  // a single '='. The length is tested first because back() needs a text that is not empty.
  if (digest.size() != DIGEST_BASE64 || digest.back() != '=') return false;
  for (char c : digest.substr(0, DIGEST_BASE64 - 1))
    if (!base64_char(c)) return false;
  return true;
}

bool is_pin_list(std::string_view text) {
  bool ok = !text.empty();
  each_pin(text, [&](std::string_view pin) { ok = ok && is_pin(pin); });
  return ok;
}

bool pin_list_holds(std::string_view list, std::string_view pin) {
  bool found = false;
  each_pin(list, [&](std::string_view p) { found = found || p == pin; });
  return found;
}

std::optional<std::string> tls_pin(const std::optional<ConfigRecord>& record) {
  auto wrong = [](const std::string& shown) {
    return "Error: tls_pin must hold sha256// and the base64 of the SHA-256 digest of the server's key "
           "(44 characters), several joined by ';', not " +
           shown + ".";
  };
  auto pin = setting(record, TLS_PIN, wrong);
  if (pin && !is_pin_list(*pin)) throw TrustSettingError(wrong(quote(*pin)));
  return pin;
}

std::optional<std::string> tls_ca_file(const std::optional<ConfigRecord>& record) {
  auto path = setting(record, TLS_CA_FILE, [](const std::string& shown) {
    return ca_file_error(shown, "it is not a text");
  });
  if (!path) return std::nullopt;
  std::filesystem::path p(*path);
  if (p.is_relative()) p = std::filesystem::path(config_path()).parent_path() / p;
  // Works on the text alone, so the file need not exist and symbolic links are not followed.
  return p.lexically_normal().string();
}

std::optional<std::string> ca_file_problem(const std::string& path) {
  std::error_code ec;
  // Opening a directory for reading can succeed, and the failure would then surface later with a
  // less clear reason. With the error_code a missing path does not throw here but goes on to the
  // open below.
  if (std::filesystem::is_directory(path, ec)) return std::string(std::strerror(EISDIR));
  std::unique_ptr<BIO, BioFree> in(BIO_new_file(path.c_str(), "r"));
  if (!in) {
    // Saved before another call can overwrite it.
    int err = errno;
    ERR_clear_error();
    return std::string(std::strerror(err ? err : EIO));
  }
  // The reader libcurl's trust store is filled with, so that a file
  // accepted here is one the handshake can use.
  std::unique_ptr<STACK_OF(X509_INFO), InfoStackFree> infos(
      PEM_X509_INFO_read_bio(in.get(), nullptr, nullptr, nullptr));
  if (!infos) {
    unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    // A file without a single PEM block ends the reader with "no start line".
    if (ERR_GET_REASON(e) == PEM_R_NO_START_LINE) return std::string("it holds no certificate");
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return "it does not parse as PEM (" + std::string(text) + ")";
  }
  ERR_clear_error();
  // The reader also returns keys and revocation lists, so a file with only a private key parses
  // but counts no certificate.
  int certificates = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i)
    if (sk_X509_INFO_value(infos.get(), i)->x509) ++certificates;
  if (certificates == 0) return std::string("it holds no certificate");
  return std::nullopt;
}

std::string ca_file_error(const std::string& path, const std::string& reason) {
  return "Error: the tls_ca_file " + path + " cannot be used: " + reason + ".";
}

}  // namespace ostrel::config
