// Stream sessions: the files of one agent process (FIFO in, appended output and error
// files out), the runner that tails the output and writes the FIFO without blocking, the
// detached start, and the process queries that find the core's agents again after a
// restart and stop what they leave running.
#pragma once

#include "base/json.hpp"
#include "engine/reducer.hpp"

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vono {
class VonoSession;
}

namespace streams {

// ---- Files ----

struct Paths {
  std::string fifo;
  std::string out;
  std::string err;
};

// <state>/stream/<id>.fifo, .out and .err; nothing is touched.
Paths stream_paths(const std::string& state_dir, std::string_view id);
// The ".children" file beside an ".out" path; any other path comes back unchanged.
std::string child_file(const std::string& out_path);
// The ".answered" file beside an ".out" path (lines "{pid} {request id}"); any other path
// comes back unchanged.
std::string answered_file(const std::string& out_path);
// The stream ids that have a .fifo, .out or .err file in <state>/stream, in listing order.
std::vector<std::string> stream_files(const std::string& state_dir);
// The bytes of a file as they are (read close-on-exec); nothing when it cannot be read.
std::optional<std::string> read_bytes(const std::string& path);
// Removes the three files and the .answered file; errors are ignored and the .children
// file stays.
void cleanup(const Paths& paths);
// Starts `sh script` in its own session with null standard streams; a waiter thread reaps
// it so it never lingers as a zombie while the core runs.
std::expected<std::uint32_t, std::string> spawn_detached(const std::string& script_path);

// ---- Launch files ----

// What the Claude Code launch script needs besides the state folder and the script name.
struct ScriptOpts {
  std::vector<std::string> add_dirs;  // each given with --add-dir
  std::string cwd;
  std::string program;   // the claude program
  std::string settings;  // hooks.json; mcp.json is looked up beside it
  std::string permission;
  std::string session_id;
  Paths paths;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  bool resume = false;
};

// Checks the id, then makes the stream folder (0700), a fresh FIFO (0600, through the
// mkfifo command) and empty .out and .err files.
std::expected<Paths, std::string> prepare(const std::string& state_dir, std::string_view id);
// Writes <state>/launch/<name>.sh (0700): the /bin/sh script that becomes the agent process.
// Writes a launch script "{folder}/{name}.sh" (mode 0700) of these lines; gives its path.
std::expected<std::string, std::string> write_script(const std::string& folder, std::string_view name,
                                                     const std::vector<std::string>& lines);
std::expected<std::string, std::string> stream_script(const std::string& state_dir, std::string_view name,
                                                      const ScriptOpts& opts);
// Makes sure Claude Code's .claude.json marks the folder trusted, keeping every other
// member; true when the entry holds afterwards.
bool trust_dir(const std::string& dir);
// <state>/uploads/<rid>/<upload_id> (0700) with any ".claude" entry in it moved aside.
std::expected<std::string, std::string> ensure_upload_dir(const std::string& state_dir, std::string_view rid,
                                                          std::string_view upload_id);
// Claude Code's name of a permission mode: bypassPermissions, auto or default.
std::string perm_mode(std::string_view permission);
// n random bytes as 2n lowercase hex digits.
std::string random_hex(std::size_t n);
// A random version-4 UUID, 36 characters.
std::string random_uuid();
// The id of a control request: "tev-" and 8 characters of a random UUID.
std::string control_id();

// ---- Agents and runners ----

// The state behind a runner that turns the engine's intentions into input lines and output
// lines into updates: Claude Code folds its lines through the reducer, the second agent
// through its JSON-RPC session.
class Agent {
 public:
  enum class Kind { claude, vono };

  static Agent claude() { return Agent(Kind::claude); }
  static Agent vono(std::unique_ptr<vono::VonoSession> session);
  Agent(Agent&&) noexcept;
  Agent& operator=(Agent&&) noexcept;
  ~Agent();

  Kind kind() const { return kind_; }
  // The second agent's session; null for Claude Code.
  vono::VonoSession* session() const { return session_.get(); }
  std::optional<reducer::Update> feed(const json::Value& line, std::int64_t now_ms);
  // The activity view as an update when it changed and is due: more than 249 ms after
  // `active_at` (which it then moves to `now_ms`), or at once when its kind changed.
  std::optional<reducer::Update> take_active(std::int64_t now_ms, std::int64_t& active_at);

  // Claude Code: {"type":"user","message":{"role","content"},"parent_tool_use_id":null,
  // "session_id":""[,"uuid"]}. The second agent: its "turn/start", or nothing while the
  // message waits for the handshake.
  std::optional<json::Value> user(std::string_view text, std::optional<std::string_view> uuid);
  // Claude Code: {"type":"control_request","request_id","request"} with the request
  // unchanged. The second agent: its request for the few subtypes it has, else nothing.
  std::optional<json::Value> control(std::string_view request_id, const json::Value& request);
  // Takes the reply that arrived for a control request; nothing when none has.
  std::optional<json::Value> reply(std::string_view request_id);
  // The answer to a permission request: allow with the pending request's input (and
  // `answers` set in it), or deny with the owner's text. The second agent: its
  // "approval/decide", nothing for an approval it does not know.
  std::optional<json::Value> respond(std::string_view request_id, bool allow, const std::optional<std::string>& message,
                                     const std::optional<json::Value>& answers, std::int64_t now_ms);
  // The interrupt control request "tev-x-{n}"; the second agent's "turn/interrupt".
  std::optional<json::Value> interrupt(std::int64_t n);

