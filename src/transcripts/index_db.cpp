/*
 * Keeps a SQLite index of Claude Code transcript files so that queries need not re-read them. The
 * process-wide DB lazily opens one Connection at the path that open() recorded, falling back to
 * memory. Every query takes DB.lock(), brings each named transcript up to date with update(), then
 * runs its SQL. update reads only the bytes past the stored done offset, parses each complete line
 * with simdjson, and lets an Indexer turn it into rows of files, turns, fts, runs, edits and
 * touches inside one transaction. Stored turn offsets let turns() and turn_lines() read just a
 * range of a file.
 */
#include "transcripts/index_db.hpp"

#include "base/rx.hpp"
#include "base/utf8.hpp"
#include "frame/app.hpp"
#include "frame/util.hpp"
#include "housekeeping/claude_account.hpp"
#include "housekeeping/session_names.hpp"
#include "ledger/store.hpp"
#include "monitor/monitor.hpp"

#include <fmt/format.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fcntl.h>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace index_db {

// Executed whole at every open, inside the set-up transaction. `if not exists` leaves a current
// file untouched; after a version change the tables were dropped just before, so they are made
// anew. fts keeps path and idx unindexed, so only the text is searched.
const char* const SCHEMA =
    "\n"
    "create table if not exists files(path text primary key, session text, cwd text, branch text, size int, done int,\n"
    "  title text, first_ts text, last_ts text, turns int, preview text, last_prompt text);\n"
    "create table if not exists turns(path text, idx int, off int, ts text, by text, preview text, primary key(path, "
    "idx));\n"
    "create table if not exists edits(path text, idx int, file text, tool text, added int, removed int, ts text);\n"
    "create index if not exists edits_path on edits(path, file);\n"
    "create table if not exists dirs(name text primary key, cwd text);\n"
    "create table if not exists touches(path text, idx int, task text, tool text, ts text);\n"
    "create table if not exists runs(path text, id text primary key, ts text, cmd text, done_ts text, err int, pass "
    "int, fail int);\n"
    "create index if not exists runs_path on runs(path);\n"
    "create virtual table if not exists fts using fts5(path unindexed, idx unindexed, text, tokenize=\"unicode61 "
    "remove_diacritics 2\");\n";

Db DB;
// Must be recorded before the first DB.connection(). The connection is opened once with whatever
// PATH holds at that moment, and with nothing recorded the index lives in memory.
RecordedPath PATH;

// ---- statements ----

Stmt::~Stmt() {
  // A Stmt without a handle, from a failed prepare, holds nothing. Owned handles are finalized.
  // Cached ones stay in the connection's cache, so they are only reset and unbound, which leaves
  // them clean for the next caller of cached().
  if (!st_) return;
  if (owned_) {
    sqlite3_finalize(st_);
  } else {
    // Because a cached handle is shared, a second Stmt for the same SQL must not be alive at the
    // same time. Callers keep each one inside a short scope or a single expression.
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
}

Stmt& Stmt::bind(int i, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view only has to live through this call.
  // Binds on an empty Stmt are ignored, and each bind returns the same Stmt for chaining.
  if (st_) sqlite3_bind_text64(st_, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}
Stmt& Stmt::bind(int i, std::int64_t v) {
  if (st_) sqlite3_bind_int64(st_, i, v);
  return *this;
}
Stmt& Stmt::bind(int i, double v) {
  if (st_) sqlite3_bind_double(st_, i, v);
  return *this;
}
Stmt& Stmt::bind_null(int i) {
  if (st_) sqlite3_bind_null(st_, i);
  return *this;
}
// An absent value binds SQL NULL.
Stmt& Stmt::bind(int i, const std::optional<double>& v) { return v ? bind(i, *v) : bind_null(i); }
Stmt& Stmt::bind(int i, const std::optional<std::string>& v) {
  return v ? bind(i, std::string_view(*v)) : bind_null(i);
}

// An empty Stmt steps to SQLITE_MISUSE, which is neither a row nor done, so loops over rows end at
// once.
int Stmt::step() { return st_ ? sqlite3_step(st_) : SQLITE_MISUSE; }

std::string Stmt::text(int col) const {
  // A NULL column gives the empty text. The length comes from the byte count, so text that holds
  // NUL bytes is kept whole.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  if (!p) return {};
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, col)));
}
std::int64_t Stmt::integer(int col) const { return sqlite3_column_int64(st_, col); }
bool Stmt::is_null(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

// ---- the connection ----

struct Connection::Scratch {
  // Per-connection buffers reused by every update, so indexing many files does not allocate per
  // file. Only one update uses them at a time, as long as callers hold the Db lock, as every query
  // here does.
  simdjson::dom::parser parser;
  // Transcript bytes with simdjson's padding after them; not zero-filled when grown.
  struct Bytes {
    std::unique_ptr<char[]> data;
    std::size_t cap = 0;
    // Room for n bytes, keeping the first `keep`.
    void reserve(std::size_t n, std::size_t keep) {
      // Never shrinks here. A buffer grown by a huge line is released by replacing the whole Bytes
      // instead.
      if (n <= cap) return;
      // The new bytes are left uninitialised. Only the first `keep` bytes are copied; the rest are
      // written by reads before they are used.
      auto d = std::make_unique_for_overwrite<char[]>(n);
      if (keep) std::memcpy(d.get(), data.get(), keep);
      data = std::move(d);
      cap = n;
    }
  } buf;
  std::string joined;     // tool result texts for the test counts
  std::vector<std::string_view> pieces;
  // A deque, because adding to it keeps earlier strings in place, so the views in pieces that
  // point into them stay valid.
  std::deque<std::string> owned;
  // Holds the re-written text of a line that needed the general parser, reused from line to line.
  std::string fallback;   // a line re-written after the slow parse
};

Connection::Scratch& Connection::scratch() {
  // Made on first use, so a connection that never indexes pays nothing for the parser.
  if (!scratch_) scratch_ = std::make_unique<Scratch>();
  return *scratch_;
}

Connection::~Connection() {
  for (auto& [sql, st] : cache_) sqlite3_finalize(st);
  if (db_) sqlite3_close_v2(db_);
}

Stmt Connection::cached(const std::string& sql) {
  // Statements are keyed by their exact SQL text. A failed prepare is not cached: it returns an
  // empty Stmt, and the next call tries again.
  if (auto it = cache_.find(sql); it != cache_.end()) return Stmt(it->second, false);
  sqlite3_stmt* st = nullptr;
  // SQLITE_PREPARE_PERSISTENT tells SQLite that the statement will be kept and reused.
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, nullptr) !=
          SQLITE_OK ||
      !st) {
    sqlite3_finalize(st);
    return Stmt();
  }
  cache_.emplace(sql, st);
  return Stmt(st, false);
}

Stmt Connection::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  // For SQL built per call, such as lists of "?" marks of varying length, which would only fill
  // the cache. The Stmt finalizes the statement when it goes away.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK || !st) {
    sqlite3_finalize(st);
    return Stmt();
  }
  return Stmt(st, true);
}

bool Connection::exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

namespace {

// NOMUTEX gives the connection no locking of its own, so every use must go through Db's mutex.
constexpr int OPEN_FLAGS = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

// Opens `name`; the handle, or the library's error text.
std::expected<sqlite3*, std::string> raw_open(const std::string& name) {
  // c_str() would cut the name at the NUL and open some other file.
  if (name.find('\0') != std::string::npos) return std::unexpected("the path holds a NUL byte");
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, OPEN_FLAGS, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite may hand back a handle even when opening fails, so its message is taken before the
    // handle is closed.
    std::string err = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return std::unexpected(err);
  }
  return db;
}

