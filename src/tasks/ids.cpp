/*
 * Hands out ledger ids per kind. scheme_for takes a kind's prefix and folder from KINDS and its
 * width from the id_pad setting, read by js_to_number with ECMAScript number rules. reserve_id
 * starts one past the highest number found in the item folder and the marker folder. It then
 * claims numbers in turn by creating marker files that must not exist yet, skipping any number
 * that a marker or an item already holds.
 */
#include "tasks/ids.hpp"

#include "base/utf8.hpp"
#include "ledger/ledger_write.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace ids {

namespace {

struct KindRow {
  std::string_view kind, prefix, folder;
};

constexpr KindRow KINDS[] = {
    {"task", "T", "tasks"},  {"proposal", "DX", "proposals"}, {"pin", "PIN", "pins"},
    {"goal", "M", "goals"},  {"lab", "L", "labs"},            {"knowledge", "K", "knowledge/facts"},
};

// ECMAScript Number() of a settings text: trimmed, empty is 0, "0x"/"0o"/"0b" integers,
// "Infinity" and decimal literals; anything else is NaN.
double js_to_number(std::string_view text) {
  std::string_view t = utf8::js_trim(text);
  if (t.empty()) return 0;
  // Prefixed integers need at least one digit after the prefix and take no sign. "0x1F" gives 31
  // and "0b102" gives NaN, while "-0x1" goes on to the decimal path below.
  if (t.size() > 2 && t[0] == '0') {
    int base = 0;
    switch (t[1]) {
      case 'x': case 'X': base = 16; break;
      case 'o': case 'O': base = 8; break;
      case 'b': case 'B': base = 2; break;
    }
    if (base) {
      double v = 0;
      for (char c : t.substr(2)) {
        // A character that is no digit of any base gets 99, more than every base, so it turns the
        // whole text into NaN.
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
        if (d >= base) return std::nan("");
        v = v * base + d;
      }
      return v;
    }
  }
  std::string_view unsigned_part = t.substr(t[0] == '+' || t[0] == '-' ? 1 : 0);
  if (unsigned_part == "Infinity") return t[0] == '-' ? -HUGE_VAL : HUGE_VAL;
  // Decimal literals only: the words that the decimal reader also knows (inf, nan) are NaN here.
  if (unsigned_part.empty() || !((unsigned_part[0] >= '0' && unsigned_part[0] <= '9') || unsigned_part[0] == '.'))
    return std::nan("");
  return store::decimal_number(t).value_or(std::nan(""));
}

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> out;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    out.push_back(utf8::lossy(n));
  }
  ::closedir(d);
  return out;
}

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The largest number of "{prefix}-{digits}" names in the folder (the digits ending the name
// or followed by a character other than a letter, digit or "_"); 0 when none.
std::uint64_t highest(const std::string& folder, std::string_view prefix) {
  std::uint64_t best = 0;
  for (const auto& name : names_in(folder)) {
    std::string_view n = name;
    // Only names of the form prefix, dash, digits count. With prefix "T", "T-012.md" gives 12,
    // while "T-012a", "T-" and "TX-5" are skipped.
    if (!(n.starts_with(prefix) && n.size() > prefix.size() && n[prefix.size()] == '-')) continue;
    n.remove_prefix(prefix.size() + 1);
    std::size_t k = 0;
    while (k < n.size() && n[k] >= '0' && n[k] <= '9') ++k;
    if (k == 0 || (k < n.size() && word_char(n[k]))) continue;
    std::uint64_t v = 0;
    auto r = std::from_chars(n.data(), n.data() + k, v);
    if (r.ec != std::errc()) continue;  // too many digits to be one of ours
    if (v > best) best = v;
  }
  return best;
}

bool taken(const std::string& folder, std::string_view id) {
  for (const auto& name : names_in(folder)) {
    std::string_view n = name;
    // A name holds the id when it equals it or continues with "." or "-". "T-012.md" and
    // "T-012-notes" hold T-012, but "T-0123.md" does not.
    if (n == id) return true;
    if (n.starts_with(id) && n.size() > id.size() && (n[id.size()] == '.' || n[id.size()] == '-')) return true;
  }
  return false;
}

}  // namespace

bool is_kind(std::string_view word) {
  for (const auto& k : KINDS)
    if (k.kind == word) return true;
  return false;
}

std::optional<Scheme> scheme_for(const store::Store& store, std::string_view kind) {
  for (const auto& k : KINDS) {
    if (k.kind != kind) continue;
    Scheme s{std::string(k.prefix), std::string(k.folder), 3};
    // The setting must be a whole number from 1 to 8, and NaN fails the equality test. So "2.5",
    // "abc" and "9" all keep width 3, while "0x4" gives 4.
    if (auto pad = store.config().get(fmt::format("id_pad_{}", kind))) {
      double w = js_to_number(*pad);
      if (w == std::trunc(w) && w >= 1 && w <= 8) s.width = static_cast<unsigned>(w);
    }
    return s;
  }
  return std::nullopt;
}

std::expected<std::string, std::string> reserve_id(const std::string& ledger_dir,
                                                   const std::optional<std::string>& marker_dir,
                                                   const Scheme& scheme) {
  const std::string items = ledger_dir + "/" + scheme.folder;
  if (marker_dir) {
    // The marker folder must exist before markers can be created in it; failing to make it fails
    // the reservation.
    if (auto made = ledger_write::mkdir_all(*marker_dir); !made) return std::unexpected(made.error());
  }
  std::uint64_t next = highest(items, scheme.prefix);
  // Starting above both folders' highest numbers also skips numbers that have a marker but no
  // item.
  if (marker_dir) next = std::max(next, highest(*marker_dir, scheme.prefix));
  ++next;
  for (int tries = 0; tries < 1000; ++tries, ++next) {
    // The number is zero-padded to the width but never cut. Prefix "T" with width 3 gives "T-007"
    // for 7 and "T-1234" for 1234.
    const std::string id = fmt::format("{}-{:0{}}", scheme.prefix, next, scheme.width);
    if (marker_dir) {
      const std::string marker = *marker_dir + "/" + id;
      // O_EXCL makes the existence check and the creation one step, so of two processes trying the
      // same number only one succeeds. The other sees EEXIST and moves on to the next number.
      int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        return std::unexpected(ledger_write::io_error(errno, "open", marker));
      }
      ::close(fd);
    }
    // An item written by someone else after the first look takes the number too.
    if (taken(items, id)) continue;
    return id;
  }
  return std::unexpected(fmt::format("cannot find a free {} id", scheme.prefix));
}

std::expected<std::string, std::string> reserve(const store::Store& store, std::string_view kind) {
  auto scheme = scheme_for(store, kind);
  if (!scheme) return std::unexpected(fmt::format("unknown kind: {}", kind));
  return reserve_id(store.dir, store.ids, *scheme);
}

}  // namespace ids
