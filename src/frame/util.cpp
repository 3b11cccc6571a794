/*
 * Holds shared helpers with exact results: a natural, case-insensitive ordering, SHA-256 and HMAC
 * hex digests, form and URI decoding, query lookups, conversions between milliseconds since the
 * epoch and calendar dates or ISO-8601 text, and lookups of resource and executable paths. The
 * functions are mostly independent. `iso_from_ms` relies on `floor_div` and `civil_from_days`,
 * `parse_iso_ms` relies on `days_from_civil` and `local_ms`, and `data_path` relies on `exe_path`.
 * No state is shared between calls except the process's clock, environment and working directory.
 */
#include "frame/util.hpp"

#include "base/utf8.hpp"
#include "repos/overview.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

namespace util {

namespace {

// Turns compare's negative, zero or positive int into an ordering.
std::strong_ordering bytes_cmp(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

// Walks a text chunk by chunk: a run of ASCII digits (when numeric) or one character.
struct Chunks {
  std::string_view s;
  bool numeric;
  std::size_t pos = 0;
  // Gives false once the text is used up. With `numeric` on, "a12b" yields "a", "12" (digits) and
  // "b"; with it off, it yields "a", "1", "2" and "b".
  bool next(std::string_view& chunk, bool& digits) {
    if (pos >= s.size()) return false;
    std::size_t start = pos;
    if (numeric && s[pos] >= '0' && s[pos] <= '9') {
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
      digits = true;
    } else {
      utf8::next(s, pos);
      digits = false;
    }
    chunk = s.substr(start, pos - start);
    return true;
  }
};

// Changes only A to Z, so bytes of multi-byte characters pass through untouched.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Two single ASCII characters are compared directly after lowering, so "B" against "a" compares
// 'b' with 'a' and gives greater. Any other pair, such as a multi-byte character or a digit run
// against a letter, is lowered with utf8::lower and compared byte by byte.
std::strong_ordering chunk_cmp(std::string_view x, std::string_view y) {
  if (x.size() == 1 && y.size() == 1) {
    char a = ascii_lower(x[0]), b = ascii_lower(y[0]);
    if (static_cast<unsigned char>(a) < 0x80 && static_cast<unsigned char>(b) < 0x80)
      return static_cast<unsigned char>(a) <=> static_cast<unsigned char>(b);
  }
  auto lx = (x.size() == 1 && static_cast<unsigned char>(x[0]) < 0x80) ? std::string(1, ascii_lower(x[0])) : utf8::lower(x);
  auto ly = (y.size() == 1 && static_cast<unsigned char>(y[0]) < 0x80) ? std::string(1, ascii_lower(y[0])) : utf8::lower(y);
  return bytes_cmp(lx, ly);
}

}  // namespace

// Walks both texts one chunk at a time in step, and the first unequal chunk decides. Digit runs
// lose their leading zeros and are then compared by length before bytes, so with `numeric` "file9"
// comes before "file10" however long the run is; without it, '9' against '1' puts "file9" after.
std::strong_ordering locale_cmp(std::string_view a, std::string_view b, bool numeric) {
  Chunks ca{a, numeric}, cb{b, numeric};
  std::string_view x, y;
  bool dx = false, dy = false;
  for (;;) {
    bool hx = ca.next(x, dx), hy = cb.next(y, dy);
    if (!hx || !hy) {
      // Only when every chunk was equal does byte order decide, which keeps ties fixed: "A" sorts
      // before "a", and with `numeric` "01" sorts before "1" even though both runs equal 1.
      if (hx == hy) return bytes_cmp(a, b);
      // When one text runs out first, the shorter one is less: "ab" before "abc".
      return hx ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    std::strong_ordering r = std::strong_ordering::equal;
    if (dx && dy) {
      while (!x.empty() && x.front() == '0') x.remove_prefix(1);
      while (!y.empty() && y.front() == '0') y.remove_prefix(1);
      r = x.size() != y.size() ? (x.size() < y.size() ? std::strong_ordering::less : std::strong_ordering::greater)
                               : bytes_cmp(x, y);
    } else {
      r = chunk_cmp(x, y);
    }
    if (r != 0) return r;
  }
}

namespace {

// Gives two lowercase hex digits per byte, high nibble first.
std::string hex_of(const unsigned char* d, std::size_t n) {
  static const char* hex = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = hex[d[i] >> 4];
    out[2 * i + 1] = hex[d[i] & 15];
  }
  return out;
}

// -1 marks a character that is not a hex digit, in either case.
int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// A SHA-256 digest is 32 bytes, so the result is 64 lowercase hex characters.
std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return hex_of(md, len);
}

// Keyed with `key` over `message`; the result is 64 lowercase hex characters.
std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), md, &len);
  return hex_of(md, len);
}

