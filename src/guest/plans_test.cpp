#include "guest/plans.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "common/runtime.h"
#include "guest/plan_table.h"
#include "program/ostrel.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::StdoutCapture;

// A scratch directory as the current directory, and the -f values of the
// option table; both restored afterwards.
class PlanFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_cwd_ = fs::current_path();
    saved_args_ = runtime().args;
    dir_ = fs::temp_directory_path() /
           ("ostrel-plans-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(saved_cwd_);
    fs::remove_all(dir_);
    runtime().args = saved_args_;
  }
  static void write(const std::string& path, const std::string& text) {
    fs::path p(path);
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    test::write_file(path, text);
  }
  static void options(std::vector<std::string> f) { runtime().args = {{"f", std::move(f)}}; }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& [k, doc] : app.cmds.entries()) out.push_back(k);
    return out;
  }
  static bool has_trace(const test::LogRecord& r) {
    return r.level == log::Level::Error && r.text.find("\nTraceback") != std::string::npos;
  }

  Ostrel app;
  fs::path dir_;

 private:
  fs::path saved_cwd_;
  OptionTable saved_args_;
};

TEST_F(PlanFiles, NoPlanOptionChangesNothingAndLogsNothing) {
  runtime().args = {{"n", {"2"}}};
  LogCapture logs;
  StdoutCapture out;
  app._load_yml(true);
  EXPECT_TRUE(app.cmds.empty());
  EXPECT_TRUE(logs.records().empty());
  EXPECT_EQ(out.stop(), "");
}

// Each refusal ends the loading: files before it stay loaded, files after
// it are never looked at (not even when they would fail).
TEST_F(PlanFiles, RefusalsEndTheLoading) {
  struct Case {
    std::vector<std::string> f;
    std::string record;
    std::vector<std::string> loaded;
  };
  const Case cases[] = {
      {{"a.yml", "gone.yml", "b.yml"}, "ERROR [YML] File not exist: gone.yml", {"a.yml"}},
      {{"a.yml", "./sub//gone.yml/"}, "ERROR [YML] File not exist: sub/gone.yml", {"a.yml"}},
      {{"a.yml/x.yml"}, "ERROR [YML] File not exist: a.yml/x.yml", {}},
      {{"dangling.yml"}, "ERROR [YML] File not exist: dangling.yml", {}},
      {{"a.yml", "", "b.yml"}, "ERROR [YML] Not a file: .", {"a.yml"}},
      {{"sub/", "a.yml"}, "ERROR [YML] Not a file: sub", {}},
      {{"dir.yml"}, "ERROR [YML] Not a file: dir.yml", {}},
      {{"a.yaml", "a.yml"}, "ERROR [YML] File not YAML: a.yaml", {}},
      {{"a.YML"}, "ERROR [YML] File not YAML: a.YML", {}},
      {{"sub/.yml"}, "ERROR [YML] File not YAML: sub/.yml", {}},
      {{"a.yml."}, "ERROR [YML] File not YAML: a.yml.", {}},
      {{"b.yml", "noext"}, "ERROR [YML] File not YAML: noext", {"b.yml"}},
      {{"a.yml", "bad.yml", "a.yaml", "b.yml"}, "", {"a.yml"}},  // parse failure, then refusal
  };
  for (const auto& c : cases) {
    write("a.yml", "before-reboot: {b: [x]}\n");
    write("b.yml", "after-reboot: {b: [y]}\n");
    write("a.b.yml", "{}\n");
    write("sub/.yml", "{}\n");
    write("a.yml.", "{}\n");
    write("a.yaml", "{}\n");
    write("a.YML", "{}\n");
    write("noext", "{}\n");
    write("bad.yml", "a: [\n");
    fs::create_directories("dir.yml");
    if (!fs::is_symlink("dangling.yml")) fs::create_symlink("nowhere.yml", "dangling.yml");
    Ostrel fresh;
    options(c.f);
    LogCapture logs;
    fresh._load_yml();
    std::vector<std::string> got;
    for (const auto& [k, doc] : fresh.cmds.entries()) got.push_back(k);
    EXPECT_EQ(got, c.loaded) << c.f.size() << " values, first " << c.f[0];
    auto lines = logs.lines();
    if (c.record.empty()) {
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_TRUE(has_trace(logs.records()[0])) << logs.raw();
      EXPECT_EQ(lines[1], "ERROR [YML] File not YAML: a.yaml");
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{c.record}) << logs.raw();
    }
  }
}

