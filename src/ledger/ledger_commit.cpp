/*
 * Commits a repository's .tev ledger to its main branch from background threads and a web route.
 * attempt_outcome measures the change with a private git index (stage and ledger_diff, serialised
 * by DIFF), refuses on unresolved conflicts, conflict markers, half-written files or mass
 * deletion, postpones while a file was touched in the last five seconds, and builds the message
 * from item ids. commit_where commits in place when the branch is checked out in the repository's
 * own tree, or in a temporary detached worktree whose commit moves the branch by compare-and-swap
 * when it is checked out nowhere. run_now serialises attempts per repository, stores every record
 * but a postponed one and reschedules postponed ones; periodic rounds, debounced turn ends and the
 * manual route all lead to it.
 */
#include "ledger/ledger_commit.hpp"

#include "base/files.hpp"
#include "base/guarded.hpp"
#include "base/oserror.hpp"
#include "base/proc.hpp"
#include "base/rx.hpp"
#include "base/utf8.hpp"
#include "frame/util.hpp"
#include "ledger/ledger_write.hpp"
#include "proposals/proposals.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

// The process environment, walked in run_git to strip inherited git variables.
extern char** environ;

namespace ledger_commit {

// Set by start() when automatic commits are on; until then turn_ended schedules nothing.
std::atomic<bool> TURN_END_BATCH{false};

namespace {

// ---- Small helpers ----

using files::join;

// lstat, so a dangling symlink still counts as existing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string trimmed(std::string_view s) { return std::string(utf8::trim(s)); }

// Splits at every occurrence of `sep`.
std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  // Empty input yields one empty piece and a trailing separator a trailing empty piece: "a\0b\0"
  // gives "a", "b", "", which is why callers skip empty pieces.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

// Lines end at LF, CR, U+2028 and U+2029.
template <class Fn>
void each_line(std::string_view text, Fn&& fn) {
  // The piece after the last break is always passed too, so "a\n" calls fn with "a" and then "",
  // and CRLF yields an extra empty line between.
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    if (text[i] == '\n' || text[i] == '\r')
      len = 1;
    else if (text.size() - i >= 3 && text[i] == '\xE2' && text[i + 1] == '\x80' &&
             (text[i + 2] == '\xA8' || text[i + 2] == '\xA9'))
      len = 3;
    if (len) {
      fn(text.substr(start, i - start));
      i += len;
      start = i;
    } else {
      ++i;
    }
  }
  fn(text.substr(start));
}

// ECMAScript's default sort order: UTF-16 code units.
std::u16string utf16(std::string_view s) {
  // Code points above U+FFFF become surrogate pairs: U+1F600 gives 0xF600 after the subtraction,
  // then 0xD800+0x3D = 0xD83D and 0xDC00+0x200 = 0xDE00, so such characters sort before
  // U+E000..U+FFFF as they do in code unit order.
  std::u16string out;
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c = utf8::next(s, i);
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

void sort_utf16(std::vector<std::string>& v) {
  // Stable, so equal strings keep their order; both sides are converted on every comparison.
  std::stable_sort(v.begin(), v.end(), [](const std::string& a, const std::string& b) { return utf16(a) < utf16(b); });
}

// Starts a detached thread that catches everything; a thread that cannot start is
// reported, not fatal.
bool spawn_thread(std::function<void()> body) {
  // Returns false only when the thread could not be created, so callers can undo bookkeeping they
  // did for it.
  try {
    std::thread([body = std::move(body)] {
      try {
        body();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "tev-server: ledger commit thread failed: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "tev-server: ledger commit thread failed\n");
      }
    }).detach();
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tev-server: ledger commit: failed to spawn thread: %s\n", e.what());
    return false;
  }
}

// ---- git ----

Git run_git(const std::string& dir, const std::vector<std::string>& args, const std::optional<std::string>& index_file,
            bool raw_out) {
  // Each inherited variable whose name starts with GIT_ is removed, so an inherited GIT_DIR or
  // GIT_INDEX_FILE cannot redirect these commands; GIT_INDEX_FILE is set again only when a private
  // index is asked for.
  std::vector<std::string> argv{"git", "-C", dir};
  argv.insert(argv.end(), args.begin(), args.end());
  proc::RunOptions ro;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    std::string_view name = kv.substr(0, kv.find('='));
    std::string decoded = utf8::lossy(name);
    if (decoded.size() > 3 && decoded.starts_with("GIT_")) ro.env.remove(std::string(name));
  }
  if (index_file) ro.env.set("GIT_INDEX_FILE", *index_file);
  ro.timeout = GIT_LIMIT;
  Git g;
  auto r = proc::run(argv, ro);
  if (!r) {
    // 127 marks a git that could not be started at all.
    g.code = 127;
    g.err = oserror::text(r.error());
    return g;
  }
  // raw_out keeps the bytes untouched for callers that must see names which are not UTF-8; stderr
  // is always converted and trimmed.
  g.out = raw_out ? std::move(r->out) : utf8::lossy(r->out);
  g.err = trimmed(utf8::lossy(r->err));
  if (r->timed_out) {
    // A timeout is -1 with a note in front of whatever git wrote; a run that reports no exit code
    // is also -1.
    g.code = -1;
    std::string note = fmt::format("git timed out after {} s", GIT_LIMIT.count());
    g.err = g.err.empty() ? note : note + "\n" + g.err;
  } else {
    g.code = r->code ? *r->code : -1;
  }
  return g;
}

// The full ref name, so that a tag of the same name is never taken for the branch.
std::string head_ref(const std::string& branch) { return "refs/heads/" + branch; }

// ---- Private index ----

// Serialises every rebuild, staging and comparison of any private index.
std::mutex DIFF;

// git is true when a git command failed, which ledger_diff takes as a damaged index worth
// rebuilding; false is a filesystem failure.
struct StageError {
  bool git = false;
  std::string text;
};

// Creates each prefix ending at a slash and then the full path with mode 0700, accepting ones that
// exist; "/a/b" tries "/a" then "/a/b". Existing folders keep their modes, and the final stat
// rejects a path that is not a folder.
std::expected<void, std::string> mkdir_private(const std::string& path) {
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(ledger_write::io_error(errno, "mkdir", path));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(ledger_write::io_error(ENOTDIR, "mkdir", path));
  return {};
}

// The private index lives in a temp folder keyed by root and branch. The first run fills it from
// the branch tree; later runs merge the branch tree into the existing index. After add -A it
// mirrors the working tree's .tev, and the diff against the branch lists each changed file.
std::expected<std::vector<LedgerFile>, StageError> stage(const std::string& root, const std::string& branch) {
  const std::string dir = index_dir(root, branch);
  if (auto made = mkdir_private(dir); !made) return std::unexpected(StageError{false, made.error()});
  const std::string index = dir + "/index";
  const std::string ref = head_ref(branch);
  auto fail = [](const Git& g) { return std::unexpected(StageError{true, first_line(g)}); };
  Git read = exists(index) ? git(root, {"read-tree", "-i", "-m", ref}, index) : git(root, {"read-tree", ref}, index);
  if (!read.ok()) return fail(read);
  Git add = git(root, {"add", "-A", "--", ".tev"}, index);
  if (!add.ok()) return fail(add);
  // --no-renames keeps every entry as exactly two NUL-separated fields, status then path, which
  // the loop below relies on.
  Git diff = git(root, {"diff", "--cached", "--no-renames", "--name-status", "-z", ref, "--", ".tev"}, index);
  if (!diff.ok()) return fail(diff);
  std::vector<LedgerFile> files;
  auto pieces = split(diff.out, std::string_view("\0", 1));
  // Pieces come in pairs, so "M\0.tev/a.md\0D\0.tev/b.md\0" gives two files; any status other than
  // A or D, such as T, is recorded as M.
  for (std::size_t i = 0; i < pieces.size(); i += 2) {
    if (pieces[i].empty()) continue;
    const char s = pieces[i][0];
    files.push_back({std::string(i + 1 < pieces.size() ? pieces[i + 1] : std::string_view()),
                     s == 'A' || s == 'D' ? s : 'M'});
  }
  return files;
}

// ---- File checks ----

const rx::Regex& temp_name_rx() {
  // Names ending in .tmp, .tmp-<digits>, .swp, .swx, .part, .crdownload or ~.
  static const rx::Regex r("(\\.tmp(-[0-9]+)?|\\.swp|\\.swx|\\.part|\\.crdownload|~)$");
  return r;
}
const rx::Regex& text_name_rx() {
  // Only files with these extensions are read for markers and structure.
  static const rx::Regex r("\\.(md|json|ya?ml|html?|txt|css|js|ts|csv)$");
  return r;
}

// The bare marker or the marker followed by a space: "<<<<<<< HEAD" matches, "<<<<<<<<" does not.
bool marker_line(std::string_view line, std::string_view marker) {
  return line == marker || (line.starts_with(marker) && line.size() > marker.size() && line[marker.size()] == ' ');
}

// Needs an opening and a closing marker somewhere in the file, in either order.
bool conflict_marked(std::string_view text) {
  bool open = false, close = false;
  each_line(text, [&](std::string_view line) {
    open = open || marker_line(line, "<<<<<<<");
    close = close || marker_line(line, ">>>>>>>");
  });
  return open && close;
}

// Some "\n---" after the opening line is followed by white space to the end, or by white
// space that holds a line break.
bool front_matter_closed(std::string_view text) {
  // The search starts at offset 3 so the opening "---" is skipped. "---\ntitle: a\n---" is closed
  // at the end of text, "\n---\n" by the line break, while "\n----" or "\n--- x" is not.
  for (std::size_t pos = text.find("\n---", 3); pos != std::string_view::npos; pos = text.find("\n---", pos + 1)) {
    std::size_t i = pos + 4;
    bool line_break = false;
    while (i < text.size()) {
      std::size_t k = i;
      const char32_t c = utf8::next(text, k);
      if (!ledger_write::js_space(c)) break;
      if (c == '\n') line_break = true;
      i = k;
    }
    if (i == text.size() || line_break) return true;
  }
  return false;
}

// conflicts holds paths with markers, half holds paths with a reason, and recent is set when any
// file changed within the last five seconds.
struct Checks {
  std::vector<std::string> conflicts;
  std::vector<std::string> half;
  bool recent = false;
};

// Deleted files are skipped and temp names reported without a stat; a file that vanished is
// ignored, and only regular text-named files up to 2,000,000 bytes are read.
Checks check_files(const std::string& root, const std::vector<LedgerFile>& files) {
  Checks out;
  const std::int64_t now = util::now_ms();
  for (const auto& f : files) {
    if (f.status == 'D') continue;
    const std::string full = join(root, f.path);
    const auto slash = f.path.rfind('/');
    const std::string_view name = slash == std::string::npos ? std::string_view(f.path) : std::string_view(f.path).substr(slash + 1);
    if (temp_name_rx().test(name) || (name.size() >= 2 && name.starts_with(".#"))) {
      out.half.push_back(fmt::format("{} (temp file)", f.path));
      continue;
    }
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) continue;
    // Any file modified under 5000 ms ago postpones the whole attempt, whether or not it is read.
    if (now - util::mtime_ms(st) < 5000) out.recent = true;
    if (!S_ISREG(st.st_mode) || st.st_size > 2000000 || !text_name_rx().test(name)) continue;
    const auto raw = files::read(full);
    // Text that is not UTF-8 cannot be read as text: it counts as empty.
    const bool valid = raw && utf8::valid(*raw);
    // A file that cannot be read is checked as empty text; invalid UTF-8 is searched for markers
    // in its lossy form.
    const std::string text = valid ? *raw : (raw ? utf8::lossy(*raw) : std::string());
    if (conflict_marked(text)) {
      out.conflicts.push_back(f.path);
      continue;
    }
    if (name.size() >= 5 && name.ends_with(".json")) {
      // JSON that is not UTF-8 counts as broken even when it would parse.
      if (!valid || !json::parse(text)) out.half.push_back(fmt::format("{} (broken JSON)", f.path));
    } else if (name.ends_with(".md") && (text.starts_with("---\n") || text.starts_with("---\r\n"))) {
      if (!front_matter_closed(text)) out.half.push_back(fmt::format("{} (front matter not closed)", f.path));
    }
  }
  return out;
}