// '+' becomes a space, a well-formed %XX becomes its byte, and a malformed '%' is kept as it is:
// "a+b%41%zz" gives "a bA%zz". The decoded bytes are then made valid UTF-8 with utf8::lossy, so
// the function cannot fail.
std::string form_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_val(text[i + 1]) >= 0 &&
               hex_val(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_val(text[i + 1]) * 16 + hex_val(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return utf8::lossy(bytes);
}

// Unlike form_decode, '+' stays '+' and any bad escape gives nothing: "%4", "%zz" and "%FF" (not
// valid UTF-8) are all refused. "%00" is accepted and yields a NUL byte, which callers that build
// paths have to check for.
std::optional<std::string> decode_uri_component(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int h = hex_val(text[i + 1]), l = hex_val(text[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      bytes.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  if (!utf8::valid(bytes)) return std::nullopt;
  return bytes;
}

// Splits on '&' and takes the first piece whose decoded name equals `key`. A piece without '='
// counts as that name with an empty value, so "a&b=2" gives "" for "a". Names are decoded before
// the comparison, so "a%20b=1" matches the key "a b".
std::optional<std::string> query_get(std::string_view query, std::string_view key) {
  std::size_t start = 0;
  for (;;) {
    auto amp = query.find('&', start);
    std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    auto eq = piece.find('=');
    std::string_view name = eq == std::string_view::npos ? piece : piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    if (form_decode(name) == key) return form_decode(value);
    if (amp == std::string_view::npos) return std::nullopt;
    start = amp + 1;
  }
}

// Counts years from March so that the leap day ends the year, and uses 400-year eras of 146097
// days; the division is floored for negative years. Worked example 1970-01-01: y becomes 1969, era
// 4, yoe 369, mp 10, doy 306, doe 135080, and 4*146097 + 135080 - 719468 gives 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (static_cast<std::int64_t>(m) + 9) % 12;
  const std::int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

namespace {

// The inverse of days_from_civil. For z = 0: z becomes 719468, era 4, doe 135080, yoe 369, doy
// 306, mp 10, so d is 1, m is 1 and y goes from 1969 to 1970.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  y += m <= 2;
}

// Rounds toward minus infinity: floor_div(-1, 86400000) is -1, where plain division gives 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

// Floored days keep the time of day between 0 and 86399999 even for times before 1970: ms = -1
// gives days -1 and tod 86399999, so the result is "1969-12-31T23:59:59.999Z".
std::string iso_from_ms(std::int64_t ms) {
  const std::int64_t days = floor_div(ms, 86400000);
  std::int64_t tod = ms - days * 86400000;
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  const auto h = tod / 3600000, mi = tod / 60000 % 60, s = tod / 1000 % 60, milli = tod % 1000;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", y, m, d, h, mi, s, milli);
}

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }
// Reads the two-digit number at `i`; callers have already checked that both characters are digits.
int two(std::string_view t, std::size_t i) { return (t[i] - '0') * 10 + (t[i + 1] - '0'); }

}  // namespace

// Accepts "YYYY-MM-DD", then 'T' or a space and HH:MM, an optional :SS with an optional fraction,
// and then 'Z', an offset written ±HH:MM or ±HHMM, or nothing. A bare date is read as UTC
// midnight, while a time without a zone is read as local time. Day 31 is allowed in every month,
// and days_from_civil carries it forward: 2023-02-31 counts as 2023-03-03. Hours and minutes are
// not range-checked and carry into the following day in the same way.
std::optional<std::int64_t> parse_iso_ms(std::string_view t) {
  if (t.size() < 10) return std::nullopt;
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!digit(t[static_cast<std::size_t>(i)])) return std::nullopt;
  if (t[4] != '-' || t[7] != '-') return std::nullopt;
  const int year = two(t, 0) * 100 + two(t, 2);
  const int month = two(t, 5), day = two(t, 8);
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  if (t.size() == 10) return days * 86400000;
  if (t[10] != 'T' && t[10] != ' ') return std::nullopt;
  if (t.size() < 16 || t[13] != ':' || !digit(t[11]) || !digit(t[12]) || !digit(t[14]) || !digit(t[15]))
    return std::nullopt;
  const std::int64_t hours = two(t, 11), minutes = two(t, 14);
  std::int64_t seconds = 0, millis = 0;
  std::size_t pos = 16;
  if (t.size() > 16 && t[16] == ':') {
    if (t.size() < 19 || !digit(t[17]) || !digit(t[18])) return std::nullopt;
    seconds = two(t, 17);
    pos = 19;
    if (t.size() > 19 && t[19] == '.') {
      // Keeps only the first three fraction digits and pads shorter ones: ".5" gives 500 ms and
      // ".12345" gives 123 ms.
      std::size_t j = 20;
      int n = 0;
      while (j < t.size() && digit(t[j])) {
        if (n < 3) millis = millis * 10 + (t[j] - '0');
        ++n;
        ++j;
      }
      if (n == 0) return std::nullopt;
      for (int k = n; k < 3; ++k) millis *= 10;
      pos = j;
    }
  }
  std::int64_t offset = 0;
  if (pos == t.size()) {
    // With no zone, the parsed fields go through mktime in local time instead of the UTC
    // arithmetic.
    return local_ms(year, month, day, hours, minutes, seconds, millis);
  } else if (t[pos] == 'Z') {
    if (pos + 1 != t.size()) return std::nullopt;
  } else if (t[pos] == '+' || t[pos] == '-') {
    const bool plus = t[pos] == '+';
    std::size_t j = pos + 1;
    if (j + 2 > t.size() || !digit(t[j]) || !digit(t[j + 1])) return std::nullopt;
    const std::int64_t oh = two(t, j);
    j += 2;
    if (j < t.size() && t[j] == ':') ++j;
    if (j + 2 > t.size() || !digit(t[j]) || !digit(t[j + 1])) return std::nullopt;
    const std::int64_t om = two(t, j);
    offset = oh * 3600000 + om * 60000;
    if (!plus) offset = -offset;
  } else {
    return std::nullopt;
  }
  // The offset is subtracted: "2024-01-02T03:00+01:00" gives the same result as
  // "2024-01-02T02:00Z".
  return days * 86400000 + hours * 3600000 + minutes * 60000 + seconds * 1000 + millis - offset;
}

