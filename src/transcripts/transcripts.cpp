/*
 * Reads assistant transcripts (one JSON object per line) and turns them into display turns. It
 * maps a working directory to a project folder name and transcript path, reads byte ranges with
 * pread, and parses complete lines, repairing invalid UTF-8 and lone surrogate escapes. head and
 * context_of read growing windows from the start or the end of a file. build_turns feeds each
 * parsed line to a Builder: turn_start decides where a new turn begins, later lines add items to
 * the last turn, and tool results are written back into their tool_use item through the pending id
 * map. The shared state is the context_of cache behind its own mutex and the function-local static
 * regex sets, built once.
 */
#include "transcripts/transcripts.hpp"

#include "base/rx.hpp"
#include "base/utf8.hpp"
#include "frame/util.hpp"
#include "housekeeping/claude_account.hpp"
#include "ledger/ledger_write.hpp"
#include "ledger/store.hpp"
#include "proposals/proposals.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

namespace transcripts {

namespace {

// A bracket class made of the rx::WS set plus any extra characters; with the default empty extra
// it matches one whitespace character.
std::string ws_class(std::string_view extra = {}) { return fmt::format("[{}{}]", rx::WS, extra); }

// Removes only the opening and closing pasted_content tags (with any attributes) and keeps the
// pasted text between them.
const rx::Regex& unpaste_re() {
  static const rx::Regex re("</?pasted_content[^>]*>");
  return re;
}
// No MULTILINE flag, so ^ anchors at the start of the text: the header must be the first line, its
// bracket part may hold no "]" or newline, and exactly one blank line must follow it.
const rx::Regex& tev_line_re() {
  static const rx::Regex re("^\\[tev · [^\\]\\n]+\\] [^\\n]*\\n\\n");
  return re;
}

// False when stat fails (missing file, no access); `size` is then left untouched, so callers must
// not read it.
bool file_size(const std::string& path, std::uint64_t& size) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

// Tolerates a null pointer and non-string values, so it can take member() results directly.
bool is_str(const json::Value* v, std::string_view s) {
  return v && v->is_string() && v->get_ref<const std::string&>() == s;
}

// The pointer refers into `v` and is valid only while that JSON value lives and is not changed.
const std::string* str_of(const json::Value* v) {
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Window sizes for reading the start or end of a long transcript: 256 KiB, then x4.
constexpr std::uint64_t FIRST_WINDOW = 262144;

}  // namespace

// ---- files and lines ----

std::string project_folder(std::string_view dir) {
  // ASCII letters and digits are kept; every other ASCII byte becomes "-", and each non-ASCII code
  // point becomes "-", or "--" above U+FFFF (two UTF-16 units). Example: "/home/a.b" gives
  // "-home-a-b".
  std::string out;
  out.reserve(dir.size());
  std::size_t i = 0;
  while (i < dir.size()) {
    unsigned char b = static_cast<unsigned char>(dir[i]);
    if (b < 0x80) {
      // OR-ing 0x20 folds uppercase into lowercase for the range test only; the original byte is
      // what gets pushed.
      const bool alnum = (b >= '0' && b <= '9') || ((b | 0x20) >= 'a' && (b | 0x20) <= 'z');
      out.push_back(alnum ? static_cast<char>(b) : '-');
      ++i;
      continue;
    }
    // utf8::next moves `i` past the whole code point, so the loop consumes multi-byte sequences in
    // one step.
    char32_t cp = utf8::next(dir, i);
    out += cp > 0xFFFF ? "--" : "-";
  }
  return out;
}

// Both transcript paths use the same folder mapping of `cwd`; this one sits under the account
// config directory's projects folder.
std::string claude_transcript(std::string_view cwd, std::string_view sid) {
  return fmt::format("{}/projects/{}/{}.jsonl", claude_account::config_dir(), project_folder(cwd), sid);
}

std::string vono_transcript(std::string_view state_dir, std::string_view cwd, std::string_view sid) {
  return fmt::format("{}/chat-vono/{}/{}.jsonl", state_dir, project_folder(cwd), sid);
}

// "/x/abc.jsonl" gives "/x/abc/subagents"; a path without the suffix simply gets "/subagents"
// appended.
std::string subagents_dir(std::string_view transcript) {
  std::string_view base = transcript;
  if (base.ends_with(".jsonl")) base.remove_suffix(6);
  return fmt::format("{}/subagents", base);
}

// Returns the bytes [from, to). The result is empty when to <= from or the file cannot be opened,
// and shorter than asked when the file ends early or a read fails. pread keeps no shared file
// offset, and EINTR is retried.
std::string read_range(const std::string& path, std::uint64_t from, std::uint64_t to) {
  std::string out;
  if (to <= from) return out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  std::uint64_t want = to - from;
  out.resize(want);
  std::uint64_t got = 0;
  while (got < want) {
    ssize_t n = ::pread(fd, out.data() + got, want - got, static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  // Shrinks to what was actually read, so a short read never leaves zero bytes at the end.
  out.resize(got);
  return out;
}

std::string fix_lone_surrogates(std::string_view t) {
  // True when t[at, at+6) is a backslash, "u" and four hex digits; `v` then holds their value.
  auto hex4 = [&](std::size_t at, unsigned& v) {
    if (at + 6 > t.size() || t[at] != '\\' || t[at + 1] != 'u') return false;
    v = 0;
    for (std::size_t k = at + 2; k < at + 6; ++k) {
      char c = t[k];
      unsigned d;
      if (c >= '0' && c <= '9')
        d = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        d = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        d = static_cast<unsigned>(c - 'A' + 10);
      else
        return false;
      v = v * 16 + d;
    }
    return true;
  };
  std::string out;
  out.reserve(t.size());
  std::size_t i = 0;
  while (i < t.size()) {
    unsigned v;
    if (t[i] != '\\' || !hex4(i, v)) {
      out.push_back(t[i++]);
      continue;
    }
    if (v < 0xD800 || v > 0xDFFF) {
      // Only the backslash and "u" are copied here; the four hex digits follow as ordinary
      // characters on the next iterations.
      out.append(t.substr(i, 2));
      i += 2;
      continue;
    }
    unsigned low;
    // A pair needs a high surrogate (D800 to DBFF) followed directly by a low one (DC00 to DFFF);
    // the whole 12-character pair is then copied.
    if (v <= 0xDBFF && hex4(i + 6, low) && low >= 0xDC00 && low <= 0xDFFF) {
      out.append(t.substr(i, 12));
      i += 12;
      continue;
    }
    out += "\\ufffd";
    i += 6;
  }
  return out;
}

// Only lines ending in "\n" are parsed. A trailing partial line is left out, and `end` stops just
// after the last newline seen, so a caller can resume there once more bytes arrive. Offsets are
// absolute: base plus position. Example: base 100 and bytes "{}\n\n{\"x" give one line at offset
// 100 and end 104.
Parsed parse_lines(std::string_view bytes, std::uint64_t base) {
  Parsed p;
  p.end = base;
  std::size_t start = 0;
  while (start < bytes.size()) {
    const void* nl = std::memchr(bytes.data() + start, '\n', bytes.size() - start);
    if (!nl) break;
    std::size_t stop = static_cast<std::size_t>(static_cast<const char*>(nl) - bytes.data());
    std::string_view raw = bytes.substr(start, stop - start);
    std::uint64_t off = base + start;
    start = stop + 1;
    p.end = base + start;
    // Blank lines still move `end` forward but produce no Line.
    if (raw.empty()) continue;
    std::string fixed;
    if (!utf8::valid(raw)) {
      fixed = utf8::lossy(raw);
      raw = fixed;
    }
    auto v = json::parse(raw);
    // A strict parse is tried first; the surrogate repair runs only on failure. Lines that still
    // fail are dropped without notice.
    if (!v) v = json::parse(fix_lone_surrogates(raw));
    if (v) p.lines.push_back(Line{off, std::move(*v)});
  }
  return p;
}

// Returns the cwd and sessionId of the first line with a truthy cwd; sessionId is empty when
// missing or not a string. Each pass re-reads from byte 0 with a window of 256 KiB, then 1 MiB, 4
// MiB and so on. A first line longer than the window is not parsed until a window holds its
// newline.
std::optional<Head> head(const std::string& path) {
  std::uint64_t size;
  if (!file_size(path, size)) return std::nullopt;
  for (std::uint64_t window = FIRST_WINDOW;; window *= 4) {
    auto parsed = parse_lines(read_range(path, 0, std::min(window, size)), 0);
    for (const auto& l : parsed.lines) {
      const json::Value* cwd = member(l.value, "cwd");
      if (!truthy(cwd)) continue;
      const std::string* sid = str_of(member(l.value, "sessionId"));
      return Head{js_string(*cwd), sid ? *sid : std::string()};
    }
    // The window has covered the whole file and no line named a cwd.
    if (window >= size) return std::nullopt;
  }
}

// Returns the model and summed input tokens of the newest main-chain assistant line whose usage is
// set and whose model is real. Results are cached per path together with the file size: an
// unchanged size returns the cached value without reading, and any size change recomputes. The
// mutex is held during the read, so concurrent callers wait for each other.
json::Value context_of(const std::string& path) {
  struct Entry {
    std::uint64_t size;
    json::Value value;
  };
  static std::mutex mu;
  static std::unordered_map<std::string, Entry> cache;

  std::uint64_t size;
  // A stat failure returns null without touching the cache.
  if (!file_size(path, size)) return nullptr;
  std::lock_guard lk(mu);
  if (auto it = cache.find(path); it != cache.end() && it->second.size == size) return it->second.value;

  json::Value result = nullptr;
  bool compacted = false;
  for (std::uint64_t window = FIRST_WINDOW;; window *= 4) {
    // Windows are taken from the end of the file; once a window reaches the size, the whole file
    // is read from 0.
    std::uint64_t from = window >= size ? 0 : size - window;
    auto parsed = parse_lines(read_range(path, from, size), from);
    const json::Value* found = nullptr;
    for (auto it = parsed.lines.rbegin(); it != parsed.lines.rend(); ++it) {
      const json::Value& l = it->value;
      if (truthy(member(l, "isSidechain"))) continue;
      const json::Value* type = member(l, "type");
      // Lines are scanned newest first, so this marks a compaction that is newer than the
      // assistant line found later; that line's usage predates the compaction.
      if (is_str(type, "system") && is_str(member(l, "subtype"), "compact_boundary")) compacted = true;
      if (!is_str(type, "assistant")) continue;
      const json::Value* msg = member(l, "message");
      const json::Value* model = member(msg, "model");
      if (!truthy(member(msg, "usage")) || !truthy(model) || is_str(model, "<synthetic>")) continue;
      found = &l;
      break;
    }
    if (found) {
      const json::Value* msg = member(*found, "message");
      const json::Value* usage = member(msg, "usage");
      double sum = 0;
      // Missing or null counters count as 0, and a non-number makes the sum NaN. Example: 1200 +
      // 300 + 50000 gives tokens 51500.
      for (const char* k : {"input_tokens", "cache_creation_input_tokens", "cache_read_input_tokens"}) {
        const json::Value* n = member(usage, k);
        if (!n || n->is_null()) continue;
        sum += n->is_number() ? n->get<double>() : std::nan("");
      }
      result = json::Value::object();
      result["model"] = js_string(*member(msg, "model"));
      // After a compaction or an unusable counter the model is still reported, but tokens are
      // null.
      if (compacted || !std::isfinite(sum))
        result["tokens"] = nullptr;
      else
        result["tokens"] = json::number(sum);
      break;
    }
    if (window >= size) break;
  }
  // A file with no qualifying line is cached as null as well, until its size changes.
  cache[path] = Entry{size, result};
  return result;
}

// ---- text and value helpers ----

const json::Value* member(const json::Value& v, std::string_view key) {
  // Null for non-objects and missing keys; the pointer overload below lets lookups chain through
  // missing levels, as member(member(l, "message"), "content") does.
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

const json::Value* member(const json::Value* v, std::string_view key) { return v ? member(*v, key) : nullptr; }

// String content is returned whole. For an array, text blocks with truthy text and "[image]"
// placeholders are joined by newlines, and every other block type is skipped. Example: [text "hi",
// image, tool_result] gives "hi\n[image]".
std::string text_of(const json::Value* content) {
  if (!content) return {};
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return {};
  std::string out;
  bool first = true;
  for (const auto& block : *content) {
    const json::Value* type = member(block, "type");
    std::string piece;
    if (is_str(type, "image")) {
      piece = "[image]";
    } else if (is_str(type, "text") && truthy(member(block, "text"))) {
      piece = js_string(*member(block, "text"));
    } else {
      continue;
    }
    if (!first) out.push_back('\n');
    first = false;
    out += piece;
  }
  return out;
}

std::string unpaste(std::string_view text) { return unpaste_re().replace_all(text, ""); }

// Removes the header line and the blank line after it only when they open the text; the rest is
// kept unchanged.
std::string drop_tev_line(std::string_view text) {
  auto m = tev_line_re().find(text);
  if (!m) return std::string(text);
  std::string out(text.substr(0, m->start()));
  out.append(text.substr(m->end()));
  return out;
}

// Cuts at the last occurrence of the notice and drops everything after it, plus any trailing
// whitespace before it.
std::string drop_attach(std::string_view text) {
  static constexpr std::string_view NOTICE = "\nAttachments (read with the Read tool):\n";
  auto pos = text.rfind(NOTICE);
  if (pos == std::string_view::npos) return std::string(text);
  return std::string(utf8::trim_end(text.substr(0, pos)));
}

std::string js_slice(std::string_view text, std::size_t n) { return std::string(ledger_write::js_slice(text, n)); }

// A string conversion after JavaScript's String(): null and discarded give "", arrays join their
// converted elements with "," and objects give "[object Object]". Numbers use the compact JSON
// form.
std::string js_string(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null:
    case json::Value::value_t::discarded: return {};
    case json::Value::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case json::Value::value_t::string: return v.get<std::string>();
    case json::Value::value_t::array: {
      std::string out;
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        out += js_string(e);
      }
      return out;
    }
    case json::Value::value_t::object: return "[object Object]";
    default: return json::compact(v);
  }
}

// JavaScript-style truthiness: a null pointer, null, false, 0, NaN and "" are false; every array
// and object is true, even when empty.
bool truthy(const json::Value* v) {
  if (!v) return false;
  switch (v->type()) {
    case json::Value::value_t::null:
    case json::Value::value_t::discarded: return false;
    case json::Value::value_t::boolean: return v->get<bool>();
    case json::Value::value_t::number_integer: return v->get<std::int64_t>() != 0;
    case json::Value::value_t::number_unsigned: return v->get<std::uint64_t>() != 0;
    case json::Value::value_t::number_float: {
      double d = v->get<double>();
      return d != 0 && !std::isnan(d);
    }
    case json::Value::value_t::string: return !v->get_ref<const std::string&>().empty();
    default: return true;
  }
}

// ---- turn starts ----

namespace {

// Compiled once. command_args and summary are lazy and DOTALL, so each takes the first match,
// which may span lines.
struct TurnRes {
  rx::Regex command_name{"<command-name>([^<]*)</command-name>"};
  rx::Regex command_args{"<command-args>(.*?)</command-args>", rx::DOTALL};
  rx::Regex summary{"<summary>(.*?)</summary>", rx::DOTALL};
  rx::Regex any_tag{"<[^>]+>"};
  rx::Regex ws_run{ws_class() + "+"};
  rx::Regex tool_use_id{"<tool-use-id>([^<]+)</tool-use-id>"};
  rx::Regex status{"<status>([^<]+)</status>"};
};

const TurnRes& turn_res() {
  static const TurnRes res;
  return res;
}

// A prefix, so any marker that continues after these words also matches.
constexpr std::string_view INTERRUPTED = "[Request interrupted by user";

}  // namespace

// Decides whether a line opens a new turn, with which kind and text. Lines that are not user
// lines, sidechain or meta lines, and any user line carrying a tool_result block never open one. A
// slash-command line is rewritten: <command-name>review</command-name><command-args> 12
// </command-args> becomes "/review 12".
std::optional<TurnStart> turn_start(const json::Value& line) {
  if (!is_str(member(line, "type"), "user")) return std::nullopt;
  if (truthy(member(line, "isSidechain")) || truthy(member(line, "isMeta"))) return std::nullopt;
  const json::Value* content = member(member(line, "message"), "content");
  if (content && content->is_array())
    for (const auto& block : *content)
      if (is_str(member(block, "type"), "tool_result")) return std::nullopt;

  const TurnRes& re = turn_res();
  std::string text = unpaste(text_of(content));
  if (auto m = re.command_name.find(text)) {
    std::string name(utf8::trim(m->group(1)));
    if (!name.empty()) {
      std::string args;
      if (auto a = re.command_args.find(text)) args = std::string(utf8::trim(a->group(1)));
      std::string cmd = name.starts_with("/") ? name : "/" + name;
      text = args.empty() ? cmd : cmd + " " + args;
    }
  }
  text = std::string(utf8::trim(text));

  // Compact summaries are checked before the interrupt test and always open a turn, even with
  // empty text.
  if (truthy(member(line, "isCompactSummary"))) return TurnStart{TurnKind::Compact, std::move(text)};
  if (text.starts_with(INTERRUPTED)) return std::nullopt;
  const json::Value* kind = member(member(line, "origin"), "kind");
  // An origin kind of "human" wins over the empty-text and leading "<" tests below.
  if (is_str(kind, "human")) return TurnStart{TurnKind::Human, std::move(text)};
  // Empty text, any origin kind, or text starting with a tag is system content: it becomes a
  // notification when a kind is set and otherwise opens no turn.
  if (text.empty() || truthy(kind) || text.starts_with("<")) {
    if (is_str(kind, "task-notification")) return TurnStart{TurnKind::Notification, notification(text)};
    if (truthy(kind)) return TurnStart{TurnKind::Notification, js_slice(text, 300)};
    return std::nullopt;
  }
  return TurnStart{TurnKind::Human, std::move(text)};
}

// Prefers the first non-empty summary tag. Otherwise every tag becomes a space, whitespace runs
// collapse to one space, and the trimmed text is sliced to 300.
std::string notification(std::string_view text) {
  const TurnRes& re = turn_res();
  if (auto m = re.summary.find(text)) {
    std::string_view s = utf8::trim(m->group(1));
    if (!s.empty()) return std::string(s);
  }
  std::string t = re.ws_run.replace_all(re.any_tag.replace_all(text, " "), " ");
  return js_slice(utf8::trim(t), 300);
}

// Both tags must be present; the first occurrence of each is used, trimmed.
std::optional<json::Value> task_of(std::string_view text) {
  const TurnRes& re = turn_res();
  auto id = re.tool_use_id.find(text);
  auto status = re.status.find(text);
  if (!id || !status) return std::nullopt;
  json::Value out = json::Value::object();
  out["toolUseId"] = std::string(utf8::trim(id->group(1)));
  out["status"] = std::string(utf8::trim(status->group(1)));
  return out;
}

// ---- tool call titles ----

std::string relative(std::string_view cwd, std::string_view path) {
  // Both paths are normalised into components: empty and "." parts are dropped and ".." pops one
  // part, or nothing at the root. The result is one ".." per cwd part past the common prefix, then
  // the rest of `path`. Example: cwd "/a/b" and "/a/c/d.txt" give "../c/d.txt"; equal paths give
  // "".
  auto parts = [](std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    // `<=` lets the final part after the last slash be handled, or the whole string when there is
    // no slash.
    while (i <= s.size()) {
      std::size_t j = s.find('/', i);
      if (j == std::string_view::npos) j = s.size();
      std::string_view c = s.substr(i, j - i);
      if (c == "..") {
        if (!out.empty()) out.pop_back();
      } else if (!c.empty() && c != ".") {
        out.push_back(c);
      }
      i = j + 1;
    }
    return out;
  };
  auto a = parts(cwd), b = parts(path);
  std::size_t common = 0;
  while (common < a.size() && common < b.size() && a[common] == b[common]) ++common;
  std::string out;
  auto add = [&](std::string_view c) {
    if (!out.empty()) out.push_back('/');
    out.append(c);
  };
  for (std::size_t k = common; k < a.size(); ++k) add("..");
  for (std::size_t k = common; k < b.size(); ++k) add(b[k]);
  return out;
}

// Builds a one-line title for a tool call and, for file tools, keeps the raw path value in `file`.
// get() treats a JSON null like a missing key. Paths are shown relative only when they lie
// strictly inside `cwd`.
ToolTitle tool_title(std::string_view name, const json::Value* input, std::optional<std::string_view> cwd) {
  auto get = [&](std::string_view key) -> const json::Value* {
    const json::Value* v = member(input, key);
    return v && !v->is_null() ? v : nullptr;
  };
  auto text_if_truthy = [&](std::string_view key) {
    const json::Value* v = get(key);
    return truthy(v) ? js_string(*v) : std::string();
  };
  auto shown = [&](const json::Value& v) {
    if (v.is_string() && cwd && !cwd->empty()) {
      const std::string& s = v.get_ref<const std::string&>();
      // The slash check keeps "/a/bc" from counting as inside "/a/b".
      if (s.size() > cwd->size() && s.starts_with(*cwd) && s[cwd->size()] == '/') return relative(*cwd, s);
    }
    return js_string(v);
  };

  ToolTitle t;
  if (name == "Bash") {
    if (const json::Value* d = get("description"); truthy(d)) {
      t.title = js_string(*d);
    } else if (const json::Value* c = get("command")) {
      std::string cmd = js_string(*c);
      // With no newline, find gives npos and substr keeps the whole command.
      t.title = cmd.substr(0, cmd.find('\n'));
    }
  } else if (name == "Read" || name == "Edit" || name == "Write" || name == "MultiEdit" || name == "NotebookEdit") {
    const json::Value* p = nullptr;
    // The first truthy key wins, so file_path takes precedence over notebook_path and path.
    for (const char* k : {"file_path", "notebook_path", "path"})
      if (const json::Value* v = get(k); truthy(v)) {
        p = v;
        break;
      }
    if (p) {
      std::string s = shown(*p);
      t.title = s.empty() ? std::string(name) : s;
      t.file = *p;
    } else {
      t.title = std::string(name);
    }
  } else if (name == "Grep" || name == "Glob") {
    if (const json::Value* p = get("pattern")) t.title = js_string(*p);
    if (const json::Value* p = get("path"); truthy(p)) t.title += " · " + shown(*p);
  } else if (name == "Task" || name == "Agent") {
    t.title = text_if_truthy("description");
  } else if (name == "Skill") {
    t.title = text_if_truthy("skill");
  } else if (name == "WebFetch") {
    t.title = text_if_truthy("url");
  } else if (name == "WebSearch") {
    t.title = text_if_truthy("query");
  } else if (name == "AskUserQuestion") {
    const json::Value* qs = get("questions");
    if (qs && qs->is_array() && !qs->empty()) {
      const json::Value* q = member((*qs)[0], "question");
      if (q && !q->is_null()) t.title = js_string(*q);
      // Extra questions are only counted: three questions give the first question text plus "
      // (+2)".
      if (qs->size() > 1) t.title += fmt::format(" (+{})", qs->size() - 1);
    }
  } else if (input && input->is_object()) {
    // Unknown tools show their first string member, in the order proposals::js_order gives, cut to
    // 120.
    for (const auto* m : proposals::js_order(*input)) {
      if (m->second.is_string()) {
        t.title = js_slice(m->second.get_ref<const std::string&>(), 120);
        break;
      }
    }
  }
  return t;
}

// ---- turns ----

json::Value Turn::to_json() const {
  // durationMs is written only when the turn has one, so consumers must treat it as optional.
  json::Value o = json::Value::object();
  o["idx"] = idx;
  o["ts"] = ts;
  o["by"] = by;
  json::Value arr = json::Value::array();
  for (const auto& it : items) arr.push_back(it);
  o["items"] = std::move(arr);
  if (duration_ms) o["durationMs"] = *duration_ms;
  return o;
}

json::Value turns_json(const std::vector<Turn>& turns) {
  json::Value arr = json::Value::array();
  for (const auto& t : turns) arr.push_back(t.to_json());
  return arr;
}

// Counts added and removed lines across the hunks of structuredPatch; context lines and
// non-strings are ignored. With no patch, a "create" result counts newlines + 1 as added, so
// "a\nb\n" gives 3. Anything else gives nullopt.
std::optional<Counts> patch_count(const json::Value* r) {
  if (!r || !r->is_object()) return std::nullopt;
  const json::Value* patch = member(r, "structuredPatch");
  if (patch && patch->is_array() && !patch->empty()) {
    Counts c;
    for (const auto& hunk : *patch) {
      const json::Value* lines = member(hunk, "lines");
      if (!lines || !lines->is_array()) continue;
      for (const auto& l : *lines) {
        if (!l.is_string()) continue;
        const std::string& s = l.get_ref<const std::string&>();
        if (s.starts_with('+'))
          ++c.added;
        else if (s.starts_with('-'))
          ++c.removed;
      }
    }
    return c;
  }
  const json::Value* content = member(r, "content");
  if (is_str(member(r, "type"), "create") && content && content->is_string()) {
    const std::string& s = content->get_ref<const std::string&>();
    return Counts{static_cast<std::int64_t>(std::count(s.begin(), s.end(), '\n')) + 1, 0};
  }
  return std::nullopt;
}

namespace {

struct TestRes {
  // The summary is recognised only after a "Ran N tests across M files." line at a line start. The
  // count lines must hold just a number and the word, with optional whitespace around them.
  rx::Regex ran{"^Ran [0-9]+ tests? across [0-9]+ files?\\.", rx::MULTILINE};
  rx::Regex pass{fmt::format("^{0}*([0-9]+) pass{0}*$", ws_class()), rx::MULTILINE};
  rx::Regex fail{fmt::format("^{0}*([0-9]+) fail{0}*$", ws_class()), rx::MULTILINE};
  rx::Regex errors{fmt::format("^{0}*([0-9]+) errors?{0}*$", ws_class()), rx::MULTILINE};
};

const TestRes& test_res() {
  static const TestRes res;
  return res;
}

// The regex group holds only digits. Using a double means a very long run loses precision instead
// of overflowing an integer.
double digits_value(std::string_view d) {
  double v = 0;
  for (char c : d) v = v * 10 + (c - '0');
  return v;
}

// The result's test summary ({"pass", "fail"[, "err"]}) when the output has a "Ran N tests" line.
std::optional<json::Value> turn_test_counts(std::string_view text) {
  const TestRes& re = test_res();
  if (!re.ran.test(text)) return std::nullopt;
  auto sum = [&](const rx::Regex& r) {
    double s = 0;
    // Every matching line is summed, so "3 pass" and "2 pass" in one output give pass 5.
    for (const auto& m : r.find_all(text)) s += digits_value(m.group(1));
    return s;
  };
  double pass = sum(re.pass), fail = sum(re.fail), err = sum(re.errors);
  json::Value t = json::Value::object();
  t["pass"] = store::js_number(pass);
  t["fail"] = store::js_number(fail);
  // err is added only when non-zero, while pass and fail are always present.
  if (err != 0 && !std::isnan(err)) t["err"] = store::js_number(err);
  return t;
}

// Only base64 images with string data count toward "imgs".
bool image_block(const json::Value& b) {
  if (!is_str(member(b, "type"), "image")) return false;
  const json::Value* src = member(b, "source");
  const json::Value* data = member(src, "data");
  return is_str(member(src, "type"), "base64") && data && data->is_string();
}

json::Value ts_of(const json::Value& line) {
  const json::Value* ts = member(line, "timestamp");
  // A missing or null timestamp becomes ""; any other value is kept as it is, even when it is not
  // a string.
  if (!ts || ts->is_null()) return "";
  return *ts;
}

// Turns are numbered base + position. `pending` maps a tool_use id to its (turn index, item index)
// so a later tool_result can update that item in place. Indices are stored instead of references
// because both vectors may reallocate as they grow; items are only ever appended, so the indices
// stay valid.
struct Builder {
  std::uint64_t base;
  std::vector<Turn> turns;
  std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> pending;

  Turn& current(const json::Value& ts) {
    // Lines that come before any turn start go into a synthetic "system" turn numbered `base`.
    if (turns.empty()) turns.push_back(Turn{base, ts, "system", {}, std::nullopt});
    return turns.back();
  }

  void line(const json::Value& l) {
    // Sidechain lines add nothing at all, not even a turn.
    if (truthy(member(l, "isSidechain"))) return;
    json::Value ts = ts_of(l);
    if (auto start = turn_start(l)) {
      // Both arrays are indexed by the integer value of TurnKind, so their order must follow the
      // enumerator order.
      static constexpr const char* BY[] = {"human", "system", "compact"};
      static constexpr const char* K[] = {"user", "note", "compact"};
      int k = static_cast<int>(start->kind);
      Turn t{base + turns.size(), ts, BY[k], {}, std::nullopt};
      json::Value item = json::Value::object();
      item["k"] = K[k];
      item["ts"] = ts;
      item["text"] = std::move(start->text);
      if (start->kind == TurnKind::Notification)
        if (auto task = task_of(text_of(member(member(l, "message"), "content")))) item["task"] = std::move(*task);
      t.items.push_back(std::move(item));
      turns.push_back(std::move(t));
      return;
    }
    // This must run before user() and assistant(), since both write to turns.back() and rely on a
    // turn existing.
    Turn& cur = current(ts);
    const json::Value* type = member(l, "type");
    if (is_str(type, "user")) {
      user(l, ts);
    } else if (is_str(type, "system")) {
      if (is_str(member(l, "subtype"), "turn_duration")) {
        const json::Value* d = member(l, "durationMs");
        // A duration line without durationMs clears any earlier value of the turn.
        cur.duration_ms = d ? std::optional<json::Value>(*d) : std::nullopt;
      }
    } else if (is_str(type, "assistant")) {
      assistant(l, ts);
    } else if (is_str(type, "attachment")) {
      const json::Value* a = member(l, "attachment");
      // A queued human prompt stays inside the current turn as a "user" item flagged queued; it
      // does not open a new turn.
      if (is_str(member(a, "type"), "queued_command") && truthy(member(a, "humanTurn"))) {
        json::Value item = json::Value::object();
        item["k"] = "user";
        item["ts"] = ts;
        item["text"] = unpaste(text_of(member(a, "prompt")));
        item["queued"] = true;
        cur.items.push_back(std::move(item));
      }
    }
  }

  // Thinking blocks become trimmed "sum" items. Text blocks are kept untrimmed but skipped when
  // blank. tool_use blocks become "tool" items whose input is pretty-printed and cut to 2000.
  void assistant(const json::Value& l, const json::Value& ts) {
    const json::Value* content = member(member(l, "message"), "content");
    if (!content || !content->is_array()) return;
    for (const auto& b : *content) {
      const json::Value* type = member(b, "type");
      if (is_str(type, "thinking")) {
        const std::string* s = str_of(member(b, "thinking"));
        if (!s) continue;
        std::string_view trimmed = utf8::trim(*s);
        if (trimmed.empty()) continue;
        json::Value item = json::Value::object();
        item["k"] = "sum";
        item["ts"] = ts;
        item["text"] = std::string(trimmed);
        turns.back().items.push_back(std::move(item));
      } else if (is_str(type, "text")) {
        const std::string* s = str_of(member(b, "text"));
        if (!s || utf8::trim(*s).empty()) continue;
        json::Value item = json::Value::object();
        item["k"] = "text";
        item["ts"] = ts;
        item["text"] = *s;
        turns.back().items.push_back(std::move(item));
      } else if (is_str(type, "tool_use")) {
        const std::string* name = str_of(member(b, "name"));
        const std::string* cwd = str_of(member(l, "cwd"));
        const json::Value* input = member(b, "input");
        ToolTitle tt = tool_title(name ? std::string_view(*name) : std::string_view(), input,
                                  cwd ? std::optional<std::string_view>(*cwd) : std::nullopt);
        json::Value item = json::Value::object();
        item["k"] = "tool";
        item["ts"] = ts;
        if (const json::Value* id = member(b, "id")) item["id"] = *id;
        if (const json::Value* n = member(b, "name")) item["name"] = *n;
        item["title"] = std::move(tt.title);
        std::string pretty = input && !input->is_null() ? ledger_write::pretty(*input, 1)
                                                        : ledger_write::pretty(json::Value::object(), 1);
        item["input"] = js_slice(pretty, 2000);
        if (tt.file && truthy(*tt.file)) item["file"] = std::move(*tt.file);
        Turn& cur = turns.back();
        // A repeated id overwrites the earlier mapping, so later results attach to the newest
        // call.
        if (const std::string* id = str_of(member(b, "id")))
          pending[*id] = {turns.size() - 1, cur.items.size()};
        cur.items.push_back(std::move(item));
      }
    }
  }

  // Each tool_result is written into its pending tool item; ids that are unknown, for example
  // calls outside the built range, are ignored. Interrupt markers, which turn_start never accepts,
  // become "interrupt" items here.
  void user(const json::Value& l, const json::Value& ts) {
    const json::Value* content = member(member(l, "message"), "content");
    if (content && content->is_array()) {
      for (const auto& b : *content) {
        if (!is_str(member(b, "type"), "tool_result")) continue;
        const std::string* id = str_of(member(b, "tool_use_id"));
        if (!id) continue;
        auto it = pending.find(*id);
        if (it == pending.end()) continue;
        result(turns[it->second.first].items[it->second.second], b, l, ts);
      }
    }
    std::string text = text_of(content);
    if (utf8::trim(text).starts_with(INTERRUPTED)) {
      json::Value item = json::Value::object();
      item["k"] = "interrupt";
      item["ts"] = ts;
      turns.back().items.push_back(std::move(item));
    }
  }

  // Fills in a tool item from its result: the text is cut to 4000 and flagged truncated when
  // longer in UTF-16 units. It also adds the image count, test summary, error flag, patch counts,
  // and the details in toolUseResult.
  static void result(json::Value& item, const json::Value& b, const json::Value& l, const json::Value& ts) {
    const json::Value* bc = member(b, "content");
    std::string text = text_of(bc);
    item["result"] = js_slice(text, 4000);
    if (utf8::utf16_len(text) > 4000) item["truncated"] = true;
    if (bc && bc->is_array()) {
      std::int64_t imgs = 0;
      for (const auto& e : *bc)
        if (image_block(e)) ++imgs;
      if (imgs > 0) item["imgs"] = imgs;
    }
    if (auto t = turn_test_counts(text)) item["test"] = std::move(*t);
    if (truthy(member(b, "is_error"))) item["error"] = true;
    const json::Value* r = member(l, "toolUseResult");
    if (auto c = patch_count(r)) {
      item["added"] = c->added;
      item["removed"] = c->removed;
    }
    const json::Value& its = item["ts"];
    if (its.is_string() && ts.is_string()) {
      auto a = util::parse_iso_ms(its.get_ref<const std::string&>());
      auto z = util::parse_iso_ms(ts.get_ref<const std::string&>());
      // The call's ts and the result's ts give the duration: a call at 10:00:00.000Z and a result
      // at 10:00:02.500Z give dur 2500. Gaps under 1 ms are left out.
      if (a && z && *z - *a >= 1) item["dur"] = *z - *a;
    }
    if (!r || !r->is_object()) return;
    const json::Value* answers = member(r, "answers");
    if (truthy(answers) && is_str(member(item, "name"), "AskUserQuestion") && answers->is_object()) {
      json::Value ask = json::Value::array();
      // Only string answers become {q, a} pairs, and "ask" is added only when at least one exists.
      for (const auto* m : proposals::js_order(*answers)) {
        if (!m->second.is_string()) continue;
        json::Value qa = json::Value::object();
        qa["q"] = m->first;
        qa["a"] = m->second;
        ask.push_back(std::move(qa));
      }
      if (!ask.empty()) item["ask"] = std::move(ask);
    }
    if (const json::Value* bg = member(r, "backgroundTaskId"); bg && bg->is_string()) item["bg"] = *bg;
    if (const json::Value* aid = member(r, "agentId"); aid && aid->is_string()) {
      json::Value agent = json::Value::object();
      agent["id"] = *aid;
      const json::Value* status = member(r, "status");
      agent["status"] = status ? js_string(*status) : std::string();
      if (const json::Value* n = member(r, "totalToolUseCount"); n && n->is_number()) agent["steps"] = *n;
      if (const json::Value* n = member(r, "totalDurationMs"); n && n->is_number()) agent["ms"] = *n;
      item["agent"] = std::move(agent);
    }
  }
};

}  // namespace

// Lines must come in file order so that results follow their calls. The pending map is dropped at
// the end, so results outside `lines` never attach.
std::vector<Turn> build_turns(std::span<const Line> lines, std::uint64_t base) {
  Builder b{base, {}, {}};
  for (const auto& l : lines) b.line(l.value);
  return std::move(b.turns);
}

}  // namespace transcripts
