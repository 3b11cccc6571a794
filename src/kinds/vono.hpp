// The second agent, `vono`: its detached host processes (launch script, which hosts are
// this core's own, which session each serves, where a re-attached host's output is read
// again) and the core's side of one host's line-delimited JSON-RPC 2.0 session: the
// requests written to it, the notifications and responses folded into the live record,
// the transcript the core writes for it and the user messages held until it takes them.
//
// A session lives inside its runner (streams::Agent) and is used only under the engine lock.
#pragma once

#include "base/json.hpp"
#include "engine/live.hpp"
#include "engine/reducer.hpp"
#include "engine/streams.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vono {

// ---- Host processes ----

// The core's own hosts, (pid, session id) in ps order. Only the folder of `marker` (the
// hooks settings path) is used: its "vono-no-hook.json" is on every host's command line.
std::vector<std::pair<std::int32_t, std::string>> own_procs(std::string_view marker);
// The selected lines of a `ps -axo pid=,command=` text: (pid, command).
std::vector<std::pair<std::int32_t, std::string>> host_lines(std::string_view ps_text, std::string_view marker);
// The session id of a host, from the stream/<id>.out file its standard output goes to.
std::string sid_of(std::int32_t pid);
// The first ".../stream/<uuid>.out" session id in an `lsof -Fn` text, or "".
std::string sid_in(std::string_view lsof_text);
// A live host of this core serving that session.
bool is_ours(std::int32_t pid, std::string_view session_id);
// Where a re-attached host's output is read again: a finished last turn is read once more,
// an unfinished one from its start.
std::uint64_t turn_offset(std::string_view text);

// ---- Launch script ----

