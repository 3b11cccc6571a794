/*
 * Turns nlohmann ordered_json values into text by fixed rules. write_string escapes strings after
 * repairing invalid UTF-8, float_text lays out shortest round-trip doubles, and write_number picks
 * an integer, float or plain-integral layout. write_compact and write_pretty walk values
 * recursively; the pretty writer orders object members through own_key_order, which relies on
 * decimal_key. parse wraps the library parser with exceptions and comments switched off, and
 * number() chooses between an integer and a float representation.
 */
#include "base/json.hpp"

#include "base/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace json {

std::optional<Value> parse(std::string_view text) {
  Value v = Value::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false,
                         /*ignore_comments=*/false);
  // The library marks a failed non-throwing parse by returning a discarded value.
  if (v.is_discarded()) return std::nullopt;
  return v;
}

void write_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  const bool ok = utf8::valid(s);
  std::string fixed;
  if (!ok) {
    fixed = utf8::lossy(s);
    s = fixed;
  }
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Bytes 0x20 and above, other than quote and backslash, are copied in runs rather than one at
    // a time, and this includes UTF-8 multibyte sequences.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
  }
  out.append(s.substr(run));
  out.push_back('"');
}

std::string quote(std::string_view s) {
  std::string out;
  write_string(out, s);
  return out;
}

std::string float_text(double d) {
  if (!std::isfinite(d)) return "null";
  // Zero keeps its sign, so negative zero is written "-0.0".
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  char buf[64];
  // Shortest round-trip digits in scientific form: d.ddde[+-]xx
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  // An optional '+' is skipped because from_chars accepts only a leading minus.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exp10);
  const int length = static_cast<int>(digits.size());
  // Value = 0.digits × 10^kk, i.e. the decimal point sits after kk digits.
  const int kk = exp10 + 1;
  // k is how many zeros follow the digits. For example 123.45 gives "1.2345e+02", digits "12345",
  // kk 3 and k -2, so the second branch writes "123.45".
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out.push_back('e');
    out += std::to_string(kk - 1);
  } else {
    out.push_back(digits[0]);
    out.push_back('.');
    out += digits.substr(1);
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

namespace {

void write_number(std::string& out, const Value& v, bool integral_floats_plain) {
  char buf[32];
  if (v.is_number_unsigned()) {
    auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>());
    out.append(buf, r.ptr);
  } else if (v.is_number_integer()) {
    auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
    out.append(buf, r.ptr);
  } else {
    double d = v.get<double>();
    if (integral_floats_plain && std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e21) {
      // Negative zero is written "0" here as well.
      if (d == 0) {
        out.push_back('0');
        return;
      }
      // Integral and below 1e21: the shortest digits padded with zeros, as ECMAScript
      // writes such numbers.
      std::string t = float_text(d);
      auto dot = t.find('.');
      if (dot != std::string::npos && t.find('e') == std::string::npos) {
        out.append(t, 0, dot);
      } else {
        // Exponent form (1e16 .. 1e20): expand it.
        auto e = t.find('e');
        std::string mant = t.substr(0, e);
        int ex = std::stoi(t.substr(e + 1));
        bool neg = !mant.empty() && mant[0] == '-';
        if (neg) mant.erase(0, 1);
        std::string digits;
        for (char c : mant)
          if (c != '.') digits.push_back(c);
        // For example 1.5e17 gives digits "15" and ex 17, so 16 zeros follow.
        int zeros = ex + 1 - static_cast<int>(digits.size());
        if (neg) out.push_back('-');
        out += digits;
        out.append(static_cast<std::size_t>(std::max(zeros, 0)), '0');
      }
      return;
    }
    out += float_text(d);
  }
}

}  // namespace

void write_compact(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    // Discarded and binary values have no JSON form and are written as null, like binary below.
    case Value::value_t::discarded: out += "null"; break;
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: write_number(out, v, false); break;
    case Value::value_t::string: write_string(out, v.get_ref<const std::string&>()); break;
    case Value::value_t::binary: out += "null"; break;
    case Value::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        write_compact(out, e);
      }
      out.push_back(']');
      break;
    }
    case Value::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, it.key());
        out.push_back(':');
        write_compact(out, it.value());
      }
      out.push_back('}');
      break;
    }
  }
}

std::string compact(const Value& v) {
  std::string out;
  write_compact(out, v);
  return out;
}

bool decimal_key(std::string_view key, std::uint64_t max, std::uint32_t* index) {
  // Ten digits cover any 32-bit max and keep n well inside uint64 range.
  if (key.empty() || key.size() > 10) return false;
  // Leading zeros are not canonical, so "0" passes and "07" fails.
  if (key.size() > 1 && key[0] == '0') return false;
  std::uint64_t n = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n > max) return false;
  if (index) *index = static_cast<std::uint32_t>(n);
  return true;
}

// Canonical index keys come first in ascending numeric order, then all other keys in stored order.
// For example, keys b, 2, a, 1 at positions 0 to 3 give 3, 1, 0, 2.
std::vector<std::size_t> own_key_order(const Value& obj) {
  std::vector<std::pair<std::uint32_t, std::size_t>> indexed;
  std::vector<std::size_t> others;
  std::size_t pos = 0;
  for (auto it = obj.begin(); it != obj.end(); ++it, ++pos) {
    std::uint32_t idx;
    if (array_index_key(it.key(), &idx))
      indexed.emplace_back(idx, pos);
    else
      others.push_back(pos);
  }
  std::vector<std::size_t> order;
  order.reserve(pos);
  if (!indexed.empty()) {
    std::sort(indexed.begin(), indexed.end());
    for (auto& [i, p] : indexed) order.push_back(p);
  }
  order.insert(order.end(), others.begin(), others.end());
  return order;
}

namespace {

void write_pretty(std::string& out, const Value& v, int width, int level) {
  auto indent = [&](int lv) { out.append(static_cast<std::size_t>(lv * width), ' '); };
  if (v.is_array()) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ",\n";
      first = false;
      indent(level + 1);
      write_pretty(out, e, width, level + 1);
    }
    out.push_back('\n');
    indent(level);
    out.push_back(']');
  } else if (v.is_object()) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    // The iterators are collected so that positions returned by own_key_order can be mapped back
    // to members.
    std::vector<Value::const_iterator> its;
    its.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) its.push_back(it);
    bool first = true;
    for (std::size_t p : own_key_order(v)) {
      auto it = its[p];
      if (!first) out += ",\n";
      first = false;
      indent(level + 1);
      write_string(out, it.key());
      out += ": ";
      write_pretty(out, it.value(), width, level + 1);
    }
    out.push_back('\n');
    indent(level);
    out.push_back('}');
  } else if (v.is_number()) {
    // Pretty output writes integral floats without a fraction, unlike compact output.
    write_number(out, v, true);
  } else {
    write_compact(out, v);
  }
}

}  // namespace

std::string pretty(const Value& v, int width) {
  std::string out;
  write_pretty(out, v, width, 0);
  return out;
}

Value number(double d) {
  // Integral values below 9.007e15 in magnitude become int64 so they are written without ".0"; all
  // other values stay double.
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.007e15)
    return Value(static_cast<std::int64_t>(d));
  return Value(d);
}

}  // namespace json
