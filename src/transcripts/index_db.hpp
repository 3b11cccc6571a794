// The transcript index: one SQLite database ("tev.sqlite.core" in the state directory) with
// sessions, turns, full text, edits, command runs and task-file touches of every transcript
// looked at, brought up to date incrementally before every query.
//
// One connection serves the whole process, behind one mutex (`DB`). The index lock is taken
// before the Claude account lock; nothing else nests inside it.
#pragma once

#include "base/json.hpp"
#include "transcripts/transcripts.hpp"

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace index_db {

inline constexpr int SCHEMA_VERSION = 8;
// The schema batch, executed after the version check.
extern const char* const SCHEMA;

// A statement from the connection's cache (or an owned one), reset and unbound when the
// handle goes away. A statement that failed to prepare is empty: binding does nothing and
// stepping fails, so callers can treat every failure alike.
class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3_stmt* st, bool owned) : st_(st), owned_(owned) {}
  Stmt(Stmt&& o) noexcept : st_(o.st_), owned_(o.owned_) { o.st_ = nullptr; }
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  explicit operator bool() const { return st_ != nullptr; }
  sqlite3_stmt* raw() const { return st_; }

  Stmt& bind(int i, std::string_view text);
  Stmt& bind(int i, const std::string& text) { return bind(i, std::string_view(text)); }
  Stmt& bind(int i, const char* text) { return bind(i, std::string_view(text)); }
  Stmt& bind(int i, std::int64_t v);
  Stmt& bind(int i, double v);
  Stmt& bind_null(int i);
  Stmt& bind(int i, const std::optional<double>& v);
  Stmt& bind(int i, const std::optional<std::string>& v);

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step();
  bool row() { return step() == SQLITE_ROW; }
  bool done() { return step() == SQLITE_DONE; }

  // Column readers; null reads as "" / 0.
  std::string text(int col) const;
  std::int64_t integer(int col) const;
  bool is_null(int col) const;

 private:
  sqlite3_stmt* st_ = nullptr;
  bool owned_ = false;
};

// The connection with its cache of prepared statements.
class Connection {
 public:
  // Runs the initialisation: the file at `path` (memory when none, or when the file
  // cannot be opened), WAL, file modes, the version check and the schema. A file that
  // refuses the schema is moved aside and a fresh one made. Messages go to standard
  // error. Throws only when not even an in-memory database can be made.
  static std::unique_ptr<Connection> open(const std::optional<std::string>& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* handle() const { return db_; }
  // The cached statement for this SQL text (prepared once).
  Stmt cached(const std::string& sql);
  // A statement prepared for one use.
  Stmt prepare(std::string_view sql);
  // Runs SQL without results; false on failure.
  bool exec(const char* sql);
  // Whether the connection is an in-memory database.
  bool in_memory() const { return memory_; }

  struct Scratch;  // buffers of the index update
  Scratch& scratch();

 private:
  Connection() = default;
  sqlite3* db_ = nullptr;
  bool memory_ = true;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
  std::unique_ptr<Scratch> scratch_;
};

// The process-wide connection behind the index lock, created on first use.
class Db {
 public:
  class Lock {
   public:
    Lock(std::unique_lock<std::mutex> lk, Connection& c) : lk_(std::move(lk)), c_(&c) {}
    Connection& operator*() const { return *c_; }
    Connection* operator->() const { return c_; }

   private:
    std::unique_lock<std::mutex> lk_;
    Connection* c_;
  };
  Lock lock();

