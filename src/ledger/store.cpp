/*
 * Reads one repository's ledger under root/.tev and parses its text files with a small line-based
 * grammar built from shared regular expressions. Files come in through read_text, which repairs
 * invalid UTF-8. parse_doc, flat_yaml, nested_maps and flow_map turn front matter and settings
 * into Meta pairs, while split_sections, section and first_para take the Markdown body apart.
 * Store methods list folders with list_dir and feed these parsers. The registry functions read
 * repos.json and keep a repository only when its config carries the same id, and task_summary
 * joins the pieces into one JSON object per task file.
 */
#include "ledger/store.hpp"

#include "base/files.hpp"
#include "base/rx.hpp"
#include "base/utf8.hpp"
#include "frame/util.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace store {

// ---- Meta ----

std::optional<std::string_view> Meta::get(std::string_view key) const& {
  // Linear search. set never adds a second pair for a key, so the first match is the only one. The
  // view points into this Meta and is valid only while the Meta is alive and unchanged.
  for (const auto& [k, v] : pairs_)
    if (k == key) return std::string_view(v);
  return std::nullopt;
}

// The rvalue overload moves the value out of the dying Meta instead of returning a view into it.
// The pair is left moved-from, which does not matter because the object is about to go.
std::optional<std::string> Meta::get(std::string_view key) && {
  for (auto& [k, v] : pairs_)
    if (k == key) return std::move(v);
  return std::nullopt;
}

// A missing key and an empty value both give the empty string; callers that must tell them apart
// use get.
std::string Meta::str(std::string_view key) const { return std::string(get(key).value_or("")); }

// An existing key keeps its position and only its value changes, so the order of first insertion
// is kept.
void Meta::set(std::string_view key, std::string value) {
  for (auto& [k, v] : pairs_)
    if (k == key) {
      v = std::move(value);
      return;
    }
  pairs_.emplace_back(std::string(key), std::move(value));
}

// Erases the pair and shifts later pairs down, keeping their order; an absent key gives nothing
// and changes nothing.
std::optional<std::string> Meta::take(std::string_view key) {
  for (auto it = pairs_.begin(); it != pairs_.end(); ++it)
    if (it->first == key) {
      std::string v = std::move(it->second);
      pairs_.erase(it);
      return v;
    }
  return std::nullopt;
}

