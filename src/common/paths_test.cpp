/*
 * Checks the textual clean-up of paths against a table, and the joining to the current directory
 * from inside a symbolic link. The second test changes the working directory of the whole process
 * and puts it back before deleting its files.
 */
#include "common/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace ostrel {
namespace {

TEST(Paths, NormalForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {".", "."},
      {"./plans//a.yml", "plans/a.yml"},
      {"plans/a.yml", "plans/a.yml"},
      {"plans/", "plans"},
      {"../x.json", "../x.json"},
      {"a/./../b", "a/../b"},
      {"/abs//x/", "/abs/x"},
      {"//net/x", "//net/x"},
      {"///x", "/x"},
      {"/", "/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normal_form(in), out) << in;
}

TEST(Paths, AbsoluteFromResolvedCurrentDirectory) {
  namespace fs = std::filesystem;
  auto base = fs::temp_directory_path() / ("ostrel-paths-" + std::to_string(getpid()));
  fs::create_directories(base / "real");
  fs::create_symlink(base / "real", base / "link");
  auto saved = fs::current_path();
  fs::current_path(base / "link");
  // The temporary directory may itself lie behind a link, so the expected text starts from the
  // canonical path.
  std::string real = fs::canonical(base / "real").string();
  // The ".." is kept as text after the resolved directory, not applied to it.
  EXPECT_EQ(absolute_from_cwd("../x.json"), real + "/../x.json");
  EXPECT_EQ(absolute_from_cwd(""), real);
  EXPECT_EQ(absolute_from_cwd("./a//b.json"), real + "/a/b.json");
  EXPECT_EQ(absolute_from_cwd("/etc/x.json"), "/etc/x.json");
  fs::current_path(saved);
  fs::remove_all(base);
}

}  // namespace
}  // namespace ostrel