 private:
  friend void open(const std::string& state_dir);
  Connection& connection();  // initialises once
  std::mutex mu_;
  std::once_flag once_;
  std::unique_ptr<Connection> conn_;
};

extern Db DB;

// The database path, recorded once by the first open(); while none is recorded the
// connection opens in memory.
class RecordedPath {
 public:
  // False when a path was recorded already (that one stays).
  bool record(std::string path);
  std::optional<std::string> get() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> path_;
};
extern RecordedPath PATH;

// Start-up: records the path, opens the connection now and sets up the session namer.
void open(const std::string& state_dir);

// ---- shared helpers ----

// "?,?,?" for n parameters (n >= 1).
std::string marks(std::size_t n);
// One column value as JSON (REAL integral below 9.007e15 -> integer; TEXT lossy; BLOB -> bytes).
json::Value sql_value(sqlite3_stmt* st, int col);
// Appends every string inside a JSON value, depth first, object members in own-key order.
void strings(const json::Value& v, std::vector<std::string>& out);
// The display form of a session name made by the small model.
std::string clean_name(std::string_view text);
// Every "\", "%" and "_" escaped with "\" (for LIKE ... escape '\').
std::string like_escape(std::string_view text);

// ---- rows ----

struct SessionRow {
  std::string path;
  std::string session;
  std::string cwd;
  std::string branch;
  std::int64_t size = 0;
  std::string title;
  std::string first_ts;
  std::string last_ts;
  std::int64_t turns = 0;
  std::string preview;
  std::string last_prompt;
  bool running = false;
};

// The transcript path of session `sid` among listed rows (session id or file name), in order.
std::optional<std::string> file(const std::vector<SessionRow>& rows, std::string_view sid);

struct WriteRow {
  std::string path;
  std::string file;
  std::int64_t times = 0;
  bool created = false;
  std::string last_ts;
};

struct Hit {
  std::string ts;
  std::string path;
  std::string kind;  // "edit" or "run"
};

struct RunHit {
  std::string path;
  std::string ts;
  std::optional<std::int64_t> err;
  std::optional<double> pass;
  std::optional<double> fail;
};

struct TouchCount {
  std::string path;
  std::string task;
  std::int64_t times = 0;
  std::string last_ts;
};

// The working state of one update: the transcript's `files` row.
struct FileRow {
  std::string session, cwd, branch;
  std::int64_t size = 0, done = 0;
  std::string title, first_ts, last_ts;
  std::int64_t turns = 0;
  std::string preview, last_prompt;
};

// ---- update ----

inline constexpr std::array<std::string_view, 4> edit_tools{"Edit", "Write", "MultiEdit", "NotebookEdit"};

// Brings the rows of one transcript up to date (the caller holds the index lock).
void update(Connection& c, const std::string& path);
void insert_fts(Connection& c, std::string_view path, std::int64_t idx, std::string_view text);

struct TestCounts {
  std::optional<double> pass;
  std::optional<double> fail;
};
// Pass and fail numbers read from command output.
TestCounts test_counts(std::string_view text);
// Task ids named by task-file paths in a tool input, relative to or inside `cwd`.
std::vector<std::string> task_mentions(const json::Value& input, std::string_view cwd);
std::vector<std::string> task_mentions_in(const std::vector<std::string_view>& texts, std::string_view cwd);

// ---- queries ----

// The indexed sessions of a repository (and its extra session folders), newest first.
std::vector<SessionRow> sessions_in(const std::string& state_dir, const std::string& repo_root,
                                    const std::vector<std::string>& session_dirs);
// Files under `dir` edited by the transcripts, latest first.
std::vector<WriteRow> writes(const std::vector<std::string>& paths, const std::string& dir);
// The first edit of a file naming `file_text`, or command naming `cmd_text`, after `after`.
std::optional<Hit> first_after(const std::vector<std::string>& paths, std::string_view after,
                               const std::optional<std::string>& file_text, const std::optional<std::string>& cmd_text);
// The latest finished command run containing `needle`.
std::optional<RunHit> last_run(const std::vector<std::string>& paths, std::string_view needle);
// The byte offset of turn `idx` (the caller holds the lock).
std::optional<std::int64_t> turn_off(Connection& c, std::string_view path, double idx);
// The parsed lines of turns from .. from + count - 1.
std::vector<json::Value> turn_lines(const std::string& path, double from, double count);
// The built turns of that range, the first numbered `from`.
std::vector<transcripts::Turn> turns(const std::string& path, double from, double count);

}  // namespace index_db