std::string errmsg(sqlite3* db) { return sqlite3_errmsg(db); }

// The steps after opening: WAL, file modes, the version check, the schema. Gives the
// schema's error text when the database refuses it.
std::optional<std::string> prepare_schema(sqlite3* db, const std::optional<std::string>& path) {
  sqlite3_exec(db, "pragma journal_mode = wal", nullptr, nullptr, nullptr);
  // The index can be rebuilt from the transcripts: with WAL, syncing at checkpoints only
  // keeps it consistent and spares an fsync per update.
  sqlite3_exec(db, "pragma synchronous = normal", nullptr, nullptr, nullptr);
  // The database, WAL and shared-memory files are each made owner-only. For a file that does not
  // exist yet, chmod fails, and that failure is ignored.
  if (path)
    for (const char* suffix : {"", "-wal", "-shm"}) ::chmod((*path + suffix).c_str(), 0600);
  // A user_version that cannot be read stays -1 and is then compared like an older version.
  int version = -1;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "pragma user_version", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    version = sqlite3_column_int(st, 0);
  sqlite3_finalize(st);
  // One transaction for the whole set-up: one sync instead of one per statement.
  sqlite3_exec(db, "begin", nullptr, nullptr, nullptr);
  if (version < SCHEMA_VERSION) {
    // An older file loses every table and row. update rebuilds them from the transcripts as
    // queries name them.
    for (const char* t : {"files", "turns", "edits", "dirs", "fts", "touches", "runs"})
      sqlite3_exec(db, fmt::format("drop table if exists {}", t).c_str(), nullptr, nullptr, nullptr);
    sqlite3_exec(db, fmt::format("pragma user_version = {}", SCHEMA_VERSION).c_str(), nullptr, nullptr, nullptr);
  }
  // On failure the rollback also undoes the drops and the version bump above, so the file stays as
  // it was.
  if (sqlite3_exec(db, SCHEMA, nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::string err = errmsg(db);
    sqlite3_exec(db, "rollback", nullptr, nullptr, nullptr);
    return err;
  }
  // A failed commit counts as a refusal too, so open then moves the file aside.
  if (sqlite3_exec(db, "commit", nullptr, nullptr, nullptr) != SQLITE_OK) return errmsg(db);
  return std::nullopt;
}

void say(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

}  // namespace

std::unique_ptr<Connection> Connection::open(const std::optional<std::string>& path) {
  std::unique_ptr<Connection> c(new Connection());
  if (path) {
    // A file that refuses the schema would stop every start: it is moved aside (kept for
    // a look) and a fresh file made; a second refusal keeps the index in memory.
    for (int attempt = 0; attempt < 2 && !c->db_; ++attempt) {
      // A file that SQLite cannot open at all is not moved. The message is printed and the index
      // falls back to memory.
      auto db = raw_open(*path);
      if (!db) {
        say(fmt::format("tev-server: index {}: {}; kept in memory", *path, db.error()));
        break;
      }
      auto refused = prepare_schema(*db, path);
      // A file that took the schema becomes the connection, and memory_ false marks the index as
      // file-backed.
      if (!refused) {
        c->db_ = *db;
        c->memory_ = false;
        break;
      }
      sqlite3_close_v2(*db);
      // The refused file is renamed to its path plus ".broken-" and the current time in
      // milliseconds.
      std::string aside = fmt::format("{}.broken-{}", *path, util::now_ms());
      // Only the first refusal moves the file. Its WAL and shared-memory files go with it, so no
      // old WAL is left beside the fresh file. The loop then opens a fresh file at the path.
      if (attempt == 0 && ::rename(path->c_str(), aside.c_str()) == 0) {
        for (const char* suffix : {"-wal", "-shm"}) ::rename((*path + suffix).c_str(), (aside + suffix).c_str());
        say(fmt::format("tev-server: index {}: {}; moved aside to {}", *path, *refused, aside));
        continue;
      }
      // A second refusal, or a rename that fails, leaves the index in memory for this process.
      say(fmt::format("tev-server: index {}: {}; kept in memory", *path, *refused));
      break;
    }
  }
  if (!c->db_) {
    // Failing to open or set up even an in-memory database throws; this is the only way open
    // fails.
    auto db = raw_open(":memory:");
    if (!db) throw std::runtime_error("in-memory SQLite");
    // The recorded file keeps private modes even when the index falls back to memory.
    if (prepare_schema(*db, path)) {
      sqlite3_close_v2(*db);
      throw std::runtime_error("index schema");
    }
    c->db_ = *db;
    c->memory_ = true;
  }
  return c;
}

bool RecordedPath::record(std::string path) {
  // The first recorded path wins; later calls leave it unchanged and return false.
  std::lock_guard lk(mu_);
  if (path_) return false;
  path_ = std::move(path);
  return true;
}

std::optional<std::string> RecordedPath::get() const {
  std::lock_guard lk(mu_);
  return path_;
}

Connection& Db::connection() {
  // call_once opens the connection on the first call from any thread. Every later call, and any
  // call racing with it, gets the same connection.
  std::call_once(once_, [this] { conn_ = Connection::open(PATH.get()); });
  return *conn_;
}

Db::Lock Db::lock() {
  // The connection is opened before the mutex is taken, so a first open does not run under the Db
  // lock. The returned Lock holds both the mutex and the connection.
  Connection& c = connection();
  return Lock(std::unique_lock(mu_), c);
}

void open(const std::string& state_dir) {
  PATH.record(state_dir + "/tev.sqlite.core");
  // Opening now puts the schema check, any move aside and any fallback message at start-up rather
  // than at the first query.
  DB.connection();

  // Naming is on unless the TEV_NAME_SESSIONS setting is exactly "false" or the process is
  // view-only.
  const bool naming = app::setting("TEV_NAME_SESSIONS").value_or("") != "false" && !monitor::view_only();
  auto namer = std::make_unique<session_names::SessionNames>();
  namer->path = state_dir + "/session-names.json";
  // Only with naming on does the namer get a program: the claude found on PATH, else the bare
  // name, with a 60-second limit.
  if (naming)
    namer->haiku = session_names::Haiku{util::find_on_path("claude").value_or("claude"), state_dir,
                                        std::chrono::seconds(60)};
  // Saved names are read in both cases.
  namer->queue.names = session_names::read_names(namer->path);
  session_names::set(std::move(namer));
}

// ---- shared helpers ----

std::string marks(std::size_t n) {
  // Gives n comma-separated "?" marks: "?,?,?" for 3, and the empty text for 0. Every caller here
  // returns before building SQL for an empty list.
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out.push_back(',');
    out.push_back('?');
  }
  return out;
}

json::Value sql_value(sqlite3_stmt* st, int col) {
  // Maps a column by its stored type. Integers stay exact, non-finite floats become null, and text
  // is made valid UTF-8. A blob becomes an array of byte values, so bytes 1 and 255 give [1,255].
  switch (sqlite3_column_type(st, col)) {
    case SQLITE_INTEGER: return sqlite3_column_int64(st, col);
    case SQLITE_FLOAT: {
      double d = sqlite3_column_double(st, col);
      if (!std::isfinite(d)) return nullptr;
      return json::number(d);
    }
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
      return utf8::lossy(std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(st, col))));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st, col));
      int n = sqlite3_column_bytes(st, col);
      json::Value arr = json::Value::array();
      for (int i = 0; i < n; ++i) arr.push_back(static_cast<int>(p[i]));
      return arr;
    }
    default: return nullptr;
  }
}