namespace {

// "[...]" of Unicode White_Space, the grammar's "\s".
std::string ws_class() { return "[" + std::string(rx::WS) + "]"; }
// The complement class is used where a field must contain no whitespace, as in claim_rx.
std::string non_ws_class() { return "[^" + std::string(rx::WS) + "]"; }

const rx::Regex& front_rx() {
  // With no MULTILINE flag, ^ anchors at byte 0. Group 1 is the block between an opening "---"
  // line and the next "---" line, without the delimiters. The final line end is optional, so a
  // file ending right after the closing "---" still matches. CRLF line ends are accepted.
  static const rx::Regex r("^---\\r?\\n((?s:.*?))\\r?\\n---\\r?\\n?");
  return r;
}
const rx::Regex& front_nested_rx() {
  // Only group 1 is used, so nothing after the closing "---" needs to match.
  static const rx::Regex r("^---\\r?\\n((?s:.*?))\\r?\\n---");
  return r;
}
const rx::Regex& key_line_rx() {
  // The key must start the line, so indented sub-keys never match here. The lazy value stops at
  // the first "#" even without a space before it: "url: a#b  # c" gives key url and value "a".
  static const rx::Regex r("^([A-Za-z_][A-Za-z0-9_-]*):" + ws_class() + "*(.*?)" + ws_class() + "*(#.*)?$");
  return r;
}
const rx::Regex& map_head_rx() {
  // A key with nothing after the colon but whitespace or a comment; in nested_maps it opens a
  // block.
  static const rx::Regex r("^([A-Za-z_][A-Za-z0-9_-]*):" + ws_class() + "*(#.*)?$");
  return r;
}
const rx::Regex& map_entry_rx() {
  // At least one leading whitespace character is required; this is what ties an entry to the open
  // block.
  static const rx::Regex r("^" + ws_class() + "+([A-Za-z_][A-Za-z0-9_-]*):" + ws_class() + "*(.*?)" +
                           ws_class() + "*(#.*)?$");
  return r;
}
const rx::Regex& inline_map_rx() {
  // The inner group is greedy, so braces inside the content stay part of it.
  static const rx::Regex r("^" + ws_class() + "*\\{(.*)\\}" + ws_class() + "*$");
  return r;
}
const rx::Regex& inline_item_rx() {
  // Quoted runs are taken whole, so commas inside quotes do not split: in `a: 1, b: "x, y"` the
  // items are `a: 1` and ` b: "x, y"`.
  static const rx::Regex r("(?:\"[^\"]*\"|'[^']*'|[^,])+");
  return r;
}
const rx::Regex& inline_pair_rx() {
  // An unquoted key cannot contain a colon, so it ends at the first colon. The value keeps any
  // later colons: "t: 10:30" gives key t and value "10:30".
  static const rx::Regex r("^" + ws_class() + "*(\"[^\"]*\"|'[^']*'|[^:]+?)" + ws_class() + "*:" + ws_class() +
                           "*(.*?)" + ws_class() + "*$");
  return r;
}
const rx::Regex& section_start_rx() {
  // MULTILINE makes ^ match at every line start. "### " does not match because its third character
  // is not a space.
  static const rx::Regex r("^## ", rx::MULTILINE);
  return r;
}
const rx::Regex& heading_line_rx() {
  // Matches headings of every level; first_para blanks them out.
  static const rx::Regex r("^#.*$", rx::MULTILINE);
  return r;
}
const rx::Regex& paragraph_break_rx() {
  static const rx::Regex r("\\n" + ws_class() + "*\\n");
  return r;
}
const rx::Regex& ws_run_rx() {
  static const rx::Regex r(ws_class() + "+");
  return r;
}
const rx::Regex& progress_entry_rx() {
  // Group 1 is the date and group 2 the shortest text, without a middle dot, up to the second " ·
  // ".
  static const rx::Regex r("^- ([0-9]{4}-[0-9]{2}-[0-9]{2}) · ([^·]+?) · ", rx::MULTILINE);
  return r;
}
const rx::Regex& done_item_rx() {
  // Checkboxes at any indentation; group 1 is the mark, a space for an open item.
  static const rx::Regex r("^" + ws_class() + "*- \\[( |x|X)\\] ", rx::MULTILINE);
  return r;
}
const rx::Regex& claim_rx() {
  // The whole text must be two whitespace-free fields joined by " · ".
  static const rx::Regex r("^(" + non_ws_class() + "+) · (" + non_ws_class() + "+)$");
  return r;
}
const rx::Regex& task_file_rx() {
  static const rx::Regex r("^T-[0-9]{3,}\\.md$");
  return r;
}
const rx::Regex& item_folder_rx() {
  // Only the start is checked, so a folder may carry a suffix after the id, as in "P-001-title".
  // item_id_rx below needs the whole text to be the id.
  static const rx::Regex r("^[A-Z]+-[0-9]{3,}");
  return r;
}
const rx::Regex& item_id_start_rx() {
  static const rx::Regex r("^[A-Z]+-[0-9]+");
  return r;
}
const rx::Regex& item_id_rx() {
  static const rx::Regex r("^[A-Z]+-[0-9]{3,}$");
  return r;
}

// A quoted value loses its quotes only when both ends carry the same quote character.
std::string unquote(std::string_view v) {
  // The length check keeps a lone quote character as it is; mismatched ends such as `'a"` are also
  // kept.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return std::string(v.substr(1, v.size() - 2));
  return std::string(v);
}

// Calls fn for every LF-separated line with one trailing CR removed.
template <class Fn>
void each_line(std::string_view text, Fn&& fn) {
  // Empty text still gives one call with an empty line, and a trailing LF gives a final empty
  // line: "a\nb\n" yields "a", "b" and "".
  std::size_t start = 0;
  while (true) {
    std::size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
}

// Lines that do not match (blank, indented, comment, list item) are ignored. A repeated key
// replaces the earlier value through set.
void read_key_line(std::string_view line, Meta& meta) {
  auto m = key_line_rx().find(line);
  if (!m) return;
  meta.set(m->group(1), unquote(m->group(2)));
}

using files::join;

// Link means the entry itself is a symbolic link; callers that want Dir or File therefore skip
// linked folders and files.
enum class Kind { Dir, File, Link, Other, Unknown };

struct DirEntry {
  std::string name;
  Kind kind;
};

Kind kind_of(const std::string& path) {
  struct stat st {};
  // lstat keeps the no-follow rule of d_type; any failure gives Unknown.
  if (::lstat(path.c_str(), &st) != 0) return Kind::Unknown;
  if (S_ISDIR(st.st_mode)) return Kind::Dir;
  if (S_ISREG(st.st_mode)) return Kind::File;
  if (S_ISLNK(st.st_mode)) return Kind::Link;
  return Kind::Other;
}

// The entries of a folder in listing order (without "." and ".."); nothing when the folder
// cannot be opened. The type does not follow symbolic links.
std::optional<std::vector<DirEntry>> list_dir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return std::nullopt;
  std::vector<DirEntry> out;
  // readdir returns entries in no defined order; task_files and folder_items sort afterwards,
  // walk_mds and dir_of keep this order.
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    Kind k;
    switch (e->d_type) {
      case DT_DIR: k = Kind::Dir; break;
      case DT_REG: k = Kind::File; break;
      case DT_LNK: k = Kind::Link; break;
      // DT_UNKNOWN comes from file systems that do not fill d_type, so the type is looked up per
      // entry.
      case DT_UNKNOWN: k = kind_of(join(path, name)); break;
      default: k = Kind::Other;
    }
    out.push_back({std::string(name), k});
  }
  ::closedir(d);
  return out;
}

}  // namespace

