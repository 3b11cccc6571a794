// The session engine: the one process-wide holder of the live registry and of a runner per
// attached agent process. Start-up rebuilds it from live.json and re-attaches the agents
// that survived a restart; a 50 ms tick folds every agent's new output into the live
// records and notices dead processes about once a second.
//
// Lock: sessions::ENGINE is the outer lock of the core. Nothing waits while it is held:
// process listings and long file reads happen before or after a hold.
#pragma once

#include "base/guarded.hpp"
#include "base/json.hpp"
#include "engine/live.hpp"
#include "engine/streams.hpp"
#include "frame/web.hpp"
#include "kinds/vono.hpp"
#include "ledger/store.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace sessions {

// What start-up learns before it takes the engine lock: the text of live.json, which
// recorded agent processes are still this core's, where re-attached output is read again,
// and the core's own agent processes (listed before any launch can happen, so a session
// launched after start-up is never taken for an orphan).
struct Survey {
  using Probe = std::tuple<bool /*vono*/, std::int32_t /*pid*/, std::string /*session id*/>;
  std::optional<std::string> live_text;
  std::map<Probe, bool> ours;
  std::map<std::string, std::uint64_t> offsets;  // by session id
  std::vector<std::pair<std::int32_t, std::string>> own;
};

// The outcome of the recovery under the lock.
struct Recovered {
  std::size_t kept = 0;
  std::vector<std::string> surviving;  // session ids of live stream sessions
};

// The engine's values a start needs, copied under the lock.
struct Programs {
  std::string state_dir;
  std::string claude;
  std::string settings;
  std::optional<std::string> vono;
};

// A refusal of an engine operation: its message and the HTTP status it is answered with.
struct Failure {
  std::string message;
  std::uint16_t status = 400;
};

struct Engine {
  live::Live live;
  std::vector<streams::Run> runs;  // attach order, at most one per session id
  std::string state_dir;
  std::string settings;  // hooks.json: passed to Claude Code and the mark of our own agents
  std::string claude = "claude";
  std::optional<std::string> vono;
  // (repository id, upload id) of launches between their upload check and registration:
  // their agent starts outside the lock, and no second launch may take the folder meanwhile.
  std::set<std::pair<std::string, std::string>> opening_uploads;
  // Session ids whose agent is being started again (a reopen or a resume) outside the lock:
  // no second start of the same session begins meanwhile.
  std::set<std::string> reopening;
  // Failed second-agent turns, handed to broken_turn by the tick thread outside the lock.
  std::vector<std::pair<live::Obj, std::string>> broken;
  std::uint64_t ticks = 0;
  // .children files of dead agents; the tick thread kills what they list outside the lock.
  std::vector<std::string> orphaned_children;

  // Replaces any runner of the key, attaches a new one and pumps it once.
  void attach(const std::string& key, std::int32_t pid, streams::Paths paths, std::uint64_t offset,
              streams::Agent agent, bool track_children);
  // Folds the runner's new output into its live session.
  void pump_at(std::size_t index);
  // One tick. `ps_text` is the process table taken before the lock, for the child
  // snapshots of a check tick; without it they wait for the next check.
  void tick(const std::optional<std::string>& ps_text = std::nullopt);
  // Whether the next tick is a check tick with child processes to snapshot.
  bool needs_ps_next() const;
  // Writes a user message to the session's agent when it has a runner.
  void user(std::string_view key, std::string_view text);
  bool has(std::string_view key) const;
  // Writes a message into the session's agent and keeps its live record in step (an idle
  // or opening session becomes "running" at once). True when the second agent consumed
  // the text as a local command and nothing was written. Call it with the engine lock held.
  std::expected<bool, Failure> send_stream_local(const live::Obj& record, std::string_view text,
                                                 std::optional<std::string_view> uuid = std::nullopt);
  Programs programs() const;
  // A live session of the repository, or a launch under way, has this upload folder.
  bool upload_taken(const std::string& repo_id, const std::string& upload_id) const;
  std::optional<std::size_t> run_index(std::string_view key) const;

  // The keep decision for one row of live.json; dead second-agent hosts go to `dead`.
  bool recover(const live::Obj& row, const Survey& survey, std::vector<live::Obj>& dead) const;
  // Restores live.json, closes dead second-agent sessions, re-attaches the surviving stream
  // sessions, removes stale stream files and drops version-trial sessions.
  Recovered recover_all(const Survey& survey);
};

// The process-wide engine; it exists once start() has run.
inline guarded::Guarded<std::optional<Engine>> ENGINE;

// The engine under its lock.
class Locked {
 public:
  explicit Locked(guarded::Guarded<std::optional<Engine>>::Lock lock) : lock_(std::move(lock)) {}
  Engine* operator->() const { return &**lock_; }
  Engine& operator*() const { return **lock_; }