// A member name that comes first in the string walk: a canonical decimal number that fits in
// 32 bits. Unlike an ECMAScript array index, 4294967295 counts too.
static bool u32_key(std::string_view key, std::uint32_t* index) {
  return json::decimal_key(key, 0xFFFFFFFFull, index);
}

void strings(const json::Value& v, std::vector<std::string>& out) {
  // Collects every string depth first; numbers, booleans and null add nothing. For
  // {"b":"x","2":"y","a":"z","1":"w"} the order is w, y, x, z.
  if (v.is_string()) {
    out.push_back(v.get<std::string>());
  } else if (v.is_array()) {
    for (const auto& e : v) strings(e, out);
  } else if (v.is_object()) {
    // (index or 2^32 + position) orders numbered members first, then the rest as written.
    std::vector<std::pair<std::uint64_t, const json::Value*>> order;
    std::uint64_t pos = 0;
    for (auto it = v.begin(); it != v.end(); ++it, ++pos) {
      std::uint32_t idx;
      order.emplace_back(u32_key(it.key(), &idx) ? idx : (1ull << 32) + pos, &it.value());
    }
    std::stable_sort(order.begin(), order.end(), [](auto& a, auto& b) { return a.first < b.first; });
    for (const auto& [k, m] : order) strings(*m, out);
  }
}

namespace {

const std::string& ws() {
  // A bracketed character class of the regex library's white space, used to build patterns.
  static const std::string s = fmt::format("[{}]", rx::WS);
  return s;
}

bool is_ws(char32_t c) { return utf8::is_white_space(c); }

}  // namespace

std::string clean_name(std::string_view text) {
  static const rx::Regex label(
      fmt::format("^(?:session{0}+|chat{0}+)?(tên|title|name)(?!\\p{{L}})[\\p{{L}} ]{{0,24}}:{0}*", ws()),
      rx::CASELESS);
  static const rx::Regex runs(ws() + "+");

  // The name is taken from the first line that is not blank after trimming; all-blank text leaves
  // t empty.
  std::string t;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view piece = utf8::trim(text.substr(i, j - i));
    if (!piece.empty()) {
      t = std::string(piece);
      break;
    }
    i = j + 1;
  }
  // A leading label is cut, ignoring case. "Title: Fix login" and "Session name: Fix login" both
  // keep "Fix login".
  if (auto m = label.find(t)) t.erase(m->start(), m->end() - m->start());

  auto quote = [](char32_t c) {
    return c == '"' || c == '\'' || c == U'\u201C' || c == U'\u201D' || c == U'\u2018' || c == U'\u2019' ||
           c == U'\u00AB' || c == U'\u00BB' || c == '`' || c == '*';
  };
  std::size_t start = 0;
  // Leading quotes, "#", backticks, asterisks and white space are skipped one code point at a
  // time.
  while (start < t.size()) {
    std::size_t k = start;
    char32_t c = utf8::next(t, k);
    if (!(quote(c) || c == '#' || is_ws(c))) break;
    start = k;
  }
  // Code point starts, to walk back from the end.
  std::vector<std::size_t> starts;
  for (std::size_t k = start; k < t.size();) {
    starts.push_back(k);
    utf8::next(t, k);
  }
  std::size_t stop = t.size();
  // Trailing quotes, full stops and white space are removed, but "#" is not. With both ends
  // trimmed, Title: "Fix login bug". becomes Fix login bug.
  while (!starts.empty()) {
    std::size_t k = starts.back();
    std::size_t kk = k;
    char32_t c = utf8::next(t, kk);
    if (!(quote(c) || c == '.' || c == U'\u3002' || is_ws(c))) break;
    stop = k;
    starts.pop_back();
  }
  // Inner runs of white space become one space, before trimming and the cut to 80 by
  // transcripts::js_slice.
  std::string mid = runs.replace_all(std::string_view(t).substr(start, stop - start), " ");
  return transcripts::js_slice(utf8::trim(mid), 80);
}

