// ECMAScript value helpers shared across the program: String() of a JSON value and the
// own-key order of object members.
#pragma once

#include "base/json.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace proposals {

// ECMAScript String(v). Unlike transcripts::js_string, null gives "null" and numbers are
// written as ECMAScript writes them (integral values below 1e21 without exponent).
std::string js_string(const json::Value& v);
// Absent (nullptr) gives "undefined".
std::string js_string(const json::Value* v);

// References to the entries of a text-keyed map, given in insertion order, in ECMAScript
// own-key order: array-index keys ascending, then the others as they were. Entries are
// pairs whose `first` is the key text.
template <class Entries>
std::vector<const typename Entries::value_type*> js_order(const Entries& entries) {
  struct Keyed {
    bool index;
    std::uint32_t n;
    const typename Entries::value_type* e;
  };
  std::vector<Keyed> keyed;
  for (const auto& e : entries) {
    std::uint32_t n = 0;
    const bool index = json::array_index_key(std::string_view(e.first), &n);
    keyed.push_back({index, n, &e});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.index != b.index) return a.index;
    return a.index && a.n < b.n;
  });
  std::vector<const typename Entries::value_type*> out;
  out.reserve(keyed.size());
  for (const auto& k : keyed) out.push_back(k.e);
  return out;
}

// The members of a JSON object in own-key order; empty for anything else.
std::vector<const json::Value::object_t::value_type*> js_order(const json::Value& object);

// Renames a member in place: the old member is removed and its value appended under the new
// key, unless the new key exists already (then the old value is dropped). Nothing happens
// when the old key is missing or the value is not an object.
void move_key(json::Value& object, std::string_view old_key, std::string_view new_key);

}  // namespace proposals
