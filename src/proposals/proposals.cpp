/*
 * Writes JSON values the way ECMAScript's String() would, and orders or renames object members.
 * js_string walks a value recursively through append_string. The object form of js_order passes
 * the underlying member map to the template form.
 */
#include "proposals/proposals.hpp"

#include <cstdint>

namespace proposals {

namespace {

void append_string(std::string& out, const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null: out += "null"; break;
    case json::Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case json::Value::value_t::string: out += v.get_ref<const std::string&>(); break;
    case json::Value::value_t::object: out += "[object Object]"; break;
    case json::Value::value_t::array: {
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        // Null elements add nothing between the commas, as Array.prototype.join does, so
        // [1,null,2] gives "1,,2". Other elements recurse without brackets, nested arrays
        // included.
        if (!e.is_null()) append_string(out, e);
      }
      break;
    }
    case json::Value::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case json::Value::value_t::number_unsigned: {
      const std::uint64_t u = v.get<std::uint64_t>();
      // Values below 2^63 keep their exact decimal digits. Larger ones are first turned into a
      // double and then written by the pretty writer.
      if (u < (std::uint64_t{1} << 63))
        out += std::to_string(u);
      else
        out += json::pretty(json::Value(static_cast<double>(u)), 0);
      break;
    }
    case json::Value::value_t::number_float:
      // The pretty writer's number text is ECMAScript's: integral values below 1e21 in
      // full digits (negative zero as 0), others shortest, exponent outside [1e-5, 1e21).
      out += json::pretty(v, 0);
      break;
    default: out += "undefined"; break;
  }
}

}  // namespace

std::string js_string(const json::Value& v) {
  std::string out;
  append_string(out, v);
  return out;
}

std::string js_string(const json::Value* v) { return v ? js_string(*v) : std::string("undefined"); }

std::vector<const json::Value::object_t::value_type*> js_order(const json::Value& object) {
  if (!object.is_object()) return {};
  return js_order(object.get_ref<const json::Value::object_t&>());
}

void move_key(json::Value& object, std::string_view old_key, std::string_view new_key) {
  if (!object.is_object()) return;
  auto it = object.find(old_key);
  if (it == object.end()) return;
  // The value is moved out before the erase, because the erase invalidates the iterator. When the
  // old and new key are the same, the member is removed and then set again.
  json::Value value = std::move(*it);
  object.erase(it);
  if (!object.contains(new_key)) object[std::string(new_key)] = std::move(value);
}

}  // namespace proposals