std::string like_escape(std::string_view text) {
  // Puts a backslash before each backslash, % and _, for use with LIKE ... escape. a_b% becomes
  // a\_b\%, so each of these characters matches only itself.
  std::string out;
  out.reserve(text.size() + 4);
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::optional<std::string> file(const std::vector<SessionRow>& rows, std::string_view sid) {
  // The first row whose session id equals sid, or whose path ends in "/sid.jsonl", wins, so the
  // order of rows decides between duplicates.
  std::string tail = fmt::format("/{}.jsonl", sid);
  for (const auto& r : rows)
    if (r.session == sid || r.path.ends_with(tail)) return r.path;
  return std::nullopt;
}

// ---- test counts and task mentions ----

TestCounts test_counts(std::string_view text) {
  // The word must end at an ASCII word boundary ("5 passengers" is no count).
  static constexpr std::string_view B =
      "(?:(?<=[0-9A-Za-z_])(?![0-9A-Za-z_])|(?<![0-9A-Za-z_])(?=[0-9A-Za-z_]))";
  // Only the first match of each pattern counts. "12 passed, 3 failed" gives pass 12 and fail 3,
  // "1 failure" gives fail 1, and "5 passengers" gives no pass.
  static const rx::Regex pass(fmt::format("([0-9]+){}+pass(?:ed|ing)?{}", ws(), B), rx::CASELESS);
  static const rx::Regex fail(fmt::format("([0-9]+){}+fail(?:ed|ing|ures?)?{}", ws(), B), rx::CASELESS);
  auto number = [](const rx::Regex& re, std::string_view t) -> std::optional<double> {
    auto m = re.find(t);
    if (!m) return std::nullopt;
    double v = 0;
    // Digits are accumulated into a double, so a long digit run cannot overflow, only lose
    // precision.
    for (char c : m->group(1)) v = v * 10 + (c - '0');
    return v;
  };
  return TestCounts{number(pass, text), number(fail, text)};
}

std::vector<std::string> task_mentions_in(const std::vector<std::string_view>& texts, std::string_view cwd) {
  // Group 1 is the path before ".tev/tasks/", holding no white space, quotes or shell characters.
  // Group 2 is the id: "T-" and at least three digits.
  static const rx::Regex re(
      fmt::format("([^{}\"'`=<>|;&(),\\\\]*)\\.tev/tasks/(T-[0-9]{{3,}})\\.md", rx::WS));
  static constexpr std::string_view NEEDLE = ".tev/tasks/T-";
  std::string inside;
  if (!cwd.empty()) {
    std::string_view c = cwd;
    while (c.ends_with('/')) c.remove_suffix(1);
    inside = std::string(c) + "/";
  }
  std::vector<std::string> ids;
  for (std::string_view t : texts) {
    // No match can span two texts (a match holds no white space), so each is searched alone.
    if (t.size() < NEEDLE.size() || !memmem(t.data(), t.size(), NEEDLE.data(), NEEDLE.size())) continue;
    for (const auto& m : re.find_all(t)) {
      std::string_view before = m.group(1);
      while (before.starts_with("./")) before.remove_prefix(2);
      // A mention counts only when the path before it, after leading "./" pieces are dropped, is
      // empty or exactly the cwd with its slash. With cwd /r, "cat /r/.tev/tasks/T-012.md" and
      // "./.tev/tasks/T-012.md" count, but "/other/.tev/tasks/T-012.md" does not.
      if (!(before.empty() || (!cwd.empty() && before == inside))) continue;
      std::string id(m.group(2));
      // Each id is kept once, in the order it was first seen.
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
    }
  }
  return ids;
}

std::vector<std::string> task_mentions(const json::Value& input, std::string_view cwd) {
  std::vector<std::string> all;
  strings(input, all);
  std::vector<std::string_view> views(all.begin(), all.end());
  return task_mentions_in(views, cwd);
}

// ---- the update ----

namespace {

namespace sj = simdjson::dom;
using El = sj::element;
using OptEl = std::optional<El>;

// Its columns must stay in the order in which update reads them into a FileRow.
const std::string LOAD_SQL =
    "select session, cwd, branch, size, done, title, first_ts, last_ts, turns, preview, last_prompt from files where "
    "path = ?";
const std::string FILE_SQL = "insert or replace into files values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
const std::string TURN_SQL = "insert or replace into turns values (?, ?, ?, ?, ?, ?)";
const std::string FTS_SQL = "insert into fts values (?, ?, ?)";
// Completes the runs row that a Bash tool_use made, found by the tool_use id.
const std::string RUN_DONE_SQL = "update runs set done_ts = ?, err = ?, pass = ?, fail = ? where id = ?";
const std::string EDIT_SQL = "insert into edits values (?, ?, ?, ?, ?, ?, ?)";
// id is the primary key, and `or ignore` keeps the first row for an id already stored. The four
// result columns stay null until RUN_DONE_SQL fills them.
const std::string RUN_SQL = "insert or ignore into runs values (?, ?, ?, ?, null, null, null, null)";
const std::string TOUCH_SQL = "insert into touches values (?, ?, ?, ?, ?)";

OptEl at(El e, std::string_view key) {
  // Gives the member `key` of an object, or nothing for a missing member or a value that is not an
  // object. The optional overload lets look-ups chain through missing parents.
  sj::object o;
  if (e.get_object().get(o) != simdjson::SUCCESS) return std::nullopt;
  El v;
  if (o.at_key(key).get(v) != simdjson::SUCCESS) return std::nullopt;
  return v;
}
OptEl at(OptEl e, std::string_view key) { return e ? at(*e, key) : std::nullopt; }

std::optional<std::string_view> str(OptEl e) {
  std::string_view s;
  if (!e || e->get_string().get(s) != simdjson::SUCCESS) return std::nullopt;
  return s;
}

bool is(OptEl e, std::string_view s) {
  auto v = str(e);
  return v && *v == s;
}

// A missing member, or one that is not a string, gives the empty text, so callers cannot tell it
// apart from "".
std::string_view nonempty(OptEl e) { return str(e).value_or(std::string_view()); }

// A missing member counts as null.
bool is_null(OptEl e) { return !e || e->type() == sj::element_type::NULL_VALUE; }

bool truthy(OptEl e) {
  // Follows ECMAScript truthiness. Zero, NaN, the empty string, false, null and a missing member
  // are false; every array and object, empty or not, is true.
  if (!e) return false;
  switch (e->type()) {
    case sj::element_type::NULL_VALUE: return false;
    case sj::element_type::BOOL: return bool(*e);
    case sj::element_type::INT64: return int64_t(*e) != 0;
    case sj::element_type::UINT64: return uint64_t(*e) != 0;
    case sj::element_type::DOUBLE: {
      double d = double(*e);
      return d != 0 && !std::isnan(d);
    }
    case sj::element_type::STRING: return !std::string_view(*e).empty();
    default: return true;
  }
}

void append_js_string(std::string& out, El e) {
  // Unlike ECMAScript String(), null adds nothing, even at the top level. Nested arrays are joined
  // by commas without brackets, and objects give "[object Object]". The 32-byte buffer holds the
  // digits of any 64-bit integer.
  char buf[32];
  switch (e.type()) {
    case sj::element_type::NULL_VALUE: break;
    case sj::element_type::BOOL: out += bool(e) ? "true" : "false"; break;
    case sj::element_type::INT64: out.append(buf, std::to_chars(buf, buf + sizeof buf, int64_t(e)).ptr); break;
    case sj::element_type::UINT64: out.append(buf, std::to_chars(buf, buf + sizeof buf, uint64_t(e)).ptr); break;
    case sj::element_type::DOUBLE: out += json::float_text(double(e)); break;
    case sj::element_type::STRING: out += std::string_view(e); break;
    case sj::element_type::ARRAY: {
      bool first = true;
      for (El x : sj::array(e)) {
        if (!first) out.push_back(',');
        first = false;
        append_js_string(out, x);
      }
      break;
    }
    case sj::element_type::OBJECT: out += "[object Object]"; break;
  }
}

std::string js_string(El e) {
  // A string element is copied straight out, skipping the append path.
  if (e.type() == sj::element_type::STRING) return std::string(std::string_view(e));
  std::string out;
  append_js_string(out, e);
  return out;
}

json::Value to_value(El e) {
  // Makes a full copy in the general JSON type. In an object with a repeated key, the later value
  // wins.
  switch (e.type()) {
    case sj::element_type::NULL_VALUE: return nullptr;
    case sj::element_type::BOOL: return bool(e);
    case sj::element_type::INT64: return int64_t(e);
    case sj::element_type::UINT64: return uint64_t(e);
    case sj::element_type::DOUBLE: return double(e);
    case sj::element_type::STRING: return std::string(std::string_view(e));
    case sj::element_type::ARRAY: {
      json::Value arr = json::Value::array();
      for (El x : sj::array(e)) arr.push_back(to_value(x));
      return arr;
    }
    case sj::element_type::OBJECT: {
      json::Value obj = json::Value::object();
      for (auto field : sj::object(e)) obj[std::string(field.key)] = to_value(field.value);
      return obj;
    }
  }
  return nullptr;
}

// Every string inside an element, object members in ECMAScript own-key order.
void collect_strings(El e, std::vector<std::string_view>& out) {
  // The views point into the parser's current document and stay valid only until the parser parses
  // again.
  switch (e.type()) {
    case sj::element_type::STRING: out.push_back(std::string_view(e)); break;
    case sj::element_type::ARRAY:
      for (El x : sj::array(e)) collect_strings(x, out);
      break;
    case sj::element_type::OBJECT: {
      sj::object o(e);
      bool indexed = false;
      for (auto field : o)
        if (u32_key(field.key, nullptr)) indexed = true;
      // Without any numbered key, the written order is already own-key order, so the sort is
      // skipped.
      if (!indexed) {
        for (auto field : o) collect_strings(field.value, out);
        break;
      }
      std::vector<std::pair<std::uint64_t, El>> order;  // (index or 2^32 + position, value)
      std::uint64_t pos = 0;
      for (auto field : o) {
        std::uint32_t idx;
        order.emplace_back(u32_key(field.key, &idx) ? idx : (1ull << 32) + pos, field.value);
        ++pos;
      }
      std::stable_sort(order.begin(), order.end(), [](auto& a, auto& b) { return a.first < b.first; });
      for (auto& [k, v] : order) collect_strings(v, out);
      break;
    }
    default: break;
  }
}

// File offsets below 2^63 keep their value; SQLite stores signed 64-bit integers.
std::int64_t as_int(std::uint64_t v) { return static_cast<std::int64_t>(v); }

// Whether a text may hold a test count: "pass" or "fail" in any case ("s" also as the long
// s, which caseless matching takes for it). Most tool output holds neither, and the word
// never spans two of the texts that are joined for the count.
bool may_count(std::string_view t) {
  // OR-ing with 0x20 lower-cases ASCII letters for the compare.
  auto lower = [](char c) { return static_cast<char>(c | 0x20); };
  auto s_at = [&](std::size_t& i) {
    if (i < t.size() && lower(t[i]) == 's') return ++i, true;
    if (i + 1 < t.size() && t[i] == '\xC5' && t[i + 1] == '\xBF') return i += 2, true;
    return false;
  };
  // The loop needs four bytes from each start. "fail" matches in any case, and "pass" needs two s,
  // so "3 FAILED" gives true and "paste" gives false. A true answer only lets test_counts run, and
  // it may still find nothing.
  for (std::size_t i = 0; i + 3 < t.size(); ++i) {
    char c = lower(t[i]);
    if (c != 'p' && c != 'f') continue;
    if (lower(t[i + 1]) != 'a') continue;
    if (c == 'f') {
      if (lower(t[i + 2]) == 'i' && lower(t[i + 3]) == 'l') return true;
      continue;
    }
    std::size_t k = i + 2;
    if (s_at(k) && s_at(k)) return true;
  }
  return false;
}

struct Indexer {
  // Holds the state of one update of one file. The FileRow is carried forward from the stored row.
  // pending_edits maps a tool_use id to the edit tool's name, so a later result can record which
  // tool made the change. It lives for a single update call, so a result whose tool_use came in an
  // earlier call is recorded as Edit.
  Connection& c;
  const std::string& path;
  FileRow row;
  std::unordered_map<std::string, std::string> pending_edits;
  Connection::Scratch& s;

  void turn(std::int64_t idx, std::uint64_t off, std::string_view ts, std::string_view by, std::string_view text) {
    // Writes one row per turn: its index, the byte offset of the line that opened it (where
    // lines_of_turns starts reading), its time, its kind, and the first 200 characters of its text
    // by transcripts::js_slice.
    c.cached(TURN_SQL)
        .bind(1, path)
        .bind(2, idx)
        .bind(3, as_int(off))
        .bind(4, ts)
        .bind(5, by)
        .bind(6, transcripts::js_slice(text, 200))
        .step();
  }

  std::optional<transcripts::TurnStart> start_of(El e, OptEl content) {
    // Meta lines, and user lines holding any tool_result block, never open a turn. Otherwise
    // transcripts::turn_start decides, given a copy built from a fixed "user" type plus the
    // content, isCompactSummary and origin keys only.
    if (truthy(at(e, "isMeta"))) return std::nullopt;
    sj::array blocks;
    if (content && content->get_array().get(blocks) == simdjson::SUCCESS)
      for (El b : blocks)
        if (is(at(b, "type"), "tool_result")) return std::nullopt;
    // A small copy with only the keys that decide a turn start.
    json::Value line = json::Value::object();
    line["type"] = "user";
    if (OptEl m = at(e, "message")) {
      json::Value msg = json::Value::object();
      if (content) msg["content"] = to_value(*content);
      line["message"] = std::move(msg);
    }
    if (OptEl v = at(e, "isCompactSummary")) line["isCompactSummary"] = to_value(*v);
    if (OptEl v = at(e, "origin")) line["origin"] = to_value(*v);
    return transcripts::turn_start(line);
  }

  void line(El e, std::uint64_t off) {
    if (e.type() != sj::element_type::OBJECT) return;  // carries none of the keys read
    auto get = [&](std::string_view k) { return at(e, k); };
    // Sidechain lines add nothing at all, not even timestamps.
    if (truthy(get("isSidechain"))) return;
    std::string_view ts = nonempty(get("timestamp"));
    // first_ts is the first non-empty timestamp seen across all updates of the file, and last_ts
    // the latest. Session id, branch and AI title take the last non-empty value; cwd takes the
    // first.
    if (!ts.empty()) {
      if (row.first_ts.empty()) row.first_ts = ts;
      row.last_ts = ts;
    }
    if (auto v = nonempty(get("sessionId")); !v.empty()) row.session = v;
    if (row.cwd.empty())
      if (auto v = nonempty(get("cwd")); !v.empty()) row.cwd = v;
    if (auto v = nonempty(get("gitBranch")); !v.empty()) row.branch = v;
    std::string_view type = nonempty(get("type"));
    if (type == "ai-title")
      if (auto v = nonempty(get("aiTitle")); !v.empty()) row.title = v;

    OptEl content = at(get("message"), "content");
    if (type == "user") {
      if (auto start = start_of(e, content)) {
        // BY is indexed by TurnKind's value, so its order must match the enum's: human, system,
        // compact.
        static constexpr const char* BY[] = {"human", "system", "compact"};
        std::string text = std::move(start->text);
        // Human prompts lose the tev line and attachment text before they are stored, searched or
        // shown.
        if (start->kind == transcripts::TurnKind::Human) text = transcripts::drop_attach(transcripts::drop_tev_line(text));
        turn(row.turns, off, ts, BY[static_cast<int>(start->kind)], text);
        // A turn with empty text still gets its turns row, but no fts row.
        if (!text.empty()) insert_fts(c, path, row.turns, text);
        if (start->kind == transcripts::TurnKind::Human) {
          row.last_prompt = transcripts::js_slice(text, 300);
          // preview keeps the file's first human prompt and last_prompt the newest, both cut to
          // 300.
          if (row.preview.empty()) row.preview = row.last_prompt;
        }
        ++row.turns;
        return;
      }
    }
    // A user or assistant line before any turn opens turn 0 as a "system" turn with empty text, so
    // later lines have a turn to belong to. The line itself is not read further.
    if (row.turns == 0 && (type == "user" || type == "assistant")) {
      turn(0, off, ts, "system", "");
      row.turns = 1;
      return;
    }
    // Lines that open no turn belong to the turn opened last.
    const std::int64_t cur = row.turns - 1;
    sj::array blocks;
    const bool has_blocks = content && content->get_array().get(blocks) == simdjson::SUCCESS;

    if (type == "attachment") {
      OptEl a = get("attachment");
      // A queued command that counts as a human turn adds its prompt to search and to last_prompt
      // under the current turn, without opening a new turn.
      if (is(at(a, "type"), "queued_command") && truthy(at(a, "humanTurn"))) {
        OptEl prompt = at(a, "prompt");
        std::string text;
        if (prompt && !is_null(prompt)) {
          json::Value pv = to_value(*prompt);
          text = transcripts::unpaste(transcripts::text_of(&pv));
        }
        insert_fts(c, path, cur, text);
        row.last_prompt = transcripts::js_slice(text, 300);
      }
    } else if (type == "user") {
      if (has_blocks)
        for (El b : blocks)
          if (is(at(b, "type"), "tool_result")) result(b, get("toolUseResult"), cur, ts);
    } else if (type == "assistant") {
      if (has_blocks)
        for (El b : blocks) assistant_block(b, cur, ts);
    }
  }

  // The test counts of a result: over its text, stdout and stderr joined by "\n". The texts
  // are joined (copied) only when one of them may hold a count.
  TestCounts result_counts(OptEl bc, OptEl r, bool r_object) {
    auto& pieces = s.pieces;
    auto& owned = s.owned;
    pieces.clear();
    owned.clear();
    // Each text adds one piece. Strings are viewed in place, and other values are written out with
    // js_string into owned. A missing text adds an empty piece, so the number of newlines stays
    // the same.
    auto add = [&](OptEl e) {
      if (!e) {
        pieces.emplace_back();
      } else if (e->type() == sj::element_type::STRING) {
        pieces.push_back(std::string_view(*e));
      } else {
        owned.push_back(js_string(*e));
        pieces.push_back(owned.back());
      }
    };
    sj::array parts;
    // Content given as a string is one piece; a non-empty array gives one piece per part's text;
    // anything else gives one empty piece. stdout and stderr follow when the tool result is an
    // object. Content "ok" and stdout "12 passed" join to "ok\n12 passed\n", giving pass 12.
    if (bc && bc->type() == sj::element_type::STRING) {
      add(bc);
    } else if (bc && bc->get_array().get(parts) == simdjson::SUCCESS && parts.size() > 0) {
      for (El p : parts) add(at(p, "text"));
    } else {
      add(std::nullopt);
    }
    add(r_object ? at(r, "stdout") : std::nullopt);
    add(r_object ? at(r, "stderr") : std::nullopt);
    // Most results hold no count word and return here with both counts absent, before any copying.
    if (std::none_of(pieces.begin(), pieces.end(), may_count)) return {};
    std::string& joined = s.joined;
    joined.clear();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i) joined.push_back('\n');
      joined.append(pieces[i]);
    }
    return test_counts(joined);
  }

  void result(El b, OptEl r, std::int64_t cur, std::string_view ts) {
    const bool r_object = r && r->type() == sj::element_type::OBJECT;
    // Every tool result first completes its runs row by tool_use_id. Only Bash calls make runs
    // rows, so results of other tools match none and change nothing. A missing id binds NULL,
    // which equals no row.
    TestCounts tc = result_counts(at(b, "content"), r, r_object);
    const bool error = truthy(at(b, "is_error"));
    OptEl use_id = at(b, "tool_use_id");
    auto st = c.cached(RUN_DONE_SQL);
    st.bind(1, ts).bind(2, std::int64_t(error ? 1 : 0)).bind(3, tc.pass).bind(4, tc.fail);
    if (use_id)
      st.bind(5, js_string(*use_id));
    else
      st.bind_null(5);
    st.step();

    // An edit row needs an object result with a truthy filePath and no error flag. It also needs
    // either type "create" or a structuredPatch array.
    if (!r_object || error || !truthy(at(r, "filePath"))) return;
    OptEl patch = at(r, "structuredPatch");
    const bool create = is(at(r, "type"), "create");
    if (!(create || (patch && patch->type() == sj::element_type::ARRAY))) return;
    // Only the three keys that patch_count reads are copied. A patch it cannot count records 0
    // added and 0 removed.
    json::Value slim = json::Value::object();
    if (patch) slim["structuredPatch"] = to_value(*patch);
    if (OptEl v = at(r, "type")) slim["type"] = to_value(*v);
    if (OptEl v = at(r, "content")) slim["content"] = to_value(*v);
    transcripts::Counts counts = transcripts::patch_count(&slim).value_or(transcripts::Counts{});
    // The tool is Create for a new file. Otherwise it is the name remembered from the result's
    // tool_use in this update, else Edit.
    std::string tool = "Edit";
    if (create) {
      tool = "Create";
    } else if (auto id = str(use_id)) {
      if (auto it = pending_edits.find(std::string(*id)); it != pending_edits.end()) tool = it->second;
    }
    c.cached(EDIT_SQL)
        .bind(1, path)
        .bind(2, cur)
        .bind(3, js_string(*at(r, "filePath")))
        .bind(4, tool)
        .bind(5, counts.added)
        .bind(6, counts.removed)
        .bind(7, ts)
        .step();
  }

  void assistant_block(El b, std::int64_t cur, std::string_view ts) {
    std::string_view type = nonempty(at(b, "type"));
    if (type == "text") {
      // Assistant text goes to search unless it is blank after trimming.
      auto t = str(at(b, "text"));
      if (t && !utf8::trim(*t).empty()) insert_fts(c, path, cur, *t);
      return;
    }
    if (type != "tool_use") return;
    OptEl name_el = at(b, "name");
    std::string_view name = nonempty(name_el);
    OptEl id_el = at(b, "id");
    std::optional<std::string> id;
    if (id_el) id = js_string(*id_el);
    OptEl input = at(b, "input");
    // A Bash call opens a runs row with its id (null when missing), its time and its command cut
    // to 2000; its result completes the row later. Bash input is then also searched for task
    // mentions.
    if (name == "Bash") {
      OptEl cmd = at(input, "command");
      std::string text = cmd ? js_string(*cmd) : std::string();
      c.cached(RUN_SQL).bind(1, path).bind(2, id).bind(3, ts).bind(4, transcripts::js_slice(text, 2000)).step();
    } else if (std::find(edit_tools.begin(), edit_tools.end(), name) != edit_tools.end()) {
      // Calls named in edit_tools are only remembered for their result and are not searched for
      // task mentions.
      if (id) pending_edits[*id] = std::string(name);
      return;
    }
    if (!input) return;
    // All string values of the input are searched, in own-key order. Each task id found gives one
    // touches row with the tool name, or null when the block has none.
    std::vector<std::string_view> texts;
    collect_strings(*input, texts);
    auto ids = task_mentions_in(texts, row.cwd);
    if (ids.empty()) return;
    std::optional<std::string> tool;
    if (name_el) tool = js_string(*name_el);
    for (const auto& task : ids)
      c.cached(TOUCH_SQL).bind(1, path).bind(2, cur).bind(3, task).bind(4, tool).bind(5, ts).step();
  }
};

