#include "ledger/ledger_write.hpp"

#include "base/oserror.hpp"
#include "base/rx.hpp"
#include "base/utf8.hpp"
#include "frame/util.hpp"
#include "proposals/proposals.hpp"
#include "tasks/ids.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace ledger_write {

namespace {

// Line terminators of the section and settings-line searches: LF, CR, U+2028, U+2029.
std::size_t terminator_len(std::string_view t, std::size_t i) {
  if (i >= t.size()) return 0;
  if (t[i] == '\n' || t[i] == '\r') return 1;
  if (t.size() - i >= 3 && t[i] == '\xE2' && t[i + 1] == '\x80' && (t[i + 2] == '\xA8' || t[i + 2] == '\xA9'))
    return 3;
  return 0;
}

// The first line terminator at or after `from`, or npos.
std::size_t find_terminator(std::string_view t, std::size_t from) {
  for (std::size_t i = from; i < t.size(); ++i)
    if (terminator_len(t, i)) return i;
  return std::string_view::npos;
}

// The line start after the first terminator at or after `from`, or npos.
std::size_t next_line_start(std::string_view t, std::size_t from) {
  std::size_t i = find_terminator(t, from);
  return i == std::string_view::npos ? i : i + terminator_len(t, i);
}

std::vector<std::string_view> fm_lines(std::string_view fm) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t lf = fm.find('\n', start);
    std::string_view line = fm.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

bool keyed(std::string_view line, std::string_view key) {
  return line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':';
}

std::string rebuild(const std::vector<std::string>& lines, std::string_view text, std::size_t end) {
  std::string out = "---\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  out += "\n---";
  out.append(text.substr(end));
  return out;
}

// One mutex per target path text while anyone writes it: the temporary name depends only
// on the path text and the process id, so writers of one path must take turns.
class PathLock {
 public:
  explicit PathLock(const std::string& path) : path_(path) {
    {
      std::lock_guard<std::mutex> g(table_mu());
      auto& slot = table()[path_];
      if (!slot) slot = std::make_unique<Slot>();
      ++slot->users;
      slot_ = slot.get();
    }
    slot_->m.lock();
  }
  ~PathLock() {
    slot_->m.unlock();
    std::lock_guard<std::mutex> g(table_mu());
    if (--slot_->users == 0) table().erase(path_);
  }
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;