// ---- The grammar ----

std::expected<std::string, std::error_code> read_text(const std::string& path) {
  auto out = files::read(path);
  // Read errors pass through unchanged, and valid text is returned exactly as read.
  if (out && !utf8::valid(*out)) return utf8::lossy(*out);
  return out;
}

std::pair<Meta, std::string> parse_doc(std::string_view text) {
  Meta meta;
  auto m = front_rx().find(text);
  if (!m) return {std::move(meta), std::string(text)};
  each_line(m->group(1), [&](std::string_view line) { read_key_line(line, meta); });
  // The body starts right after the match, including any blank line that follows the closing "---"
  // line.
  return {std::move(meta), std::string(text.substr(m->end()))};
}

Meta flat_yaml(std::string_view text) {
  Meta meta;
  each_line(text, [&](std::string_view line) { read_key_line(line, meta); });
  return meta;
}

std::vector<std::pair<std::string, Meta>> nested_maps(std::string_view text) {
  std::vector<std::pair<std::string, Meta>> maps;
  auto fm = front_nested_rx().find(text);
  if (!fm) return maps;
  // The open block is held by index rather than iterator because emplace_back may reallocate the
  // vector.
  constexpr std::size_t NONE = static_cast<std::size_t>(-1);
  std::size_t open = NONE;
  each_line(fm->group(1), [&](std::string_view line) {
    if (auto h = map_head_rx().find(line)) {
      std::string_view key = h->group(1);
      auto it = std::find_if(maps.begin(), maps.end(), [&](const auto& p) { return p.first == key; });
      // A repeated head empties its map and reopens it in its first position, so the later block
      // wins.
      if (it != maps.end()) {
        it->second = Meta();
        open = static_cast<std::size_t>(it - maps.begin());
      } else {
        maps.emplace_back(std::string(key), Meta());
        open = maps.size() - 1;
      }
      return;
    }
    // A line that is not an entry falls through: an indented one (a comment, a deeper line) leaves
    // the block open, while a blank or unindented line closes it.
    if (open != NONE) {
      if (auto e = map_entry_rx().find(line)) {
        maps[open].second.set(e->group(1), unquote(e->group(2)));
        return;
      }
    }
    bool indented = false;
    if (!line.empty()) {
      std::size_t pos = 0;
      // Only the first code point is checked, decoded by utf8::next, and tested with
      // utf8::is_white_space.
      indented = utf8::is_white_space(utf8::next(line, pos));
    }
    if (!indented) open = NONE;
  });
  return maps;
}

// Example: `{a: 1, b: "x, y"}` gives a = "1" and b = "x, y". Items without a colon are skipped,
// and a repeated key keeps the last value.
Meta flow_map(std::string_view text) {
  Meta meta;
  auto m = inline_map_rx().find(text);
  if (!m) return meta;
  for (const auto& item : inline_item_rx().find_all(m->group(1))) {
    auto p = inline_pair_rx().find(item.group(0));
    if (!p) continue;
    meta.set(unquote(p->group(1)), unquote(p->group(2)));
  }
  return meta;
}