 private:
  guarded::Guarded<std::optional<Engine>>::Lock lock_;
};

// Takes the engine lock; throws "sessions::start ran" before start() filled the engine.
Locked engine();

// Builds the engine from live.json, re-attaches running sessions, stops orphan agents and
// starts the tick and idle-release threads. `hooks_path` is the state directory's
// "hooks.json". A second call does nothing.
void start(const web::CtxPtr& ctx, const std::string& hooks_path);

// The request body as a JSON object; anything that is not one (empty or broken text
// included) gives an empty object.
json::Value body(const web::Req& req);

// ---- Launching ----

// What a launch request asks for.
struct LaunchOpts {
  std::optional<std::string> dir;  // absent: the repository root
  std::string mode;                // "bypass", "auto" or "ask"
  std::string prompt;
  std::string model;  // "" for none
  std::optional<std::string> effort;
  std::optional<std::string> up;  // a chosen upload folder id
  bool stream = false;            // via "stream"
};

inline constexpr std::string_view NO_TMUX = "tmux is not installed, so tev can't open Claude sessions to control.";

// POST /api/launch: opens a session in a registered repository and answers its live object.
web::Result launch(const web::CtxPtr& ctx, const web::Req& req);

// Opens a session: Claude Code without a contributor choice, the second agent with one.
std::expected<live::Obj, std::string> launch_kind(const web::CtxPtr& ctx, const std::string& repo_id,
                                                  const LaunchOpts& opts, std::optional<bool> contributor);

// One stream session to start and register.
struct StreamPlan {
  std::string repo_id;
  std::string sid;
  bool resume = false;
  std::string cwd;
  std::string mode;
  std::optional<std::string> model;  // absent when empty
  std::optional<std::string> effort;
  std::string upload_id;
  std::optional<std::string> transcript;
  std::optional<std::string> kind;  // "vono" for the second agent
  bool contributor = false;
};

// An agent process started detached and not registered yet.
struct Started {
  std::int32_t pid = 0;
  streams::Paths paths;
};

// The stream files, the upload folder, the launch script and the detached start. Runs
// without the engine lock: making the FIFO waits for a child process.
std::expected<Started, std::string> start_stream(const Programs& programs, const StreamPlan& plan);
// Registers a started agent under the engine lock: its live record in state "opening" and
// a runner that reads its output from the first byte.
live::Obj open_stream(Engine& engine, const StreamPlan& plan, const Started& started);

// The options of a second-agent session: the mode kept when it is "bypass", "auto" or "ask"
// (else "ask"), the transcript defaulting to its chat-vono file, the model's effort levels
// from the session-kind store. Takes the session-kind store's lock (after the engine's).
vono::VonoOptions vono_options(const std::string& state_dir, const std::string& sid, const std::string& cwd,
                               const std::string& mode, const std::optional<std::string>& model,
                               const std::optional<std::string>& effort, const std::optional<std::string>& transcript,
                               bool resume, bool attached);

// The absolute, normalised form of a client's folder path ("." and ".." resolved as text
// against the core's working folder).
std::string resolve(std::string_view path);

// The model a repository configures for an agent kind: "model_{kind}" when it is a model
// id, else "model" when the repository's own kind is that kind and it is a model id, else "".
std::string repo_model(const store::Meta& config, std::string_view kind);
// "effort_{kind}" when it is an effort word, else "".
std::string repo_effort(const store::Meta& config, std::string_view kind);

// The model id and effort word patterns: [A-Za-z0-9_.\-\[\]]{1,60} and [a-z]{2,12}.
bool model_id_ok(std::string_view text);
bool effort_ok(std::string_view text);
// The engine before recovery: registry on <state>/live.json, the Claude Code program found
// on PATH, the turn-end hook installed.
Engine make_engine(const std::string& state_dir, const std::string& hooks_path);
// Start-up's look at live.json and the process table, without any lock.
Survey survey(const std::string& state_dir, const std::string& hooks_path);
// SIGTERMs the listed own agents whose session is not surviving, printing a line for each.
void stop_orphans(const std::vector<std::pair<std::int32_t, std::string>>& own,
                  const std::vector<std::string>& surviving);
// Kills the descendants recorded for dead agents; takes the list under the lock, kills
// outside it.
void kill_orphaned_children();

// Writes the pending live.json and closed.json snapshots and takes no later one, so no
// write is under way at the exit; called right before the process exits.
void flush();

// The idle limit in minutes from TEV_VONO_IDLE_MINUTES text: 15 when unset, empty, not a
// number, not finite or 0.
double idle_limit(const std::optional<std::string>& text);

// ---- Sending messages ----

// {"ok":true}
web::Reply ok();