// Parses one line (without its "\n"; `padded` bytes after it are readable) and indexes it.
// Lines that simdjson refuses (invalid UTF-8, lone surrogates, huge integers) take the
// general parser and are re-written for simdjson.
void index_line(Indexer& ix, const char* p, std::size_t n, std::uint64_t off) {
  auto& s = ix.s;
  El e;
  // The caller guarantees PAD readable bytes after the line, so simdjson parses in place without
  // copying.
  if (s.parser.parse(p, n, false).get(e) != simdjson::SUCCESS) {
    std::string_view raw(p, n);
    std::string fixed;
    // Invalid UTF-8 is replaced first. If the text still does not parse, lone surrogate escapes
    // are fixed and it is tried again. A line that fails both is skipped, but its bytes still
    // count as read.
    if (!utf8::valid(raw)) {
      fixed = utf8::lossy(raw);
      raw = fixed;
    }
    auto v = json::parse(raw);
    if (!v) v = json::parse(transcripts::fix_lone_surrogates(raw));
    if (!v) return;
    // The value is written back as compact JSON, which simdjson accepts, so the same line() code
    // reads lines from both paths.
    s.fallback = json::compact(*v);
    if (s.parser.parse(s.fallback).get(e) != simdjson::SUCCESS) return;
  }
  ix.line(e, off);
}