// A clock set before 1970 gives 0 rather than a negative time.
std::int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// tm_isdst = -1 lets mktime decide on daylight saving itself, and mktime also normalises fields
// that are out of range. Since -1 is also a real time, one second before the epoch, errno is
// cleared first and only a -1 with errno set counts as failure. The milliseconds are added on
// unchanged.
std::optional<std::int64_t> local_ms(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour,
                                     std::int64_t minute, std::int64_t second, std::int64_t ms) {
  std::tm tm{};
  tm.tm_year = static_cast<int>(year - 1900);
  tm.tm_mon = static_cast<int>(month - 1);
  tm.tm_mday = static_cast<int>(day);
  tm.tm_hour = static_cast<int>(hour);
  tm.tm_min = static_cast<int>(minute);
  tm.tm_sec = static_cast<int>(second);
  tm.tm_isdst = -1;
  errno = 0;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
  return static_cast<std::int64_t>(t) * 1000 + ms;
}

// Times before 1970 give 0, as in now_ms.
std::int64_t mtime_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// readlink does not add a terminating NUL, so one byte of the buffer is kept back for it; realpath
// then resolves any remaining links into the canonical path.
std::optional<std::string> exe_path() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  buf[n] = 0;
  char* real = ::realpath(buf, nullptr);
  if (!real) return std::nullopt;
  std::string out(real);
  std::free(real);
  return out;
}

// Looks first in "../Resources" and then in "../lib/tevworks", both relative to the executable's
// folder. lstat counts a dangling symbolic link as present. When neither candidate exists, the
// path is resolved against the TEV_SOURCE_DIR macro.
std::string data_path(std::string_view rel) {
  if (auto exe = exe_path()) {
    auto slash = exe->rfind('/');
    if (slash != std::string::npos) {
      std::string dir = exe->substr(0, slash);
      for (const char* base : {"../Resources", "../lib/tevworks"}) {
        std::string cand = overview::resolve(dir, fmt::format("{}/{}", base, rel));
        struct stat st;
        if (::lstat(cand.c_str(), &st) == 0) return cand;
      }
    }
  }
  return overview::resolve(TEV_SOURCE_DIR, std::string(rel));
}

// An empty PATH entry stands for the name itself, relative to the working directory: with
// "/usr/bin::/bin" the checks are "/usr/bin/x", "x" and "/bin/x". stat follows links, so a link to
// a regular file counts.
std::optional<std::string> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view p(path);
  std::size_t start = 0;
  for (;;) {
    auto colon = p.find(':', start);
    std::string_view dir = p.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    std::string full = dir.empty() ? std::string(name) : fmt::format("{}/{}", dir, name);
    struct stat st;
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return full;
    if (colon == std::string_view::npos) return std::nullopt;
    start = colon + 1;
  }
}

}  // namespace util
