// The one JSON value type of the program and its writers.
//
// Values are nlohmann::ordered_json (insertion order kept, integers apart from floats).
// Everything a client or a file sees goes through `compact` or `pretty`, never dump():
// they write numbers and strings by the program's own rules.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace json {

using Value = nlohmann::ordered_json;

// Parses exactly one JSON text (white space around it allowed); nothing on any error.
std::optional<Value> parse(std::string_view text);

// Compact text: no blanks, object members in stored order, floats in the shortest
// round-trip form (an integral float keeps ".0", as the stored value is a float).
std::string compact(const Value& v);
void write_compact(std::string& out, const Value& v);

// Pretty text with `width` spaces per level, no trailing line break; members in
// ECMAScript own-key order; integral floats below 1e21 written without fraction.
std::string pretty(const Value& v, int width);

// A JSON string literal with the program's escapes (invalid UTF-8 becomes U+FFFD).
void write_string(std::string& out, std::string_view s);
std::string quote(std::string_view s);

// Shortest round-trip text of a finite double in the JSON writer's layout:
// plain notation for magnitudes in [1e-5, 1e16), otherwise mantissa "e" exponent;
// integral values get ".0". Non-finite values give "null".
std::string float_text(double d);

// Whether a key is the canonical decimal text (no sign, no leading zeros) of a number up to
// `max`, which must fit in 32 bits.
bool decimal_key(std::string_view key, std::uint64_t max, std::uint32_t* index = nullptr);
// Whether a key is a canonical array index (decimal 0..4294967294, no leading zeros).
inline bool array_index_key(std::string_view key, std::uint32_t* index = nullptr) {
  return decimal_key(key, 4294967294ULL, index);
}

// Member positions of an object in ECMAScript own-key order.
std::vector<std::size_t> own_key_order(const Value& obj);

// A number as the core creates it: an integer when integral and below 9.007e15 in
// magnitude, otherwise a float.
Value number(double d);

}  // namespace json
