// The one regular-expression wrapper: PCRE2 in UTF mode with Unicode properties, JIT
// compiled once. `$` matches only at the very end unless the pattern is multi-line.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rx {

enum Flags : std::uint32_t {
  NONE = 0,
  CASELESS = 1u << 0,
  MULTILINE = 1u << 1,
  DOTALL = 1u << 2,
  // \d, \w, \b and POSIX classes stay ASCII (Unicode UTF matching still applies).
  ASCII_CLASSES = 1u << 3,
};

// Unicode White_Space as a character class body, for patterns that mean that set.
inline constexpr std::string_view WS =
    "\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}"
    "\\x{202F}\\x{205F}\\x{3000}";

struct Match {
  std::string_view subject;
  // Byte offsets of each group (group 0 = whole match); npos when a group did not take part.
  std::vector<std::size_t> starts, ends;

  std::size_t start() const { return starts[0]; }
  std::size_t end() const { return ends[0]; }
  bool has(std::size_t g) const { return g < starts.size() && starts[g] != std::string_view::npos; }
  // The group's text; empty when it did not take part.
  std::string_view group(std::size_t g) const {
    return has(g) ? subject.substr(starts[g], ends[g] - starts[g]) : std::string_view{};
  }
  std::optional<std::string_view> opt(std::size_t g) const {
    if (!has(g)) return std::nullopt;
    return group(g);
  }
};

class Regex {
 public:
  // A pattern that does not compile is a programming error: it aborts with the message.
  explicit Regex(std::string_view pattern, std::uint32_t flags = NONE);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  bool test(std::string_view s) const;
  std::optional<Match> find(std::string_view s, std::size_t from = 0) const;
  // Every non-overlapping match, left to right (an empty match advances by one character).
  std::vector<Match> find_all(std::string_view s) const;
  // Replaces every match with what `fn` returns for it.
  std::string replace_all(std::string_view s, const std::function<std::string(const Match&)>& fn) const;
  std::string replace_all(std::string_view s, std::string_view literal) const;
  // Splits at every match.
  std::vector<std::string_view> split(std::string_view s) const;

 private:
  void* code_ = nullptr;
  std::uint32_t groups_ = 0;
};

}  // namespace rx