constexpr std::size_t CHUNK = 1u << 20;  // small enough to stay in the CPU cache between the read and the parse
// The number of bytes past a document's end that simdjson may read.
constexpr std::size_t PAD = simdjson::SIMDJSON_PADDING;
// A parser grown beyond this by one huge line is dropped afterwards to give the memory back.
constexpr std::size_t PARSER_KEEP = 64u << 20;

// Stat size of a path; none when its metadata cannot be read.
std::optional<std::uint64_t> size_of(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// Rolls back a transaction that was left open (a commit that failed, or an exception).
struct Txn {
  Connection& c;
  bool open = false;
  ~Txn() {
    if (open) c.exec("ROLLBACK");
  }
};

}  // namespace

void insert_fts(Connection& c, std::string_view path, std::int64_t idx, std::string_view text) {
  c.cached(FTS_SQL).bind(1, path).bind(2, idx).bind(3, text).step();
}

void update(Connection& c, const std::string& path) {
  auto size = size_of(path);
  // A file that stat cannot see keeps its stored rows and is left alone.
  if (!size) return;

  FileRow row;
  bool stored = false;
  {
    // The cached statement is scoped to this block, so it is reset before the statements below
    // reuse the connection.
    auto st = c.cached(LOAD_SQL);
    st.bind(1, path);
    if (st.row()) {
      stored = true;
      row = FileRow{st.text(0), st.text(1), st.text(2), st.integer(3), st.integer(4), st.text(5),
                    st.text(6), st.text(7), st.integer(8), st.text(9), st.text(10)};
    }
  }
  std::uint64_t from = 0;
  if (stored) {
    // The file is now shorter than the bytes already indexed, so it cannot hold the same text. Its
    // rows in files, turns, edits, fts and touches are deleted, and indexing starts over from 0.
    if (*size < static_cast<std::uint64_t>(row.done)) {
      for (const char* t : {"files", "turns", "edits", "fts", "touches"})
        c.prepare(fmt::format("delete from {} where path = ?", t)).bind(1, path).step();
      row = FileRow{};
    } else if (*size == static_cast<std::uint64_t>(row.size)) {
      return;
    } else {
      from = static_cast<std::uint64_t>(row.done);
    }
  }

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // When there is nothing to read, the files row is still written below, even if the file cannot
  // be opened.
  if (fd < 0 && from < *size) return;  // unreadable now: the next call tries again
  Txn txn{c};
  // All rows of this update commit together, so a half-read file is never recorded.
  if (!c.exec("BEGIN")) {
    if (fd >= 0) ::close(fd);
    return;
  }
  txn.open = true;

  auto& s = c.scratch();
  Indexer ix{c, path, std::move(row), {}, s};
  auto& buf = s.buf;
  std::size_t len = 0;            // bytes held in buf
  std::uint64_t buf_base = from;  // file offset of buf[0]
  std::uint64_t next = from;      // next file offset to read
  while (next < *size) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, *size - next));
    // The buffer grows to at least one chunk plus padding, doubling each time, and keeps the
    // carried tail of an unfinished line. A 3 MiB line makes it double until the tail and a new
    // chunk fit.
    if (len + want + PAD > buf.cap) buf.reserve(std::max({len + want + PAD, CHUNK + PAD, buf.cap * 2}), len);
    std::size_t got = 0;
    while (got < want) {
      ssize_t n = ::pread(fd, buf.data.get() + len + got, want - got, static_cast<off_t>(next + got));
      // An interrupted read is retried; end of file or an error ends the chunk short.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    len += got;
    next += got;
    // Zeroes the padding after the data, since simdjson may read it.
    std::memset(buf.data.get() + len, 0, PAD);
    std::size_t start = 0;
    while (start < len) {
      const void* nl = std::memchr(buf.data.get() + start, '\n', len - start);
      if (!nl) break;
      std::size_t stop = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data.get());
      // Empty lines are skipped. Each line's offset in the file is buf_base plus its start.
      if (stop > start) index_line(ix, buf.data.get() + start, stop - start, buf_base + start);
      start = stop + 1;
    }
    if (start > 0) {
      // The unfinished last line moves to the front and buf_base follows it. So buf_base is always
      // the end of the last complete line, which is the value stored as done.
      std::memmove(buf.data.get(), buf.data.get() + start, len - start);
      len -= start;
      buf_base += start;
    }
    if (got < want) break;  // read error or the file shrank meanwhile
  }
  if (fd >= 0) ::close(fd);
  if (s.parser.capacity() > PARSER_KEEP) s.parser = simdjson::dom::parser();
  if (buf.cap > CHUNK + PAD) buf = {};  // a huge line made it grow: give the memory back

  const FileRow& r = ix.row;
  // done is bound from buf_base, so a line still missing its newline is read again next time.
  c.cached(FILE_SQL)
      .bind(1, path)
      .bind(2, r.session)
      .bind(3, r.cwd)
      .bind(4, r.branch)
      // Bytes that could not be read are not counted, so the next call reads them again.
      .bind(5, as_int(std::min(*size, next)))
      .bind(6, as_int(buf_base))
      .bind(7, r.title)
      .bind(8, r.first_ts)
      .bind(9, r.last_ts)
      .bind(10, r.turns)
      .bind(11, r.preview)
      .bind(12, r.last_prompt)
      .step();
  // A failed commit leaves txn open, so its destructor rolls the whole update back, and the next
  // call starts again from the old done.
  if (c.exec("COMMIT")) txn.open = false;
}

