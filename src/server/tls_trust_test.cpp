#include "server/tls_trust.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "common/failure.h"
#include "support/process.h"

namespace ostrel::tls {
namespace {

// The DER of a PEM certificate of the test data.
std::string der_of(const std::string& name) {
  std::string pem = test::read_file(std::string(OSTREL_TESTDATA) + "/tls/" + name);
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), X509_free);
  if (!x) throw std::runtime_error(name + " holds no certificate");
  unsigned char* der = nullptr;
  int n = i2d_X509(x.get(), &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// The expected values were read from the certificate with the openssl
// command-line tool (testdata/tls/README.md), not with this code.
TEST(TlsTrust, FactsOfACertificateAsTheOperatorReadsThem) {
  CertificateFacts f = facts_of(der_of("esx01.pem"));
  EXPECT_EQ(f.subject, "O=Lab, CN=esx01.lab.example");
  EXPECT_EQ(f.subject_cn, "CN=esx01.lab.example");
  EXPECT_EQ(f.issuer, f.subject);
  EXPECT_EQ(f.alt_names, (std::vector<std::string>{"DNS:esx01.lab.example", "IP:10.0.0.5"}));
  EXPECT_EQ(f.not_before, "2027-01-03 08:16:25 UTC");
  EXPECT_EQ(f.not_after, "2126-12-10 08:16:25 UTC");
  EXPECT_EQ(f.valid_until, "2126-12-10");
  EXPECT_FALSE(f.expired);
  EXPECT_FALSE(f.not_yet_valid);
  EXPECT_EQ(f.sha1, "9D:3F:1A:60:72:AE:6C:A0:BD:1E:EB:8D:68:43:36:50:67:86:BA:95");
  // OpenSSH's form of a SHA-256 fingerprint: no padding.
  EXPECT_EQ(f.sha256, "SHA256:b0p0vvALKh2p+Q5SSqZLA6eYiNYwNCEydA0PbRfKkKE");
  // libcurl's pin: the key's digest, padded.
  EXPECT_EQ(f.pin, "sha256//nc9PFXMwliIGJZXM2560Ptve9GYc5dfSuLLttzump24=");

  EXPECT_THROW(facts_of("not a certificate"), Failure);
}

// A certificate's names are outside text: control characters, the
// bidirectional overrides and the like reach the terminal only as escapes.
TEST(TlsTrust, ControlCharactersOfACertificateAreEscaped) {
  CertificateFacts f = facts_of(der_of("hostile.pem"));
  EXPECT_EQ(f.subject, R"(O=\1B]0\;PWNED\07, CN=esx\u202Elab)");
  EXPECT_EQ(f.subject_cn, R"(CN=esx\u202Elab)");
  EXPECT_EQ(f.alt_names, (std::vector<std::string>{R"(DNS:a\1B[2Jb)"}));
}

TEST(TlsTrust, HostNamesAndAddressesTheCertificateNames) {
  const std::vector<std::string> chain{der_of("esx01.pem")};
  const std::pair<std::string, bool> cases[] = {
      {"esx01.lab.example", true}, {"ESX01.Lab.Example", true}, {"10.0.0.5", true},
      {"10.0.0.6", false},         {"esx02.lab.example", false}, {"lab.example", false},
      {"::1", false},
  };
  for (const auto& [server, named] : cases) EXPECT_EQ(names_host(chain, server), named) << server;
}

TEST(TlsTrust, ChainAgainstTheAnchors) {
  const std::vector<std::string> chain{der_of("esx01.pem")};
  EXPECT_EQ(chain_problem(chain, std::string(OSTREL_TESTDATA) + "/tls/esx01.pem"), std::nullopt);
  EXPECT_EQ(chain_problem(chain, ""), "self-signed certificate");
}

}  // namespace
}  // namespace ostrel::tls
