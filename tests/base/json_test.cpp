/*
 * Checks the JSON layer's number and string output, the key order of the pretty writer, which
 * object keys count as array indexes, strict parsing, and how json::number picks integer or float
 * kinds.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(Json, FloatTextFollowsTheWriterLayout) {
  struct Case {
    double d;
    const char* text;
  } cases[] = {
      {5.0, "5.0"},       {0.5, "0.5"},         {-2.25, "-2.25"},     {1e21, "1e21"},
      {1e-7, "1e-7"},     {1.5e-6, "1.5e-6"},   {0.00001, "0.00001"}, {1e15, "1000000000000000.0"},
      {1e16, "1e16"},     {123.456, "123.456"}, {0.1 + 0.2, "0.30000000000000004"},
      {1.7976931348623157e308, "1.7976931348623157e308"}, {0.0, "0.0"},
  };
  // The cases show when float_text uses which form. Integral values keep a trailing ".0". 1e15 is
  // written in full but 1e16 switches to exponent form. 0.00001 is written in full but 1e-7 is
  // not. NaN has no JSON form and becomes null.
  for (const auto& c : cases) EXPECT_EQ(json::float_text(c.d), c.text) << c.d;
  EXPECT_EQ(json::float_text(std::nan("")), "null");
}

TEST(Json, CompactKeepsStoredOrderAndValueKinds) {
  auto v = json::parse(R"({"b":1,"a":[true,null,2.0,"x\"y"],"10":-3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::compact(*v), R"({"b":1,"a":[true,null,2.0,"x\"y"],"10":-3})");
}

TEST(Json, StringsEscapeOnlyWhatJsonRequires) {
  EXPECT_EQ(json::quote(std::string("a\"\\/\b\f\n\r\t\x01\x1f") + "\u00e9"),
            "\"a\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\u00e9\"");
  // Invalid bytes never reach a client as invalid JSON.
  EXPECT_EQ(json::quote("a\xff"), "\"a\xef\xbf\xbd\"");
}

TEST(Json, PrettyUsesOwnKeyOrderAndPlainIntegralFloats) {
  json::Value obj = json::Value::object();
  obj["b"] = 1;
  obj["10"] = 2;
  obj["a"] = 3;
  obj["2"] = 4;
  // Array-index keys come first in ascending numeric order, so "2" precedes "10". The other keys
  // follow in insertion order, "b" before "a".
  EXPECT_EQ(json::pretty(obj, 2), "{\n  \"2\": 4,\n  \"10\": 2,\n  \"b\": 1,\n  \"a\": 3\n}");
  EXPECT_EQ(json::pretty(json::Value(5.0), 2), "5");
  EXPECT_EQ(json::pretty(json::Value(-0.0), 2), "0");
  EXPECT_EQ(json::pretty(json::Value(0.5), 2), "0.5");
  EXPECT_EQ(json::pretty(json::Value(1e21), 2), "1e21");
  EXPECT_EQ(json::pretty(json::Value(1e20), 2), "100000000000000000000");
  // 2^60 is printed as its shortest round-trip digits padded with zeros, not as its exact value
  // 1152921504606846976. Unlike compact, pretty also drops the ".0" of integral floats.
  EXPECT_EQ(json::pretty(json::Value(std::pow(2.0, 60)), 2), "1152921504606847000");
  EXPECT_EQ(json::pretty(json::Value::object(), 2), "{}");
  EXPECT_EQ(json::pretty(json::Value::array(), 1), "[]");
  auto nested = json::parse(R"({"a":[1,{"b":[]}]})");
  EXPECT_EQ(json::pretty(*nested, 1), "{\n \"a\": [\n  1,\n  {\n   \"b\": []\n  }\n ]\n}");
}

TEST(Json, ArrayIndexKeys) {
  struct Case {
    const char* key;
    bool index;
  } cases[] = {{"0", true}, {"10", true}, {"4294967294", true}, {"4294967295", false},
               {"01", false}, {"-1", false}, {"", false}, {"1a", false}};
  // Only canonical decimal integers below 4294967295 count as indexes; leading zeros, signs, empty
  // text and mixed text do not.
  for (const auto& c : cases) EXPECT_EQ(json::array_index_key(c.key), c.index) << c.key;
}

TEST(Json, ParseIsStrict) {
  EXPECT_TRUE(json::parse("  {\"a\":1}\n "));
  for (const char* bad : {"", "null x", "{", "{\"a\":1,}", "'a'", "nul", "\"\xff\"", "[1] [2]"})
    EXPECT_FALSE(json::parse(bad)) << bad;
}

TEST(Json, NumbersAsTheCoreCreatesThem) {
  EXPECT_TRUE(json::number(3.0).is_number_integer());
  EXPECT_TRUE(json::number(3.5).is_number_float());
  // 9.1e15 stays a float although it is integral, so not every integral double becomes an integer.
  EXPECT_TRUE(json::number(9.1e15).is_number_float());
  EXPECT_EQ(json::compact(json::number(-12.0)), "-12");
}

}  // namespace