  // The caller of control request `request_id` stopped waiting: its reply, already here or
  // arriving later, is dropped instead of staying in the reply map.
  void give_up(std::string_view request_id);
  // The owner's answer to permission request `request_id` reached the agent: when its
  // request line is read again (re-attaching after a restart) it is not shown again.
  void answered(std::string request_id);
  bool was_answered(std::string_view request_id) const;

  reducer::Reducer reducer;  // Claude Code only

 private:
  explicit Agent(Kind kind);
  Kind kind_;
  std::unique_ptr<vono::VonoSession> session_;
  std::deque<std::string> given_up_;  // newest last, a bounded few
  std::set<std::string, std::less<>> answered_;

  // The reply map of either agent.
  std::map<std::string, json::Value>& replies();
};

// Writes one compact JSON line to the FIFO when that is possible at once (non-blocking
// open and write); true when the whole line was written. A line cut short by a full pipe
// is not finished here: the runner keeps such rests (Run::write).
bool write_line(const std::string& fifo_path, const json::Value& value);

// The most output a pump reads in one go; more waits for the next pump, so that a long
// stretch after a restart never holds the engine lock for one big read.
inline constexpr std::size_t READ_CHUNK = 256u << 10;

class Run {
 public:
  Run(std::string sid, std::int32_t pid, Paths paths, std::uint64_t offset, Agent agent, bool track_children);

  std::string sid;
  Paths paths;
  std::string tail;         // the output file read by `pump`
  std::uint64_t offset = 0;  // bytes consumed, always just after a "\n"
  std::string children;     // the last .children text written
  std::string partial;      // the last streaming text passed on
  // Lines (compact JSON and "\n") waiting for the FIFO. The first may be the rest of a line
  // that a full pipe cut short: it continues from there and is never written twice.
  std::deque<std::string> queue;
  Agent agent;
  std::int64_t active_at = 0;
  std::int32_t pid = 0;
  bool stopping = false;
  bool track_children = false;
  // The last read stopped at READ_CHUNK with more of the file unread.
  bool behind = false;

  // Writes queued lines, reads the new complete output lines and feeds them to the agent;
  // the updates in order.
  std::vector<reducer::Update> pump();
  // Complete lines after `offset` (at most about READ_CHUNK bytes), consumed.
  std::vector<std::string> read_lines();
  // Sends or queues one line: true when written, or queued while the process still exists.
  bool write(const json::Value& value);
  // Writes as much of the queue as the FIFO takes now, first in, first out.
  void drain();
  // Writes the second agent's outgoing lines (its outbox), in order.
  void flush_agent();
  // Records the process's current descendants in its .children file.
  void snapshot_children(std::string_view ps_text);
  // Notes that the answer to permission request `id` is in the FIFO, in the agent and in the
  // .answered file, so a later core re-reading the output does not show it again.
  void note_answered(const std::string& id);
};

// ---- Process discovery ----

struct TreeRow {
  std::int64_t pid = -1;
  std::int64_t ppid = -1;
  std::string start;  // `ps` lstart text
};

// `ps -axo pid=,ppid=,lstart=`, lossy; empty when ps cannot run.
std::string ps_tree();
std::vector<TreeRow> parse_tree(std::string_view ps_text);
// Kills (SIGKILL) the recorded descendants that still run with their recorded start time,
// removes the file and gives how many were killed. Without `ps_text` it runs ps_tree.
std::size_t kill_children(const std::string& children_path, const std::optional<std::string>& ps_text);
// `ps -o command= -p PID`, lossy and trimmed; empty when ps cannot run.
std::string cmd_of(std::int32_t pid);
// The process runs and its command line holds the session id and "stream-json".
bool is_ours(std::int32_t pid, std::string_view session_id);
// The core's own Claude Code stream processes: (pid, session id), in ps order. `marker` is
// the core's hooks settings path, which only its own agents carry on their command line.
std::vector<std::pair<std::int32_t, std::string>> own_procs(std::string_view marker);
std::vector<std::pair<std::int32_t, std::string>> own_procs_in(std::string_view ps_text, std::string_view marker);
// Claude Code processes not started by this core (no `marker`) whose working folder is `dir`.
std::vector<std::int32_t> terminal_claude_in(const std::string& dir, std::string_view marker);
// The candidates of terminal_claude_in in a `ps -axo pid=,command=` text.
std::vector<std::int32_t> terminal_candidates(std::string_view ps_text, std::string_view marker);

}  // namespace streams
