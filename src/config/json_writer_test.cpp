#include "config/json_writer.h"

#include <gtest/gtest.h>

#include "common/failure.h"
#include "config/config_file.h"

namespace ostrel::config {
namespace {

ConfigRecord parse(const std::string& text) { return parse_config(text, "test.json"); }

TEST(JsonWriter, RecordOfTheSetupDialog) {
  ConfigRecord r = ConfigRecord::object();
  r["server"] = "10.0.0.5";
  r["user"] = "root";
  r["password"] = "abc=";
  r["insecure"] = false;
  r["datacenter"] = "ha-datacenter";
  r["datastore"] = "datastore1";
  r["resource_pool"] = nullptr;
  EXPECT_EQ(write_json(r),
            "{\"server\": \"10.0.0.5\", \"user\": \"root\", \"password\": \"abc=\", "
            "\"insecure\": false, \"datacenter\": \"ha-datacenter\", \"datastore\": "
            "\"datastore1\", \"resource_pool\": null}");
}

TEST(JsonWriter, TextEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", R"("\u007f")"},
      {"/path/to", R"("/path/to")"},
      {"datastöre", R"("datast\u00f6re")"},
      {"Ünïcödé", R"("\u00dcn\u00efc\u00f6d\u00e9")"},
      {"日本", R"("\u65e5\u672c")"},
      {"\u2028", R"("\u2028")"},
      {"\xef\xbf\xbf", R"("\uffff")"},
      {"😀", R"("\ud83d\ude00")"},
      {"\U0010ffff", R"("\udbff\udfff")"},
      {"'single' quotes", R"("'single' quotes")"},
      {"", R"("")"},
  };
  for (const auto& [text, json] : cases) {
    ConfigRecord r = ConfigRecord::object();
    r[text] = text;
    std::string written = write_json(r);
    EXPECT_EQ(written, "{" + json + ": " + json + "}") << json;
    for (char c : written) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << json;
    EXPECT_EQ(parse(written), r) << json;
  }
}

TEST(JsonWriter, KeysKeepTheirOrderAndHandEditedValuesComeBack) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"z": 1, "a": 2, "m": 3})", R"({"z": 1, "a": 2, "m": 3})"},
      {R"({"n":-5,"f":2.5,"e":1E3,"u":18446744073709551615})",
       R"({"n": -5, "f": 2.5, "e": 1000.0, "u": 18446744073709551615})"},
      {R"({"list":[1,"two",[true,null],{}],"obj":{"in":{"deep":"x"}}})",
       R"({"list": [1, "two", [true, null], {}], "obj": {"in": {"deep": "x"}}})"},
      {R"({})", R"({})"},
      {R"([])", R"([])"},
      {R"("top text")", R"("top text")"},
      {R"({"k": "v", "b": true, "n": null})", R"({"k": "v", "b": true, "n": null})"},
      // A later duplicate overwrites the earlier value in its place.
      {R"({"a": 1, "b": 2, "a": 3})", R"({"a": 3, "b": 2})"},
      {"{\"s\": \"\\u00e9\\ud83d\\ude00\\/\"}", R"({"s": "\u00e9\ud83d\ude00/"})"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(write_json(parse(in)), out) << in;
    EXPECT_EQ(write_json(parse(out)), out) << out;
  }
}

TEST(JsonWriter, AppendedKeyGoesToTheEnd) {
  ConfigRecord r = parse(R"({"server": "a", "extra": [1], "user": "b"})");
  r["port"] = "8989";
  r["server"] = "c";
  EXPECT_EQ(write_json(r), R"({"server": "c", "extra": [1], "user": "b", "port": "8989"})");
}

TEST(JsonWriter, TextThatIsNotUtf8IsRefused) {
  for (std::string bad : {"caf\xe9", "\xff", "\xed\xa0\x80" /* surrogate */, "\xc0\xaf"}) {
    ConfigRecord value = ConfigRecord::object();
    value["datastore"] = bad;
    ConfigRecord key = ConfigRecord::object();
    key[bad] = "x";
    for (const auto& r : {value, key}) {
      try {
        write_json(r);
        ADD_FAILURE() << "written";
      } catch (const Failure& f) {
        EXPECT_EQ(f.kind(), "UnicodeEncodeError");
      }
    }
  }
}

}  // namespace
}  // namespace ostrel::config
