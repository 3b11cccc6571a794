/*
 * Checks the shared helpers against fixed expected values: locale-style ordering with optional
 * numeric runs, SHA-256 and HMAC digests, two percent decoders, query lookup, and conversion
 * between epoch milliseconds and ISO 8601 text. It also covers executable lookup on PATH and the
 * data folder fallback. Tests that change the process-wide TZ or PATH save the old value and
 * restore it at the end.
 */
#include "frame/util.hpp"

#include "support/tmp.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

namespace {

// Uses locale_cmp as a strict less-than on a copy, so the expected vectors show the whole order it
// defines.
std::vector<std::string> sorted(std::vector<std::string> v, bool numeric) {
  std::sort(v.begin(), v.end(), [&](const auto& a, const auto& b) { return util::locale_cmp(a, b, numeric) < 0; });
  return v;
}

TEST(Util, LocaleOrder) {
  using V = std::vector<std::string>;
  // With numeric on, digit runs compare by value, so 2 comes before 10. With it off, they compare
  // character by character. Ties are broken with upper case first and a leading zero first.
  EXPECT_EQ(sorted({"file10", "File10", "file2"}, true), (V{"file2", "File10", "file10"}));
  EXPECT_EQ(sorted({"file2", "file10"}, false), (V{"file10", "file2"}));
  EXPECT_EQ(sorted({"a10", "a2", "a02"}, true), (V{"a02", "a2", "a10"}));
  EXPECT_EQ(sorted({"a", "A"}, true), (V{"A", "a"}));
  EXPECT_EQ(sorted({"ab", "a"}, false), (V{"a", "ab"}));
  // Base letters outrank accent and case, so a against b decides before É against é.
  EXPECT_EQ(sorted({"\u00c9b", "\u00e9a"}, false), (V{"\u00e9a", "\u00c9b"}));
  EXPECT_EQ(util::locale_cmp("same", "same", true), std::strong_ordering::equal);
  EXPECT_EQ(util::locale_cmp("Ab", "aB", false), std::strong_ordering::less);
}

TEST(Util, Hashes) {
  EXPECT_EQ(util::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(util::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2, and a key longer than the block size (test case 6).
  EXPECT_EQ(util::hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(util::hmac_sha256_hex(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(Util, PercentDecoding) {
  // form_decode turns + into a space and keeps malformed escapes as text. A byte that is not valid
  // UTF-8 becomes U+FFFD.
  EXPECT_EQ(util::form_decode("a+b%2Bc"), "a b+c");
  EXPECT_EQ(util::form_decode("x%"), "x%");
  EXPECT_EQ(util::form_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(util::form_decode("%FF"), "\uFFFD");
  EXPECT_EQ(util::decode_uri_component("a%2Fb"), "a/b");
  // decode_uri_component leaves + alone and returns nothing on a cut-short escape or invalid
  // UTF-8.
  EXPECT_EQ(util::decode_uri_component("a+b"), "a+b");
  EXPECT_EQ(util::decode_uri_component("%C3%A9"), "\u00e9");
  EXPECT_FALSE(util::decode_uri_component("100%"));
  EXPECT_FALSE(util::decode_uri_component("%FF"));
  EXPECT_FALSE(util::decode_uri_component("%4"));
}

TEST(Util, QueryValues) {
  // The first matching pair wins, keys are decoded before comparing, and a key with no = has an
  // empty value.
  EXPECT_EQ(util::query_get("a=1&b=2&a=3", "a"), "1");
  EXPECT_EQ(util::query_get("flag", "flag"), "");
  EXPECT_EQ(util::query_get("x%20y=1", "x y"), "1");
  EXPECT_EQ(util::query_get("q=a+b%26c", "q"), "a b&c");
  // The empty segment before the first & already matches the empty key, so the result is empty,
  // not "v".
  EXPECT_EQ(util::query_get("&&=v", ""), "");
  EXPECT_FALSE(util::query_get("a=1", "b"));
}

TEST(Util, IsoFromMs) {
  EXPECT_EQ(util::iso_from_ms(0), "1970-01-01T00:00:00.000Z");
  // -1 gives .999 on the previous day, so splitting into days and milliseconds rounds down, not
  // toward zero.
  EXPECT_EQ(util::iso_from_ms(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(util::iso_from_ms(1741338303007), "2025-03-07T09:05:03.007Z");
  EXPECT_EQ(util::iso_from_ms(951782400000), "2000-02-29T00:00:00.000Z");
}

TEST(Util, ParseIso) {
  const auto base = util::parse_iso_ms("2025-01-02T03:04:05.678Z");
  ASSERT_TRUE(base);
  EXPECT_EQ(*base, 1735787045678);
  struct Case {
    const char* text;
    std::optional<std::int64_t> ms;
  } cases[] = {
      {"2025-01-02T05:04:05.678+02:00", 1735787045678},
      {"2025-01-02T05:04:05.678+0200", 1735787045678},
      {"2025-01-02T01:04:05.678-02:00", 1735787045678},
      {"2025-01-02 03:04:05.678Z", 1735787045678},
      {"2025-01-02T03:04Z", 1735787040000},
      {"2025-01-02T03:04:05.5Z", 1735787045500},
      {"2025-01-02T03:04:05.123456Z", 1735787045123},
      {"2025-01-02", 1735776000000},
      {"2025-02-31", 1740960000000},  // runs on into March
      {"2025-01-02T24:00Z", 1735862400000},
      {"2025-13-01", std::nullopt},
      {"2025-01-00", std::nullopt},
      {"2025-1-02", std::nullopt},
      {"2025-01-02T03", std::nullopt},
      {"2025-01-02T03:04:05.Z", std::nullopt},
      {"2025-01-02T03:04:05Zx", std::nullopt},
      {"2025-01-02T03:04:05X", std::nullopt},
      {"2025-01-02x03:04", std::nullopt},
  };
  // Subtracting the base's time of day (3 h 4 min 5.678 s, or 11045678 ms) gives the bare-date
  // value. Missing seconds count as 0, longer fractions are cut to milliseconds, and 24:00 lands
  // 86400000 ms after that midnight.
  for (const auto& c : cases) EXPECT_EQ(util::parse_iso_ms(c.text), c.ms) << c.text;
}

TEST(Util, ParseIsoWithoutZoneIsLocalTime) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "Asia/Ho_Chi_Minh", 1);
  ::tzset();
  // Ho Chi Minh City is seven hours ahead of UTC with no daylight saving, so a zoneless 10:04
  // there equals 03:04Z.
  EXPECT_EQ(util::parse_iso_ms("2025-01-02T10:04:05"), util::parse_iso_ms("2025-01-02T03:04:05Z"));
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST(Util, DaysFromCivil) {
  EXPECT_EQ(util::days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(util::days_from_civil(1969, 12, 31), -1);
  // 10957 days to the start of 2000, plus 31 for January and 29 for a leap February, gives 11017.
  EXPECT_EQ(util::days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(util::days_from_civil(0, 1, 1), -719528);
}

// A clock counting seconds, or one returning zero, would fall below this bound.
TEST(Util, NowIsNeverNegative) { EXPECT_GT(util::now_ms(), 1700000000000); }

TEST(Util, FindOnPath) {
  testsupport::TempDir dir;
  testsupport::write_file(dir / "a/tool", "x");
  ::mkdir((dir / "b").c_str(), 0755);
  ::mkdir((dir / "b/tool2").c_str(), 0755);  // a folder is not a match
  testsupport::write_file(dir / "c/tool2", "x");
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  ::setenv("PATH", (dir / "a:" + dir.path() + "/b:" + dir.path() + "/c").c_str(), 1);
  EXPECT_EQ(util::find_on_path("tool"), dir / "a/tool");
  // The tool2 entry under b is a directory and is skipped, so the search goes on to c.
  EXPECT_EQ(util::find_on_path("tool2"), dir / "c/tool2");
  EXPECT_FALSE(util::find_on_path("nothing"));
  ::setenv("PATH", saved.c_str(), 1);
}

TEST(Util, DataPathFallsBackToTheCheckout) {
  EXPECT_EQ(util::data_path("web/dist"), std::string(TEV_SOURCE_DIR_FOR_TESTS) + "/web/dist");
}

}  // namespace
