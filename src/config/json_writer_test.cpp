/*
 * Pins down the exact text write_json makes from a ConfigRecord and checks that parse_config turns
 * that text back into an equal record. The table tests compare bytes, so spacing, key order,
 * escapes and the spelling of numbers all belong to the expected result. The refusal tests expect
 * a Failure of a given kind instead, either from reading malformed JSON or from writing text that
 * is not UTF-8.
 */
#include "config/json_writer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/failure.h"
#include "config/config_file.h"

namespace ostrel::config {
namespace {

ConfigRecord parse(const std::string& text) { return parse_config(text, "test.json"); }

// ordered_json keeps keys in the order of their first assignment, so the expected text lists them
// as they are set below. The output is a single line with a space after each separating comma and
// colon, and no newline at the end.
TEST(JsonWriter, RecordOfTheSetupDialog) {
  ConfigRecord r = ConfigRecord::object();
  r["server"] = "10.0.0.5";
  r["user"] = "root";
  r["password"] = "abc=";
  r["insecure"] = false;
  r["datacenter"] = "ha-datacenter";
  r["datastore"] = "datastore1";
  // Written as null, which text() reads as no value rather than as an error.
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
    // The text serves as key and as value, so both places must escape alike.
    r[text] = text;
    std::string written = write_json(r);
    EXPECT_EQ(written, "{" + json + ": " + json + "}") << json;
    // The output must be printable ASCII. A byte of 0x80 or more fails whatever the signedness of
    // char: as a signed value it is below 0x20, as an unsigned one it is above 0x7f.
    for (char c : written) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << json;
    EXPECT_EQ(parse(written), r) << json;
  }
}

TEST(JsonWriter, KeysKeepTheirOrderAndHandEditedValuesComeBack) {
  // Input on the left, rewritten text on the right. Spacing is normalised while key order and a
  // spelling such as 1E3 stay; the escape \/ comes back as a plain slash.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"z": 1, "a": 2, "m": 3})", R"({"z": 1, "a": 2, "m": 3})"},
      {R"({"n":-5,"f":2.5,"e":1E3,"u":18446744073709551615})",
       R"({"n": -5, "f": 2.5, "e": 1E3, "u": 18446744073709551615})"},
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
    // The writer's own output must pass through unchanged, so a second load and save alters
    // nothing more.
    EXPECT_EQ(write_json(parse(out)), out) << out;
  }
}

// Every number comes back as it was written: no rounding, no refusal, no
// change of form, wherever it stands.
TEST(JsonWriter, NumbersComeBackByteForByte) {
  const char* const numbers[] = {
      "123456789012345678901234567890",
      "-123456789012345678901234567890",
      "18446744073709551616",   // one past the largest 64-bit unsigned
      "-9223372036854775809",   // one below the smallest 64-bit signed
      "9007199254740993",       // no double holds it
      "1e999",
      "-1e999",
      "1e-999",
      "4.9e-325",
      "-0",
      "-0.0",
      "0",
      "-5",
      "0.1",
      "0.10",
      "1.0",
      "2.50",
      "1E+2",
      "1e2",
      "1E-2",
      "1e+0002",
      "3.14159265358979323846264338327950288",
      "12345678901234567890.12345678901234567890e-12345678901234567890",
  };
  for (std::string n : numbers) {
    // The number stands in four places, followed in turn by a comma, a comma, a closing brace and
    // a closing bracket, so its end must be found before each of these.
    const std::string out = "{\"n\": " + n + ", \"list\": [" + n + ", {\"in\": " + n + "}, " + n +
                            "], \"after\": \"x\"}";
    const std::string tight =
        "{\"n\":" + n + ",\"list\":[" + n + ",{\"in\":" + n + "}," + n + "],\"after\":\"x\"}";
    ConfigRecord r = parse(tight);
    EXPECT_EQ(number_text(r["n"]), n);
    EXPECT_EQ(write_json(r), out) << n;
    EXPECT_EQ(write_json(parse(out)), out) << n;
    EXPECT_EQ(write_json(parse(n)), n) << n;  // a number alone
    EXPECT_EQ(parse(out), r) << n;
  }
  // Texts that look like numbers stay texts.
  ConfigRecord r = parse(R"({"s": "-12e5", "t": "1\"2 3", "u": 7})");
  EXPECT_EQ(r["s"], "-12e5");
  EXPECT_EQ(r["t"], "1\"2 3");
  // number_text tells the two kinds apart: it gives the digits of the number 7 and no value for
  // the quoted -12e5.
  EXPECT_EQ(number_text(r["u"]), "7");
  EXPECT_EQ(number_text(r["s"]), std::nullopt);
}

// Numbers carried as their text are taken out of the file before the
// library reads it; a file that is no JSON text is refused with the message
// and the position the library gives for that file.
TEST(JsonWriter, RefusedNumbersKeepTheLibrarysMessage) {
  const char* const texts[] = {
      R"({"a": 12345 "b": 1})",   R"([1.5, 2e3 x])", R"({"a": -0.25,})",  "[0123]",
      "[1.]",                     "[-]",             "[1e]",              "[1.5.3]",
      "[-01]",                    "[+1]",            R"({"n": 1e5)",      "[.5]",
      "123456789012345678901234567890 1",            R"({"a": "1", 2: 3})",
  };
  for (const std::string text : texts) {
    // The expected message is taken from the library at run time, so the comparison follows the
    // library in use instead of a copied wording.
    std::string library;
    try {
      [[maybe_unused]] const auto parsed = nlohmann::json::parse(text);
      ADD_FAILURE() << "the library reads " << text;
      continue;
    } catch (const nlohmann::json::parse_error& e) {
      library = e.what();
    }
    library.erase(0, library.find("] ") + 2);
    // Cuts the message at its last-read part, leaving position and reason to compare. Without such
    // a part find gives npos, which std::min turns into size(), because erase throws for a
    // position past the end.
    library.erase(std::min(library.find("; last read"), library.size()));
    try {
      parse(text);
      ADD_FAILURE() << "read " << text;
    } catch (const Failure& f) {
      EXPECT_EQ(f.kind(), "JSONDecodeError");
      EXPECT_NE(std::string(f.what()).find(library), std::string::npos)
          << text << "\n" << f.what() << "\n" << library;
    }
  }
}

// Assigning to a present key replaces the value where it stands, so server stays first; port is
// new and is appended.
TEST(JsonWriter, AppendedKeyGoesToTheEnd) {
  ConfigRecord r = parse(R"({"server": "a", "extra": [1], "user": "b"})");
  r["port"] = "8989";
  r["server"] = "c";
  EXPECT_EQ(write_json(r), R"({"server": "c", "extra": [1], "user": "b", "port": "8989"})");
}

TEST(JsonWriter, TextThatIsNotUtf8IsRefused) {
  // The first text breaks off after the lead byte of a longer sequence, 0xff occurs nowhere in
  // UTF-8, and c0 af is an overlong form of the slash.
  for (std::string bad : {"caf\xe9", "\xff", "\xed\xa0\x80" /* surrogate */, "\xc0\xaf"}) {
    ConfigRecord value = ConfigRecord::object();
    value["datastore"] = bad;
    ConfigRecord key = ConfigRecord::object();
    key[bad] = "x";
    // Storing the bytes in a record succeeds; the refusal comes from write_json, for a bad key as
    // well as for a bad value.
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