// The checked path of one attached file in <state>/uploads/<repo id>[/<upload id>]: the
// name, resolved as text (against that folder unless absolute), must lie inside the folder,
// and its canonical form inside the folder's canonical form and be a regular file, so that
// neither ".." pieces nor symbolic links lead out. Nothing otherwise.
std::optional<std::string> upload_path(const std::string& state_dir, std::string_view repo_id, std::string_view name,
                                       const std::optional<std::string>& upload_id);
// A file size as the attachment list shows it: "{} B", "{} KB" (halves away from zero) or
// "{:.1} MB" (the exact value rounded, ties to even).
std::string size_text(std::uint64_t bytes);
// The text appended to a message that carries attachments; "" when there are none.
std::string attach_block(const std::vector<std::string>& paths);
// Why an automatic sender must not write to the session now; nothing when it may.
std::optional<std::string> send_blocked(const live::Obj& obj);
// POST /api/live/:key/send
web::Result send(const web::CtxPtr& ctx, const web::Req& req);
// The second agent's road of Engine::send_stream_local: a released host is reopened (its
// session resumed), local commands such as "/effort" and "/compact" are consumed (true) and
// any other text is written as a turn, or held until the host is ready.
std::expected<bool, Failure> send_vono(Engine& engine, const live::Obj& record, std::string_view text,
                                       std::optional<std::string_view> uuid);
// Starts a released second-agent host again under the engine lock, resuming its session with
// the record's folder, mode, model, effort, upload folder, transcript and contributor flag;
// the new live record (in state "opening") or the launcher's error.
std::expected<live::Obj, std::string> reopen_released(Engine& engine, const live::Obj& record);

// ---- Closing, stopping and idle release ----

// The live session named by the route's :key (URI-decoded when it decodes), copied; 409
// when there is none.
std::expected<live::Obj, web::Reply> session_of(const web::Req& req);
// Marks the session closed (when still listed) and answers 409: it takes no messages here.
web::Reply pane_closed(const live::Obj& obj);
// Nothing when the session's agent process is there for the action; else the answer (a
// session without a runner is marked closed).
std::optional<web::Reply> gone(const live::Obj& obj, std::string_view action);
// POST /api/live/:key/close
web::Result close(const web::CtxPtr& ctx, const web::Req& req);
// Drops the session with a closed record by "owner" with the reason.
void close_by_owner(const web::CtxPtr& ctx, const live::Obj& obj, std::string_view reason);

// Checks of a stopped process: SIGTERM, then up to this many checks this far apart, then
// SIGKILL.
inline constexpr int STOP_CHECKS = 60;
inline constexpr std::chrono::milliseconds STOP_CHECK_EVERY{50};
// Stops the agent process of a stream session and removes its runner (and, unless
// `keep_files`, its .fifo, .out and .err files). The wait for the process happens without
// the engine lock.
void stop_with(const std::string& sid, bool keep_files);

// The pause before a blocked send_stop tries again.
inline constexpr std::chrono::milliseconds SEND_STOP_DELAY{30000};
// Delivers a message that must arrive: {"to": session id or "pane:{paneId}"} when written,
// else {"why": reason}; a blocked session that is not closed is tried again after `delay`
// on a thread of its own, `retries` more times.
json::Value send_stop(const live::Obj& obj, const std::string& text, std::uint32_t retries,
                      std::chrono::milliseconds delay = SEND_STOP_DELAY);

// Whether a session is a second-agent host due for idle release: idle (awaiting input,
// not released, with a process and a runner) for at least `minutes`.
bool idle_due(const live::Obj& obj, bool has_runner, std::int64_t now, double minutes);
// Releases one idle second-agent host unless a shell runs under it: its process stopped with
// the stream files kept, the record marked released without a pid, and a line printed.
void release_vono_host(const live::Obj& obj, double minutes);
// ---- Live overview ----

// GET /api/live: the snapshot of every registered repository with its live, view-only and
// recently closed sessions, the quota figures and the engine-wide facts (live_overview).
web::Result overview(const web::CtxPtr& ctx, const web::Req& req);
// Copies of every live session in display order, taken under the engine lock; empty before
// the engine exists.
std::vector<live::Obj> live_list();

// ---- Reopening and resuming sessions ----

// Holds a session id in Engine::reopening from its claim until the restarted agent is
// registered (`done`, under the lock) or the hold is dropped (which takes the lock: drop it
// only without the lock).
class ReopenHold {
 public:
  ReopenHold() = default;
  ReopenHold(const ReopenHold&) = delete;
  ReopenHold& operator=(const ReopenHold&) = delete;
  ~ReopenHold();
  // Under the engine lock: false when another restart of the session is under way.
  bool claim(Engine& engine, const std::string& sid);
  void done(Engine& engine);

 private:
  std::string sid_;
  bool held_ = false;
};