TEST_F(PlanFiles, AcceptedNamesAndKinds) {
  write("a.b.yml", "after-reboot: {b: [y]}\n");
  write("..yml", "{}\n");
  write("real/plan.yml", "{}\n");
  fs::create_symlink("real/plan.yml", "link.yml");
  fs::create_symlink("real", "linkdir");
  options({"a.b.yml", "..yml", "link.yml", "linkdir/plan.yml", "real/../a.b.yml"});
  LogCapture logs;
  app._load_yml();
  EXPECT_EQ(keys(), (std::vector<std::string>{"a.b.yml", "..yml", "link.yml", "linkdir/plan.yml",
                                               "real/../a.b.yml"}));
  EXPECT_TRUE(logs.records().empty()) << logs.raw();
}

// A failure that is not a refusal is a record with trace, and the next
// value is taken.
TEST_F(PlanFiles, FailuresGoOnWithTheNextFile) {
  write("bad.yml", "before-reboot:\n  b: [x\n");
  write("tab.yml", "a:\n\t- x\n");
  write("good.yml", "before-reboot:\n  b:\n    - ok\n");
  write("locked.yml", "{}\n");
  fs::create_directories("closed");
  write("closed/in.yml", "{}\n");
  options({"bad.yml", "tab.yml", "closed/in.yml", "good.yml"});
  ::chmod("closed", 0);
  LogCapture logs;
  app._load_yml();
  ::chmod("closed", 0755);
  auto records = logs.records();
  // As root the closed directory can still be searched, so its file loads.
  const bool root = ::geteuid() == 0;
  ASSERT_EQ(records.size(), root ? 2u : 3u) << logs.raw();
  for (const auto& r : records) EXPECT_TRUE(has_trace(r)) << r.text;
  // Each record names its file: the reader's description names a line only.
  EXPECT_TRUE(records[0].text.starts_with("[YML] bad.yml: YAML::ParserException: ")) << records[0].text;
  EXPECT_TRUE(records[1].text.starts_with("[YML] tab.yml: ")) << records[1].text;
  if (!root) EXPECT_TRUE(records[2].text.starts_with("[YML] closed/in.yml: FileError: [Errno 13] Permission denied"))
      << records[2].text;
  const std::vector<std::string> loaded =
      root ? std::vector<std::string>{"closed/in.yml", "good.yml"} : std::vector<std::string>{"good.yml"};
  EXPECT_EQ(keys(), loaded);
}

// The table keeps the place of a path's first mention and takes the
// document of its latest reading; a later load replaces in place and adds
// new paths at the end.
TEST_F(PlanFiles, TableOrderAndReplacement) {
  write("plans/a.yml", "before-reboot: {first: [one]}\n");
  write("b.yml", "{}\n");
  write("c.yml", "{}\n");
  options({"b.yml", "./plans//a.yml", "c.yml", "plans/a.yml"});
  LogCapture logs;
  StdoutCapture out;
  app._load_yml(true);
  EXPECT_EQ(keys(), (std::vector<std::string>{"b.yml", "plans/a.yml", "c.yml"}));
  const std::string a = "plans/a.yml:\n  Before-Reboot:\n    first:\n      one\n";
  EXPECT_EQ(out.stop(), "b.yml:\n" + a + "c.yml:\n" + a);

  write("plans/a.yml", "before-reboot: {second: [two]}\n");
  write("d.yml", "{}\n");
  options({"d.yml", "plans/a.yml"});
  app._load_yml();
  EXPECT_EQ(keys(), (std::vector<std::string>{"b.yml", "plans/a.yml", "c.yml", "d.yml"}));
  plans::Budget budget;
  auto phase = plans::phase(app.cmds.entries()[1].second, "before-reboot");
  ASSERT_TRUE(phase);
  EXPECT_EQ(plans::blocks(*phase, budget).at(0).first, "second");
}

