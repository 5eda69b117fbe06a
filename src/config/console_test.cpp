/*
 * Pins down the two text functions behind the configuration console: how a typed line is split
 * into words and how a record is rendered for display. The summary tests start from one complete
 * record and change or drop single keys, so a wrong result points at the key that was touched.
 */
#include "config/console.h"

#include <gtest/gtest.h>

#include "common/failure.h"

namespace ostrel::config {
namespace {

// Blanks separate but do not collapse: n blanks give n + 1 words, some of them empty. So "edit
// server x" yields four words, and an empty line still yields one. A tab does not separate.
TEST(ConsoleWords, CutAtEverySingleBlank) {
  using W = std::vector<std::string>;
  const std::pair<std::string, W> cases[] = {
      {"", W{""}},
      {" ", W{"", ""}},
      {"help", W{"help"}},
      {" help", W{"", "help"}},
      {"help extra", W{"help", "extra"}},
      {"edit server 10.0.0.9", W{"edit", "server", "10.0.0.9"}},
      {"edit  server x", W{"edit", "", "server", "x"}},
      {"edit server ", W{"edit", "server", ""}},
      {"edit\tserver x", W{"edit\tserver", "x"}},
      {"a  ", W{"a", "", ""}},
  };
  for (const auto& [line, words] : cases) EXPECT_EQ(cut_words(line), words) << "'" << line << "'";
}

ConfigRecord dialog_record() {
  return ConfigRecord{{"server", "10.0.0.5"},         {"user", "root"},
                      {"password", "envelope"},       {"insecure", false},
                      {"datacenter", "ha-datacenter"}, {"datastore", "datastore1"},
                      {"resource_pool", nullptr}};
}

TEST(ConsoleSummary, EightLinesInQuotedForm) {
  // The record stores "insecure" and the summary shows its negation, so false appears as "SSL
  // Secure: True".
  EXPECT_EQ(summary(dialog_record()),
            "Server configuration:\n"
            "    Server: '10.0.0.5'\n"
            "    User: 'root'\n"
            "    Password: encrypted.\n"
            "    SSL Secure: True\n"
            "    Datacenter: 'ha-datacenter'\n"
            "    Datastore: 'datastore1'\n"
            "    Resource Pool: None");
  // A single quote inside a text switches the quoting to double quotes, a tab is escaped while "ö"
  // stays as it is, and an empty text shows as '' where null shows as None.
  ConfigRecord r = dialog_record();
  r["server"] = nullptr;
  r["user"] = "o'brien";
  r["insecure"] = true;
  r["datastore"] = "datastöre\t";
  r["resource_pool"] = "";
  r["port"] = "8989";  // never shown
  r["extra"] = 5;
  EXPECT_EQ(summary(r),
            "Server configuration:\n"
            "    Server: None\n"
            "    User: \"o'brien\"\n"
            "    Password: encrypted.\n"
            "    SSL Secure: False\n"
            "    Datacenter: 'ha-datacenter'\n"
            "    Datastore: 'datastöre\\t'\n"
            "    Resource Pool: ''");
}

TEST(ConsoleSummary, MissingKeyOrNoObjectFails) {
  for (const char* key : {"server", "user", "insecure", "datacenter", "datastore", "resource_pool"}) {
    ConfigRecord r = dialog_record();
    r.erase(key);
    EXPECT_THROW(summary(r), KeyError) << key;
  }
  ConfigRecord r = dialog_record();
  r.erase("password");  // not read by the summary
  EXPECT_NO_THROW(summary(r));
  EXPECT_THROW(summary(ConfigRecord::array()), Failure);
  EXPECT_THROW(summary(std::nullopt), KeyError);
}

}  // namespace
}  // namespace ostrel::config
