/*
 * Checks the rx regex wrapper through its public calls: how anchors behave with and without
 * MULTILINE, optional groups that stay unset, the WS class, the find_all, replace_all and split
 * helpers, and how a subject that is not valid UTF-8 is handled.
 */
#include "base/rx.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Rx, DollarMatchesOnlyAtTheVeryEnd) {
  rx::Regex end("^a$");
  EXPECT_TRUE(end.test("a"));
  // Without MULTILINE, `$` does not accept a trailing line feed, so "a\n" fails.
  EXPECT_FALSE(end.test("a\n"));
  rx::Regex multi("^b$", rx::MULTILINE);
  EXPECT_TRUE(multi.test("a\nb\nc"));
  // CR is an ordinary character: it is not a line end.
  EXPECT_FALSE(multi.test("a\r\nb\r\nc"));
}

TEST(Rx, GroupsAndUnsetGroups) {
  rx::Regex re("^([a-z]+)(?:-(\\d+))?$");
  auto m = re.find("abc");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(1), "abc");
  // Group 2 sits inside an optional group that took no part in the match, so has(2) reports it as
  // unset rather than as an empty capture.
  EXPECT_FALSE(m->has(2));
  m = re.find("abc-12");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(2), "12");
}

TEST(Rx, UnicodeWhiteSpaceClass) {
  rx::Regex ws(std::string("^[") + std::string(rx::WS) + "]+$");
  EXPECT_TRUE(ws.test("\u0085\u00a0\u3000 \t"));
  EXPECT_FALSE(ws.test("\uFEFF"));
}

TEST(Rx, FindAllReplaceAndSplit) {
  rx::Regex digits("\\d+");
  EXPECT_EQ(digits.find_all("a1b22c333").size(), 3u);
  EXPECT_EQ(digits.replace_all("a1b22", [](const rx::Match& m) { return "<" + std::string(m.group(0)) + ">"; }),
            "a<1>b<22>");
  rx::Regex comma("\\s*,\\s*");
  auto parts = comma.split("a , b,c");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1], "b");
  // Empty matches advance by whole characters.
  rx::Regex empty("x*");
  // "é" is two UTF-8 bytes. After the empty match at offset 0, the next try starts past both
  // bytes, so there are two insertions rather than three.
  EXPECT_EQ(empty.replace_all("\u00e9", "-"), "-\u00e9-");
}

TEST(Rx, InvalidSubjectHasNoMatch) {
  rx::Regex any(".");
  // A lone 0xFF byte is not matched even by ".": a subject that is not valid UTF-8 gives no match
  // at all.
  EXPECT_FALSE(any.test("\xff"));
}

}  // namespace