// The listing: logged at DEBUG as one record and printed; built whole
// before anything goes out.
TEST_F(PlanFiles, Listings) {
  struct Case {
    const char* yaml;
    const char* listing;
  };
  const Case cases[] = {
      // after-reboot written first: before-reboot is still listed first (nine lines)
      {"after-reboot:\n  late:\n    - uptime\n    - who\nbefore-reboot:\n  early:\n    - apt update\n"
       "    - apt -y upgrade\n",
       "p.yml:\n  Before-Reboot:\n    early:\n      apt update\n      apt -y upgrade\n"
       "  After-Reboot:\n    late:\n      uptime\n      who"},
      // neither phase; other keys never read
      {"other: [x]\n", "p.yml:"},
      // empty phases get no heading; a block without commands shows its name alone
      {"before-reboot:\nafter-reboot: {}\n", "p.yml:"},
      {"before-reboot: ''\nafter-reboot: []\n", "p.yml:"},
      {"before-reboot:\n  none: []\n  one: [x]\n", "p.yml:\n  Before-Reboot:\n    none:\n    one:\n      x"},
      // non-string items and names in their plain text form
      {"before-reboot:\n  5:\n    - 42\n    - true\n    - 1.50\n    - ~\n    - \"quoted: yes\"\n"
       "    - [a, [b, c]]\n    - {k: v}\n    - echo a: b\n    - echo done:\n",
       "p.yml:\n  Before-Reboot:\n    5:\n      42\n      true\n      1.50\n      \n      quoted: yes\n"
       "      [a, [b, c]]\n      k: v\n      echo a: b\n      echo done:"},
      // a single text is one command; a mapping's entries are its commands
      {"before-reboot:\n  one: echo hi\n  map:\n    echo x: y\n    ls:\n",
       "p.yml:\n  Before-Reboot:\n    one:\n      echo hi\n    map:\n      echo x: y\n      ls:"},
      // a later duplicate key replaces the earlier value in its place
      {"before-reboot: {a: [1], b: [2], a: [3]}\nbefore-reboot: {z: [last]}\n",
       "p.yml:\n  Before-Reboot:\n    z:\n      last"},
      {"before-reboot: {a: [1], b: [2], a: [3]}\n", "p.yml:\n  Before-Reboot:\n    a:\n      3\n    b:\n      2"},
      // aliases are followed; shared nodes inside a flow text keep their anchor
      {"x: &cmds [one, two]\nbefore-reboot: {a: *cmds, b: [*cmds]}\n",
       "p.yml:\n  Before-Reboot:\n    a:\n      one\n      two\n    b:\n      [one, two]"},
  };
  for (const auto& c : cases) {
    write("p.yml", c.yaml);
    options({"p.yml"});
    LogCapture logs;
    StdoutCapture out;
    Ostrel fresh;
    fresh._load_yml(true);
    EXPECT_EQ(out.stop(), std::string(c.listing) + "\n") << c.yaml;
    auto records = logs.records();
    ASSERT_EQ(records.size(), 1u) << c.yaml << logs.raw();
    EXPECT_EQ(records[0], (test::LogRecord{log::Level::Debug, c.listing}));
  }
}

// A document that cannot be listed: stored all the same, a record with
// trace in place of its listing, and the next file is listed.
TEST_F(PlanFiles, UnlistableDocuments) {
  const char* docs[] = {
      "",                                   // empty file
      "# only a comment\n",
      "- a\n- b\n",                         // top level a sequence
      "just text\n",                        // a lone scalar
      "before-reboot: [a, b]\n",            // phase not a mapping
      "after-reboot: text\n",
      "before-reboot: {b: 5}\n",            // a block that is a number
      "before-reboot: {b: -1.5e3}\n",
      "before-reboot: {b: true}\n",
      "before-reboot: {b: }\n",             // a block without value
      "before-reboot: {ok: [x], b: 0x1F}\n",
  };
  write("good.yml", "after-reboot: {b: [ok]}\n");
  for (const char* doc : docs) {
    write("p.yml", doc);
    options({"p.yml", "good.yml"});
    LogCapture logs;
    StdoutCapture out;
    Ostrel fresh;
    fresh._load_yml(true);
    EXPECT_EQ(out.stop(), "good.yml:\n  After-Reboot:\n    b:\n      ok\n") << doc;
    auto records = logs.records();
    ASSERT_EQ(records.size(), 2u) << doc << logs.raw();
    EXPECT_TRUE(has_trace(records[0])) << doc << records[0].text;
    EXPECT_EQ(records[1].level, log::Level::Debug);
    ASSERT_EQ(fresh.cmds.entries().size(), 2u) << doc;
    EXPECT_EQ(fresh.cmds.entries()[0].first, "p.yml");
  }
}