 private:
  struct Slot {
    std::mutex m;
    int users = 0;
  };
  static std::mutex& table_mu() {
    static std::mutex m;
    return m;
  }
  static std::unordered_map<std::string, std::unique_ptr<Slot>>& table() {
    static std::unordered_map<std::string, std::unique_ptr<Slot>> t;
    return t;
  }
  std::string path_;
  Slot* slot_ = nullptr;
};

// Writes all bytes; the errno of the failure, or 0.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// ---- Text edits ----

std::optional<std::pair<std::string_view, std::size_t>> front_matter(std::string_view text) {
  std::size_t start;
  if (text.starts_with("---\r\n"))
    start = 5;
  else if (text.starts_with("---\n"))
    start = 4;
  else
    return std::nullopt;
  std::size_t lf = text.find("\n---", start);
  if (lf == std::string_view::npos) return std::nullopt;
  std::size_t fm_end = lf;
  if (fm_end > start && text[fm_end - 1] == '\r') --fm_end;
  return std::make_pair(text.substr(start, fm_end - start), lf + 4);
}

std::expected<std::string, std::string> set_fields(std::string_view text,
                                                   const std::vector<std::pair<std::string, std::string>>& fields) {
  auto fm = front_matter(text);
  if (!fm) return std::unexpected("file has no front matter");
  std::vector<std::string> lines;
  for (auto l : fm_lines(fm->first)) lines.emplace_back(l);
  for (const auto& [key, value] : fields) {
    if (value.find_first_of("\r\n") != std::string::npos)
      return std::unexpected(fmt::format("value {} must not contain line breaks", key));
    std::string line = key + ": " + value;
    bool replaced = false;
    for (auto& l : lines)
      if (keyed(l, key)) {
        l = std::move(line);
        replaced = true;
        break;
      }
    if (!replaced) lines.push_back(std::move(line));
  }
  return rebuild(lines, text, fm->second);
}

std::string remove_field(std::string_view text, std::string_view key) {
  auto fm = front_matter(text);
  if (!fm) return std::string(text);
  std::vector<std::string> lines;
  for (auto l : fm_lines(fm->first))
    if (!keyed(l, key)) lines.emplace_back(l);
  return rebuild(lines, text, fm->second);
}

std::string append_to_section(std::string_view text, std::string_view title, std::string_view line) {
  // Find the heading: "## {title}" at a line start, then white space up to a line break
  // (blank lines included) or the end of the text.
  std::optional<std::size_t> heading_end;
  for (std::size_t p = 0; p != std::string_view::npos && p <= text.size(); p = next_line_start(text, p)) {
    std::string_view rest = text.substr(p);
    if (rest.starts_with("## ") && rest.substr(3).starts_with(title)) {
      std::size_t j = p + 3 + title.size();
      std::size_t last_term = std::string_view::npos;
      while (j < text.size()) {
        std::size_t k = j;
        char32_t c = utf8::next(text, k);
        if (!utf8::is_js_space(c)) break;
        if (terminator_len(text, j)) last_term = j;
        j = k;
      }
      if (last_term != std::string_view::npos || j == text.size()) {
        heading_end = last_term != std::string_view::npos ? last_term : text.size();
        break;
      }
    }
    if (p == text.size()) break;
  }
  std::string out;
  if (!heading_end) {
    out = utf8::js_trim_end(text);
    out += "\n\n## ";
    out += title;
    out.push_back('\n');
    out += line;
    out.push_back('\n');
    return out;
  }
  std::size_t next = std::string_view::npos;
  for (std::size_t s = next_line_start(text, *heading_end); s != std::string_view::npos && s < text.size();
       s = next_line_start(text, s)) {
    if (text.substr(s).starts_with("## ")) {
      next = s;
      break;
    }
  }
  std::size_t content_end = next == std::string_view::npos ? text.size() : next;
  out.append(text.substr(0, *heading_end));
  out += utf8::js_trim_end(text.substr(*heading_end, content_end - *heading_end));
  out.push_back('\n');
  out += line;
  out.push_back('\n');
  if (next != std::string_view::npos) {
    out.push_back('\n');
    out.append(text.substr(next));
  }
  return out;
}

std::expected<std::string, std::string> set_yaml_line(std::string_view text, std::string_view key,
                                                      std::string_view value) {
  auto key_ok = [&] {
    if (key.empty()) return false;
    auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (!alpha(key[0]) && key[0] != '_') return false;
    for (char c : key)
      if (!alpha(c) && !(c >= '0' && c <= '9') && c != '_' && c != '-') return false;
    return true;
  };
  if (!key_ok() || value.find_first_of("\n\r#") != std::string_view::npos)
    return std::unexpected(fmt::format("invalid config key or value: {}", key));

  for (std::size_t p = 0; p != std::string_view::npos && p < text.size(); p = next_line_start(text, p)) {
    std::string_view rest = text.substr(p);
    if (!(rest.starts_with(key) && rest.size() > key.size() && rest[key.size()] == ':')) continue;
    const std::size_t after_colon = p + key.size() + 1;
    std::size_t line_end = find_terminator(text, after_colon);
    if (line_end == std::string_view::npos) line_end = text.size();
    std::string_view tail = text.substr(after_colon, line_end - after_colon);
    // Leading white space is skipped; the comment starts at the first white space that
    // is followed, past more white space, by "#".
    std::size_t i = 0;
    while (i < tail.size()) {
      std::size_t k = i;
      if (!utf8::is_js_space(utf8::next(tail, k))) break;
      i = k;
    }
    std::string_view comment;
    for (std::size_t k = i; k < tail.size();) {
      std::size_t after = k;
      char32_t c = utf8::next(tail, after);
      if (utf8::is_js_space(c)) {
        std::size_t j = after;
        while (j < tail.size()) {
          std::size_t jj = j;
          if (!utf8::is_js_space(utf8::next(tail, jj))) break;
          j = jj;
        }
        if (j < tail.size() && tail[j] == '#') {
          comment = tail.substr(k);
          break;
        }
      }
      k = after;
    }
    std::string out(text.substr(0, p));
    out += key;
    out += ": ";
    out += value;
    out += comment;
    out.append(text.substr(line_end));
    return out;
  }
  std::string out(text);
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  out += fmt::format("{}: {}\n", key, value);
  return out;
}

// ---- Files ----

std::string io_error(const std::error_code& error, std::string_view op, std::string_view path) {
  std::string what;
  const bool posix = error.category() == std::system_category() || error.category() == std::generic_category();
  if (posix && error.value() == ENOENT)
    what = "ENOENT: no such file or directory";
  else if (posix && (error.value() == EACCES || error.value() == EPERM))
    what = "EACCES: permission denied";
  else if (posix && error.value() == EEXIST)
    what = "EEXIST: file already exists";
  else
    what = oserror::text(error);
  return fmt::format("{}, {} '{}'", what, op, path);
}

std::string io_error(int error, std::string_view op, std::string_view path) {
  return io_error(std::error_code(error, std::system_category()), op, path);
}

std::expected<std::string, std::string> read(const std::string& path) {
  auto text = store::read_text(path);
  if (!text) return std::unexpected(io_error(text.error(), "open", path));
  return std::move(*text);
}

std::expected<void, std::string> write_atomic(const std::string& path, std::string_view bytes) {
  const std::string tmp = fmt::format("{}.tmp-{}", path, ::getpid());
  PathLock lock(path);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(io_error(errno, "open", tmp));
  int err = write_all(fd, bytes);
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err != 0) {
    // A half-written temporary file is of no use to anyone.
    ::unlink(tmp.c_str());
    return std::unexpected(io_error(err, "open", tmp));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(io_error(errno, "rename", tmp));
  return {};
}

std::expected<void, std::string> write_new(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(io_error(errno, "open", path));
  int err = write_all(fd, bytes);
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err != 0) {
    // The file is ours (create-new); a truncated ledger document must not stay behind.
    ::unlink(path.c_str());
    return std::unexpected(oserror::text(err));
  }
  return {};
}

