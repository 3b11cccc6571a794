/*
 * Checks that overview::resolve joins a path onto a base into a normalised absolute path, with
 * invalid UTF-8 bytes shown as U+FFFD.
 */
#include "repos/overview.hpp"

#include <gtest/gtest.h>

namespace {

// An absolute path replaces the base, .. stops at /, a relative base starts from /, and ~ is not
// expanded.
TEST(Overview, Resolve) {
  struct Case {
    const char* base;
    const char* path;
    const char* out;
  } cases[] = {
      {"/a/b", "c", "/a/b/c"},        {"/a/b", "../c", "/a/c"},       {"/a/b", "/x/./y/", "/x/y"},
      {"/a/b", "", "/a/b"},           {"", "", "/"},                  {"/a", "../../..", "/"},
      {"/a//b/", "c//", "/a/b/c"},    {"/a", "...", "/a/..."},        {"/a", ".x", "/a/.x"},
      {"rel/dir", "f", "/rel/dir/f"}, {"/home", "~/x", "/home/~/x"}, {"/a/./b/../c", "d", "/a/c/d"},
  };
  for (const auto& c : cases) EXPECT_EQ(overview::resolve(c.base, c.path), c.out) << c.base << " + " << c.path;
}

TEST(Overview, InvalidBaseBytesBecomeReplacementCharacters) {
  EXPECT_EQ(overview::resolve("/a\xff", "b"), "/a\uFFFD/b");
}

}  // namespace
