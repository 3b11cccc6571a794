#define PCRE2_CODE_UNIT_WIDTH 8
#include "base/rx.hpp"

#include <pcre2.h>

#include <cstdio>
#include <cstdlib>

namespace rx {

namespace {

// One match block per thread, grown on demand; results are copied out before returning,
// so nested use from a replacement callback is safe.
pcre2_match_data* thread_match_data(std::uint32_t pairs) {
  struct Holder {
    pcre2_match_data* md = nullptr;
    std::uint32_t cap = 0;
    ~Holder() { pcre2_match_data_free(md); }
  };
  thread_local Holder h;
  if (h.cap < pairs) {
    pcre2_match_data_free(h.md);
    h.cap = pairs < 16 ? 16 : pairs;
    h.md = pcre2_match_data_create(h.cap, nullptr);
  }
  return h.md;
}

}  // namespace

Regex::Regex(std::string_view pattern, std::uint32_t flags) {
  std::uint32_t opts = PCRE2_UTF;
  if (!(flags & ASCII_CLASSES)) opts |= PCRE2_UCP;
  if (flags & CASELESS) opts |= PCRE2_CASELESS;
  if (flags & MULTILINE)
    opts |= PCRE2_MULTILINE;
  else
    opts |= PCRE2_DOLLAR_ENDONLY;
  if (flags & DOTALL) opts |= PCRE2_DOTALL;
  int err = 0;
  PCRE2_SIZE off = 0;
  // LF is the only line end: the dot and a multi-line "$" treat CR as an ordinary character.
  pcre2_compile_context* cctx = pcre2_compile_context_create(nullptr);
  pcre2_set_newline(cctx, PCRE2_NEWLINE_LF);
  auto* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), opts, &err,
                             &off, cctx);
  pcre2_compile_context_free(cctx);
  if (!code) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(err, msg, sizeof msg);
    std::fprintf(stderr, "tev-server: bad pattern %.*s: %s at %zu\n", static_cast<int>(pattern.size()),
                 pattern.data(), reinterpret_cast<char*>(msg), static_cast<std::size_t>(off));
    std::abort();
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups_);
  code_ = code;
}

Regex::~Regex() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

namespace {

// One match attempt. `opts` may carry PCRE2_NO_UTF_CHECK when the subject is known valid.
std::optional<Match> match_at(void* code_ptr, std::uint32_t groups, std::string_view s, std::size_t from,
                              std::uint32_t opts) {
  auto* code = static_cast<pcre2_code*>(code_ptr);
  pcre2_match_data* md = thread_match_data(groups + 1);
  // Subjects may hold invalid UTF-8 (raw file bytes): let PCRE2 check and treat an
  // invalid subject as having no match.
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), from, opts, md, nullptr);
  if (rc < 0) return std::nullopt;
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  Match m;
  m.subject = s;
  m.starts.resize(groups + 1);
  m.ends.resize(groups + 1);
  for (std::uint32_t g = 0; g <= groups; ++g) {
    if (g < static_cast<std::uint32_t>(rc) && ov[2 * g] != PCRE2_UNSET) {
      m.starts[g] = ov[2 * g];
      m.ends[g] = ov[2 * g + 1];
    } else {
      m.starts[g] = m.ends[g] = std::string_view::npos;
    }
  }
  return m;
}

}  // namespace

std::optional<Match> Regex::find(std::string_view s, std::size_t from) const {
  return match_at(code_, groups_, s, from, 0);
}

bool Regex::test(std::string_view s) const {
  auto* code = static_cast<pcre2_code*>(code_);
  pcre2_match_data* md = thread_match_data(groups_ + 1);
  return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0, md, nullptr) >= 0;
}

std::vector<Match> Regex::find_all(std::string_view s) const {
  std::vector<Match> all;
  std::size_t pos = 0;
  // The first attempt checks the subject's UTF-8 up to its end; once it matched, the
  // subject is known valid, and checking it again for every match would be quadratic.
  std::uint32_t opts = 0;
  while (pos <= s.size()) {
    auto m = match_at(code_, groups_, s, pos, opts);
    opts = PCRE2_NO_UTF_CHECK;
    if (!m) break;
    std::size_t next = m->end();
    if (m->end() == m->start()) {
      // Step over one whole character after an empty match.
      next = m->end() + 1;
      while (next < s.size() && (static_cast<unsigned char>(s[next]) & 0xC0) == 0x80) ++next;
    }
    all.push_back(std::move(*m));
    pos = next;
  }
  return all;
}

std::string Regex::replace_all(std::string_view s, const std::function<std::string(const Match&)>& fn) const {
  std::string out;
  std::size_t last = 0;
  for (const auto& m : find_all(s)) {
    out.append(s.substr(last, m.start() - last));
    out += fn(m);
    last = m.end();
  }
  out.append(s.substr(last));
  return out;
}

std::string Regex::replace_all(std::string_view s, std::string_view literal) const {
  return replace_all(s, [&](const Match&) { return std::string(literal); });
}

std::vector<std::string_view> Regex::split(std::string_view s) const {
  std::vector<std::string_view> parts;
  std::size_t last = 0;
  for (const auto& m : find_all(s)) {
    parts.push_back(s.substr(last, m.start() - last));
    last = m.end();
  }
  parts.push_back(s.substr(last));
  return parts;
}

}  // namespace rx