// Text before the first "## " is dropped. Each section runs from just after "## " to the start of
// the next one; its first line is the title and the rest the body, so "## Goal\nShip it\n" gives
// title "Goal" and body "Ship it".
std::vector<Section> split_sections(std::string_view body) {
  std::vector<Section> out;
  auto starts = section_start_rx().find_all(body);
  for (std::size_t i = 0; i < starts.size(); ++i) {
    std::size_t from = starts[i].end();
    std::size_t to = i + 1 < starts.size() ? starts[i + 1].start() : body.size();
    std::string_view sec = body.substr(from, to - from);
    std::size_t lf = sec.find('\n');
    Section s;
    if (lf == std::string_view::npos) {
      s.title = std::string(utf8::trim(sec));
    } else {
      s.title = std::string(utf8::trim(sec.substr(0, lf)));
      s.body = std::string(utf8::trim(sec.substr(lf + 1)));
    }
    out.push_back(std::move(s));
  }
  return out;
}

// The title must match exactly after trimming; an absent section and an empty body both give the
// empty string.
std::string section(const std::vector<Section>& sections, std::string_view title) {
  for (const auto& s : sections)
    if (s.title == title) return s.body;
  return {};
}

// Example "# T\n\nOne\ntwo\n\nThree": the heading is blanked, the trim leaves "One\ntwo\n\nThree",
// the first blank line cuts it to "One\ntwo", and the whitespace runs collapse, giving "One two".
std::string first_para(std::string_view body) {
  std::string text = heading_line_rx().replace_all(body, "");
  std::string_view t = utf8::trim(text);
  if (auto br = paragraph_break_rx().find(t)) t = t.substr(0, br->start());
  std::string one = ws_run_rx().replace_all(t, " ");
  return std::string(utf8::trim(one));
}

json::Value js_number(double x) {
  // JSON has no NaN or infinity, so they become null.
  if (!std::isfinite(x)) return json::Value(nullptr);
  return json::number(x);
}

std::optional<double> decimal_number(std::string_view text) {
  std::string_view t = utf8::trim(text);
  if (t.empty()) return std::nullopt;
  std::size_t i = 0;
  if (t[i] == '+' || t[i] == '-') ++i;
  std::string_view rest = t.substr(i);
  // OR with 0x20 lowercases ASCII letters of `a`; `b` is always given in lower case.
  auto ieq = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k)
      if ((a[k] | 0x20) != b[k]) return false;
    return true;
  };
  // The sign is read from t[0] because i has already moved past it. "-inf" gives -HUGE_VAL, while
  // "-nan" gives the same NaN as "nan".
  const bool neg = t[0] == '-';
  if (ieq(rest, "inf") || ieq(rest, "infinity")) return neg ? -HUGE_VAL : HUGE_VAL;
  if (ieq(rest, "nan")) return std::nan("");
  auto digit = [&](std::size_t k) { return k < t.size() && t[k] >= '0' && t[k] <= '9'; };
  std::size_t int_digits = 0, frac_digits = 0;
  while (digit(i)) ++i, ++int_digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (digit(i)) ++i, ++frac_digits;
  }
  // At least one digit is needed before or after the point: ".5" and "1." pass, "." and "+" do
  // not.
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    // An exponent needs digits, so "1e" and "1e+" are rejected.
    if (!digit(i)) return std::nullopt;
    while (digit(i)) ++i;
  }
  // Any trailing text rejects the whole value: "1.5x" fails, and "0x10" fails at the "x".
  if (i != t.size()) return std::nullopt;
  // The syntax is checked above; strtod in the C locale gives the correctly rounded value
  // (±HUGE_VAL on overflow, zero or a subnormal on underflow).
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
  // strtod_l needs a NUL-terminated string, which a string_view does not provide.
  std::string buf(t);
  return ::strtod_l(buf.c_str(), nullptr, c_locale);
}

bool finite_number(std::string_view text) {
  auto v = decimal_number(text);
  // "inf", "nan" and overflowing texts such as "1e400" are not finite.
  return v && std::isfinite(*v);
}

// ---- The store ----

Store Store::make(std::string root, std::optional<std::string> ids) {
  Store s;
  // dir is built from root before root is moved out.
  s.dir = join(root, ".tev");
  s.root = std::move(root);
  s.ids = std::move(ids);
  return s;
}