// ---- queries ----

namespace {

std::string lossy_path(const fs::path& p) { return utf8::lossy(p.native()); }

bool is_dir(const fs::path& p) {
  // File-system errors read as false, here and in is_file.
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Entry names of a folder in listing order; empty when it cannot be listed.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().native());
  return names;
}

// The working directory of a project folder: cached in `dirs`, else read from its first transcript.
std::string folder_cwd(Connection& c, const std::string& name, const fs::path& dir) {
  {
    // A stored cwd is reused without looking at the folder again.
    auto st = c.cached("select cwd from dirs where name = ?");
    st.bind(1, name);
    if (st.row() && !st.is_null(0)) return st.text(0);
  }
  std::string cwd;
  // Only the first .jsonl in listing order is read, even when its head gives no cwd. An empty
  // answer is not stored, so it is looked for again next time.
  for (const auto& entry : listing(dir)) {
    if (!entry.ends_with(".jsonl")) continue;
    if (auto h = transcripts::head((dir / entry).native())) cwd = h->cwd;
    break;
  }
  if (!cwd.empty()) c.cached("insert or replace into dirs values (?, ?)").bind(1, name).bind(2, cwd).step();
  return cwd;
}

void bind_paths(Stmt& st, const std::vector<std::string>& paths, int first = 1) {
  for (std::size_t i = 0; i < paths.size(); ++i) st.bind(first + static_cast<int>(i), paths[i]);
}

}  // namespace

std::vector<SessionRow> sessions_in(const std::string& state_dir, const std::string& repo_root,
                                    const std::vector<std::string>& session_dirs) {
  const std::string repo = utf8::lossy(repo_root);
  const std::string prefix = repo + "/";
  // Project folders are matched by name: the repo's own project folder, any folder whose name is
  // that name plus "-" and more, and the project folders of session_dirs.
  const std::string folder = transcripts::project_folder(repo);
  std::vector<std::string> extra;
  for (const auto& d : session_dirs) extra.push_back(transcripts::project_folder(d));

  std::vector<SessionRow> rows;
  {
    auto db = DB.lock();
    Connection& c = *db;
    std::vector<std::string> paths;
    // Two roots are searched: the projects folder of the Claude config directory and a folder in
    // the state directory.
    for (const fs::path& root : {fs::path(claude_account::config_dir()) / "projects", fs::path(state_dir) / "chat-vono"}) {
      std::vector<fs::path> belonging;
      for (const auto& raw : listing(root)) {
        std::string name = utf8::lossy(raw);
        bool candidate = name == folder || (name.size() > folder.size() && name.starts_with(folder) &&
                                            name[folder.size()] == '-') ||
                         std::find(extra.begin(), extra.end(), name) != extra.end();
        fs::path dir = root / raw;
        if (!candidate || !is_dir(dir)) continue;
        std::string cwd = folder_cwd(c, name, dir);
        // A matching name is not enough. The folder's recorded cwd must be the repo, lie under it,
        // or equal one of session_dirs exactly.
        bool belongs = !cwd.empty() && (cwd == repo || cwd.starts_with(prefix) ||
                                        std::find(session_dirs.begin(), session_dirs.end(), cwd) != session_dirs.end());
        if (belongs) belonging.push_back(dir);
      }
      for (const auto& dir : belonging)
        for (const auto& entry : listing(dir))
          if (entry.ends_with(".jsonl") && is_file(dir / entry)) paths.push_back(lossy_path(dir / entry));
    }
    // Without transcripts, no update or query runs.
    if (paths.empty()) return {};
    // Each transcript is brought up to date before the rows are read, all under the one Db lock.
    for (const auto& p : paths) update(c, p);
    auto st = c.prepare(fmt::format(
        "select path, session, cwd, branch, size, title, first_ts, last_ts, turns, preview, last_prompt from files "
        "where path in ({}) and turns > 0 order by last_ts desc",
        marks(paths.size())));
    bind_paths(st, paths);
    int rc;
    while ((rc = st.step()) == SQLITE_ROW)
      rows.push_back(SessionRow{st.text(0), st.text(1), st.text(2), st.text(3), st.integer(4), st.text(5),
                                st.text(6), st.text(7), st.integer(8), st.text(9), st.text(10), false});
    // A query that stops with an error gives no rows rather than a partial list.
    if (rc != SQLITE_DONE) rows.clear();
  }

  std::unordered_map<std::string, std::string> titles;
  // The names file is read only when some row has no title, and only after the Db lock is let go.
  if (std::any_of(rows.begin(), rows.end(), [](const SessionRow& r) { return r.title.empty(); })) {
    auto text = store::read_text(state_dir + "/session-names.json");
    auto names = text ? json::parse(*text) : std::nullopt;
    if (names && names->is_object())
      for (auto it = names->begin(); it != names->end(); ++it)
        if (const json::Value* n = transcripts::member(it.value(), "name"); n && n->is_string())
          titles[it.key()] = clean_name(n->get_ref<const std::string&>());
  }
  const std::int64_t now = util::now_ms();
  for (auto& r : rows) {
    if (r.title.empty())
      if (auto it = titles.find(r.session); it != titles.end()) r.title = it->second;
    if (r.title.empty()) session_names::want(r);
    // A row counts as running when its last timestamp is under two minutes old: 90 seconds ago is
    // running, 3 minutes is not. An unparsable timestamp reads as 0, so that row is never running.
    r.running = now - util::parse_iso_ms(r.last_ts).value_or(0) < 120000;
  }
  return rows;
}