std::expected<void, std::string> mkdir_all(const std::string& path) {
  if (path.empty()) return std::unexpected(io_error(ENOENT, "mkdir", path));
  // Create from the top down. Something other than a folder on the way makes the next
  // step fail (ENOTDIR); at the end it is reported as it is.
  std::size_t pos = 0;
  while (true) {
    std::size_t slash = path.find('/', pos);
    std::string part = path.substr(0, slash);
    if (!part.empty() && ::mkdir(part.c_str(), 0777) != 0) {
      int err = errno;
      if (!(err == EEXIST && (slash != std::string::npos || is_dir(part))))
        return std::unexpected(io_error(err, "mkdir", path));
    }
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return {};
}

// ---- Values ----

std::string pretty(const json::Value& value, int width) { return json::pretty(value, width); }

std::string today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (!::localtime_r(&now, &tm)) return {};
  return fmt::format("{}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string now_iso() {
  std::int64_t ms = util::now_ms();
  return util::iso_from_ms(ms < 0 ? 0 : ms);
}

std::size_t js_len(std::string_view text) { return utf8::utf16_len(text); }

std::string_view js_slice(std::string_view text, std::size_t n) { return utf8::utf16_prefix(text, n); }

bool js_space(char32_t c) { return utf8::is_js_space(c); }

std::string collapse_spaces(std::string_view text) {
  std::string_view t = utf8::js_trim(text);
  std::string out;
  out.reserve(t.size());
  bool pending_space = false;
  std::size_t i = 0;
  while (i < t.size()) {
    std::size_t start = i;
    char32_t c = utf8::next(t, i);
    if (utf8::is_white_space(c)) {
      pending_space = true;
      continue;
    }
    if (pending_space && !out.empty()) out.push_back(' ');
    pending_space = false;
    out.append(t.substr(start, i - start));
  }
  return out;
}

std::string slug_chars(std::string_view text) {
  static const icu::Normalizer2* nfd = [] {
    UErrorCode st = U_ZERO_ERROR;
    return icu::Normalizer2::getNFDInstance(st);
  }();
  std::string out;
  auto ascii_letter = [](char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = utf8::next(text, i);
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    if (c >= 0x300 && c <= 0x36F) continue;
    if (c >= 0x80) {
      char32_t base = 0;
      if (c == 0x110 || c == 0x111) {
        base = 'd';
      } else if (nfd && u_isUAlphabetic(static_cast<UChar32>(c))) {
        icu::UnicodeString d;
        if (nfd->getDecomposition(static_cast<UChar32>(c), d) && d.length() > 0) {
          UChar32 first = d.char32At(0);
          if (first >= 0 && ascii_letter(static_cast<char32_t>(first)))
            base = static_cast<char32_t>(first | 0x20);
        }
      }
      c = base;  // 0 counts as a separator
    }
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      out.push_back(static_cast<char>(c));
    else if (out.empty() || out.back() != '-')
      out.push_back('-');
  }
  return out;
}

std::string field(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(std::string(key));
  if (it == object.end() || it->is_null()) return {};
  return proposals::js_string(*it);
}

// ---- Task files ----

namespace {

const rx::Regex& task_id_rx() {
  static const rx::Regex r("^T-[0-9]{3,}$");
  return r;
}

std::string tasks_dir(const store::Store& store) { return store.dir + "/tasks"; }

// Runs of white space, double quotes and "#" become one space, so the quoted title reads
// back unchanged through the grammar.
std::string clean_title(std::string_view title) {
  std::string out;
  bool in_run = false;
  std::size_t i = 0;
  while (i < title.size()) {
    std::size_t start = i;
    char32_t c = utf8::next(title, i);
    if (utf8::is_js_space(c) || c == '"' || c == '#') {
      if (!in_run) out.push_back(' ');
      in_run = true;
      continue;
    }
    in_run = false;
    out.append(title.substr(start, i - start));
  }
  std::string t(utf8::js_trim(out));
  if (js_len(t) >= 111) {
    std::string cut(utf8::js_trim_end(js_slice(t, 110)));
    cut += "…";
    return cut;
  }
  return t;
}

}  // namespace

std::expected<std::string, std::string> task_path(const store::Store& store, std::string_view id) {
  std::string path = fmt::format("{}/{}.md", tasks_dir(store), id);
  struct stat st {};
  if (task_id_rx().test(id) && ::stat(path.c_str(), &st) == 0) return path;
  return std::unexpected(fmt::format("no task {}", id));
}

std::expected<void, std::string> set_task_status(const store::Store& store, std::string_view id,
                                                 std::string_view status, std::string_view by,
                                                 std::string_view reason) {
  static constexpr std::string_view statuses[] = {"idea", "ready", "in_progress", "in_review",
                                                  "blocked", "done", "dropped"};
  if (std::find(std::begin(statuses), std::end(statuses), status) == std::end(statuses))
    return std::unexpected(fmt::format("unknown status: {}", status));
  auto path = task_path(store, id);
  if (!path) return std::unexpected(path.error());
  auto text = read(*path);
  if (!text) return std::unexpected(text.error());
  auto [meta, body] = store::parse_doc(*text);
  std::string old(meta.get("status").value_or("undefined"));
  if (old == status) return {};
  std::string line = fmt::format("- {} · {} · {} → {}{}", today(), by, old, status,
                                 reason.empty() ? std::string() : fmt::format(", {}", reason));
  auto edited = set_fields(*text, {{"status", std::string(status)}});
  if (!edited) return std::unexpected(edited.error());
  return write_atomic(*path, append_to_section(*edited, "Progress", line));
}

std::expected<std::string, std::string> task_from_message(const store::Store& store, const Message& m) {
  const std::string dir = tasks_dir(store);
  if (auto made = mkdir_all(dir); !made) return std::unexpected(made.error());
  auto id = ids::reserve(store, "task");
  if (!id) return std::unexpected(id.error());

  const std::string title = clean_title(m.title);
  const std::string goal_line = m.goal.empty() ? std::string() : fmt::format("goal: {}\n", m.goal);
  std::string quoted;
  {
    std::size_t start = 0;
    while (true) {
      std::size_t lf = m.body.find('\n', start);
      std::string_view piece =
          m.body.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
      if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
      if (start) quoted.push_back('\n');
      quoted += "> ";
      quoted.append(piece);
      if (lf == std::string_view::npos) break;
      start = lf + 1;
    }
  }
  const std::string decision_part = m.decision.empty() ? std::string() : fmt::format(" of `{}`", m.decision);
  const std::string compare_item =
      m.compare ? "- [ ] **Compare again:** if a screen was changed, put the real version next to the template "
                  "and note what still differs\n"
                : "";
  std::string links;
  for (std::size_t i = 0; i < m.links.size(); ++i) {
    if (i) links += ", ";
    links += m.links[i];
  }
  const std::string date = today();

  std::string text;
  text += "---\n";
  text += fmt::format("id: {}\n", *id);
  text += fmt::format("title: \"{}\"\n", title);
  text += "status: ready\n";
  text += "kind: feature\n";
  text += fmt::format("links: [{}]\n", links);
  text += "priority: 1\n";
  text += fmt::format("created: {}\n", date);
  text += goal_line + "---\n";
  text += "## Business\n";
  text += fmt::format("{}\n\n", m.context);
  text += fmt::format("{}\n\n", quoted);
  text += "## Cách làm\n";
  text += fmt::format("- **[Chốt] {}**\n", m.decided);
  text += fmt::format(
      "- To change what was decided, write a new decision that says which part it replaces{}; do not edit the old "
      "decision; pin the new one with `--replaces`. If there are several ways, write a new proposal.\n\n",
      decision_part);
  text += "## Done when\n";
  text += "- [ ] **Owner's words:** do what the quote in Business says, or explain why not\n";
  text +=
      "- [ ] **Decision:** if the words change what was decided, a new decision says which part it replaces; if "
      "not, say clearly nothing changed\n";
  text += compare_item + "\n";
  text += "## Progress\n";
  text += fmt::format("- {} · {} · {}\n", date, m.by, m.note);

  if (auto w = write_new(fmt::format("{}/{}.md", dir, *id), text); !w) return std::unexpected(w.error());
  return *id;
}

}  // namespace ledger_write
