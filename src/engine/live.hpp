// The live session registry: one record per session the core drives or watches, the
// numbered live events with the ring of the last 500, the web clients they are pushed to,
// `live.json`, and the closed-session records read from `closed.json`.
//
// The registry is a member of the session engine; every operation assumes the engine lock.
#pragma once

#include "base/chan.hpp"
#include "base/json.hpp"
#include "frame/ws.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace live {

// Fields to apply to a record; an absent value stands for ECMAScript undefined.
using Fields = std::vector<std::pair<std::string, std::optional<json::Value>>>;

// One live session: ordered (key, optional value) pairs, each key at most once. Absent
// values keep their key's place but are left out of every JSON text.
struct Obj {
  Fields pairs;

  // Accessors look at the first pair with the key.
  const json::Value* get(std::string_view key) const;  // null when missing or undefined
  std::string str(std::string_view key) const;         // the text of a JSON string, else ""
  std::string key() const { return str("key"); }
  std::string sid() const { return str("sessionId"); }
  std::string state() const { return str("state"); }
  double num(std::string_view key) const;  // a JSON number as a double, else 0
  bool truthy(std::string_view key) const;  // ECMAScript truthiness
  // Replaces the value in place when the key exists, else appends the pair.
  void set(std::string_view key, std::optional<json::Value> value);
  // The JSON object of the pairs that have a value, in list order.
  json::Value view() const;
  // The same without one key (live.json never holds "permission").
  json::Value view_without(std::string_view key) const;
};

// One numbered event of the ring with its wire text, made once and shared by every client.
struct Event {
  json::Value value;
  ws::Text text;
};

inline constexpr std::size_t RING = 500;

// Writes the value pretty-printed (one-space indent) through a temporary file and a rename;
// a failure is reported on standard error only.
void write_json(const std::string& path, const json::Value& value);

// Writes the newest value of one JSON file on a thread of its own, so that the engine posts
// a snapshot under its lock and never waits for the disk. A snapshot that is not written
// yet is replaced by a later one.
class Writer {
 public:
  explicit Writer(std::string path);
  // Writes what is still pending, then ends the thread.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void post(json::Value value);
  // Returns once every snapshot posted before the call is written (or its write failed).
  void flush();
  // Flushes and takes no further snapshot, so that no write is under way when the process
  // exits.
  void close();
  const std::string& path() const { return path_; }

 private:
  void loop();

  const std::string path_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<json::Value> pending_;
  std::uint64_t posted_ = 0;   // snapshots posted so far
  std::uint64_t written_ = 0;  // the number of the last one handled
  bool stop_ = false;
  bool closed_ = false;
  std::thread thread_;
};

// Who closed a session and why, for its closed record.
struct CloseNote {
  std::string by;
  std::string why;
  json::Value extra = json::Value::object();
};

// ---- Held hook requests ----

// The sending end of a held hook request's answer: carries one text. Dropping it without a
// send closes the channel, so the holder wakes with nothing instead of waiting it out.
class AnswerTx {
 public:
  AnswerTx() = default;
  explicit AnswerTx(chan::Ptr<std::string> ch) : ch_(std::move(ch)) {}
  AnswerTx(AnswerTx&& other) noexcept : ch_(std::move(other.ch_)) {}
  AnswerTx& operator=(AnswerTx&& other) noexcept;
  AnswerTx(const AnswerTx&) = delete;
  AnswerTx& operator=(const AnswerTx&) = delete;
  ~AnswerTx();
  // Sends the text (ignored when the holder has gone) and closes the channel.
  void send(std::string text);

 private:
  chan::Ptr<std::string> ch_;
};

// A permission request of a terminal session held open by the hook route.
struct Waiter {
  json::Value permission;  // the pending permission object; its "id" names the request
  json::Value input;       // the hook's tool_input, null when missing
  AnswerTx answer;
};

// What the hook route does with one hook: answer at once, or hold the request until the
// owner answers through `answer` (the receiving end of the waiter's channel).
struct HookResult {
  std::string text;  // the answer when there is no hold
  struct Hold {
    std::string key;
    std::string id;
    chan::Ptr<std::string> answer;
  };
  std::optional<Hold> hold;
};

// The decision JSON text given to a held PermissionRequest hook: allow (with the updated
// input when there is one) or deny with the message.
std::string hook_decision(bool allow, const std::optional<json::Value>& updated_input, std::string_view message);

// Closed records are kept at most this long and this many.
inline constexpr std::int64_t CLOSED_MAX_AGE_MS = 1209600000;
inline constexpr std::size_t CLOSED_MAX = 300;

class Live {
 public:
  // An empty registry; the closed list is read from "closed.json" beside `live_path`.
  explicit Live(std::optional<std::string> live_path = std::nullopt);

