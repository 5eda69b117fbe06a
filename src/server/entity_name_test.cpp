#include "server/entity_name.h"

#include <gtest/gtest.h>

#include <utility>

namespace ostrel::vim {
namespace {

TEST(EntityName, UnescapedAsTheServerMeantIt) {
  const std::pair<const char*, const char*> cases[] = {
      {"web-1", "web-1"},
      {"10.0.0.0%2f24", "10.0.0.0/24"},
      {"10.0.0.0%2F24", "10.0.0.0/24"},
      {"100%25", "100%"},
      {"a%5cb", "a\\b"},
      {"a%5Cb", "a\\b"},
      {"%252f", "%2f"},  // an escaped '%' before "2f" is no slash
      {"50%", "50%"},    // a '%' that begins no escape sequence stays
      {"50%2", "50%2"},
      {"%41", "%41"},  // only the three escapes the server writes
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(unescaped_name(in), out) << in;
}

TEST(EntityName, EscapedAndBackAgain) {
  for (const char* name : {"web/1", "100%", "a\\b", "%2f", "plain", "100%25/x\\"}) {
    EXPECT_EQ(unescaped_name(escaped_name(name)), name) << name;
    EXPECT_EQ(escaped_name(name).find('/'), std::string::npos) << name;
  }
  EXPECT_EQ(escaped_name("a/b%c\\d"), "a%2fb%25c%5cd");
}

// A folder path compares in one form, whichever way its names were written.
TEST(EntityName, FolderPathForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"lab/web", "lab/web"},
      {"lab/10.0.0.0%2f24", "lab/10.0.0.0%2f24"},
      {"lab/10.0.0.0%2F24", "lab/10.0.0.0%2f24"},
      {"100%/web", "100%25/web"},
      {"100%25/web", "100%25/web"},
      {"a\\b", "a%5cb"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(folder_path_form(in), out) << in;
}

}  // namespace
}  // namespace ostrel::vim
