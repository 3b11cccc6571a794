// Session kinds: which agent ("claude" or "vono") a session runs with which model, effort and
// contributor flag. Keeps both agents' model lists in "session-kind.json" (read from the
// agents themselves, fresh for an hour), the machine's session defaults, the checks every
// launch and settings change runs, and the session-kind routes.
#pragma once

#include "base/chan.hpp"
#include "base/guarded.hpp"
#include "base/json.hpp"
#include "frame/web.hpp"
#include "ledger/store.hpp"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sessions {
struct Engine;
}

namespace session_kind {

using EnvList = std::vector<std::pair<std::string, std::string>>;

// ---------------------------------------------------------------------------------------
// Reading the agents' model lists

// The time limits of one read. Tests shorten them; the core keeps the defaults.
struct Limits {
  std::chrono::milliseconds answer{15000};  // claude's initialize answer; one vono request
  std::chrono::milliseconds catalog{12000};  // vono's polling for its full list
  std::chrono::milliseconds retry{1000};     // between two polls
  std::chrono::milliseconds stop_step{50};   // a stopped child is checked this often …
  int stop_checks = 60;                      // … this many times before SIGKILL
};
Limits limits();
void set_limits(const Limits& l);

class Lines;

// One started agent process of a read: it leads its own process group; its standard input
// and output are pipes, its standard error is discarded. A child not stopped by stop_app is
// stopped when it is destroyed.
class Child {
 public:
  Child() = default;
  Child(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Writes the line and a line feed; a failure is ignored (the answer then never comes).
  void write_line(std::string_view line);

 private:
  friend class Lines;
  friend Lines json_lines(Child& child);
  friend void stop_app(Child& child);
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

// Starts `command` with exactly `env` (nothing inherited). Errors: a missing program named
// with a "/" gives "ENOENT: no such file or directory, posix_spawn '{command}'", one without
// gives "Executable not found in $PATH: \"{command}\""; other failures the system's text.
std::expected<Child, std::string> spawn_app(const std::string& command, const std::vector<std::string>& args,
                                            const std::string& cwd, const EnvList& env);

// The receiving end of the JSON values a child writes, one per output line (lines that are
// not JSON are skipped). Dropping it makes the reading thread stop at its next value.
class Lines {
 public:
  Lines() = default;
  explicit Lines(std::shared_ptr<chan::Channel<json::Value>> ch) : ch_(std::move(ch)) {}
  Lines(Lines&&) noexcept = default;
  Lines& operator=(Lines&&) noexcept = default;
  ~Lines();

  // The next value; nothing once the deadline passed or the output ended.
  std::optional<json::Value> recv_until(std::chrono::steady_clock::time_point deadline);
  bool closed() const;

 private:
  std::shared_ptr<chan::Channel<json::Value>> ch_;
};

// Takes the child's standard output and reads it on a thread of its own.
Lines json_lines(Child& child);

// One JSON-RPC request (id: the counter plus one) and its "result"; null when the answer
// has none, or when none came within the answer limit or before the output ended.
json::Value ask_vono(std::int32_t& counter, Lines& lines, Child& child, std::string_view method,
                     const json::Value& params);

// Closes the child's input and sends SIGTERM to its process group; a reaper thread waits for
// the exit and sends SIGKILL to the group when the child outlives the grace. Returns at once.
void stop_app(Child& child);

// The core's environment as (name, value) pairs in order.
EnvList process_env();
// The environment of a claude child: the core's without CLAUDECODE, ANTHROPIC_API_KEY and
// every CLAUDE_CODE_* variable, with the chosen Claude account applied.
EnvList claude_env();

// Model rows: {"id","name","efforts","primary"[,"isDefault"][,"alias"]}; nothing when the
// agent's entry has no usable model id.
std::optional<json::Value> claude_row(const json::Value& m);
std::optional<json::Value> vono_row(const json::Value& m);
// "vono-swift-2" → "Swift 2".
std::string vono_name(std::string_view id);

// Claude Code's list through one initialize control request: a non-empty array of rows or
// the error text.
std::expected<json::Value, std::string> read_claude(const std::string& command, const std::string& state_dir);
// vono's list through `vono serve` and model/list: rows, nothing (no full list), or the error.
std::expected<std::optional<json::Value>, std::string> read_vono(const std::string& command,
                                                                const std::string& state_dir,
                                                                const std::optional<std::string>& hint);

// ---------------------------------------------------------------------------------------
// The session-kind store

inline constexpr std::int64_t FRESH_MS = 3600000;

class KindStore : public std::enable_shared_from_this<KindStore> {
 public:
  std::string dir;                  // the state folder
  std::string path;                 // dir + "/session-kind.json"
  std::string claude;               // the command that starts Claude Code
  std::optional<std::string> vono;  // the command that starts vono, when the machine has one

  // `claude` from PATH (else the bare "claude"); `vono` from TEV_VONO, else from PATH.
  static std::shared_ptr<KindStore> make(std::string state_dir);
  static std::shared_ptr<KindStore> make(std::string state_dir, std::string claude, std::optional<std::string> vono);

  // The file's object with the older names upgraded; {} when it is missing or not an object.
  json::Value data() const;
  // Replaces the file (mode 0600). Callers hold lock_reads() around read, change and write.
  std::expected<void, std::string> write(const json::Value& object) const;
  // The machine defaults, always complete.
  json::Value machine_defaults() const;
  // Makes sure the agent's list is read or being read; with `wait`, returns once no read of
  // that agent runs. Never starts an agent in a view-only core.
  void ensure(std::string_view kind, bool force, bool wait);
  // Callers blocked in ensure() until the agent's read ends (tests wait for them).
  std::size_t waiting(std::string_view kind);
  // {"claude": row, "vono": row}.
  json::Value snapshot();
  // The innermost lock: guards the read bookkeeping and every read-change-write of the file.
  std::unique_lock<std::mutex> lock_reads();

  explicit KindStore(std::string state_dir);

 private:
  json::Value row(const json::Value& file, std::string_view kind) const;
  void list_reader(const std::string& kind, const std::optional<std::string>& hint);

  std::mutex reads_;
  std::map<std::string, std::string> errors_;
  std::set<std::string> reading_;
  std::map<std::string, std::size_t> waiting_;
  std::condition_variable read_done_;
};

// The process-wide store, created with the state folder on first use.
std::shared_ptr<KindStore> store(const std::string& state_dir);
// Puts another store in its place (tests start each case with a store of their own).
void install(std::shared_ptr<KindStore> s);

// The effort levels of a model in an agent row (the default model's when `model` is empty).
std::vector<std::string> efforts_of(const json::Value& row, std::string_view model);
// The model row whose "id", else whose "alias", is `model`.
const json::Value* row_of(const json::Value& row, std::string_view model);
// {"model","effort"} of one stored per-agent default, each kept only when well-formed.
json::Value read_machine(const json::Value& stored);

// ---------------------------------------------------------------------------------------
// Session defaults and kind choice

// GET /api/session-kinds
web::Result kinds(const web::CtxPtr& ctx, const web::Req& req);
// POST /api/session-kinds
web::Result vono_switch(const web::CtxPtr& ctx, const web::Req& req);
// GET /api/session-default
web::Result default_get(const web::CtxPtr& ctx, const web::Req& req);
// PUT /api/session-default
web::Result default_put(const web::CtxPtr& ctx, const web::Req& req);

struct Refusal {
  std::string message;
  std::uint16_t status = 400;
};

// The kind, model, effort and contributor flag of a new session from a launch request.
std::expected<json::Value, Refusal> pick_session(const std::string& state_dir, const json::Value& request);

std::optional<std::string> check_model(const json::Value& row, std::string_view model);
std::optional<std::string> check_effort(const json::Value& row, std::string_view model, std::string_view effort);
// `wanted` when the model offers it, else the row's default effort when offered, else "".
std::string effort_for_model(const json::Value& row, std::string_view model, std::string_view wanted);
// The effort a new session of the kind opens with.
std::optional<std::string> effort_on_open(const std::string& state_dir, std::string_view kind,
                                          const std::optional<std::string>& requested, std::string_view configured,
                                          std::string_view model);
// The efforts of a Claude Code model (its bracket suffix removed).
std::vector<std::string> efforts_of_session(const std::string& state_dir, std::string_view model);
// "opus[1m]" → "opus".
std::string without_suffix(std::string_view model);
// Before a repository settings edit is checked: reads the model lists the edit needs.
void config_check(const std::string& state_dir, const json::Value& edited, bool current_is_vono);
// The effective launch defaults of a repository with the source of each value.
json::Value session_defaults(const std::string& state_dir, const store::Meta& settings);
// {"model","effort","modelSource","effortSource"} of one agent.
json::Value session_defaults_of(const store::Meta& settings, const json::Value& machine, std::string_view kind);

// ---------------------------------------------------------------------------------------
// Changing the settings of live sessions

// One requested change of a live session.
struct Change {
  std::string mode;                   // "bypass", "auto" or "ask"
  std::string model;                  // "" when none was requested
  std::optional<std::string> effort;  // only when the request gave a text
  std::optional<bool> contributor;    // only when the request gave a boolean
};

// Keys of the sessions whose scheduled change an applying thread is carrying out: at most
// one such thread per key. Taken after the engine lock, never before it.
inline guarded::Guarded<std::set<std::string>> APPLYING;

// The change a request body (or a scheduled change) asks for.
Change change_of(const json::Value& body);
// Applies the change to the live session `key`: {"how":"keep"}, {"how":"immediate","model"},
// {"how":"scheduled"} or {"how":"reopen","model"}, or the refusal. Waits for model lists and
// control replies without the engine lock; never call it with the lock held.
std::expected<json::Value, Refusal> reconfig(const std::string& state_dir, const std::string& key,
                                             const Change& change);
// POST /api/live/:key/config
web::Result config(const web::CtxPtr& ctx, const web::Req& req);
// With the engine lock held (the tick): starts one applying thread for every idle session
// with a scheduled change that has none running.
void apply_pending(sessions::Engine& engine);

}  // namespace session_kind