// What reopening a session will do.
struct Plan {
  json::Value closed;  // a copy of the closed record, or null
  std::string dir;
  std::string mode;
  std::string model;  // "" leaves the choice to the agent
  std::optional<std::string> effort;
  std::optional<std::string> up;
  std::optional<std::string> kind;  // "vono" for the second agent
  bool contributor = false;
  bool takeover = false;  // started outside the core, taken over from a terminal
};

// A refused plan: its message, the closed record copy (null without one) and the status.
struct PlanRefusal {
  std::string message;
  json::Value closed;
  std::uint16_t status = 409;
};

// Whether and how session `sid` of repository `rid` can be started again.
std::expected<Plan, PlanRefusal> resume_plan(const web::CtxPtr& ctx, const std::string& rid, const std::string& sid);
// Carries out the plan: the agent resumed on the same session id, the first message (with
// its attachments) written when there is one; the new live object.
std::expected<live::Obj, Failure> resume_session(const web::CtxPtr& ctx, const std::string& rid,
                                                 const std::string& sid, const std::string& text,
                                                 const std::vector<json::Value>& files,
                                                 const std::optional<std::string>& up);
// GET /api/r/:rid/sessions/:sid/reopen: the plan, or why not, always with status 200.
web::Result reopen_plan(const web::CtxPtr& ctx, const web::Req& req);
// POST /api/r/:rid/sessions/:sid/reopen
web::Result reopen(const web::CtxPtr& ctx, const web::Req& req);

// ---- Operations of other parts of the engine that the tick calls ----

// Hands a failed second-agent turn to the work queue.
void broken_turn(const live::Obj& obj, const std::string& reason);
// Releases second-agent hosts that sat idle for `minutes`.
void release_idle_sessions(std::int64_t now, double minutes);
// Prints "permission · session {first 8 of the id} · {what}" and " · {detail}" when there is one.
void log_permission(std::string_view sid, std::string_view what, std::string_view detail);

// ---- Permission answers, control requests, hook events and the terminal switch ----

// How long a control request waits for the agent's answer, and how often it looks.
inline constexpr std::chrono::milliseconds CONTROL_LIMIT{8000};
inline constexpr std::chrono::milliseconds CONTROL_POLL{30};
// How long the hook route holds a terminal session's permission request for the owner.
inline constexpr std::chrono::milliseconds HOOK_HOLD{540000};

inline constexpr std::string_view DENIED = "The user denied this in tev.";
inline constexpr std::string_view INTERRUPTED = "The user interrupted this in tev.";
inline constexpr std::string_view ALREADY_ANSWERED = "this permission request was already answered or has timed out";

// POST /api/live/:key/permission: the owner's answer to the session's permission request.
// A stream session gets it through its FIFO, a terminal session's held hook through its
// waiter; either way it is delivered once, and every later answer gets 409.
web::Result permission(const web::CtxPtr& ctx, const web::Req& req);

// Delivers the owner's answer to a stream session's request: under the engine lock, after
// folding in the agent's newest output, the request must still be shown; so of two answers
// that race, or an answer that comes after the agent moved on, only one that still finds
// the request pending reaches the agent. `session` is the route's copy of the session.
web::Result answer_stream(const live::Obj& session, const std::string& id, bool allow, const std::string& message,
                          const std::optional<json::Value>& answers, bool questions, const std::string& tool);

// Sends a control request to the session's agent and waits, without the engine lock, for
// its reply: the agent's reply object, or {"ok":false,"error":…}. A reply that comes after
// the caller gave up is dropped. Never call it with the engine lock held.
json::Value control(const std::string& session_id, const json::Value& request,
                    std::chrono::milliseconds limit = CONTROL_LIMIT);

// POST /api/live/:key/task: output, background or stop of one command of the agent.
web::Result task(const web::CtxPtr& ctx, const web::Req& req);
// POST /api/live/:key/withdraw: takes back a queued user message.
web::Result withdraw(const web::CtxPtr& ctx, const web::Req& req);
// POST /api/live/:key/interrupt: denies a shown permission request, then interrupts the turn.
web::Result interrupt(const web::CtxPtr& ctx, const web::Req& req);

// POST /api/hook: one Claude Code hook event; always 200 with a JSON text.
web::Result hook(const web::CtxPtr& ctx, const web::Req& req);
// The answer text of one hook event. A held permission request waits up to `hold` for the
// owner's answer, without any lock.
std::string hook_answer(std::string_view ev, std::string_view ppid, const json::Value& body,
                        std::chrono::milliseconds hold = HOOK_HOLD);

// POST /api/live/:key/terminal: whether a stream session can continue in a terminal pane.
web::Result terminal(const web::CtxPtr& ctx, const web::Req& req);

}  // namespace sessions