// Quoted scalars that look like numbers are texts: one command each.
TEST_F(PlanFiles, QuotedNumbersAreTexts) {
  write("p.yml", "before-reboot: {a: '5', b: !!str 7, c: .inf, d: 1_000}\n");
  options({"p.yml"});
  LogCapture logs;
  StdoutCapture out;
  app._load_yml(true);
  // ".inf" is a number; "1_000" is not one in the core schema.
  EXPECT_EQ(out.stop(), "");
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_NE(logs.records()[0].text.find("Block 'c'"), std::string::npos) << logs.raw();
  write("p.yml", "before-reboot: {a: '5', b: !!str 7, d: 1_000, e: 0o19}\n");
  StdoutCapture out2;
  app._load_yml(true);
  EXPECT_EQ(out2.stop(),
            "p.yml:\n  Before-Reboot:\n    a:\n      5\n    b:\n      7\n    d:\n      1_000\n"
            "    e:\n      0o19\n");
}

// A document of `nodes` YAML nodes: the root mapping, the phase's key and
// mapping, one block's key and sequence, and its items.
std::string with_nodes(size_t nodes) {
  std::string text = "before-reboot:\n  b: [a";
  for (size_t i = 1; i < nodes - 5; ++i) text += ",a";
  return text + "]\n";
}

// A file right at the bounds (1 MiB, 100,000 nodes) loads.
TEST_F(PlanFiles, AFileAtTheBoundsLoads) {
  const std::string nodes = with_nodes(100000);
  write("nodes.yml", nodes);
  std::string full = "before-reboot: {b: [x]}\n";
  full += std::string(1048576 - full.size() - 1, '#') + "\n";  // a comment up to the last byte
  ASSERT_EQ(full.size(), 1048576u);
  write("full.yml", full);
  options({"nodes.yml", "full.yml"});
  LogCapture logs;
  app._load_yml();
  EXPECT_TRUE(logs.records().empty()) << logs.raw();
  EXPECT_EQ(keys(), (std::vector<std::string>{"nodes.yml", "full.yml"}));
}

// Hand-written files can be hostile: each fails with a record with trace,
// within bounded memory and without blocking, and the next file is loaded.
TEST_F(PlanFiles, HostileFilesFailCleanly) {
  ASSERT_EQ(::mkfifo("fifo.yml", 0600), 0);
  fs::create_symlink("/dev/zero", "zero.yml");
  // One byte past 1 MiB.
  std::string huge(1048577, '#');
  write("huge.yml", huge);
  write("deep.yml", "before-reboot: " + std::string(100000, '[') + "\n");
  std::string deep_block = "before-reboot:\n  b:\n    ";
  for (int i = 0; i < 2000; ++i) deep_block += "- ";
  write("deepblock.yml", deep_block + "x\n");
  write("many.yml", with_nodes(100001));
  write("two.yml", "before-reboot: {a: [x]}\n---\nafter-reboot: {b: [y]}\n");
  write("good.yml", "{}\n");
  options({"fifo.yml", "zero.yml", "huge.yml", "deep.yml", "deepblock.yml", "many.yml", "two.yml",
           "good.yml"});
  LogCapture logs;
  app._load_yml();
  auto records = logs.records();
  ASSERT_EQ(records.size(), 7u) << logs.raw();
  for (const auto& r : records) EXPECT_TRUE(has_trace(r)) << r.text;
  EXPECT_EQ(keys(), std::vector<std::string>{"good.yml"});
  const char* reasons[] = {"Not a regular file", "Not a regular file", "larger than",
                           "nested too deeply", "nested too deeply", "more than 100000 nodes",
                           "2 documents"};
  for (size_t i = 0; i < 7; ++i)
    EXPECT_NE(records[i].text.find(reasons[i]), std::string::npos) << records[i].text;
}

