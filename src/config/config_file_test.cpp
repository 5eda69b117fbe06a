/*
 * Drives loading and saving against real files in a scratch directory. The fixture points the
 * global run context there and sends the log to a file, so a test can check the record, the bytes
 * on disk and the logged path together. Tests pick the file to load through option "c", while
 * saves go to the default file whatever was loaded. Failing saves run in a child process that
 * mounts a small file system of its own, and the nesting test hands text straight to the parser.
 */
#include "config/config_file.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "common/failure.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/runtime.h"
#include "config/json_writer.h"
#include "support/process.h"

namespace fs = std::filesystem;

namespace ostrel::config {
namespace {

// A scratch directory with a fake home, the run context pointing at it and a
// log file that collects every record.
class ConfigFileTest : public ::testing::Test {
 protected:
  // Global state is copied before it is changed, because the run context and the current directory
  // outlive a single test.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ostrel-config-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    base = fs::canonical(tmpl);
    fs::create_directories(base / "home" / ".ostrel" / "logs");
    saved_runtime = runtime();
    saved_cwd = fs::current_path();
    runtime().argv = {"ostrel", "config"};
    runtime().args.clear();
    runtime().workdir = base / "home" / ".ostrel";
    runtime().logdir = runtime().workdir / "logs";
    log_path = base / "records.log";
    log::reset_sinks();
    log::add_file_sink(log_path);
  }
  // The order matters: the log sink is dropped and the current directory restored first, since
  // both may lie in the tree that is then removed.
  void TearDown() override {
    log::reset_sinks();
    fs::current_path(saved_cwd);
    runtime() = saved_runtime;
    fs::remove_all(base);
  }
  std::string records() const { return test::read_file(log_path.string()); }
  fs::path default_file() const { return runtime().workdir / "config.json"; }
  void set_c(std::vector<std::string> values) { runtime().args = {{"c", std::move(values)}}; }

