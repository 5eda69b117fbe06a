/*
 * Checks the pin syntax, the two record readers and the CA file check, mostly through tables of
 * cases whose loop names the current case with SCOPED_TRACE. Messages are compared as whole texts,
 * so a change of wording in the settings code has to be made here too. The path test changes the
 * shared runtime and puts it back, and the file test works on files it writes to a temporary
 * directory.
 */
#include "config/tls_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/runtime.h"
#include "support/process.h"

namespace fs = std::filesystem;

namespace ostrel::config {
namespace {

// Two different pins of valid form. The prefix "sha256//" has eight characters, so substr(8) in
// the cases below leaves just the digest.
const std::string PIN_A = "sha256//nc9PFXMwliIGJZXM2560Ptve9GYc5dfSuLLttzump24=";
const std::string PIN_B = "sha256//G9E9mSKWhdaOh87fXMyj+ZD0Z05KPWIRE4k/MQJlPvo=";

// Each text is judged both as one pin and as a list, since two joined pins are a valid list but
// not a valid pin.
TEST(TlsSettings, PinsInLibcurlsForm) {
  const struct {
    std::string text;
    bool pin, list;
  } cases[] = {
      {PIN_A, true, true},
      {PIN_A + ";" + PIN_B, false, true},
      {PIN_A.substr(0, PIN_A.size() - 1), false, false},  // the padding left out
      {"SHA256//" + PIN_A.substr(8), false, false},
      {"sha1//" + PIN_A.substr(8), false, false},
      {"sha256//" + std::string(43, '-') + "=", false, false},
      {PIN_A + "A", false, false},
      {PIN_A + ";", false, false},
      {";" + PIN_A, false, false},
      {PIN_A + "; " + PIN_B, false, false},
      {"/etc/ssl/server.pem", false, false},  // libcurl would read a key file by that name
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_pin(c.text), c.pin);
    EXPECT_EQ(is_pin_list(c.text), c.list);
  }
  EXPECT_TRUE(pin_list_holds(PIN_A + ";" + PIN_B, PIN_B));
  EXPECT_TRUE(pin_list_holds(PIN_A, PIN_A));
  EXPECT_FALSE(pin_list_holds(PIN_A, PIN_B));
  // Without a ';' the two pins form a single piece. Pieces are compared whole, so the second pin
  // is not found inside it.
  EXPECT_FALSE(pin_list_holds(PIN_A + PIN_B, PIN_B));
}

TEST(TlsSettings, TheRecordsPin) {
  const std::string wrong =
      "Error: tls_pin must hold sha256// and the base64 of the SHA-256 digest of the server's key "
      "(44 characters), several joined by ';', not ";
  // An empty error means that the call must return `pin`; otherwise it must throw exactly that
  // message. A wrong type appears in it as JSON (5), a malformed text in quotes ('AAAA').
  const struct {
    ConfigRecord record;
    std::optional<std::string> pin;
    std::string error;
  } cases[] = {
      {ConfigRecord::object(), std::nullopt, ""},
      {{{"tls_pin", nullptr}}, std::nullopt, ""},
      {{{"tls_pin", ""}}, std::nullopt, ""},
      {{{"tls_pin", PIN_A}}, PIN_A, ""},
      {{{"tls_pin", PIN_A + ";" + PIN_B}}, PIN_A + ";" + PIN_B, ""},
      {{{"tls_pin", "AAAA"}}, std::nullopt, wrong + "'AAAA'."},
      {{{"tls_pin", 5}}, std::nullopt, wrong + "5."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record.dump());
    std::optional<ConfigRecord> record(c.record);
    if (c.error.empty()) {
      EXPECT_EQ(tls_pin(record), c.pin);
    } else {
      try {
        tls_pin(record);
        // Reached only when nothing was thrown; the failure is recorded and the remaining cases
        // still run.
        ADD_FAILURE() << "accepted";
      } catch (const TrustSettingError& e) {
        EXPECT_EQ(e.what(), c.error);
      }
    }
  }
}

// A relative tls_ca_file is taken from the configuration file's directory,
// the one -c names too; an absolute one stands for itself.
TEST(TlsSettings, CaFileRelativeToTheConfigurationFile) {
  // Put back at the end, so that later tests do not see this directory and these arguments. The
  // checks in between are EXPECTs, because a failed ASSERT would return before the restore.
  Runtime saved = runtime();
  runtime().workdir = "/home/op/.ostrel";
  runtime().args.clear();
  const struct {
    // The values of -c; when empty, the option is left out and the working directory is the base.
    std::vector<std::string> c;
    std::string value;
    std::string path;
  } cases[] = {
      {{}, "vcenter-ca.pem", "/home/op/.ostrel/vcenter-ca.pem"},
      {{}, "../certs/./ca.pem", "/home/op/certs/ca.pem"},
      {{}, "/etc/lab/ca.pem", "/etc/lab/ca.pem"},
      {{"/srv/lab/config.json"}, "ca.pem", "/srv/lab/ca.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Keeps a -c of one case from reaching the next, so the cases can stand in any order.
    runtime().args.clear();
    if (!c.c.empty()) runtime().args = {{"c", c.c}};
    EXPECT_EQ(tls_ca_file(ConfigRecord{{"tls_ca_file", c.value}}), c.path);
  }
  EXPECT_EQ(tls_ca_file(ConfigRecord{{"tls_ca_file", nullptr}}), std::nullopt);
  EXPECT_EQ(tls_ca_file(ConfigRecord::object()), std::nullopt);
  runtime() = saved;
}

TEST(TlsSettings, CaFilesThatCannotServe) {
  test::TempDir dir("tls-settings");
  const std::string cert = test::read_file(std::string(OSTREL_TESTDATA) + "/tls/esx01.pem");
  const std::string key = test::read_file(std::string(OSTREL_TESTDATA) + "/tls/server-key.pem");
  const struct {
    std::string name;
    std::optional<std::string> content;  // none: no file
    std::optional<std::string> problem;
  } cases[] = {
      {"ca.pem", cert, std::nullopt},
      {"with-text.pem", "Lab CA, renewed in May\n" + cert + "\n# end\n", std::nullopt},
      {"two.pem", cert + cert, std::nullopt},
      {"missing.pem", std::nullopt, "No such file or directory"},
      {"empty.pem", "", "it holds no certificate"},
      {"text.pem", "not a certificate\n", "it holds no certificate"},
      {"key-only.pem", key, "it holds no certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.path + "/" + c.name;
    // A case without content writes nothing, which leaves the path missing.
    if (c.content) test::write_file(path, *c.content);
    EXPECT_EQ(ca_file_problem(path), c.problem);
  }
  EXPECT_EQ(ca_file_problem(dir.path), "Is a directory");
  // A block whose content is no certificate.
  std::string broken = cert;
  // Counted from the end of the first line, this overwrites the tenth to seventeenth characters of
  // the next one. '@' is not a base64 character, so the block no longer decodes although its
  // length is unchanged.
  broken.replace(broken.find('\n') + 10, 8, "@@@@@@@@");
  test::write_file(dir.path + "/broken.pem", broken);
  auto problem = ca_file_problem(dir.path + "/broken.pem");
  // An ASSERT, because the next line dereferences the value.
  ASSERT_TRUE(problem);
  // Only the beginning is compared; the rest is OpenSSL's own error text, which can differ between
  // its versions.
  EXPECT_EQ(problem->rfind("it does not parse as PEM (", 0), 0u) << *problem;

  EXPECT_EQ(ca_file_error("/etc/lab/ca.pem", "it holds no certificate"),
            "Error: the tls_ca_file /etc/lab/ca.pem cannot be used: it holds no certificate.");
}

}  // namespace
}  // namespace ostrel::config