// Aliases share nodes, so a small file can fan one node out enormously
// ("billion laughs"), and an alias can even point into its own node. Such a
// document loads (it is small); listing it stops at the bound.
TEST_F(PlanFiles, AliasBombsStopAtTheBound) {
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'i'; ++c, ++prev) {
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + prev;
    bomb += "]\n";
  }
  write("flat.yml", bomb + "before-reboot: {b: *i}\n");       // 10 commands of 10^8 words
  write("nested.yml", bomb + "before-reboot: {b: [*i]}\n");   // one command of 10^9 words
  write("self.yml", "before-reboot: &top {b: [*top]}\n");      // a cycle
  std::string blocks = "s: &s [";
  for (int i = 0; i < 2000; ++i) blocks += "w,";
  blocks += "]\nbefore-reboot:\n";
  for (int i = 0; i < 2000; ++i) blocks += "  b" + std::to_string(i) + ": *s\n";
  write("blocks.yml", blocks);                                 // 4 * 10^6 short commands
  write("fine.yml", "x: &x [ls, pwd]\nbefore-reboot: {a: *x, b: [*x]}\n");
  options({"flat.yml", "nested.yml", "self.yml", "blocks.yml", "fine.yml"});
  LogCapture logs;
  StdoutCapture out;
  app._load_yml(true);
  const std::string printed = out.stop();
  auto records = logs.records();
  ASSERT_EQ(records.size(), 5u) << logs.raw().substr(0, 2000);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(has_trace(records[i])) << records[i].text.substr(0, 500);
    EXPECT_NE(records[i].text.find("PlanError"), std::string::npos) << records[i].text.substr(0, 500);
  }
  EXPECT_NE(records[2].text.find("nested too deeply"), std::string::npos);
  const std::string fine = "fine.yml:\n  Before-Reboot:\n    a:\n      ls\n      pwd\n    b:\n      [ls, pwd]";
  EXPECT_EQ(records[4].text, fine);
  EXPECT_EQ(printed, fine + "\n");
  EXPECT_EQ(keys().size(), 5u);
}

// Going through a document with duplicate keys, and replacing a document
// in the table, leave every document as it was parsed: the workers read
// them at the same time and must only read.
TEST_F(PlanFiles, DocumentsStayAsParsed) {
  write("p.yml", "before-reboot: {a: [1], b: [2], a: [3]}\nbefore-reboot: {z: [last]}\n"
                 "after-reboot: {x: [{k: 1, k: 2}]}\n");
  YAML::Node doc = plans::read_plan("p.yml");
  const std::string parsed = YAML::Dump(doc);
  EXPECT_EQ(plans::listing("p.yml", doc),
            "p.yml:\n  Before-Reboot:\n    z:\n      last\n  After-Reboot:\n    x:\n      k: 2");
  plans::Budget budget;
  auto first = doc.begin()->second;
  EXPECT_EQ(plans::blocks(first, budget).at(0).second[0].as<std::string>(), "3");
  EXPECT_EQ(YAML::Dump(doc), parsed);

  plans::PlanTable table;
  table.store("p.yml", doc);
  table.store("p.yml", YAML::Load("{other: 1}"));
  EXPECT_EQ(YAML::Dump(doc), parsed);
  EXPECT_EQ(YAML::Dump(table.entries().at(0).second), "{other: 1}");
}

TEST(PlanSuffix, Rule) {
  const std::pair<const char*, bool> cases[] = {
      {"a.yml", true},     {"a.b.yml", true},  {"dir/x.yml", true}, {"..yml", true},
      {"d.yml/a.yml", true}, {"a.yaml", false}, {"a.YML", false},   {".yml", false},
      {"d/.yml", false},   {"a.yml.", false},  {"a", false},        {"a.ymlx", false},
      {"ayml", false},     {"a.yml/b", false},
  };
  for (const auto& [path, ok] : cases) EXPECT_EQ(plans::has_plan_suffix(path), ok) << path;
}

}  // namespace
}  // namespace ostrel