  fs::path base;
  fs::path log_path;
  Runtime saved_runtime;
  fs::path saved_cwd;
};

TEST_F(ConfigFileTest, PathRules) {
  // The current directory is reached through a link; the path shows it resolved.
  fs::create_directories(base / "real" / "work" / "a");
  fs::create_directory_symlink(base / "real", base / "link");
  fs::current_path(base / "link" / "work");
  const std::string work = (base / "real" / "work").string();
  test::write_file((base / "real" / "x.json").string(), R"({"from": "parent"})");
  test::write_file(work + "/a/b.json", R"({"from": "a/b"})");
  test::write_file(work + "/first.json", R"({"from": "first"})");
  test::write_file(default_file().string(), R"({"from": "default"})");
  test::write_file((base / "abs.json").string(), R"({"from": "absolute"})");

  struct Case {
    std::vector<std::string> c;  // empty: no -c
    std::string shown;
    std::string from;
  };
  // "." and doubled slashes vanish from the path shown, but ".." stays, so "../x.json" appears as
  // work + "/../x.json". With two values the first one counts.
  const Case cases[] = {
      {{}, default_file().string(), "default"},
      {{"../x.json"}, work + "/../x.json", "parent"},
      {{"./a//b.json"}, work + "/a/b.json", "a/b"},
      {{"a/./b.json"}, work + "/a/b.json", "a/b"},
      {{(base / "abs.json").string()}, (base / "abs.json").string(), "absolute"},
      {{"first.json", "../x.json"}, work + "/first.json", "first"},
  };
  for (const auto& c : cases) {
    runtime().args.clear();
    if (!c.c.empty()) set_c(c.c);
    EXPECT_EQ(load_config(), (ConfigRecord{{"from", c.from}})) << c.shown;
    EXPECT_NE(records().find("| DEBUG    | using config file: " + c.shown + "\n"), std::string::npos)
        << c.shown;
  }
}

TEST_F(ConfigFileTest, NothingAtThePathEndsWithStatusZero) {
  // The cases reach different errors of stat: ENOENT for a missing file or a dangling link, ELOOP
  // for the link to itself, ENOTDIR for a plain file used as a directory.
  fs::create_symlink(base / "nowhere.json", base / "dangling.json");
  fs::create_symlink(base / "loop.json", base / "loop.json");
  test::write_file((base / "plain").string(), "{}");
  for (std::vector<std::string> c : std::vector<std::vector<std::string>>{
           {}, {(base / "missing.json").string()}, {(base / "dangling.json").string()},
           {(base / "loop.json").string()}, {(base / "plain" / "x.json").string()}}) {
    runtime().args.clear();
    if (!c.empty()) set_c(c);
    std::optional<ConfigRecord> config;
    try {
      config = load_config();
      ADD_FAILURE() << "loaded";
    } catch (const ProgramExit& e) {
      EXPECT_EQ(e.status, 0);
    }
    EXPECT_FALSE(config.has_value());
  }
  std::string text = records();
  size_t count = 0;
  // Each search starts one past the last match, so a line is counted once; five cases must give
  // five lines.
  for (size_t at = 0; (at = text.find("| INFO     | Init before using program: ostrel init\n", at)) !=
                      std::string::npos;
       ++at)
    ++count;
  EXPECT_EQ(count, 5u);
}

TEST_F(ConfigFileTest, UnreadableOrInvalidFilesFail) {
  fs::current_path(base);
  fs::create_directory(base / "dir.json");
  test::write_file((base / "empty.json").string(), "");
  test::write_file((base / "broken.json").string(), R"({"server": "a",)");
  // A lone e9 byte followed by a quote is not valid UTF-8, so the parser refuses it.
  test::write_file((base / "latin1.json").string(), "{\"datastore\": \"caf\xe9\"}");
  const std::pair<std::string, std::string> cases[] = {
      {"", "OSError"},  // the current directory itself
      {"dir.json", "OSError"},
      {"empty.json", "JSONDecodeError"},
      {"broken.json", "JSONDecodeError"},
      {"latin1.json", "JSONDecodeError"},
  };
  for (const auto& [c, kind] : cases) {
    set_c({c});
    try {
      (void)load_config();
      ADD_FAILURE() << "loaded " << c;
    } catch (const Failure& f) {
      EXPECT_EQ(f.kind(), kind) << c;
      EXPECT_NE(std::string(f.what()).find(absolute_from_cwd(c)), std::string::npos) << f.what();
      // No raw bytes of the file in the message.
      EXPECT_EQ(std::string(f.what()).find('\xe9'), std::string::npos);
    }
  }
}

TEST_F(ConfigFileTest, AnyJsonTextLoadsUnchecked) {
  fs::current_path(base);
  // With a repeated key the last value wins but the first position stays: a, b, a gives a = 3,
  // then b = 2. 1e999 lies beyond the range of a double and loads only because the number's text
  // is kept.
  const std::pair<std::string, ConfigRecord> cases[] = {
      {"{}", ConfigRecord::object()},
      {"[1, 2]", ConfigRecord::array({number_value("1"), number_value("2")})},
      {"\"text\"", "text"},
      {" \n{\"a\": 1, \"b\": 2, \"a\": 3}\n",
       ConfigRecord{{"a", number_value("3")}, {"b", number_value("2")}}},
      {"{\"n\": 1e999}", ConfigRecord{{"n", number_value("1e999")}}},
      {"{\"datastore\": \"datast\\u00f6re\"}", ConfigRecord{{"datastore", "datastöre"}}},
      {"{\"datastore\": \"datastöre\"}", ConfigRecord{{"datastore", "datastöre"}}},
  };
  for (const auto& [text, record] : cases) {
    test::write_file((base / "c.json").string(), text);
    set_c({"c.json"});
    const ConfigRecord config = load_config();
    EXPECT_EQ(config, record) << text;
    EXPECT_EQ(config.dump(), record.dump()) << text;  // key order too
  }
}

TEST_F(ConfigFileTest, SaveWritesTheDefaultFileAndSharesTheRecord) {
  // ~/.ostrel reached through a link: the record shows the resolved path.
  fs::create_directories(base / "real");
  fs::rename(runtime().workdir, base / "real" / ".ostrel");
  fs::create_directory_symlink(base / "real" / ".ostrel", runtime().workdir);
  std::optional<ConfigRecord> held;
  ConfigRecord record{{"server", "10.0.0.5"}, {"datastore", "datastöre"}, {"resource_pool", nullptr}};
  save_config(held, record);
  const std::string resolved = (base / "real" / ".ostrel" / "config.json").string();
  EXPECT_NE(records().find("| INFO     | Saving: " + resolved + ";\n"), std::string::npos);
  EXPECT_EQ(*held, record);
  EXPECT_EQ(test::read_file(resolved),
            R"({"server": "10.0.0.5", "datastore": "datast\u00f6re", "resource_pool": null})");
  struct stat st{};
  ASSERT_EQ(stat(resolved.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A file replaced keeps its permission bits; no temporary stays behind.
  ASSERT_EQ(chmod(resolved.c_str(), 0640), 0);
  // The replacement is a new file renamed over the old one, so 0640 survives only because the old
  // bits are read first and set on the temporary.
  save_config(held, ConfigRecord{{"server", "b"}});
  EXPECT_EQ(test::read_file(resolved), R"({"server": "b"})");
  ASSERT_EQ(stat(resolved.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(base / "real" / ".ostrel"))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"config.json", "logs"}));
}

// Further keys of a loaded file are saved back as they were read, numbers
// byte for byte.
TEST_F(ConfigFileTest, NumbersOfALoadedFileAreSavedAsTheyWere) {
  // Several of these would change as a 64-bit integer or a double: 18446744073709551616 is 2 to
  // the 64th, one past the unsigned range, 0.10 would lose its last zero and -0 its sign.
  const std::string numbers =
      "123456789012345678901234567890, -123456789012345678901234567890, 1e999, -1e999, -0, "
      "-0.0, 0.1, 0.10, 1E+2, 1e-7, 2.50, 18446744073709551616, -9223372036854775809, 7";
  // Numbers sit before, inside and after the list and at several depths, since the parser puts the
  // kept texts back in document order; one skipped or taken twice would shift those behind it.
  const std::string file = R"({"server": "a", "big": 123456789012345678901234567890, )"
                           R"("list": [)" + numbers + R"(], "deep": {"n": [1E+2, {"m": -0}]}})";
  test::write_file(default_file().string(), file);
  std::optional<ConfigRecord> held = load_config();
  (*held)["server"] = "b";
  // The record is copied into the by-value parameter before held is assigned, so it may be handed
  // to its own holder.
  save_config(held, *held);
  std::string expected = file;
  expected.replace(expected.find("\"a\""), 3, "\"b\"");
  EXPECT_EQ(test::read_file(default_file().string()), expected);
}

TEST_F(ConfigFileTest, SaveIgnoresTheFileNamedWithC) {
  fs::current_path(base);
  test::write_file((base / "other.json").string(), R"({"server": "other"})");
  set_c({"other.json"});
  std::optional<ConfigRecord> held = load_config();
  (*held)["server"] = "edited";
  save_config(held, *held);
  EXPECT_EQ(test::read_file((base / "other.json").string()), R"({"server": "other"})");
  EXPECT_EQ(test::read_file(default_file().string()), R"({"server": "edited"})");
}

// Runs `body` in a child process with mount namespace of its own, so that it
// can mount a small or read-only file system; returns the child's status.
int in_private_mounts(const std::function<int()>& body) {
  // Checks made in the child would not reach the parent's test results, so the body reports
  // through its exit status.
  pid_t pid = fork();
  if (pid == 0) {
    // Making the whole tree private keeps the child's mounts from spreading to the parent's
    // namespace. Both calls need mount privileges; without them the status is 90.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      _exit(90);
    int code = 97;  // an unexpected exception
    try {
      code = body();
    } catch (...) {
    }
    // _exit skips the exit handlers and the stdio buffers copied from the parent.
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // -1 stands for a child ended by a signal, so a crash cannot pass for status 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A save that fails leaves the old file whole: on a full file system (the
// write itself fails) and on a read-only one (no temporary can be made).
TEST_F(ConfigFileTest, FailedSaveLeavesTheOldFileWhole) {
  const std::string dir = runtime().workdir.string();
  const std::string file = default_file().string();
  const std::string old_content = R"({"server": "old"})";
  for (bool read_only : {false, true}) {
    int status = in_private_mounts([&]() -> int {
      // The mount covers the fixture's directory in the child only and goes away with its
      // namespace, so each round begins on an empty file system of 64 KiB.
      if (mount("none", dir.c_str(), "tmpfs", 0, "size=64k") != 0) return 91;
      std::optional<ConfigRecord> held;
      // Must come before the file system is filled or made read-only, so that there is an old file
      // to lose.
      save_config(held, ConfigRecord{{"server", "old"}});
      if (read_only) {
        if (mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return 92;
      } else {
        // Fill the file system up to its last block.
        FILE* filler = fopen((dir + "/filler").c_str(), "w");
        std::string block(4096, 'x');
        // fwrite alone may only fill the stdio buffer; fflush brings the lack of space to light.
        while (fwrite(block.data(), 1, block.size(), filler) == block.size() && fflush(filler) == 0) {
        }
        fclose(filler);
      }
      // 32768 bytes of padding need eight 4096-byte blocks, more than the filler leaves free.
      ConfigRecord big{{"server", "new"}, {"pad", std::string(32768, 'p')}};
      try {
        save_config(held, big);
        return 93;
      } catch (const FileError&) {
      }
      if (*held != big) return 94;  // the record is the one held all the same
      if (test::read_file(file) != old_content) return 95;
      for (const auto& e : fs::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        if (name != "config.json" && name != "filler") return 96;
      }
      return 0;
    });
    EXPECT_EQ(status, 0) << (read_only ? "read-only" : "full");
  }
}

// A hand-edited file nested far deeper than any configuration is refused
// as it is read: copying, comparing and writing a record recurse once per
// level, and such a record crashed the console's save (stack overflow).
TEST(ParseConfig, DeepNestingIsRefusedInsteadOfExhaustingTheStack) {
  // nested(2, "[", "]") gives "[[]]". The object form needs inside, because its innermost key must
  // have a value.
  auto nested = [](int depth, const std::string& open, const std::string& close,
                   const std::string& inside = "") {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    text += inside;
    for (int i = 0; i < depth; ++i) text += close;
    return text;
  };
  // 1100 is only a little above the limit of 1000, so it tests the limit itself and not just
  // extreme input.
  const std::string too_deep[] = {
      nested(300000, "[", "]"),
      "{\"server\": \"a\", \"x\": " + nested(300000, "{\"k\": ", "}", "1") + "}",
      nested(1100, "[", "]"),
  };
  for (const auto& text : too_deep) {
    try {
      (void)parse_config(text, "deep.json");
      ADD_FAILURE() << "loaded " << text.size() << " bytes of nesting";
    } catch (const Failure& f) {
      EXPECT_EQ(f.kind(), "JSONDecodeError");
      EXPECT_NE(std::string(f.what()).find("deep.json"), std::string::npos) << f.what();
    }
  }
  // As deep as allowed: loads, and what is written loads back equal.
  const ConfigRecord deep = parse_config("{\"x\": " + nested(999, "[", "]") + "}", "deep.json");
  // The object adds one level to the 999 arrays, which makes exactly the 1000 that MAX_DEPTH
  // allows.
  EXPECT_EQ(parse_config(write_json(deep), "deep.json"), deep);
}

}  // namespace
}  // namespace ostrel::config