std::vector<WriteRow> writes(const std::vector<std::string>& paths, const std::string& dir) {
  if (paths.empty()) return {};
  std::vector<WriteRow> out;
  auto db = DB.lock();
  for (const auto& p : paths) update(*db, p);
  // Groups edits by transcript and file under dir. times is the edit count, created says whether
  // any of them was a Create, and rows come newest first.
  auto st = db->prepare(fmt::format(
      "select path, file, count(*) as times, max(tool = 'Create') as created, min(ts) as first_ts, max(ts) as last_ts\n"
      "      from edits where path in ({}) and file like ? escape '\\' group by path, file order by last_ts desc",
      marks(paths.size())));
  bind_paths(st, paths);
  // The folder is escaped for LIKE and given "/%". So "/r/my_app" matches only files under that
  // folder, and its "_" matches only itself.
  st.bind(static_cast<int>(paths.size()) + 1, like_escape(utf8::lossy(dir)) + "/%");
  int rc;
  while ((rc = st.step()) == SQLITE_ROW)
    out.push_back(WriteRow{st.text(0), st.text(1), st.integer(2), st.integer(3) != 0, st.text(5)});
  if (rc != SQLITE_DONE) out.clear();
  return out;
}

std::optional<Hit> first_after(const std::vector<std::string>& paths, std::string_view after,
                               const std::optional<std::string>& file_text,
                               const std::optional<std::string>& cmd_text) {
  if (paths.empty()) return std::nullopt;
  auto db = DB.lock();
  for (const auto& p : paths) update(*db, p);
  // Finds the earliest row after `after` whose column contains the text; timestamps are compared
  // as text.
  auto query = [&](const char* table, const char* column, const std::string& text,
                   const char* kind) -> std::optional<Hit> {
    auto st = db->prepare(
        fmt::format("select ts, path from {} where path in ({}) and ts > ? and {} like ? escape '\\' order by ts limit 1",
                    table, marks(paths.size()), column));
    bind_paths(st, paths);
    int n = static_cast<int>(paths.size());
    // The text is escaped and wrapped in % so it matches anywhere in the column.
    st.bind(n + 1, after).bind(n + 2, "%" + like_escape(text) + "%");
    if (!st.row()) return std::nullopt;
    return Hit{st.text(0), st.text(1), kind};
  };
  std::optional<Hit> edit, run;
  if (file_text && !file_text->empty()) edit = query("edits", "file", *file_text, "edit");
  if (cmd_text && !cmd_text->empty()) run = query("runs", "cmd", *cmd_text, "run");
  // When both are found, the earlier by locale_cmp wins; on a tie the edit is returned.
  if (edit && run) return util::locale_cmp(run->ts, edit->ts, false) < 0 ? run : edit;
  return edit ? edit : run;
}

std::optional<RunHit> last_run(const std::vector<std::string>& paths, std::string_view needle) {
  if (paths.empty() || utf8::trim(needle).empty()) return std::nullopt;
  auto db = DB.lock();
  for (const auto& p : paths) update(*db, p);
  // Only finished runs, with done_ts set, count, newest start first. err, pass and fail stay
  // absent where their column is NULL, and pass and fail are read as doubles.
  auto st = db->prepare(fmt::format(
      "select path, ts, cmd, done_ts, err, pass, fail from runs where path in ({}) and cmd like ? escape '\\' and "
      "done_ts is not null order by ts desc limit 1",
      marks(paths.size())));
  bind_paths(st, paths);
  st.bind(static_cast<int>(paths.size()) + 1, "%" + like_escape(needle) + "%");
  if (!st.row()) return std::nullopt;
  RunHit h{st.text(0), st.text(1), std::nullopt, std::nullopt, std::nullopt};
  if (!st.is_null(4)) h.err = st.integer(4);
  if (!st.is_null(5)) h.pass = sqlite3_column_double(st.raw(), 5);
  if (!st.is_null(6)) h.fail = sqlite3_column_double(st.raw(), 6);
  return h;
}

std::optional<std::int64_t> turn_off(Connection& c, std::string_view path, double idx) {
  // idx is bound as a double. SQLite compares 3.0 as equal to 3, and a fractional index matches no
  // turn.
  auto st = c.cached("select off from turns where path = ? and idx = ?");
  st.bind(1, path).bind(2, idx);
  if (!st.row()) return std::nullopt;
  return st.integer(0);
}

namespace {

std::vector<transcripts::Line> lines_of_turns(const std::string& path, double from, double count) {
  std::int64_t start, stop;
  {
    // The range runs from the start of turn `from` to the start of turn from+count, or to done
    // when that turn does not exist yet. From 2 with count 3 reads turns 2, 3 and 4. The Db lock
    // is let go before the file is read.
    auto db = DB.lock();
    update(*db, path);
    auto s = turn_off(*db, path, from);
    if (!s) return {};
    start = *s;
    auto e = turn_off(*db, path, from + count);
    if (e) {
      stop = *e;
    } else {
      auto st = db->cached("select done from files where path = ?");
      st.bind(1, path);
      // Without a files row, the end is 0.
      stop = st.row() ? st.integer(0) : 0;
    }
  }
  if (start < 0 || stop < 0) return {};
  auto bytes = transcripts::read_range(path, static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(stop));
  return transcripts::parse_lines(bytes, static_cast<std::uint64_t>(start)).lines;
}

}  // namespace

std::vector<json::Value> turn_lines(const std::string& path, double from, double count) {
  std::vector<json::Value> out;
  for (auto& l : lines_of_turns(path, from, count)) out.push_back(std::move(l.value));
  return out;
}

std::vector<transcripts::Turn> turns(const std::string& path, double from, double count) {
  auto lines = lines_of_turns(path, from, count);
  if (lines.empty()) return {};
  // Turns are numbered from the whole part of `from`, the same numbers the turns rows use.
  return transcripts::build_turns(lines, static_cast<std::uint64_t>(std::trunc(from)));
}

}  // namespace index_db