// The variables a host keeps from the core's environment (each only when set and not empty).
inline constexpr std::array<std::string_view, 15> KEPT_ENV = {
    "HOME",     "USER",      "LOGNAME",         "SHELL",         "TMPDIR",
    "LANG",     "LC_ALL",    "LC_CTYPE",        "TERM",          "COLORTERM",
    "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "SSH_AUTH_SOCK"};

// The host's arguments after the program, unquoted.
std::vector<std::string> host_args(const std::string& state_dir, const std::optional<std::string>& model,
                                   bool contributor);
// Writes <state>/launch/<name>.sh (0700): `env -i` with the kept variables, PATH with the
// state's bin folder first, VONO_NO_AUTO_UPDATE=1 and TEV_SESSION, the FIFO as standard
// input and the output files appended to. The system error's text when it cannot be written.
std::expected<std::string, std::string> vono_script(const std::string& state_dir, std::string_view name,
                                                    const std::string& cwd, const std::string& program,
                                                    const std::string& session_id, const streams::Paths& paths,
                                                    const std::optional<std::string>& model, bool contributor);

// ---- Values ----

// The value as an ECMAScript template literal shows it: absent "undefined", null "null",
// else String().
std::string tpl(const json::Value* value);
// The value as an ECMAScript object spread shows it: an object copied, an array keyed by
// its positions, anything else {}.
json::Value spread(const json::Value* value);
// A version-7 UUID for the epoch milliseconds: 48 bits of time, then random bits.
std::string uuid7(std::int64_t ms);

// ---- Transcript and held messages ----

// <state>/chat-vono/<folder of cwd>/<sid>.jsonl
std::string vono_chat_file(std::string_view state_dir, std::string_view cwd, std::string_view sid);
// A transcript key with an older prefix ("ngat:", "nen-b:", …) under its current prefix.
std::string current_key(std::string_view key);

// The transcript the core writes for one session, in the shape of Claude Code's lines. Every
// line carries a key ("vonoKey"); a key is written once, also across restarts of the core.
class VonoChat {
 public:
  VonoChat(std::string path, std::string sid, std::string cwd);
  // Creates the folder (0700) and takes the keys of the lines already in the file.
  static VonoChat load(std::string path, std::string sid, std::string cwd);

  // Appends {"vonoKey","sessionId","cwd","timestamp", …body} unless the key was written;
  // a failed write is not retried.
  void write(const std::string& key, const json::Value& timestamp, const json::Value& body);
  void user(const std::string& key, const json::Value& timestamp, std::string_view text);
  void note(const std::string& key, const json::Value& timestamp, std::string_view text);
  void assistant(const std::string& key, const json::Value& timestamp, std::string_view model,
                 const json::Value& content, const std::optional<json::Value>& usage);

  const std::string& path() const { return path_; }
  const std::set<std::string>& written() const { return written_; }

 private:
  std::string path_, sid_, cwd_;
  std::set<std::string> written_;
};

// The user messages sent to the host and not yet taken by it, in <state>/stream/<sid>.tin
// (a compact JSON array, 0600, present only while one is held).
class MessageLedger {
 public:
  explicit MessageLedger(std::string path) : path_(std::move(path)) {}
  // The file's array; anything unreadable or not an array gives an empty list.
  static MessageLedger load(std::string path);

  std::vector<json::Value> messages;

  // Rewrites the file through a temporary file; failures are ignored.
  void save() const;
  // Removes the messages whose "commandId" is that text; the file goes with the last one.
  void drop_message(std::string_view command_id);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// ---- Tool calls ----

// The Claude Code tool name and input of one of the host's tool calls. Only a JSON text of
// an object or array is read as arguments; relative paths are resolved against `root`.
std::pair<std::string, json::Value> to_tool_call(std::string_view tool, const json::Value* args,
                                                 std::string_view root);
// The short label of a mapped input: the first line of its first non-blank description,
// file path, command or pattern, at most 120 UTF-16 units.
std::string tool_label(const json::Value& input);
// The "structuredPatch" hunks of an edit tool's "edited …" report.
json::Value structured_patch(std::string_view output);
// The compaction limit in tokens from its setting's text: 100000 when it is missing, not a
// number, infinite or 0.
double compact_limit(const std::optional<std::string>& text);

// ---- The session ----

struct VonoOptions {
  std::string mode;  // "bypass", "auto" or "ask"
  std::optional<std::string> effort;
  std::string cwd;
  std::optional<std::string> state_folder;  // held messages live in its "stream" folder
  std::string model;                        // "" for the host's default
  std::optional<std::string> transcript;
  std::vector<std::string> efforts;  // levels the model offers; empty when unknown
  bool resume = false;               // continue the host's session with session/resume
  bool attached = false;             // a running host re-attached after a core restart
};

// The activity of the turn in progress.
struct Active {
  live::Obj view;  // "tool", "label", "toolUseId", "sum"; undefined values are not shown
  std::optional<std::string> kind;  // "running", "thinking", "writing", "awaiting_permission"
  std::int64_t since = 0;           // when `kind` last changed
  std::int64_t turn_start = 0;      // when the current stretch of activity began
};

class VonoSession {
 public:
  // `new`: a session created at `created_ms`, with its held messages and written transcript
  // keys loaded.
  VonoSession(std::string sid, VonoOptions options, std::int64_t created_ms);
  static std::unique_ptr<VonoSession> make(std::string sid, VonoOptions options);

  std::string sid;
  VonoOptions options;
  Active active;
  std::optional<reducer::Perm> perm;
  std::string model;
  std::map<std::string, std::string> pending;      // JSON text of a request id -> method
  std::map<std::string, json::Value> replies;      // control request id -> reply
  std::map<std::string, json::Value> approvals;    // approval id -> request params
  std::map<std::string, std::string> texts;        // streamed text per item (or item:field)
  std::optional<MessageLedger> ledger;
  std::optional<VonoChat> chat;
  std::string compacted_turn;
  std::map<std::string, std::pair<std::string, std::string>> tool_calls;  // item -> (tool, call id)
  std::vector<json::Value> outbox;
  std::optional<double> ctx_window;
  double ctx_used = 0;
  std::uint64_t next_id = 0;
  bool dirty = false;
  bool kind_changed = false;
  bool ready = false;

  // Queues the handshake, or (attached) becomes ready and resends the held messages.
  void boot();
  // A request; without an id it takes the next number. Recorded as pending.
  json::Value rpc(std::string_view method, json::Value params, std::optional<json::Value> id = std::nullopt);
  // {"commandId": uuid7(ms), "sessionId": sid}
  json::Value command(std::int64_t ms) const;
  // Holds the message; the "turn/start" to write at once when ready.
  std::optional<json::Value> user(std::string_view text, std::optional<std::string_view> uuid);
  json::Value turn_start(std::string_view command_id, std::string_view text);
  void send_held();
  void on_ready();
  // "set_effort" and "cancel_async_message"; anything else gives nothing.
  std::optional<json::Value> control(std::string_view request_id, const json::Value& body);
  json::Value effort_frame(std::string_view effort, std::optional<json::Value> id = std::nullopt);
  // "/effort [level]" and "/compact" handled here; true when the text was one of them.
  bool handle_locally(std::string_view text);
  static reducer::Perm perm_of(std::string_view cwd, const json::Value& params, std::int64_t ms);
  // "approval/decide" for the approval named before the "~" of the request id.
  std::optional<json::Value> respond(std::string_view request_id, bool allow, const std::optional<std::string>& message,
                                     std::int64_t ms);
  void set_kind(std::optional<std::string_view> kind, std::int64_t ms);
  std::optional<json::Value> active_view() const;

  // One parsed output line of the host.
  std::optional<reducer::Update> feed(const json::Value& line, std::int64_t now_ms);
  std::optional<reducer::Update> item_completed(const json::Value& item, std::int64_t now_ms,
                                                const json::Value& line_time);
  reducer::Update turn_completed(const json::Value& params, std::int64_t now_ms, const json::Value& line_time);

 private:
  std::optional<reducer::Update> notification(std::string_view method, const json::Value& params,
                                              std::int64_t now_ms, const json::Value& line_time);
  std::optional<reducer::Update> response(const json::Value& line);
  std::optional<reducer::Update> item_started(const json::Value& item, std::int64_t now_ms,
                                              const json::Value& line_time);
  std::optional<reducer::Update> item_delta(const json::Value& params);
  std::optional<reducer::Update> approval(std::string_view method, const json::Value& params, std::int64_t now_ms);
  void context_usage(const json::Value& params, const json::Value& line_time);
  void clear_tool_view();

  // Summary keys whose first 400 units can change no more, with those units.
  std::map<std::string, std::string> sums_done_;
};

}  // namespace vono