  std::vector<Obj> sessions;                        // stored order
  std::map<std::string, Waiter> waiters;            // held hook requests by session key
  std::int64_t last_hold_ms = 0;                    // time of the newest held request
  std::deque<Event> events;                         // the last numbered events, oldest first
  std::vector<ws::OutboxPtr> senders;               // one per connected web client
  std::vector<json::Value> closed;                  // closed-session records, oldest first
  std::optional<std::string> live_path;
  std::optional<std::string> closed_path;
  std::map<std::string, json::Value> partial_views;  // per session id
  std::map<std::string, json::Value> active_views;   // per session id
  std::map<std::string, std::uint64_t> dropped;      // session id -> when it left the list
  std::map<std::string, std::string> prev_state;     // key -> state of its last "live" event
  std::uint64_t seq = 0;                             // number of the last numbered event
  std::function<void(const std::string& repo_id)> on_turn_end;
  std::function<void(const json::Value& live)> on_idle;
  // The writers of live.json and closed.json (absent without live_path).
  std::shared_ptr<Writer> live_writer;
  std::shared_ptr<Writer> closed_writer;

  // Position (stored order) of the session with this key, else of the one with this
  // session id. Positions hold only during one hold of the engine lock.
  std::optional<std::size_t> index(std::string_view key) const;
  Obj* get(std::string_view key);
  // Positions of every session in display order (`updated` largest first, stable).
  std::vector<std::size_t> list() const;

  // Applies the fields, stamps `updated` (and `since` when the state changed) and emits a
  // "live" event. False, with nothing changed, for a position that is not in the list.
  bool set_at(std::size_t position, const Fields& fields);
  void mark(std::string_view key, const Fields& fields);

  // Numbers, keeps, pushes and follows up one event; posts a live.json snapshot.
  void emit(std::string_view type, json::Value data);
  void notice(std::string_view type);
  // Sends the event's compact text to every client; clients that are gone are removed.
  void broadcast(const json::Value& event);
  void broadcast_text(const ws::Text& text);

  // A web client joins: its first texts are the greeting {"type":"hello","seq","reset"}
  // and, unless `since` is ahead of `seq` (reset), every ring event numbered above it; the
  // sender is added in the same lock hold, so every later event reaches it exactly once.
  std::vector<ws::Text> subscribe(double since, ws::OutboxPtr sender);

  // Posts the snapshot of live.json to its writer.
  void save() const;
  // Waits until live.json and closed.json hold every snapshot posted so far. Call it
  // without the engine lock (take the writers out under the lock first).
  void flush() const;

  // Restores the sessions of live.json: each row that is not closed and that `keep`
  // accepts comes back with a null permission and "awaiting_permission" as "running"; a
  // later row replaces an earlier one with the same key. Gives the number kept; a file that
  // cannot be read as text changes nothing, an unparsable one counts as empty.
  std::size_t restore(const std::function<bool(const Obj&)>& keep);
  // The same with the file's text already read (nothing when it could not be read).
  std::size_t restore_text(const std::optional<std::string>& text, const std::function<bool(const Obj&)>& keep);

  // Appends the closed record of a session (replacing its earlier one), keeps the list
  // within 14 days and 300 records, and rewrites closed.json.
  void remember(const Obj& obj, std::string_view by, std::string_view why, std::int64_t at,
                const json::Value& extra);
  // Removes the session from the list, remembering it as closed when a note is given and
  // it was not closed already; forgets its streaming caches and emits "gone".
  void drop_session(std::string_view key, const std::optional<CloseNote>& note);

  // Streaming text of a session ("writing") and its current activity ("active"): sent to
  // every client at once with the current seq, cached per session id, never numbered,
  // kept in the ring or saved.
  void partial(std::string_view key, std::string_view text, bool done);
  void active(std::string_view key, const std::optional<json::Value>& activity);

  // Appends the record of a newly started stream session in state "opening", replacing
  // (without an event) a record under the same session id, whose transcript and version
  // carry over; emits its "live" event and gives a copy.
  Obj launched_stream(const std::string& sid, std::int32_t pid, const std::string& repo_id, const std::string& cwd,
                      const std::string& mode, const std::string& model, const std::optional<std::string>& effort,
                      const std::optional<std::string>& kind, bool contributor, const std::string& upload_id,
                      const std::optional<std::string>& transcript);

  // ---- Hook events and held permission requests ----

  // Folds one hook event of Claude Code (`ev`, the agent's pid text `ppid`, the JSON body)
  // into the session it belongs to; a PermissionRequest of a terminal session is held.
  HookResult hook(std::string_view ev, std::string_view ppid, const json::Value& body);
  // Answers the held request `id` of the session with the owner's decision; false when no
  // such request is held (or an unanswered question would be allowed).
  bool decide(std::string_view key, std::string_view id, bool allow, std::string_view message,
              const std::optional<json::Value>& answers);
  // Removes the session's held request, if any, and sends it `text`.
  void settle(std::string_view key, std::string_view text);
  // The hold of request `id` expired: it gets no decision, and the panel points to the terminal.
  void hook_timeout(std::string_view key, std::string_view id);
  // The owner interrupted the session: a held request is denied and the session waits for input.
  void interrupted(std::string_view key);

  std::optional<json::Value> closed_info(std::string_view session_id) const;
  std::vector<json::Value> closed_list(const std::optional<std::string>& repo_id) const;
  bool closed_recently(std::string_view session_id) const;
};

}  // namespace live
