// UTF-8 decoding, validation and the Unicode text operations shared by the whole program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace utf8 {

inline constexpr char32_t REPLACEMENT = 0xFFFD;

// Decodes one character at `pos`; on an invalid or truncated sequence returns U+FFFD and
// advances by the length of the maximal invalid prefix (the WHATWG / Rust lossy rule).
char32_t next(std::string_view s, std::size_t& pos);

bool valid(std::string_view s);

// The text with every invalid sequence replaced by U+FFFD.
std::string lossy(std::string_view s);

void append(std::string& out, char32_t cp);
std::string encode(char32_t cp);

// Unicode White_Space (U+0085 included, U+FEFF not).
bool is_white_space(char32_t cp);
// The ECMAScript trim set (U+FEFF included, U+0085 not).
bool is_js_space(char32_t cp);

// Trims of Unicode White_Space.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// Trims of the ECMAScript whitespace set.
std::string_view js_trim(std::string_view s);
std::string_view js_trim_start(std::string_view s);
std::string_view js_trim_end(std::string_view s);

// Full Unicode lower-casing (as String.prototype.toLowerCase / Rust's to_lowercase).
std::string lower(std::string_view s);
// Lower-cases ASCII letters only.
std::string ascii_lower(std::string_view s);

// Length in UTF-16 code units.
std::size_t utf16_len(std::string_view s);
// The longest prefix whose UTF-16 length is at most n; a character that would straddle
// the limit is dropped whole.
std::string_view utf16_prefix(std::string_view s, std::size_t n);

// The pieces of a text split at every "\n" (a text ending in "\n" gives a last empty
// piece); with `drop_cr`, a "\r" ending a piece is removed.
std::vector<std::string_view> split_lines(std::string_view text, bool drop_cr = false);

// Visible ASCII text as HTTP header values are read: every byte a tab or 0x20..0x7E.
bool visible_ascii(std::string_view s);

}  // namespace utf8
