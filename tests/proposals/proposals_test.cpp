// ECMAScript String() of JSON values and own-key order.
#include "proposals/proposals.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// js_string follows ECMAScript String(). Objects give [object Object], and arrays join items with
// commas, showing null and nested empty arrays as empty text. -0 gives 0, and exponent form is
// used from 1e21 up and below 1e-6. The largest uint64 prints rounded like a double, while
// 9007199254740993 prints exactly.
TEST(JsString, Values) {
  struct Case {
    json::Value v;
    std::string out;
  } cases[] = {
      {nullptr, "null"},
      {true, "true"},
      {"text", "text"},
      {json::Value::object(), "[object Object]"},
      {json::Value::parse(R"([1, [2, null], {}])"), "1,2,,[object Object]"},
      {json::Value::array(), ""},
      {json::Value::parse("[null]"), ""},
      {json::Value::parse("[[], [[]], \"a\"]"), ",,a"},
      {-0.0, "0"},
      {1e21, "1e21"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {1.2345e25, "1.2345e25"},
      {0.00001, "0.00001"},
      {0.0000015, "1.5e-6"},
      {1e-7, "1e-7"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {-2.0, "-2"},
      {json::Value(std::int64_t{-42}), "-42"},
      {json::Value(std::uint64_t{9007199254740993ULL}), "9007199254740993"},
      {json::Value(std::uint64_t{18446744073709551615ULL}), "18446744073709552000"},
  };
  for (const auto& c : cases) EXPECT_EQ(proposals::js_string(c.v), c.out) << json::compact(c.v);
  // A null pointer gives undefined; a pointer gives the string of the value it points to.
  EXPECT_EQ(proposals::js_string(nullptr), "undefined");
  json::Value s = "x";
  EXPECT_EQ(proposals::js_string(&s), "x");
}

// Keys that are canonical array indexes, up to 4294967294, come first in numeric order, and the
// rest keep insertion order; 01 and 4294967295 are not indexes. Entries come back as pointers, and
// the object keeps its own order.
TEST(JsOrder, JsonObject) {
  json::Value obj = json::Value::object();
  for (const char* k : {"b", "2", "a", "1", "01", "4294967295", "4294967294"}) obj[k] = k;
  std::vector<std::string> keys;
  for (const auto* e : proposals::js_order(obj)) keys.push_back(e->first);
  EXPECT_EQ(keys, (std::vector<std::string>{"1", "2", "4294967294", "b", "a", "01", "4294967295"}));
  EXPECT_EQ(obj.begin().key(), "b");  // the object itself is unchanged
  EXPECT_TRUE(proposals::js_order(json::Value::object()).empty());
  EXPECT_TRUE(proposals::js_order(json::Value::array()).empty());
}

// A list of pairs follows the same order: 3 and 10 numerically first, then w2 and w1 as inserted.
TEST(JsOrder, TextToNumberEntries) {
  std::vector<std::pair<std::string, double>> costs = {{"w2", 1}, {"10", 2}, {"w1", 3}, {"3", 4}};
  std::vector<double> values;
  for (const auto* e : proposals::js_order(costs)) values.push_back(e->second);
  EXPECT_EQ(values, (std::vector<double>{4, 2, 1, 3}));
}

}  // namespace

// The renamed key moves to the end. If the new key exists, it keeps its value and the old one is
// dropped. A missing key or a non-object leaves the value as it was.
TEST(MoveKey, RenamesInPlaceOfOrder) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"a":1,"old":2,"b":3})", R"({"a":1,"b":3,"new":2})"},
      {R"({"old":2,"new":1})", R"({"new":1})"},
      {R"({"a":1})", R"({"a":1})"},
      {R"([1])", R"([1])"},
  };
  for (const auto& c : cases) {
    json::Value v = *json::parse(c.in);
    proposals::move_key(v, "old", "new");
    EXPECT_EQ(json::compact(v), c.out) << c.in;
  }
}
