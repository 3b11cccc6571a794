/*
 * Checks the utf8 helpers: lossy repair against validation, the two whitespace sets and the trim
 * built on each, full Unicode lower-casing, UTF-16 length and prefix counting, and line splitting
 * with optional CR removal.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Utf8, LossyReplacesMaximalInvalidSubparts) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc", "abc"},
      {"a\xff" "b", "a\uFFFD" "b"},
      {"\xe2\x82", "\uFFFD"},                        // truncated three-byte sequence: one replacement
      {"\xf0\x9f\x98\x80", "\U0001F600"},           // valid four-byte character
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},       // encoded surrogate: each byte replaced
      {"\xc0\xaf", "\uFFFD\uFFFD"},                  // overlong
      {"\xef\xbf\xbd", "\uFFFD"},                    // a literal replacement character stays
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::lossy(c.in), c.out);
    // A row counts as valid exactly when lossy leaves it unchanged, so each table row tests both
    // functions at once.
    EXPECT_EQ(utf8::valid(c.in), c.in == c.out);
  }
}

TEST(Utf8, TheTwoWhitespaceSetsDiffer) {
  EXPECT_TRUE(utf8::is_white_space(0x85));
  EXPECT_FALSE(utf8::is_white_space(0xFEFF));
  EXPECT_FALSE(utf8::is_js_space(0x85));
  EXPECT_TRUE(utf8::is_js_space(0xFEFF));
  // trim strips by is_white_space and js_trim by is_js_space. So U+FEFF survives trim while U+0085
  // survives js_trim.
  EXPECT_EQ(utf8::trim("\u3000 a b\u0085\t"), "a b");
  EXPECT_EQ(utf8::trim("\uFEFFa"), "\uFEFFa");
  EXPECT_EQ(utf8::js_trim("\uFEFFa\u0085"), "a\u0085");
}

TEST(Utf8, LowerIsFullUnicodeLowerCasing) {
  EXPECT_EQ(utf8::lower("ABC-xyz"), "abc-xyz");
  EXPECT_EQ(utf8::lower("\u00C9COLE \u1EA4N"), "\u00E9cole \u1EA5n");
  // U+0130 lowers to two code points, "i" followed by U+0307, so the output is longer than the
  // input.
  EXPECT_EQ(utf8::lower("\u0130"), "i\u0307");
}

TEST(Utf8, Utf16LengthsAndPrefixes) {
  // "a" and "é" count one UTF-16 unit each and the emoji counts two as a surrogate pair: 1+1+2 =
  // 4.
  EXPECT_EQ(utf8::utf16_len("a\u00e9\U0001F600"), 4u);
  // A one-unit prefix would split the emoji's pair, so none of it is kept. With 4 units, "ab" plus
  // the whole emoji fits exactly.
  EXPECT_EQ(utf8::utf16_prefix("\U0001F600x", 1), "");
  EXPECT_EQ(utf8::utf16_prefix("ab\U0001F600x", 4), "ab\U0001F600");
  EXPECT_EQ(utf8::utf16_prefix("abc", 10), "abc");
}

}  // namespace

TEST(Utf8, SplitLinesKeepsEveryPiece) {
  using V = std::vector<std::string_view>;
  struct Case {
    std::string_view text;
    bool drop_cr;
    V want;
  };
  // Only the line feed splits, and a trailing one yields a final empty piece. drop_cr removes at
  // most one trailing CR from each piece, so "\r\r\n" gives "\r" rather than an empty string.
  const Case cases[] = {
      {"", false, {""}},
      {"a\nb", false, {"a", "b"}},
      {"a\n\nb\n", false, {"a", "", "b", ""}},
      {"a\r\nb\r", false, {"a\r", "b\r"}},
      {"a\r\nb\r", true, {"a", "b"}},
      {"\r\r\n", true, {"\r", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::split_lines(c.text, c.drop_cr), c.want) << c.text;
}
