/*
 * Decodes and encodes UTF-8 by hand and builds the text helpers on that decoder. next is the
 * single decoding step. valid, lossy, the trims and the UTF-16 counts all walk text through it, so
 * they agree on where an invalid sequence ends. Only lower uses ICU, after lossy has made its
 * input valid.
 */
#include "base/utf8.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <vector>

namespace utf8 {

// pos must be below s.size(), because the first byte is read without a check.
char32_t next(std::string_view s, std::size_t& pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  unsigned char b0 = p[pos];
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int len;
  char32_t cp;
  // lo and hi narrow the second byte only. After E0 it must be A0 or more (no overlong forms),
  // after ED at most 9F (no surrogates), after F0 at least 90, and after F4 at most 8F (nothing
  // past U+10FFFF).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // C0, C1, F5-FF and a stray continuation byte each count as one invalid byte.
    ++pos;
    return REPLACEMENT;
  }
  std::size_t i = pos + 1;
  for (int k = 1; k < len; ++k, ++i) {
    if (i >= n) {
      pos = i;
      return REPLACEMENT;
    }
    unsigned char b = p[i];
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // pos stops at the offending byte, so "\xE2\x41" gives U+FFFD after one byte and then 'A'.
    if (b < l || b > h) {
      pos = i;
      return REPLACEMENT;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  pos = i;
  return cp;
}

bool valid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t start = i;
    char32_t cp = next(s, i);
    if (cp == REPLACEMENT) {
      // A literal U+FFFD is three bytes EF BF BD; anything else was an error.
      if (i - start != 3 || static_cast<unsigned char>(s[start]) != 0xEF) return false;
    }
  }
  return true;
}

std::string lossy(std::string_view s) {
  if (valid(s)) return std::string(s);
  std::string out;
  // Each replacement may grow the text; for example, one stray 0xFF byte becomes the three bytes
  // EF BF BD.
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    char32_t cp = next(s, i);
    if (cp == REPLACEMENT && !(i - start == 3 && static_cast<unsigned char>(s[start]) == 0xEF)) {
      append(out, REPLACEMENT);
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

// The length is chosen by the code point's size. U+20AC gives E2 82 AC: 0x20AC >> 12 = 2, then
// 0x02 and 0x2C under the 0x80 marker.
void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string encode(char32_t cp) {
  std::string s;
  append(s, cp);
  return s;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_js_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

namespace {

template <bool (*Pred)(char32_t)>
std::string_view trim_start_by(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    // An invalid sequence decodes as U+FFFD, which is in neither whitespace set, so trimming stops
    // there.
    if (!Pred(next(s, j))) break;
    i = j;
  }
  return s.substr(i);
}

template <bool (*Pred)(char32_t)>
std::string_view trim_end_by(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    // At most three continuation bytes are stepped over. For a trailing no-break space,
    // "a\xC2\xA0", start moves from 2 to 1, next decodes U+00A0 ending at 3, and end becomes 1.
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4)
      --start;
    std::size_t j = start;
    char32_t cp = next(s, j);
    if (j != end || !Pred(cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

}  // namespace

std::string_view trim_start(std::string_view s) { return trim_start_by<is_white_space>(s); }
std::string_view trim_end(std::string_view s) { return trim_end_by<is_white_space>(s); }
std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }
std::string_view js_trim_start(std::string_view s) { return trim_start_by<is_js_space>(s); }
std::string_view js_trim_end(std::string_view s) { return trim_end_by<is_js_space>(s); }
std::string_view js_trim(std::string_view s) { return js_trim_end(js_trim_start(s)); }

// An empty text gives one empty piece; "a\r\nb" with drop_cr gives "a" and "b".
std::vector<std::string_view> split_lines(std::string_view text, bool drop_cr) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (drop_cr && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) return out;
    start = nl + 1;
  }
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string lower(std::string_view s) {
  bool ascii = true;
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) return ascii_lower(s);
  // lossy runs first so ICU never sees invalid UTF-8; any ICU failure falls back to ASCII
  // lower-casing of that text.
  std::string text = lossy(s);
  UErrorCode err = U_ZERO_ERROR;
  int32_t len16 = 0;
  // A sizing call with no buffer reports the UTF-16 length and sets an overflow error, hence the
  // reset.
  u_strFromUTF8(nullptr, 0, &len16, text.data(), static_cast<int32_t>(text.size()), &err);
  err = U_ZERO_ERROR;
  std::vector<UChar> src(static_cast<std::size_t>(len16) + 1);
  u_strFromUTF8(src.data(), len16 + 1, nullptr, text.data(), static_cast<int32_t>(text.size()), &err);
  if (U_FAILURE(err)) return ascii_lower(text);
  // Lower-casing can lengthen the text; for example, U+0130 becomes two code units, so the buffer
  // gets three times the room.
  std::vector<UChar> dst(static_cast<std::size_t>(len16) * 3 + 4);
  err = U_ZERO_ERROR;
  int32_t out16 = u_strToLower(dst.data(), static_cast<int32_t>(dst.size()), src.data(), len16, "", &err);
  if (U_FAILURE(err)) return ascii_lower(text);
  std::string out;
  int32_t out8 = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &out8, dst.data(), out16, &err);
  out.resize(static_cast<std::size_t>(out8));
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), out8, nullptr, dst.data(), out16, &err);
  if (U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING) return ascii_lower(text);
  return out;
}

std::size_t utf16_len(std::string_view s) {
  std::size_t n = 0, i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      ++n;
      continue;
    }
    // Code points above U+FFFF take a surrogate pair, and an invalid sequence counts as one unit
    // for its U+FFFD.
    n += next(s, i) > 0xFFFF ? 2 : 1;
  }
  return n;
}

std::string_view utf16_prefix(std::string_view s, std::size_t n) {
  std::size_t units = 0, i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    char32_t cp = next(s, j);
    std::size_t w = cp > 0xFFFF ? 2 : 1;
    // For "a", U+1F600, "b" with n = 2, the emoji would need units 2 and 3, so only "a" is
    // returned.
    if (units + w > n) break;
    units += w;
    i = j;
  }
  return s.substr(0, i);
}

bool visible_ascii(std::string_view s) {
  for (char c : s) {
    unsigned char b = static_cast<unsigned char>(c);
    // Bytes of 0x80 and above are rejected, as are DEL and every control character except tab.
    if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) return false;
  }
  return true;
}

}  // namespace utf8