std::string Store::rel(std::string_view path) const {
  std::string_view r = root;
  while (r.size() > 1 && r.back() == '/') r.remove_suffix(1);
  if (!r.empty() && path.starts_with(r)) {
    std::string_view rest = path.substr(r.size());
    // The prefix must end at a component boundary. With root "/a/b", "/a/b/c" gives "c", "/a/b"
    // gives "", and "/a/bc" stays whole. A root of "/" matches every absolute path, and an empty
    // root matches nothing.
    if (rest.empty() || rest.front() == '/' || r == "/") {
      while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      return utf8::lossy(rest);
    }
  }
  return utf8::lossy(path);
}

Meta Store::config() const {
  auto text = read_text(join(dir, "config.yaml"));
  if (!text) return {};
  // A missing or unreadable config gives an empty Meta without upgrades.
  return upgrade_repo_config(flat_yaml(*text));
}

std::vector<std::pair<std::string, std::string>> Store::task_files() const {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string tasks = join(dir, "tasks");
  auto entries = list_dir(tasks);
  if (!entries) return out;
  for (auto& e : *entries) {
    std::string name = utf8::lossy(e.name);
    // Only the name is checked, not the entry's kind. The match uses the lossy name, while the
    // path is joined from the raw name so it still opens.
    if (!task_file_rx().test(name)) continue;
    out.emplace_back(std::move(name), join(tasks, e.name));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

std::vector<json::Value> Store::task_summaries() const {
  std::vector<json::Value> out;
  for (const auto& [name, path] : task_files()) {
    auto text = read_text(path);
    // Unreadable task files are skipped without a placeholder.
    if (!text) continue;
    out.push_back(task_summary(*text, name, rel(path)));
  }
  return out;
}

std::vector<FolderItem> Store::folder_items(std::string_view sub) const {
  std::vector<FolderItem> items;
  const std::string base = join(dir, sub);
  auto entries = list_dir(base);
  if (!entries) return items;
  for (auto& e : *entries) {
    // Only real folders count; a linked folder is Kind::Link and is skipped.
    if (e.kind != Kind::Dir) continue;
    std::string name = utf8::lossy(e.name);
    if (!item_folder_rx().test(name)) continue;
    FolderItem item;
    item.path = join(base, e.name);
    // Without a readable README the meta and body stay empty, so the id comes from the folder
    // name.
    if (auto readme = read_text(join(item.path, "README.md"))) {
      auto [meta, body] = parse_doc(*readme);
      item.meta = std::move(meta);
      item.body = std::move(body);
    }
    if (auto page = read_text(join(item.path, "index.html"))) item.page = std::move(*page);
    item.summary = first_para(item.body);
    // The id is the front matter's non-empty "id", else the leading id of the folder name
    // ("P-001-title" gives "P-001").
    if (auto id = item.meta.get("id"); id && !id->empty())
      item.id = std::string(*id);
    else if (auto m = item_id_start_rx().find(name))
      item.id = std::string(m->group(0));
    else
      item.id = name;
    items.push_back(std::move(item));
  }
  // stable_sort keeps listing order for equal ids.
  std::stable_sort(items.begin(), items.end(),
                   [](const FolderItem& a, const FolderItem& b) { return util::locale_cmp(a.id, b.id, true) < 0; });
  return items;
}

namespace {

void walk_mds(const std::string& folder, int depth, std::vector<std::string>& out) {
  auto entries = list_dir(folder);
  if (!entries) return;
  for (const auto& e : *entries) {
    const std::string path = join(folder, e.name);
    if (e.kind == Kind::Dir) {
      // Depth 0 reads only this folder and each level down lowers it by one; a negative depth acts
      // like 0. The results are depth-first in listing order, and linked folders are not entered.
      if (depth > 0) walk_mds(path, depth - 1, out);
    } else if (e.kind == Kind::File && std::string_view(e.name).ends_with(".md")) {
      out.push_back(path);
    }
  }
}

}  // namespace

std::vector<std::string> Store::mds(std::string_view sub, int depth) const {
  std::vector<std::string> out;
  walk_mds(join(dir, sub), depth, out);
  return out;
}

std::optional<std::string> Store::dir_of(std::string_view sub, std::string_view id) const {
  // A malformed id returns nothing before the file system is touched.
  if (!item_id_rx().test(id)) return std::nullopt;
  const std::string base = join(dir, sub);
  struct stat st {};
  if (::stat(base.c_str(), &st) != 0) return std::nullopt;
  auto entries = list_dir(base);
  if (!entries) return std::nullopt;
  for (const auto& e : *entries) {
    std::string_view n = e.name;
    // The '-' check stops "P-001" from matching a folder named "P-0010"; the first match in
    // listing order wins.
    if (n == id || (n.starts_with(id) && n.size() > id.size() && n[id.size()] == '-')) return join(base, e.name);
  }
  return std::nullopt;
}

Meta upgrade_repo_config(Meta meta) {
  static constexpr std::pair<std::string_view, std::string_view> renames[] = {
      {"loai_phien", "session_kind"},
      {"che_do", "permission_mode"},
      {"tu_dong_dong_phien", "auto_close_minutes"},
      {"kiem_lai_lenh", "recheck_commands"},
      {"kiem_lai_script", "recheck_scripts"},
  };
  for (const auto& [old_key, new_key] : renames) {
    auto v = meta.take(old_key);
    // The old key is always removed. Its value moves to the new key only when that key is absent,
    // otherwise it is dropped. A moved value is appended at the end.
    if (!v || meta.get(new_key)) continue;
    meta.set(new_key, std::move(*v));
  }
  // Three older mode values are replaced by ask, bypass and auto; any other value stays.
  if (auto mode = meta.get("permission_mode")) {
    if (*mode == "hoi")
      meta.set("permission_mode", "ask");
    else if (*mode == "bo-qua")
      meta.set("permission_mode", "bypass");
    else if (*mode == "tu-dong")
      meta.set("permission_mode", "auto");
  }
  if (auto c = meta.get("contributor_vono")) {
    if (*c == "bat")
      meta.set("contributor_vono", "true");
    else if (*c == "tat")
      meta.set("contributor_vono", "false");
  }
  return meta;
}

// ---- The registry ----

std::vector<RepoEntry> repo_entries(const std::string& state_dir) {
  std::vector<RepoEntry> out;
  auto text = read_text(join(state_dir, "repos.json"));
  if (!text) return out;
  auto v = json::parse(*text);
  // Any read or parse failure, or the wrong shape, gives an empty list.
  if (!v || !v->is_object()) return out;
  auto it = v->find("repos");
  if (it == v->end() || !it->is_array()) return out;
  for (const auto& row : *it) {
    RepoEntry e;
    // A row that is not an object still yields an empty entry, so rows keep their positions.
    if (row.is_object()) {
      if (auto id = row.find("id"); id != row.end() && id->is_string()) e.id = id->get<std::string>();
      if (auto p = row.find("path"); p != row.end() && p->is_string()) e.path = p->get<std::string>();
      if (auto sd = row.find("sessionDirs"); sd != row.end() && sd->is_array())
        for (const auto& d : *sd)
          if (d.is_string()) e.session_dirs.push_back(d.get<std::string>());
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<std::pair<RepoEntry, Store>> repo_store(const std::string& state_dir, std::string_view rid) {
  for (auto& e : repo_entries(state_dir)) {
    if (e.id != rid) continue;
    // The ids path is state_dir/ids/rid.
    Store s = Store::make(e.path, join(join(state_dir, "ids"), rid));
    // get on the temporary config uses the rvalue overload, so id owns its text.
    auto id = s.config().get("id");
    // Only the first row with that id is tried; if its config id is missing or differs, later rows
    // are not looked at.
    if (!id || id->empty() || *id != rid) return std::nullopt;
    return std::make_pair(std::move(e), std::move(s));
  }
  return std::nullopt;
}

std::vector<std::pair<RepoEntry, Store>> registered_stores(const std::string& state_dir) {
  std::vector<std::pair<RepoEntry, Store>> out;
  // Each row calls repo_store, which reads the registry again; rows sharing an id each yield the
  // first such row.
  for (const auto& e : repo_entries(state_dir))
    if (auto found = repo_store(state_dir, e.id)) out.push_back(std::move(*found));
  return out;
}

std::vector<std::tuple<RepoEntry, std::string, Store>> named_stores(const std::string& state_dir) {
  std::vector<std::tuple<RepoEntry, std::string, Store>> out;
  for (auto& [entry, st] : registered_stores(state_dir)) {
    // Each config is read once more here to get the name.
    std::string name = st.config().str("name");
    if (name.empty()) name = entry.id;
    out.emplace_back(std::move(entry), std::move(name), std::move(st));
  }
  return out;
}

// ---- Task summaries ----

std::string upgrade_task_link(std::string_view link) {
  // "can:" is four characters, so the rest of the link is kept after the new prefix.
  if (link.starts_with("can:")) return "needs:" + std::string(link.substr(4));
  return std::string(link);
}

namespace {

// "[a, 'b']" or "a, b" → items, trimmed, unquoted, empty ones dropped.
std::vector<std::string> list_items(std::string_view v) {
  std::vector<std::string> out;
  // One bracket is removed from each end independently. Commas split even inside quotes, unlike
  // flow_map, and empty text gives no items.
  if (v.starts_with("[")) v.remove_prefix(1);
  if (v.ends_with("]")) v.remove_suffix(1);
  std::size_t start = 0;
  while (true) {
    std::size_t comma = v.find(',', start);
    std::string item = unquote(utf8::trim(v.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                            : comma - start)));
    if (!item.empty()) out.push_back(std::move(item));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

json::Value task_summary(std::string_view text, std::string_view file_name, std::string_view rel_path) {
  auto [meta, body] = parse_doc(text);
  const auto sections = split_sections(body);

  std::string updated, by;
  {
    const std::string progress = section(sections, "Progress");
    auto entries = progress_entry_rx().find_all(progress);
    if (!entries.empty()) {
      // updated takes the date of the last entry, while by takes the author of the first.
      updated = std::string(entries.back().group(1));
      by = std::string(utf8::trim(entries.front().group(2)));
    }
  }
  std::int64_t done = 0, total = 0;
  {
    const std::string done_when = section(sections, "Done when");
    for (const auto& m : done_item_rx().find_all(done_when)) {
      ++total;
      // Both x and X count as done.
      if (m.group(1) != " ") ++done;
    }
  }

  auto nonempty_or = [&](std::string_view key, std::string fallback) {
    auto v = meta.get(key);
    return v && !v->empty() ? std::string(*v) : fallback;
  };

  json::Value links = json::Value::array();
  for (auto& l : list_items(meta.str("links"))) links.push_back(upgrade_task_link(l));
  json::Value repo = json::Value::array();
  for (auto& r : list_items(meta.str("repo"))) repo.push_back(std::move(r));

  json::Value claim(nullptr);
  {
    // Example "abc · 10:30" gives session "abc" and at "10:30"; any other shape leaves claim null.
    const std::string c(utf8::trim(meta.str("claim")));
    if (auto m = claim_rx().find(c)) {
      claim = json::Value::object();
      claim["session"] = std::string(m->group(1));
      claim["at"] = std::string(m->group(2));
    }
  }
  json::Value priority(nullptr);
  // A missing, malformed or overflowing priority such as "1e400" stays null.
  if (auto p = decimal_number(meta.str("priority")); p && std::isfinite(*p)) priority = js_number(*p);

  const std::string created = meta.str("created");
  // Without progress entries, updated falls back to created, which may itself be empty.
  if (updated.empty()) updated = created;

  json::Value out = json::Value::object();
  // The fallback id drops the last three characters of the file name, the ".md": "T-012.md" gives
  // "T-012".
  out["id"] = nonempty_or("id", std::string(file_name.substr(0, file_name.size() >= 3 ? file_name.size() - 3 : 0)));
  out["title"] = meta.str("title");
  out["status"] = nonempty_or("status", "idea");
  out["kind"] = meta.str("kind");
  out["links"] = std::move(links);
  out["created"] = created;
  out["updated"] = std::move(updated);
  out["repo"] = std::move(repo);
  out["by"] = std::move(by);
  json::Value progress = json::Value::object();
  progress["done"] = done;
  progress["total"] = total;
  out["progress"] = std::move(progress);
  out["claim"] = std::move(claim);
  out["deferredOn"] = meta.str("deferredOn");
  out["priority"] = std::move(priority);
  out["goal"] = meta.str("goal");
  // The summary is the first paragraph of the whole body, with headings blanked out.
  out["summary"] = first_para(body);
  out["file"] = std::string(rel_path);
  return out;
}

}  // namespace store