// At most five names joined by ", "; with seven conflicts only the first five show.
std::string first_five(const std::vector<std::string>& list) {
  std::string out;
  for (std::size_t i = 0; i < list.size() && i < 5; ++i) {
    if (i) out += ", ";
    out += list[i];
  }
  return out;
}

// ---- Outcomes and records ----

struct Outcome {
  // how is one of the four words below; the other fields are filled only as record_of uses them.
  std::string how;  // "committed", "unchanged", "postponed", "error"
  std::string where;
  std::string sha;
  std::string error;
};

Outcome error_outcome(std::string text) { return {"error", "", "", std::move(text)}; }

// A committed record also carries where, sha, subject and files; an error record carries error;
// unchanged and postponed records carry only at, by and how.
json::Value record_of(const std::string& at, std::string_view by, const Outcome& o, const std::string& subject,
                      std::size_t files) {
  json::Value r = json::Value::object();
  r["at"] = at;
  r["by"] = std::string(by);
  r["how"] = o.how;
  if (o.how == "committed") {
    r["where"] = o.where;
    r["sha"] = o.sha;
    r["subject"] = subject;
    r["files"] = static_cast<std::int64_t>(files);
  } else if (o.how == "error") {
    r["error"] = o.error;
  }
  return r;
}

// ASCII letters, digits, '-', '.' and '_' are kept and each other character, however many bytes,
// becomes one '_': "a/b c" gives "a_b_c".
std::string record_name(std::string_view repo_id) {
  std::string out;
  std::size_t i = 0;
  while (i < repo_id.size()) {
    const std::size_t start = i;
    const char32_t c = utf8::next(repo_id, i);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_';
    if (keep)
      out.append(repo_id.substr(start, i - start));
    else
      out.push_back('_');
  }
  return out;
}

// The per-repository JSON file holds only the latest record and is replaced atomically; the JSONL
// log keeps every record with the repository id first.
std::expected<void, std::string> store_record(const std::string& state_dir, const std::string& repo_id,
                                              const json::Value& record) {
  const std::string dir = join(state_dir, "ledger-commit");
  if (auto made = ledger_write::mkdir_all(dir); !made) return std::unexpected(made.error());
  const std::string path = join(dir, record_name(repo_id) + ".json");
  if (auto w = ledger_write::write_atomic(path, ledger_write::pretty(record, 1)); !w) return std::unexpected(w.error());

  json::Value row = json::Value::object();
  row["repo"] = repo_id;
  for (const auto& [k, v] : record.items()) row[k] = v;
  const std::string line = json::compact(row) + "\n";
  const std::string log = join(state_dir, "ledger-commit.jsonl");
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(ledger_write::io_error(errno, "open", log));
  // One write of the whole line: lines of attempts running side by side never interleave.
  std::size_t off = 0;
  // Partial writes continue from the offset and EINTR retries; a write of zero bytes is treated as
  // EIO.
  int err = 0;
  while (off < line.size()) {
    ssize_t n = ::write(fd, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (err) return std::unexpected(ledger_write::io_error(err, "open", log));
  return {};
}

// ---- Committing ----

Outcome busy_outcome(std::string_view op) {
  // Returned as an error outcome, so it is stored as a record.
  return error_outcome(
      fmt::format("the repo is in the middle of a git operation ({}); once it finishes, tev commits the ledger", op));
}

// Stops if a merge, rebase, cherry-pick or revert is under way; adds only .tev and commits with
// --no-verify, so repository hooks do not run.
Outcome commit_in_place(const std::string& root, const Message& msg) {
  if (auto op = busy(root)) return busy_outcome(*op);
  Git add = git(root, {"add", "-A", "--", ".tev"});
  if (!add.ok()) return error_outcome("git add: " + first_line(add));
  // Naming the ledger path leaves the owner's other staged changes staged and uncommitted.
  Git commit = git(root, {"commit", "--no-verify", "-q", "-m", msg.subject, "-m", msg.body, "--", ".tev"});
  if (!commit.ok()) return error_outcome("git commit: " + first_line(commit));
  // The short sha goes into the record as "in_place".
  Git sha = git(root, {"rev-parse", "--short=7", "HEAD"});
  return {"committed", "in_place", trimmed(sha.out), ""};
}

// A source that vanished copies nothing and succeeds; regular files are copied over any existing
// target, symlinks are recreated with their own target, and other types are skipped.
std::expected<void, std::string> copy_entry(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return {};
  const auto parent = std::filesystem::path(to).parent_path().string();
  if (auto made = ledger_write::mkdir_all(parent); !made) return std::unexpected(made.error());
  const std::string both = fmt::format("{}' -> '{}", from, to);
  if (S_ISREG(st.st_mode)) {
    std::error_code ec;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(ledger_write::io_error(ec, "copyfile", both));
  } else if (S_ISLNK(st.st_mode)) {
    // The buffer is the link's stat size plus one, or PATH_MAX plus one when that size is 0.
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
    ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(ledger_write::io_error(errno, "readlink", both));
    target.resize(static_cast<std::size_t>(n));
    if (::symlink(target.c_str(), to.c_str()) != 0)
      return std::unexpected(ledger_write::io_error(errno, "symlink", both));
  }
  return {};
}

std::expected<Outcome, std::string> worktree_steps(const std::string& root, const std::string& wt,
                                                   const std::string& branch, const std::string& old,
                                                   const Message& msg) {
  // The worktree was added without checkout, so its index is filled from HEAD; add -A limited to
  // .tev then sees only ledger files, not every other file as deleted.
  if (!git(wt, {"read-tree", "HEAD"}).ok()) return error_outcome("temp worktree: cannot read the main branch");
  // Names are kept as bytes: a name that is not UTF-8 must still be copied, or it would be
  // committed as deleted.
  Git listed = run_git(root, {"ls-files", "--cached", "--others", "--exclude-standard", "-z", "--", ".tev"},
                       std::nullopt, true);
  // Without the list every ledger file would be committed as deleted.
  if (!listed.ok()) return error_outcome("git ls-files (temp worktree): " + first_line(listed));
  // ls-files can list a path more than once, for example once per conflict stage, so each name is
  // copied only once.
  std::set<std::string_view> seen;
  for (std::string_view name : split(listed.out, std::string_view("\0", 1))) {
    if (name.empty() || !seen.insert(name).second) continue;
    if (auto copied = copy_entry(join(root, name), join(wt, name)); !copied) return std::unexpected(copied.error());
  }
  Git add = git(wt, {"add", "-A", "--", ".tev"});
  if (!add.ok()) return error_outcome("git add (temp worktree): " + first_line(add));
  // Exit 0 from diff --quiet means the copied ledger matches the branch.
  if (git(wt, {"diff", "--cached", "--quiet"}).code == 0) return Outcome{"unchanged", "", "", ""};
  Git commit = git(wt, {"commit", "--no-verify", "-q", "-m", msg.subject, "-m", msg.body});
  if (!commit.ok()) return error_outcome("git commit (temp worktree): " + first_line(commit));
  const std::string fresh = trimmed(git(wt, {"rev-parse", "HEAD"}).out);
  // Compare-and-swap: the branch moves only while it still points at OLD.
  Git moved = git(root, {"update-ref", "-m", msg.subject, head_ref(branch), fresh, old});
  // A failed move leaves the branch where it was; the commit stays only in the discarded worktree.
  if (!moved.ok())
    return error_outcome(fmt::format("branch {} just changed elsewhere; tev will retry next time ({})", branch,
                                     first_line(moved)));
  // First seven characters of the full sha, to match the in-place short form.
  return Outcome{"committed", "temp_worktree", std::string(ledger_write::js_slice(fresh, 7)), ""};
}

std::expected<Outcome, std::string> commit_in_worktree(const std::string& state_dir, const std::string& root,
                                                       const std::string& branch, const std::string& old,
                                                       const Message& msg) {
  // The random folder is created to reserve the name, then removed so worktree add creates it.
  const std::string parent = join(state_dir, "ledger-commit-wt");
  if (auto made = ledger_write::mkdir_all(parent); !made) return std::unexpected(made.error());
  auto folder = temp_dir_in(parent);
  if (!folder) return std::unexpected(folder.error());
  ::rmdir(folder->c_str());
  std::error_code ec;
  // Detached at OLD, so the worktree never holds the branch itself and update-ref can still move
  // it.
  Git added = git(root, {"worktree", "add", "--detach", "--no-checkout", "-q", *folder, old});
  if (!added.ok()) {
    std::filesystem::remove_all(*folder, ec);
    return error_outcome("open temp worktree: " + first_line(added));
  }
  auto result = worktree_steps(root, *folder, branch, old, msg);
  // The folder is removed whatever the outcome; prune runs only when git could not remove its own
  // registration.
  Git removed = git(root, {"worktree", "remove", "--force", *folder});
  std::filesystem::remove_all(*folder, ec);
  // Pruning touches every stale registration of the owner's, so only when ours is left.
  if (!removed.ok()) git(root, {"worktree", "prune"});
  return result;
}

// The rebase state folder of another worktree whose rebase is rewriting the branch: the
// branch shows in no worktree then, and moving it would break that rebase at its end.
std::optional<std::string> rebased_elsewhere(const std::string& root, const std::string& branch) {
  // Reads each porcelain block's worktree line, skips the repository's own tree and asks each
  // other worktree where its rebase state keeps head-name; a head-name naming the branch means
  // that rebase will rewrite it.
  Git list = git(root, {"worktree", "list", "--porcelain"});
  if (!list.ok()) return std::nullopt;
  for (std::string_view block : split(list.out, "\n\n")) {
    for (std::string_view line : split(block, "\n")) {
      if (!line.starts_with("worktree ")) continue;
      const std::string wt(line.substr(9));
      // A block's first worktree line settles it, so the rest of the block is never read.
      if (wt.empty() || same_dir(wt, root)) break;
      for (const std::string name : {"rebase-merge", "rebase-apply"}) {
        const std::string path = trimmed(git(wt, {"rev-parse", "--git-path", name + "/head-name"}).out);
        if (path.empty()) continue;
        auto head_name = files::read(join(wt, path));
        if (head_name && trimmed(*head_name) == head_ref(branch)) return name;
      }
      break;
    }
  }
  return std::nullopt;
}

std::expected<Outcome, std::string> commit_where(const std::string& state_dir, const std::string& root,
                                                 const std::string& branch, const std::string& old,
                                                 const Message& msg) {
  // Checked out in this tree commits in place, checked out nowhere uses a temporary worktree, and
  // checked out in another worktree is refused.
  const std::string at = main_at(root, branch);
  if (at.empty()) {
    // A rebase of the branch detaches HEAD, so the branch shows in no worktree; moving it
    // now would make the owner's rebase fail when it updates the branch at its end.
    if (auto op = busy(root)) return busy_outcome(*op);
    if (auto op = rebased_elsewhere(root, branch)) return busy_outcome(*op);
    return commit_in_worktree(state_dir, root, branch, old, msg);
  }
  if (same_dir(at, root)) return commit_in_place(root, msg);
  return error_outcome(
      fmt::format("branch {} is checked out in another worktree ({}); tev does not write there (DX-001)", branch, at));
}

// The outcome of an attempt for a found repository, before it becomes a record.
std::expected<Outcome, std::string> attempt_outcome(const std::string& state_dir, const store::Store& store,
                                                    const std::string& branch, std::string& subject,
                                                    std::size_t& count) {
  // subject and count are filled only when the attempt reaches a commit; every refusal before then
  // is an error outcome, and only filesystem failures return an unexpected string.
  const std::string& root = store.root;
  if (!exists(join(root, ".tev"))) return error_outcome("no .tev/ directory found");
  // The full sha of the branch tip is kept as the expected old value for the compare-and-swap.
  const std::string old =
      trimmed(git(root, {"rev-parse", "--verify", "-q", head_ref(branch) + "^{commit}"}).out);
  if (old.empty()) return error_outcome(fmt::format("the repo has no branch {} (or the branch has no commit)", branch));

  auto diff = ledger_diff(root, branch);
  if (!diff) return error_outcome(diff.error());
  // No list means the branch stopped resolving between the check above and the diff.
  if (!*diff) return error_outcome(fmt::format("cannot read branch {}", branch));
  const std::vector<LedgerFile>& files = **diff;
  if (files.empty()) return Outcome{"unchanged", "", "", ""};

  // Each line is "mode sha stage\tpath"; a conflicted path has a line per stage, so names are
  // deduplicated, and a line without a tab is named "undefined".
  Git unmerged = git(root, {"ls-files", "-u", "--", ".tev"});
  if (const std::string u = trimmed(unmerged.out); !u.empty()) {
    std::vector<std::string> names;
    for (std::string_view line : split(u, "\n")) {
      std::string name = "undefined";
      if (auto tab = line.find('\t'); tab != std::string_view::npos) {
        std::string_view rest = line.substr(tab + 1);
        name = std::string(rest.substr(0, rest.find('\t')));
      }
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    return error_outcome("the ledger has unresolved git conflicts: " + first_five(names));
  }

  const Checks checks = check_files(root, files);
  if (!checks.conflicts.empty())
    return error_outcome("the ledger has conflict markers (<<<<<<< >>>>>>>) in " + first_five(checks.conflicts));
  if (!checks.half.empty()) return error_outcome("the ledger has half-written files: " + first_five(checks.half));
  // Postponed outcomes are not stored; run_now schedules another try.
  if (checks.recent) return Outcome{"postponed", "", "", ""};

  // Counts the .tev files on the branch; its exit code is not checked, so a failed listing counts
  // 0 and skips the guard.
  std::size_t total = 0;
  for (std::string_view line : split(git(root, {"ls-tree", "-r", "--name-only", head_ref(branch), "--", ".tev"}).out, "\n"))
    if (!line.empty()) ++total;
  std::size_t deleted = static_cast<std::size_t>(std::count_if(files.begin(), files.end(), [](const LedgerFile& f) { return f.status == 'D'; }));
  // Needs at least six tracked files and more than half of them deleted; renames are then
  // recounted. With 10 files and 7 deletions of which 4 are renames, 3 remain and the commit goes
  // ahead; if recounting fails, 7 stays and it is refused.
  if (total >= 6 && deleted * 2 > total) {
    if (auto lost = ledger_lost(root, branch)) deleted = *lost;
    if (total < deleted * 2)
      return error_outcome(fmt::format(
          "the local ledger is missing {}/{} files compared with {}; tev does not commit mass deletions, please review",
          deleted, total, branch));
  }

  // Titles are looked up lazily while the message is built.
  ItemNames names = item_names(store);
  const Message msg = ledger_commit_message(files, names);
  subject = msg.subject;
  count = files.size();
  return commit_where(state_dir, root, branch, old, msg);
}

// One lock per repository id, created on first use and never removed.
guarded::Guarded<std::map<std::string, std::shared_ptr<std::mutex>>> REPO_LOCKS;

// The map's guard is held only to find or make the slot; the mutex lives in a shared_ptr, so the
// caller can hold it after the guard is released.
std::shared_ptr<std::mutex> repo_lock(const std::string& repo_id) {
  auto locks = REPO_LOCKS.lock();
  auto& slot = (*locks)[repo_id];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

// ---- Scheduling state ----

std::atomic<std::uint64_t> TICKET{0};
// Repository id to the ticket of its latest schedule; an entry means an attempt is waiting out its
// delay.
guarded::Guarded<std::map<std::string, std::uint64_t>> PENDING;
// Repositories whose periodic attempt is still running.
guarded::Guarded<std::set<std::string>> PERIODIC;

}  // namespace

// ---- git ----

Git git(const std::string& dir, const std::vector<std::string>& args, const std::optional<std::string>& index_file) {
  // Output is converted to UTF-8 lossily; run_git with raw_out is the way to keep bytes.
  return run_git(dir, args, index_file, false);
}

// Prefers stderr, falling back to stdout, and takes its first non-empty line; with neither it
// names the exit code.
std::string first_line(const Git& g) {
  const std::string& text = g.err.empty() ? g.out : g.err;
  for (std::string_view line : split(text, "\n"))
    if (!line.empty()) return std::string(line);
  return fmt::format("git error {}", g.code);
}

// ---- Changes of the ledger ----

std::string index_dir(const std::string& root, const std::string& branch) {
  // The key joins root and branch with a NUL, so ("a","bc") and ("ab","c") differ; 16 hex
  // characters of its SHA-256 name the folder under the system temp folder, or /tmp.
  std::error_code ec;
  std::string tmp = std::filesystem::temp_directory_path(ec).string();
  if (ec || tmp.empty()) tmp = "/tmp";
  std::string key = root;
  key.push_back('\0');
  key += branch;
  return join(tmp, "tev-server-ledger-idx-" + util::sha256_hex(key).substr(0, 16));
}

std::expected<std::optional<std::vector<LedgerFile>>, std::string> ledger_diff(const std::string& root,
                                                                               const std::string& branch) {
  if (!git(root, {"rev-parse", "--verify", "-q", head_ref(branch) + "^{commit}"}).ok())
    return std::optional<std::vector<LedgerFile>>();
  if (!exists(join(root, ".tev"))) return std::optional<std::vector<LedgerFile>>(std::vector<LedgerFile>{});
  // Held across staging and the retry so no other comparison uses the index meanwhile.
  std::lock_guard<std::mutex> guard(DIFF);
  auto staged = stage(root, branch);
  // Only a git failure removes the index folder and retries once; filesystem errors return
  // unchanged.
  if (!staged && staged.error().git) {
    // A damaged private index is rebuilt from scratch once.
    std::error_code ec;
    std::filesystem::remove_all(index_dir(root, branch), ec);
    staged = stage(root, branch);
    if (!staged && staged.error().git) return std::unexpected("git add .tev: " + staged.error().text);
  }
  if (!staged) return std::unexpected(staged.error().text);
  return std::optional<std::vector<LedgerFile>>(std::move(*staged));
}

// Reuses the index stage left behind, under the same lock; with -M and -l0 a deletion paired with
// an addition counts as a rename, so only true losses are counted.
std::expected<std::size_t, std::string> ledger_lost(const std::string& root, const std::string& branch) {
  std::lock_guard<std::mutex> guard(DIFF);
  Git g = git(root,
              {"diff", "--cached", "-M", "-l0", "--diff-filter=D", "--name-only", "-z", head_ref(branch), "--", ".tev"},
              index_dir(root, branch) + "/index");
  if (!g.ok()) return std::unexpected("git diff: " + first_line(g));
  std::size_t n = 0;
  for (std::string_view piece : split(g.out, std::string_view("\0", 1)))
    if (!piece.empty()) ++n;
  return n;
}

// ---- Commit message ----

namespace {

// The prefix must be followed by one or more digits only: "T-12" passes, "T-" and "T-1a" do not.
bool id_of(std::string_view id, std::string_view prefix) {
  if (!id.starts_with(prefix) || id.size() == prefix.size()) return false;
  return std::all_of(id.begin() + static_cast<std::ptrdiff_t>(prefix.size()), id.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// word names the kind in the subject; pattern's first group is the id.
struct KindRule {
  std::string_view word;
  std::string_view pattern;
};

// The order matters: a path takes the first pattern that matches, and a path under .tev that none
// matches counts as an other file.
constexpr KindRule KINDS[] = {
    {"task", "^\\.tev/(?:tasks|reports)/(T-[0-9]+)"},
    {"proposal", "^\\.tev/proposals/(DX-[0-9]+)"},
    {"pin", "^\\.tev/pins/(PIN-[0-9]+)"},
    {"knowledge", "^\\.tev/knowledge/[^/]+/([A-Z]+-?[0-9]+)"},
    {"lab", "^\\.tev/labs/(L-[0-9]+)"},
    {"job", "^\\.tev/jobs/(JOB-[0-9]+)"},
    {"deploy", "^\\.tev/deploy/([^/]+)\\.md$"},
};
// Sizes the per-kind arrays in ledger_commit_message.
constexpr std::size_t KIND_COUNT = sizeof KINDS / sizeof KINDS[0];

// Compiled once, in KINDS order, so index k matches KINDS[k].
const std::vector<std::unique_ptr<rx::Regex>>& kind_rxs() {
  static const std::vector<std::unique_ptr<rx::Regex>> all = [] {
    std::vector<std::unique_ptr<rx::Regex>> v;
    for (const auto& k : KINDS) v.push_back(std::make_unique<rx::Regex>(k.pattern));
    return v;
  }();
  return all;
}

// Linear search, keeping the first-seen order.
void add_once(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

}  // namespace

// Filled on first use per folder and reused; an item with no or an empty title is listed under its
// id.
const ItemNames::Pairs& ItemNames::list(std::optional<Pairs>& cache, std::string_view sub) {
  if (!cache) {
    cache.emplace();
    for (const auto& item : store_.folder_items(sub)) {
      auto title = item.meta.get("title");
      cache->emplace_back(title && !title->empty() ? std::string(*title) : item.id, item.id);
    }
  }
  return *cache;
}

// Task titles come from the task file's front matter; DX- and PIN- ids from the cached folder
// lists; any other id has no title.
std::optional<std::string> ItemNames::title(std::string_view id) {
  if (id_of(id, "T-")) {
    auto path = ledger_write::task_path(store_, id);
    if (!path) return std::nullopt;
    auto text = store::read_text(*path);
    if (!text) return std::nullopt;
    auto title = store::parse_doc(*text).first.get("title");
    if (!title) return std::nullopt;
    return std::string(*title);
  }
  const Pairs* pairs = nullptr;
  if (id_of(id, "DX-"))
    pairs = &list(proposals_, "proposals");
  else if (id_of(id, "PIN-"))
    pairs = &list(pins_, "pins");
  if (!pairs) return std::nullopt;
  for (const auto& [title, item] : *pairs)
    if (item == id) return title;
  return std::nullopt;
}

ItemNames item_names(const store::Store& store) { return ItemNames(store); }

// For .tev/tasks/T-12.md, .tev/reports/T-12-x.md, .tev/proposals/DX-3.md and .tev/notes.txt the
// subject is "tev: ledger · 1 task, 1 proposal, 1 other file" and the body lists T-12, DX-3 and
// notes.txt.
Message ledger_commit_message(const std::vector<LedgerFile>& files, ItemNames& names) {
  std::vector<std::string> ids[KIND_COUNT];
  std::vector<std::string> other;
  for (const auto& f : files) {
    bool placed = false;
    for (std::size_t k = 0; k < KIND_COUNT && !placed; ++k)
      if (auto m = kind_rxs()[k]->find(f.path)) {
        add_once(ids[k], std::string(m->group(1)));
        placed = true;
      }
    if (!placed) add_once(other, f.path);
  }
  std::vector<std::string> parts, lines;
  for (std::size_t k = 0; k < KIND_COUNT; ++k) {
    if (ids[k].empty()) continue;
    const std::string_view word = KINDS[k].word;
    // "deploy" and "knowledge" never take an s: two tasks read "2 tasks", two deploys "2 deploy".
    const bool plural = ids[k].size() != 1 && word != "deploy" && word != "knowledge";
    parts.push_back(fmt::format("{} {}{}", ids[k].size(), word, plural ? "s" : ""));
    sort_utf16(ids[k]);
    for (const auto& id : ids[k]) {
      auto title = names.title(id);
      lines.push_back(title && !title->empty() ? fmt::format("- {} {}", id, *title) : fmt::format("- {}", id));
    }
  }
  if (!other.empty()) {
    parts.push_back(fmt::format("{} other {}", other.size(), other.size() == 1 ? "file" : "files"));
    sort_utf16(other);
    // The first five characters, ".tev/", are dropped from other paths in the body.
    for (const auto& path : other) lines.push_back(fmt::format("- {}", std::string_view(path).substr(std::min<std::size_t>(5, path.size()))));
  }
  Message msg;
  msg.subject = "tev: ledger · ";
  for (std::size_t i = 0; i < parts.size(); ++i) msg.subject += (i ? ", " : "") + parts[i];
  // At most 60 body lines; 75 lines give 60 and then "- … and 15 more".
  for (std::size_t i = 0; i < lines.size() && i < 60; ++i) msg.body += (i ? "\n" : "") + lines[i];
  if (lines.size() > 60) msg.body += fmt::format("\n- … and {} more", lines.size() - 60);
  return msg;
}

// ---- Where the commit is made ----

std::string main_at(const std::string& root, const std::string& branch) {
  // Returns the worktree path of the block holding "branch refs/heads/<branch>", or empty when
  // none holds it or git fails.
  Git list = git(root, {"worktree", "list", "--porcelain"});
  const std::string out = list.ok() ? list.out : std::string();
  const std::string wanted = "branch " + head_ref(branch);
  for (std::string_view block : split(out, "\n\n")) {
    const auto lines = split(block, "\n");
    if (std::find(lines.begin(), lines.end(), wanted) == lines.end()) continue;
    for (std::string_view line : lines)
      if (line.starts_with("worktree ")) return std::string(line.substr(9));
    // A matching block without a worktree line also gives empty.
    return {};
  }
  return {};
}

namespace {

// Empty and "." pieces are dropped, so "/a//b/./" equals "/a/b"; ".." is left as it stands.
std::pair<bool, std::vector<std::string_view>> components(std::string_view p) {
  std::vector<std::string_view> out;
  for (std::string_view piece : split(p, "/"))
    if (!piece.empty() && piece != ".") out.push_back(piece);
  return {p.starts_with('/'), out};
}

// No value when realpath fails, for example on a path that does not exist.
std::optional<std::string> canonical(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return std::nullopt;
  std::string out(r);
  std::free(r);
  return out;
}

}  // namespace

// Canonical paths are compared when both resolve; otherwise the paths as given.
bool same_dir(const std::string& a, const std::string& b) {
  auto ca = canonical(a), cb = canonical(b);
  if (ca && cb) return components(*ca) == components(*cb);
  return components(a) == components(b);
}

// Returns the first of the names whose git path exists under root, so a merge in progress reports
// "MERGE_HEAD".
std::optional<std::string> busy(const std::string& root) {
  static constexpr const char* NAMES[] = {"MERGE_HEAD",  "REBASE_HEAD",  "CHERRY_PICK_HEAD",
                                          "REVERT_HEAD", "rebase-merge", "rebase-apply"};
  // One git run answers for all six names (a line each); a run per name only when it does not.
  std::vector<std::string> args{"rev-parse"};
  for (const char* name : NAMES) {
    args.push_back("--git-path");
    args.push_back(name);
  }
  Git all = git(root, args);
  auto paths = split(all.out, "\n");
  // Drops the empty piece after git's final newline.
  if (!paths.empty() && paths.back().empty()) paths.pop_back();
  // Used only when git succeeded and printed one line per name; otherwise each name gets its own
  // run.
  const bool together = all.ok() && paths.size() == std::size(NAMES);
  for (std::size_t i = 0; i < std::size(NAMES); ++i) {
    const std::string path =
        together ? trimmed(paths[i]) : trimmed(git(root, {"rev-parse", "--git-path", NAMES[i]}).out);
    if (path.empty()) continue;
    if (exists(join(root, path))) return std::string(NAMES[i]);
  }
  return std::nullopt;
}

// Six base-62 digits of a 64-bit random number name the folder; an existing name draws again, any
// other mkdir error ends the search. The generator is seeded once per thread.
std::expected<std::string, std::string> temp_dir_in(const std::string& parent) {
  static constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  while (true) {
    std::uint64_t n = random();
    std::string name = "ledger-";
    for (int i = 0; i < 6; ++i) {
      name.push_back(ALPHABET[n % ALPHABET.size()]);
      n /= ALPHABET.size();
    }
    const std::string path = join(parent, name);
    if (::mkdir(path.c_str(), 0777) == 0) return path;
    if (errno != EEXIST) return std::unexpected(ledger_write::io_error(errno, "mkdtemp", path));
  }
}

// ---- Attempts ----

std::expected<json::Value, std::string> run_now(const std::string& state_dir, const std::string& repo_id,
                                                std::string_view by, int attempt, const Delays& delays) {
  // Held for the whole attempt, storing included, so two attempts for one repository never
  // overlap.
  auto lock = repo_lock(repo_id);
  std::lock_guard<std::mutex> held(*lock);

  json::Value record;
  auto found = store::repo_store(state_dir, repo_id);
  if (!found) {
    record = record_of(util::iso_from_ms(util::now_ms()), by, error_outcome("no such repo"), "", 0);
  } else {
    const store::Store& st = found->second;
    // The branch comes from the repository's "main" setting, "main" when unset or empty.
    std::string branch(st.config().get("main").value_or(""));
    if (branch.empty()) branch = "main";
    const std::string at = util::iso_from_ms(util::now_ms());
    std::string subject;
    std::size_t count = 0;
    auto outcome = attempt_outcome(state_dir, st, branch, subject, count);
    // Such failures leave no record; the error goes to the caller only.
    if (!outcome) return std::unexpected(outcome.error());
    record = record_of(at, by, *outcome, subject, count);
  }

  if (record["how"] == "postponed") {
    // Attempts 0 to 3 schedule the next one, so a repository can be postponed five times in all
    // before giving up; the postponed record is still returned.
    if (attempt < 4) schedule(state_dir, repo_id, by, delays.retry, attempt + 1, delays);
    return record;
  }
  if (auto stored = store_record(state_dir, repo_id, record); !stored) return std::unexpected(stored.error());
  return record;
}

void run_logged(const std::string& state_dir, const std::string& repo_id, std::string_view by, int attempt,
                const Delays& delays) {
  // Only failures are printed; successful records are already stored by run_now.
  auto r = run_now(state_dir, repo_id, by, attempt, delays);
  if (!r) {
    std::string line = fmt::format("tev-server: ledger commit of {}: {}\n", repo_id, r.error());
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

// ---- Triggers ----

bool automatic(const Setting& setting) {
  // TEV_LEDGER, else TEV_SO, decides when set, and only "true" turns it on, so "1" means off.
  // Otherwise TEV_AUTO, else TEV_TU_DONG, turns it off only when exactly "false"; unset means on.
  auto ledger = setting("TEV_LEDGER");
  if (!ledger) ledger = setting("TEV_SO");
  if (ledger) return *ledger == "true";
  auto on = setting("TEV_AUTO");
  if (!on) on = setting("TEV_TU_DONG");
  return !(on && *on == "false");
}

std::chrono::milliseconds period(const Setting& setting) {
  // Default 30 minutes; a value that is absent, unparsable, zero or not finite keeps it. "0.5"
  // gives 30000 ms, raised to 60000; "2000" gives 120000000, lowered to 86400000.
  static constexpr double DEFAULT_MS = 30 * 60000.0, MIN_MS = 60000.0, MAX_MS = 24 * 60 * 60000.0;
  auto text = setting("TEV_LEDGER_MINUTES");
  if (!text) text = setting("TEV_SO_PHUT");
  double ms = DEFAULT_MS;
  if (text) {
    auto minutes = store::decimal_number(utf8::trim(*text));
    if (minutes && std::isfinite(*minutes) && *minutes != 0) ms = *minutes * 60000.0;
  }
  // A tiny or negative period would commit every repository in a busy loop.
  ms = std::clamp(ms, MIN_MS, MAX_MS);
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(ms)));
}

// PERIODIC marks a repository while its attempt runs; Done's destructor clears the mark when the
// thread body ends, and a thread that could not start clears it at once. The count of threads
// started is returned.
std::size_t period_round(const std::string& state_dir, const Delays& delays) {
  std::size_t started = 0;
  for (const auto& row : store::repo_entries(state_dir)) {
    const std::string id = row.id;
    if (!PERIODIC.lock()->insert(id).second) continue;  // the previous round's attempt still runs
    bool ok = spawn_thread([state_dir, id, delays] {
      struct Done {
        std::string id;
        ~Done() { PERIODIC.lock()->erase(id); }
      } done{id};
      run_logged(state_dir, id, "periodic", 0, delays);
    });
    if (ok)
      ++started;
    else
      PERIODIC.lock()->erase(id);
  }
  return started;
}

// The loop sleeps before each round, so the first round comes one period after start; the thread
// never ends.
void start(const web::CtxPtr& ctx, const Setting& setting) {
  if (!automatic(setting)) return;
  const auto every = period(setting);
  const std::string state_dir = ctx->state_dir;
  spawn_thread([state_dir, every] {
    while (true) {
      std::this_thread::sleep_for(every);
      period_round(state_dir);
    }
  });
  TURN_END_BATCH.store(true);
}

// Ignored for a repository id that is not registered.
void turn_ended(const std::string& state_dir, const std::string& repo_id, const Delays& delays) {
  if (!TURN_END_BATCH.load()) return;
  const auto rows = store::repo_entries(state_dir);
  if (std::none_of(rows.begin(), rows.end(), [&](const store::RepoEntry& r) { return r.id == repo_id; })) return;
  schedule(state_dir, repo_id, "turn_end", delays.turn_end, 0, delays);
}

void schedule(const std::string& state_dir, const std::string& repo_id, std::string_view by,
              std::chrono::milliseconds delay, int attempt, const Delays& delays) {
  // Each call stores a fresh ticket, replacing any earlier one. With a 10 s delay and turns ending
  // at 0 s and 2 s, the first thread wakes at 10 s, finds the other ticket and exits, and the
  // second runs at 12 s; postponed retries are replaced the same way.
  const std::uint64_t ticket = TICKET.fetch_add(1);
  (*PENDING.lock())[repo_id] = ticket;
  bool ok = spawn_thread([state_dir, repo_id, by = std::string(by), delay, attempt, ticket, delays] {
    std::this_thread::sleep_for(delay);
    {
      auto pending = PENDING.lock();
      auto it = pending->find(repo_id);
      // A later schedule of the same repository replaced this one.
      if (it == pending->end() || it->second != ticket) return;
      pending->erase(it);
    }
    run_logged(state_dir, repo_id, by, attempt, delays);
  });
  // Only this call's own ticket is removed, so a later schedule stays pending.
  if (!ok) {
    auto pending = PENDING.lock();
    if (auto it = pending->find(repo_id); it != pending->end() && it->second == ticket) pending->erase(it);
  }
}

// True while an attempt for the repository waits out its delay.
bool pending(const std::string& repo_id) { return PENDING.lock()->contains(repo_id); }

// Renames each old name to its new one only when the old exists and the new does not; a failed
// rename is only printed.
void move_legacy_state(const std::string& state_dir) {
  for (const auto& [from, to] : {std::pair<const char*, const char*>{"so", "ledger-commit"}, {"so.jsonl", "ledger-commit.jsonl"}}) {
    const std::string old_path = join(state_dir, from), new_path = join(state_dir, to);
    if (!exists(old_path) || exists(new_path)) continue;
    if (::rename(old_path.c_str(), new_path.c_str()) != 0) {
      std::string line = fmt::format("[ledger-commit] cannot move {} to {}: {}\n", old_path, new_path, oserror::text(errno));
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }
}

// ---- Routes ----

web::Result commit_now(const web::Ctx& ctx, const web::Req&, const std::string& rid, const store::Store&,
                       const store::RepoEntry&) {
  // Runs in the request, waiting for the repository's lock; a postponed record is returned and a
  // retry scheduled.
  auto record = run_now(ctx.state_dir, rid, "manual", 0);
  if (!record) return std::unexpected(record.error());
  return web::json(*record);
}

web::Result release(const web::Ctx&, const web::Req& req, const std::string&, const store::Store& store,
                    const store::RepoEntry&) {
  // Task ids need "T-" and at least three digits; anything else answers 404.
  static const rx::Regex task_id("^T-[0-9]{3,}$");
  const std::string tid = req.params.size() >= 2 ? req.params[1] : std::string();
  if (!task_id.test(tid)) return web::fail("no such route", 404);

  const json::Value* summary = nullptr;
  const auto summaries = store.task_summaries();
  for (const auto& s : summaries)
    if (s.is_object() && s.contains("id") && s["id"] == tid) {
      summary = &s;
      break;
    }
  // 409 when the task is unknown, has no claim, or its claim is null.
  if (!summary || !summary->contains("claim") || (*summary)["claim"].is_null())
    return web::fail("this task has no claim", 409);
  const bool in_progress = summary->contains("status") && (*summary)["status"] == "in_progress";

  // When the file is missing nothing is written and the route still answers ok.
  const std::string path = join(store.dir, "tasks/" + tid + ".md");
  if (exists(path)) {
    auto text = ledger_write::read(path);
    if (!text) return std::unexpected(text.error());
    // The status changes to ready only when an exact "status: in_progress" line exists, but the
    // note says so whenever the summary was in progress.
    std::string edited = ledger_write::remove_field(*text, "claim");
    std::string suffix;
    if (in_progress) {
      bool has_line = false;
      each_line(edited, [&](std::string_view line) { has_line = has_line || line == "status: in_progress"; });
      if (has_line) {
        auto set = ledger_write::set_fields(edited, {{"status", "ready"}});
        if (!set) return std::unexpected(set.error());
        edited = std::move(*set);
      }
      suffix = ", in_progress → ready";
    }
    edited = ledger_write::append_to_section(
        edited, "Progress",
        fmt::format("- {} · tev · released lock{}: the owner released it on the web", ledger_write::today(), suffix));
    if (auto w = ledger_write::write_atomic(path, edited); !w) return std::unexpected(w.error());
  }
  return web::json(json::Value{{"ok", true}});
}

// Always 501.
web::Result clean_ledger(const web::Ctx&, const web::Req&, const std::string&, const store::Store&,
                         const store::RepoEntry&) {
  // The candidates come from the task ledger's clean-up view, which is not built yet;
  // move_to_ready does the rest once it is.
  return web::fail("not built yet", 501);
}

// Ids come from the body's "ids" array. Candidates are checked in order and only chosen ones with
// string ids are moved; the first failure returns its error, and tasks moved before it stay moved.
web::Result move_to_ready(const web::Ctx& ctx, const web::Req& req, const store::Store& store,
                          const std::vector<json::Value>& candidates) {
  auto body = req.json_body();
  if (!body) return std::unexpected(body.error());
  std::set<std::string> chosen;
  if (body->is_object())
    if (auto it = body->find("ids"); it != body->end() && it->is_array())
      for (const auto& v : *it) chosen.insert(proposals::js_string(v));
  const std::string author = fmt::format("{} (ledger cleanup: no session touched it for 12 hours)", ctx.user);
  json::Value moved = json::Value::array();
  for (const auto& c : candidates) {
    if (!c.is_object()) continue;
    auto id = c.find("id");
    if (id == c.end() || !id->is_string() || !chosen.contains(id->get<std::string>())) continue;
    const std::string tid = id->get<std::string>();
    if (auto set = ledger_write::set_task_status(store, tid, "ready", author, ""); !set)
      return std::unexpected(set.error());
    moved.push_back(tid);
  }
  return web::json(json::Value{{"moved", moved}});
}

}  // namespace ledger_commit
