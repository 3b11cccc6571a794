/*
 * Runs the engine behind every stream-driven agent session. A single Engine behind the ENGINE lock
 * holds the live registry, the running processes (runs) and reservations of upload folders and
 * reopenings. start() surveys live.json and the running processes, restores the engine, reattaches
 * survivors, and starts a tick thread that pumps run output into the registry every 50 ms and an
 * idle thread that releases long-idle vono hosts. HTTP handlers launch, resume, message, answer,
 * interrupt and close sessions, and they spawn processes, wait for them and poll for replies
 * outside the lock. Broken turns and orphaned children that pump_at and tick collect are handled
 * by the tick thread after the lock is dropped.
 */
#include "engine/sessions.hpp"

#include "base/proc.hpp"
#include "base/rx.hpp"
#include "engine/live_overview.hpp"
#include "engine/streams.hpp"
#include "base/utf8.hpp"
#include "frame/app.hpp"
#include "frame/i18n.hpp"
#include "frame/util.hpp"
#include "housekeeping/close_idle.hpp"
#include "kinds/session_kind.hpp"
#include "kinds/vono.hpp"
#include "ledger/ledger_commit.hpp"
#include "ledger/ledger_write.hpp"
#include "metrics/quota.hpp"
#include "proposals/proposals.hpp"
#include "repos/overview.hpp"
#include "transcripts/index_db.hpp"
#include "transcripts/transcripts.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <limits>
#include <set>
#include <stdexcept>
#include <thread>

namespace sessions {

// Parses the request body. A body that fails to parse, or is not a JSON object, gives an empty
// object, so callers can look up members without checking first.
json::Value body(const web::Req& req) {
  auto v = json::parse(req.body);
  if (!v || !v->is_object()) return json::Value::object();
  return std::move(*v);
}

// Accepts 1 to 60 characters taken from ASCII letters, digits and _ . - [ ]. For example
// "x-1.5[beta]" passes, "a b" fails on the space and "" fails on its length.
bool model_id_ok(std::string_view text) {
  if (text.empty() || text.size() > 60) return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '-' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

// Only 2 to 12 lowercase ASCII letters pass: "high" passes, while "High", "x" and "ultra-high"
// fail.
bool effort_ok(std::string_view text) {
  if (text.size() < 2 || text.size() > 12) return false;
  for (char c : text)
    if (c < 'a' || c > 'z') return false;
  return true;
}

// Picks the repository's model for an agent kind. A valid model_<kind> key wins. Otherwise the
// shared "model" key applies only when the repo's session_kind matches kind, and any session_kind
// other than "vono" counts as "claude". A missing or invalid value gives "", which callers treat
// as no model.
std::string repo_model(const store::Meta& config, std::string_view kind) {
  std::string own = config.str(fmt::format("model_{}", kind));
  if (model_id_ok(own)) return own;
  std::string_view repo_kind = config.str("session_kind") == "vono" ? "vono" : "claude";
  if (repo_kind == kind) {
    std::string model = config.str("model");
    if (model_id_ok(model)) return model;
  }
  return {};
}

// Reads effort_<kind>. A value that fails effort_ok becomes "", never the raw text.
std::string repo_effort(const store::Meta& config, std::string_view kind) {
  std::string effort = config.str(fmt::format("effort_{}", kind));
  return effort_ok(effort) ? effort : std::string();
}

namespace {

constexpr std::uint64_t CHECK_EVERY = 20;  // ticks between liveness checks (about a second)
constexpr std::size_t ERR_TAIL_BYTES = 600;
constexpr std::size_t ERR_TAIL_UNITS = 160;

// A JSON number cut toward zero into 32 bits, saturating; anything else gives 0.
std::int32_t pid_of(const live::Obj& obj) {
  const json::Value* v = obj.get("pid");
  if (!v || !v->is_number()) return 0;
  const double d = v->get<double>();
  if (std::isnan(d)) return 0;
  // The range checks run on the double before the cast, because casting a value outside the int32
  // range is undefined. For example 3e9 gives 2147483647 and -5.9 gives -5.
  if (d >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (d <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(d);
}

// Returns v[key] only when v is an object and that member is a string. Every other case yields ""
// instead of throwing.
std::string member_str(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return {};
  auto it = v.find(std::string(key));
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The last line of the error output: at most its last 600 bytes, trimmed, the part after
// the last line feed, cut to 160 UTF-16 units; "" when unreadable.
std::string err_tail(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st;
  std::string buf;
  if (::fstat(fd, &st) == 0) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Only the final ERR_TAIL_BYTES are read. A 1000-byte file gives from 400, so 600 bytes are
    // read; a 200-byte file is read whole from 0.
    const std::uint64_t from = size > ERR_TAIL_BYTES ? size - ERR_TAIL_BYTES : 0;
    buf.resize(static_cast<std::size_t>(size - from));
    ssize_t n;
    // pread is retried on EINTR. A failed or short read shrinks buf to what came back, and a
    // failed fstat leaves buf empty, so the result is "".
    do n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(from));
    while (n < 0 && errno == EINTR);
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  ::close(fd);
  // The byte cut may land inside a multibyte character, so the bytes are decoded lossily before
  // trimming.
  const std::string text = utf8::lossy(buf);
  std::string_view trimmed = utf8::js_trim(text);
  // Keeps the part after the last line feed, so output of several lines gives only its final line.
  if (auto nl = trimmed.rfind('\n'); nl != std::string_view::npos) trimmed.remove_prefix(nl + 1);
  // js_slice counts UTF-16 units, which is the unit ERR_TAIL_UNITS is measured in.
  return std::string(ledger_write::js_slice(trimmed, ERR_TAIL_UNITS));
}

// The recovery needs to look at the process of a row: stream sessions that are neither in a
// terminal nor released.
std::optional<Survey::Probe> probe_of(const live::Obj& row) {
  if (row.str("via") != "stream" || row.truthy("inTerminal") || row.truthy("released")) return std::nullopt;
  // The probe holds whether the row is vono, its pid (0 when absent) and its session id.
  // Survey::ours is keyed by it, so two rows with the same probe are checked only once.
  return Survey::Probe{row.str("kind") == "vono", pid_of(row), row.sid()};
}

// ---- Calls into parts of the core that are not built yet ----

// Schedules the repository's ledger commit after a turn end (ledger_commit::turn_ended).
void commit_after_turn(const std::string& state_dir, const std::string& repo_id) {
  ledger_commit::turn_ended(state_dir, repo_id);
}

// The second agent's program, copied from the session-kind store.
std::optional<std::string> vono_program(const std::string& state_dir) {
  return session_kind::store(state_dir)->vono;
}

// Starts scheduled settings changes of idle sessions (session_kind::apply_pending).
void apply_pending(Engine& engine) { session_kind::apply_pending(engine); }

// Calls Engine::tick about every 50 ms, forever. The process list is fetched before the lock is
// taken, and only when the previous tick said the next one is a liveness check with children to
// track; listing processes waits for a child process.
void tick_thread() {
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  bool need_ps = false;
  for (;;) {
    try {
      std::optional<std::string> ps;
      if (need_ps) ps = streams::ps_tree();
      std::vector<std::pair<live::Obj, std::string>> broken;
      std::vector<std::string> children;
      {
        auto e = engine();
        e->tick(ps);
        // Broken turns and orphaned child files are swapped out under the lock and handled after
        // it is released. kill_children takes time, and broken_turn takes the engine lock itself.
        broken.swap(e->broken);
        children.swap(e->orphaned_children);
        need_ps = e->needs_ps_next();
      }
      for (const auto& file : children) streams::kill_children(file, std::nullopt);
      for (const auto& [obj, why] : broken) broken_turn(obj, why);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tev-server: engine tick failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "tev-server: engine tick failed\n");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Every 5 seconds, releases vono hosts that have been idle past the limit. The limit comes from
// TEV_VONO_IDLE_MINUTES, or from a second setting name when that one is unset, and idle_limit
// parses it with 15 minutes as the default.
void idle_thread() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    try {
      auto text = app::setting("TEV_VONO_IDLE_MINUTES");
      if (!text) text = app::setting("TEV_VONO_NHA_PHUT");
      release_idle_sessions(util::now_ms(), idle_limit(text));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tev-server: idle release failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "tev-server: idle release failed\n");
    }
  }
}

}  // namespace

// ---- Engine ----

std::optional<std::size_t> Engine::run_index(std::string_view key) const {
  // A linear search of runs by session id. Positions shift when runs are erased, so callers look
  // an index up again after any call that may remove a run.
  for (std::size_t i = 0; i < runs.size(); ++i)
    if (runs[i].sid == key) return i;
  return std::nullopt;
}

bool Engine::has(std::string_view key) const { return run_index(key).has_value(); }

// Copies the paths needed to spawn agents, so that start_stream can run without the engine lock.
Programs Engine::programs() const { return Programs{state_dir, claude, settings, vono}; }

// An upload folder counts as taken when a launch in progress has reserved it, or when any registry
// row of the same repo names it in "up", whatever that row's state.
bool Engine::upload_taken(const std::string& repo_id, const std::string& upload_id) const {
  if (opening_uploads.contains({repo_id, upload_id})) return true;
  for (const auto& s : live.sessions)
    if (s.str("repoId") == repo_id && s.str("up") == upload_id) return true;
  return false;
}

// Registers a running process as a run and replaces any run with the same session id. It then
// boots a vono session object, flushes what the agent queued, and pumps once so that output
// already in the file reaches the registry at once. offset is where reading of the output file
// starts; recover_all passes the start of the last turn.
void Engine::attach(const std::string& key, std::int32_t pid, streams::Paths paths, std::uint64_t offset,
                    streams::Agent agent, bool track_children) {
  std::erase_if(runs, [&](const streams::Run& r) { return r.sid == key; });
  runs.emplace_back(key, pid, std::move(paths), offset, std::move(agent), track_children);
  if (vono::VonoSession* s = runs.back().agent.session()) s->boot();
  runs.back().flush_agent();
  pump_at(runs.size() - 1);
}

// Sends a first user message to a run. Nothing happens when the run is gone, and agent.user may
// return no line, in which case nothing is written.
void Engine::user(std::string_view key, std::string_view text) {
  auto i = run_index(key);
  if (!i) return;
  if (auto line = runs[*i].agent.user(text, std::nullopt)) runs[*i].write(*line);
}

// Folds what a run has newly written into the registry. For each reducer update it re-reads the
// session row, so later updates in the batch see earlier writes. It logs permission changes,
// updates partial text and the active marker, and writes only the fields whose values changed. It
// also feeds rate limits and results to the quota and queues results carrying an error as broken
// turns. Rows that are not stream-driven, or that sit in a terminal, are skipped.
void Engine::pump_at(std::size_t index) {
  const std::string sid = runs.at(index).sid;
  std::vector<reducer::Update> updates = runs[index].pump();
  for (auto& u : updates) {
    auto pos = live.index(sid);
    if (!pos) continue;
    // A copy, because live.partial, live.active and live.set_at below change the registry while
    // the update is processed.
    const live::Obj obj = live.sessions[*pos];
    if (obj.str("via") != "stream" || obj.truthy("inTerminal")) continue;
    const bool is_vono = obj.str("kind") == "vono";
    std::optional<json::Value> old;
    if (const json::Value* p = obj.get("permission"); p && !p->is_null()) old = *p;

    // A clear while a request was still shown means the request went unanswered. It is logged as a
    // timeout together with its tool.
    if (u.permission.clears() && old) log_permission(sid, "timed out, the web did not answer", member_str(*old, "tool"));
    if (u.permission.sets()) {
      // A request whose id is already shown is not logged again, so repeated updates for one
      // request log only once.
      const bool same = old && old->is_object() && old->contains("id") && (*old)["id"].is_string() &&
                        (*old)["id"].get_ref<const std::string&>() == u.permission.value.id;
      if (!same) log_permission(sid, is_vono ? "Vono asks" : "Claude asks", u.permission.value.tool);
    }
    if (u.unhandled)
      log_permission(sid,
                     fmt::format("Claude asked the core \"{}\" over the control channel; the core can't answer that yet",
                                 *u.unhandled),
                     "");

    const std::string key = obj.key();
    if (u.text) live.partial(key, u.text->text, u.text->final);
    if (u.active.sets()) live.active(key, u.active.value);
    if (u.active.clears()) live.active(key, std::nullopt);

    live::Fields fields;
    // Only vono rows take the model name from init, and only when it differs from the row's model.
    if (is_vono && u.init && !u.init->first.empty()) {
      const json::Value* model = obj.get("model");
      if (!model || !model->is_string() || model->get_ref<const std::string&>() != u.init->first)
        fields.emplace_back("model", json::Value(u.init->first));
    }
    if (u.state && *u.state != obj.state()) fields.emplace_back("state", json::Value(*u.state));
    if (u.tool && *u.tool != obj.str("tool")) fields.emplace_back("tool", json::Value(*u.tool));
    if (u.permission.clears()) fields.emplace_back("permission", json::Value(nullptr));
    if (u.permission.sets()) {
      const reducer::Perm& perm = u.permission.value;
      json::Value p = json::Value::object();
      p["id"] = perm.id;
      p["tool"] = perm.tool;
      p["input"] = perm.input;
      p["since"] = perm.since;
      p["where"] = "web";
      if (perm.questions) p["question"] = *perm.questions;
      fields.emplace_back("permission", std::move(p));
    }
    // Nothing is written when no field changed, so an update that changes nothing leaves the row
    // untouched. The row is looked up by key again right before writing.
    if (!fields.empty())
      if (auto at = live.index(key)) live.set_at(*at, fields);

    if (u.rate_limit || u.result) {
      bool changed = false;
      {
        // The quota lock is held only for the ingest. The notice goes out after that lock is
        // released.
        auto q = quota::QUOTA.lock();
        changed = q->ingest_stream(sid, u.rate_limit, u.result, util::now_ms());
      }
      if (changed) live.notice("quota");
    }
    // A result whose error member is truthy becomes a broken turn, carrying the row as it stands
    // after this update's writes. The tick thread passes these to broken_turn outside the lock.
    if (u.result && u.result->is_object()) {
      auto error = u.result->find("error");
      if (error != u.result->end() && transcripts::truthy(&*error)) {
        const live::Obj* now = live.get(sid);
        broken.emplace_back(now ? *now : obj, transcripts::js_string(*error));
      }
    }
  }
}

// Answers for the tick after this one. With CHECK_EVERY 20, when ticks is 39 the next tick is 40,
// which is a check. The process list is then wanted if any run tracks children and is not
// stopping.
bool Engine::needs_ps_next() const {
  if ((ticks + 1) % CHECK_EVERY != 0) return false;
  for (const auto& r : runs)
    if (r.track_children && !r.stopping) return true;
  return false;
}

// One engine step. It counts the tick, and on every 20th tick it snapshots tracked children from
// ps_text and checks each run's process. Every run is pumped on every tick. A run whose process is
// gone is pumped once more and, unless it is still behind, removed. Its row is then marked closed,
// an exit reason with the last stderr line is remembered, and its stream files are deleted.
// Pending settings changes run at the end.
void Engine::tick(const std::optional<std::string>& ps_text) {
  ++ticks;
  const bool check = ticks % CHECK_EVERY == 0;
  if (check && ps_text)
    for (auto& r : runs)
      if (r.track_children && !r.stopping) r.snapshot_children(*ps_text);

  // Keys are copied first because the loop removes runs, which shifts indices; each key is looked
  // up anew.
  std::vector<std::string> keys;
  keys.reserve(runs.size());
  for (const auto& r : runs) keys.push_back(r.sid);
  for (const std::string& key : keys) {
    auto i = run_index(key);
    if (!i) continue;
    pump_at(*i);
    if (!check) continue;
    i = run_index(key);
    // Stopping runs are skipped here, because stop_with removes them itself.
    if (!i || runs[*i].stopping || proc::alive(runs[*i].pid)) continue;

    // The process is gone: fold in its last lines, unless more than one read's worth is
    // still unread, which the next ticks take in first.
    pump_at(*i);
    // While behind is set the run stays in runs, so a later check tick reaches this point again
    // after more has been read.
    if (runs[*i].behind) continue;
    streams::Run gone = std::move(runs[*i]);
    runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(*i));
    // Children are not killed here; the tick thread does that once the lock is released.
    if (gone.track_children) orphaned_children.push_back(streams::child_file(gone.paths.out));

    const live::Obj* found = live.get(key);
    // Rows that are not stream rows, or are held in a terminal, keep their state; only the run is
    // dropped.
    if (!found || found->str("via") != "stream" || found->truthy("inTerminal")) continue;
    const live::Obj before = *found;
    const streams::Paths paths = streams::stream_paths(state_dir, key);
    const std::string tail = err_tail(paths.err);
    // Read before mark clears the permission, so the vono message can say that the pending request
    // is void.
    const bool pending = before.truthy("permission");
    live.mark(before.key(), {{"state", json::Value("closed")}, {"tool", json::Value("")},
                             {"permission", json::Value(nullptr)}});
    const live::Obj* now = live.get(before.key());
    const live::Obj after = now ? *now : before;
    const std::string detail = tail.empty() ? std::string() : ": " + tail;
    // Example: a vono row whose stderr ends in "boom" and that shows a request gives "Vono exited:
    // boom. The pending permission request is no longer valid". An empty tail leaves out the colon
    // part.
    const std::string reason =
        after.str("kind") == "vono"
            ? fmt::format("Vono exited{}{}", detail,
                          pending ? ". The pending permission request is no longer valid" : "")
            : fmt::format("Claude exited{}", detail);
    live.remember(after, "claude", reason, util::now_ms(), json::Value::object());
    live.partial(after.key(), "", true);
    live.active(after.key(), std::nullopt);
    // The files are deleted only after err_tail has read the stderr file.
    streams::cleanup(paths);
  }
  // Runs on every tick, including ticks with no runs at all.
  apply_pending(*this);
}

// The predicate handed to restore_text. Non-stream rows give false. Terminal-held and released
// rows give true without probing. A vono row gives true only when the survey found its process to
// be ours; otherwise it is added to dead so it gets a closing note. Any other stream row gives
// true or false on that same test, with no note.
bool Engine::recover(const live::Obj& row, const Survey& survey, std::vector<live::Obj>& dead) const {
  if (row.str("via") != "stream") return false;
  if (row.truthy("inTerminal") || row.truthy("released")) return true;
  const auto probe = probe_of(row);
  auto it = probe ? survey.ours.find(*probe) : survey.ours.end();
  // A probe missing from the survey counts as not ours, the same as one found with false.
  const bool ours = it != survey.ours.end() && it->second;
  if (row.str("kind") == "vono") {
    if (ours) return true;
    dead.push_back(row);
    return false;
  }
  // A Claude Code session whose process died while the core was away leaves no record.
  return ours;
}

// Restores the engine at start-up. It restores live.json through recover, records dead vono hosts
// as closed and queues their children for killing, and reattaches every surviving stream row that
// still has a process. It then deletes the stream files of sessions that did not survive and drops
// trial rows. The surviving list lets start stop processes that belong to no session.
Recovered Engine::recover_all(const Survey& survey) {
  Recovered out;
  std::vector<live::Obj> dead;
  out.kept = live.restore_text(survey.live_text,
                               [&](const live::Obj& row) { return recover(row, survey, dead); });

  for (const live::Obj& host : dead) {
    orphaned_children.push_back(streams::child_file(streams::stream_paths(state_dir, host.sid()).out));
    live.remember(host, "claude", "Vono exited while the core was away", util::now_ms(), json::Value::object());
  }

  struct Attach {
    std::string sid;
    std::int32_t pid;
    std::optional<live::Obj> vono;  // the record of a second-agent session
  };
  std::vector<Attach> attach_list;
  for (std::size_t p : live.list()) {
    const live::Obj& obj = live.sessions[p];
    // surviving includes terminal-held and released rows, so their stream files are kept even
    // though no run is attached.
    if (obj.str("via") != "stream" || obj.state() == "closed") continue;
    out.surviving.push_back(obj.sid());
    if (obj.truthy("inTerminal") || obj.truthy("released")) continue;
    // The vono row is copied now because attach below changes the registry.
    attach_list.push_back({obj.sid(), pid_of(obj), obj.str("kind") == "vono" ? std::optional(obj) : std::nullopt});
  }
  for (const Attach& a : attach_list) {
    auto off = survey.offsets.find(a.sid);
    // Without a surveyed offset, reading restarts at 0, the whole output.
    const std::uint64_t offset = off == survey.offsets.end() ? 0 : off->second;
    streams::Agent agent = streams::Agent::claude();
    if (a.vono) {
      auto text = [&](std::string_view key) -> std::optional<std::string> {
        const json::Value* v = a.vono->get(key);
        return v && v->is_string() ? std::optional(v->get<std::string>()) : std::nullopt;
      };
      // A reattached vono host is built with resume false and attached true.
      agent = streams::Agent::vono(vono::VonoSession::make(
          a.sid, vono_options(state_dir, a.sid, a.vono->str("dir"), a.vono->str("mode"), text("model"), text("effort"),
                              text("transcript"), false, true)));
    }
    // The runner reads the output again from there, which rebuilds the last turn's state.
    attach(a.sid, a.pid, streams::stream_paths(state_dir, a.sid), offset, std::move(agent), a.vono.has_value());
  }

  const std::set<std::string> surviving(out.surviving.begin(), out.surviving.end());
  // Stream files whose session id did not survive are deleted.
  for (const std::string& id : streams::stream_files(state_dir))
    if (!surviving.contains(id)) streams::cleanup(streams::stream_paths(state_dir, id));

  std::vector<std::string> trial;
  // Rows of the "__version-trial" repo never survive a restart. drop_session gets no close note,
  // so they leave no closed record.
  for (const auto& s : live.sessions)
    if (s.str("repoId") == "__version-trial") trial.push_back(s.key());
  for (const std::string& key : trial) live.drop_session(key, std::nullopt);
  return out;
}

// ---- Start-up ----

Locked engine() {
  // Hands out the engine with its lock held for as long as the returned Locked lives. Before start
  // has built the engine, it throws.
  auto lock = ENGINE.lock();
  if (!*lock) throw std::runtime_error("sessions::start ran");
  return Locked(std::move(lock));
}

// Builds an engine that has not been restored yet. It looks up the claude program on PATH, opens
// live.json, wires each turn end to the repository's ledger commit, and stores the hooks path in
// settings.
Engine make_engine(const std::string& state_dir, const std::string& hooks_path) {
  Engine e;
  e.state_dir = state_dir;
  e.settings = hooks_path;
  if (auto found = util::find_on_path("claude")) e.claude = utf8::lossy(*found);
  e.live = live::Live(state_dir + "/live.json");
  e.live.on_turn_end = [state_dir](const std::string& repo_id) { commit_after_turn(state_dir, repo_id); };
  e.vono = vono_program(state_dir);
  return e;
}

// Gathers, without the engine lock, what recovery needs. That is the raw live.json text, whether
// each open stream row's process is ours, the offset where that session's last turn starts in its
// output, and the processes started with the given hooks path. Closed rows and rows without a
// probe are not checked.
Survey survey(const std::string& state_dir, const std::string& hooks_path) {
  Survey s;
  s.live_text = streams::read_bytes(state_dir + "/live.json");
  if (s.live_text) {
    auto parsed = json::parse(*s.live_text);
    if (parsed && parsed->is_array()) {
      for (const auto& row : *parsed) {
        if (!row.is_object()) continue;
        live::Obj obj;
        for (const auto& [k, v] : row.items()) obj.pairs.emplace_back(k, v);
        if (obj.state() == "closed") continue;
        auto probe = probe_of(obj);
        if (!probe || s.ours.contains(*probe)) continue;
        const auto& [is_vono, pid, sid] = *probe;
        // vono and claude processes are recognised by different checks on pid and session id.
        const bool ours = is_vono ? vono::is_ours(pid, sid) : streams::is_ours(pid, sid);
        s.ours.emplace(*probe, ours);
        if (!ours) continue;
        // A missing output file reads as empty.
        const std::string bytes = streams::read_bytes(streams::stream_paths(state_dir, sid).out).value_or("");
        // Each agent kind finds the start of its last turn in its own output format.
        s.offsets[sid] = is_vono ? vono::turn_offset(bytes) : reducer::last_turn_offset(bytes);
      }
    }
  }
  // own pairs a pid with a session id for processes of both agents; stop_orphans reads it.
  s.own = vono::own_procs(hooks_path);
  auto claude = streams::own_procs(hooks_path);
  s.own.insert(s.own.end(), claude.begin(), claude.end());
  return s;
}

// Sends SIGTERM to each own process whose session did not survive, and prints its pid with the
// first 8 units of its session id.
void stop_orphans(const std::vector<std::pair<std::int32_t, std::string>>& own,
                  const std::vector<std::string>& surviving) {
  const std::set<std::string> keep(surviving.begin(), surviving.end());
  for (const auto& [pid, sid] : own) {
    if (keep.contains(sid)) continue;
    proc::kill_pid(pid, SIGTERM);
    std::printf("  stopped orphan stream process %d (%s)\n", static_cast<int>(pid),
                std::string(ledger_write::js_slice(sid, 8)).c_str());
  }
  std::fflush(stdout);
}

// Takes the child files that recovery collected under the lock, then kills their processes after
// releasing it.
void kill_orphaned_children() {
  std::vector<std::string> files;
  {
    auto e = engine();
    files.swap(e->orphaned_children);
  }
  for (const auto& f : files) streams::kill_children(f, std::nullopt);
}

// Starts the engine once. A quick check returns when an engine exists. Survey and engine building
// then run without the lock, and the lock is taken again to install and restore. Orphans are
// stopped after restoring, and the two background threads start last; their loops never return.
void start(const web::CtxPtr& ctx, const std::string& hooks_path) {
  const std::string state_dir = ctx->state_dir;
  if (ENGINE.lock()->has_value()) return;
  Survey s = survey(state_dir, hooks_path);
  Engine built = make_engine(state_dir, hooks_path);
  Recovered rec;
  {
    auto lock = ENGINE.lock();
    // A concurrent start may have installed its engine since the first check. The engine built
    // here is then thrown away.
    if (*lock) return;
    lock->emplace(std::move(built));
    rec = (*lock)->recover_all(s);
  }
  kill_orphaned_children();
  stop_orphans(s.own, rec.surviving);
  if (rec.kept > 0) {
    std::printf("  kept %zu sessions from live.json\n", rec.kept);
    std::fflush(stdout);
  }
  std::thread([] {
    try {
      tick_thread();
    } catch (...) {
    }
  }).detach();
  std::thread([] {
    try {
      idle_thread();
    } catch (...) {
    }
  }).detach();
}

// Closes both registry writers outside the engine lock; the shared pointers keep them alive after
// the lock is released. Before start, nothing happens.
void flush() {
  std::shared_ptr<live::Writer> live_file, closed_file;
  {
    auto lock = ENGINE.lock();
    if (!*lock) return;
    live_file = (*lock)->live.live_writer;
    closed_file = (*lock)->live.closed_writer;
  }
  if (live_file) live_file->close();
  if (closed_file) closed_file->close();
}

// Parses the idle minutes. Missing, unparsable, infinite, NaN or zero text gives 15. The sign is
// handled by hand because from_chars rejects a leading '+', and a second sign, as in "--5", fails.
// Examples: " 30 " gives 30, "+2.5" gives 2.5, "inf" gives 15.
double idle_limit(const std::optional<std::string>& text) {
  if (!text) return 15;
  std::string_view t = utf8::trim(*text);
  // A float as Rust reads one: an optional sign, digits, "inf" or "NaN".
  std::string_view body = t;
  bool negative = false;
  if (body.starts_with('+') || body.starts_with('-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  double d = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
  if (body.empty() || body.starts_with('+') || body.starts_with('-') || ec != std::errc() ||
      end != body.data() + body.size())
    return 15;
  if (negative) d = -d;
  if (!std::isfinite(d) || d == 0) return 15;
  return d;
}

// ---- Launching ----

namespace {

// A body member as text: a string as it is, missing or null "", else String().
std::string text_at(const json::Value& body, std::string_view key) {
  const json::Value* v = transcripts::member(body, key);
  return v ? transcripts::js_string(*v) : std::string();
}

// True only for a string member equal to text. A missing member, or a number, never matches.
bool is_text(const json::Value* v, std::string_view text) {
  return v && v->is_string() && v->get_ref<const std::string&>() == text;
}

// Exactly 12 lowercase hex digits: "0123456789ab" passes, while uppercase letters or 11 digits
// fail.
bool upload_id_ok(std::string_view id) {
  if (id.size() != 12) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Frees a launch's upload reservation unless the registration took it over.
class UploadHold {
 public:
  UploadHold(std::string repo_id, std::string upload_id) : key_(std::move(repo_id), std::move(upload_id)) {}
  // Runs on each early return of a launch or resume. It takes the engine lock itself, so those
  // functions declare the hold before any engine() guard, which lets the guard go first. Errors
  // while locking are swallowed so that the destructor never throws.
  ~UploadHold() {
    if (!held_) return;
    try {
      engine()->opening_uploads.erase(key_);
    } catch (...) {
    }
  }
  UploadHold(const UploadHold&) = delete;
  UploadHold& operator=(const UploadHold&) = delete;
  // Under the engine lock, when the session is registered.
  void release(Engine& e) {
    // After this the destructor does nothing. The registered row's "up" now marks the folder as
    // taken.
    e.opening_uploads.erase(key_);
    held_ = false;
  }

 private:
  std::pair<std::string, std::string> key_;
  bool held_ = true;
};

}  // namespace

// Makes a path absolute and normalises it as text. Relative input is joined to the working
// directory. Empty and "." pieces are dropped, and ".." removes the previous piece but never
// climbs above the root. Symlinks are not followed. Examples: "/a/./b/../c/" gives "/a/c", and
// "/.." gives "/".
std::string resolve(std::string_view path) {
  std::string joined;
  if (!path.empty() && path.front() == '/') {
    joined = std::string(path);
  } else {
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();
    // When the working directory can't be read, the relative path is still rooted at "/" by the
    // final join.
    joined = ec ? std::string(path) : cwd + "/" + std::string(path);
  }
  const std::string text = utf8::lossy(joined);
  std::vector<std::string_view> kept;
  std::string_view rest = text;
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    if (piece == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!piece.empty() && piece != ".") {
      kept.push_back(piece);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // An empty kept list gives "/".
  return "/" + fmt::format("{}", fmt::join(kept, "/"));
}

namespace {

// The stream files a released host kept, its output emptied: the FIFO is used again, so the
// reopening needs no mkfifo child under the engine lock. Nothing when the FIFO is gone.
std::optional<streams::Paths> kept_stream_files(const std::string& state_dir, const std::string& sid) {
  streams::Paths paths = streams::stream_paths(state_dir, sid);
  struct stat st;
  if (::lstat(paths.fifo.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return std::nullopt;
  // Both files are truncated so the reopened host's output starts empty. If either open fails,
  // nothing is returned and start_stream prepares fresh files instead.
  for (const std::string* file : {&paths.out, &paths.err}) {
    const int fd = ::open(file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    ::close(fd);
  }
  return paths;
}

}  // namespace

// Spawns the agent process for a plan without touching the engine. It checks for the vono program,
// reuses or prepares the stream files, makes the upload folder, writes a launch script with a
// random hex name and spawns it detached. Each step's error text comes back unchanged. On success
// the pid and paths go to open_stream, which callers run under the engine lock.
std::expected<Started, std::string> start_stream(const Programs& programs, const StreamPlan& plan) {
  const bool is_vono = plan.kind == "vono";
  if (is_vono && !programs.vono) return std::unexpected(std::string("This machine doesn't have the vono command."));
  std::optional<streams::Paths> kept;
  // Only a vono resume may reuse kept files; every other plan prepares them afresh.
  if (is_vono && plan.resume) kept = kept_stream_files(programs.state_dir, plan.sid);
  auto paths = kept ? std::expected<streams::Paths, std::string>(*kept) : streams::prepare(programs.state_dir, plan.sid);
  if (!paths) return std::unexpected(paths.error());
  auto uploads = streams::ensure_upload_dir(programs.state_dir, plan.repo_id, plan.upload_id);
  if (!uploads) return std::unexpected(uploads.error());
  const std::string name = streams::random_hex(4);
  if (is_vono) {
    auto script = vono::vono_script(programs.state_dir, name, plan.cwd, *programs.vono, plan.sid, *paths, plan.model,
                                    plan.contributor);
    if (!script) return std::unexpected(script.error());
    auto pid = streams::spawn_detached(*script);
    if (!pid) return std::unexpected(pid.error());
    return Started{static_cast<std::int32_t>(*pid), std::move(*paths)};
  }
  streams::ScriptOpts opts;
  // The upload folder is passed in add_dirs for the claude script.
  opts.add_dirs = {utf8::lossy(*uploads)};
  opts.cwd = plan.cwd;
  opts.program = programs.claude;
  opts.settings = programs.settings;
  opts.permission = plan.mode;
  opts.session_id = plan.sid;
  opts.paths = *paths;
  // Empty model or effort strings are left out of the script rather than passed as empty values.
  if (plan.model && !plan.model->empty()) opts.model = plan.model;
  if (plan.effort && !plan.effort->empty()) opts.effort = plan.effort;
  opts.resume = plan.resume;
  auto script = streams::stream_script(programs.state_dir, name, opts);
  if (!script) return std::unexpected(script.error());
  auto pid = streams::spawn_detached(*script);
  if (!pid) return std::unexpected(pid.error());
  return Started{static_cast<std::int32_t>(*pid), std::move(*paths)};
}

// Registers a spawned process under the caller's engine lock. It creates the registry row and
// attaches a run that reads from offset 0. A vono session also gets its agent object and has its
// children tracked, while a claude run does not. The vono row always names a transcript: when the
// plan has none, the chat file is derived from state folder, cwd and sid.
live::Obj open_stream(Engine& engine, const StreamPlan& plan, const Started& started) {
  if (plan.kind != "vono") {
    live::Obj obj = engine.live.launched_stream(plan.sid, started.pid, plan.repo_id, plan.cwd, plan.mode,
                                                plan.model.value_or(""), plan.effort, plan.kind, plan.contributor,
                                                plan.upload_id, plan.transcript);
    engine.attach(plan.sid, started.pid, started.paths, 0, streams::Agent::claude(), false);
    return obj;
  }
  const std::string transcript = plan.transcript.value_or(vono::vono_chat_file(engine.state_dir, plan.cwd, plan.sid));
  live::Obj obj = engine.live.launched_stream(plan.sid, started.pid, plan.repo_id, plan.cwd, plan.mode,
                                              plan.model.value_or(""), plan.effort, plan.kind, plan.contributor,
                                              plan.upload_id, transcript);
  auto session = vono::VonoSession::make(plan.sid, vono_options(engine.state_dir, plan.sid, plan.cwd, plan.mode,
                                                                 plan.model, plan.effort, plan.transcript, plan.resume,
                                                                 false));
  engine.attach(plan.sid, started.pid, started.paths, 0, streams::Agent::vono(std::move(session)), true);
  return obj;
}

// Builds the vono agent's options. An unknown mode becomes "ask", a missing model becomes "", and
// a missing transcript becomes the derived chat file. The allowed efforts for the model come from
// the "vono" row of the session-kind snapshot, when that row exists.
vono::VonoOptions vono_options(const std::string& state_dir, const std::string& sid, const std::string& cwd,
                               const std::string& mode, const std::optional<std::string>& model,
                               const std::optional<std::string>& effort, const std::optional<std::string>& transcript,
                               bool resume, bool attached) {
  vono::VonoOptions o;
  o.mode = mode == "bypass" || mode == "auto" || mode == "ask" ? mode : "ask";
  o.effort = effort;
  o.cwd = cwd;
  o.state_folder = state_dir;
  o.model = model.value_or("");
  o.transcript = transcript.value_or(vono::vono_chat_file(state_dir, cwd, sid));
  const json::Value snap = session_kind::store(state_dir)->snapshot();
  if (const json::Value* row = transcripts::member(snap, "vono")) o.efforts = session_kind::efforts_of(*row, o.model);
  o.resume = resume;
  o.attached = attached;
  return o;
}

// Opens a new session for a repo. A contributor value selects vono; no value selects claude, which
// also needs a stream request. It checks the folder, resolves model and effort, and reserves the
// upload folder under the lock. It then spawns the process without the lock, and finally registers
// it and sends the first prompt under the lock again. Errors come back as text, and launch maps
// them to statuses.
std::expected<live::Obj, std::string> launch_kind(const web::CtxPtr& ctx, const std::string& repo_id,
                                                  const LaunchOpts& opts, std::optional<bool> contributor) {
  const bool is_vono = contributor.has_value();
  const std::string agent = is_vono ? "vono" : "claude";
  if (!is_vono && !opts.stream) return std::unexpected(std::string(NO_TMUX));
  auto found = store::repo_store(ctx->state_dir, repo_id);
  if (!found) return std::unexpected(std::string("no such repo"));
  const auto& [entry, repo] = *found;

  const std::string root = utf8::lossy(repo.root);
  // A relative dir is resolved against the server's working directory, not against the repo root.
  const std::string folder = opts.dir ? resolve(*opts.dir) : root;
  // The folder must equal the root, or one of the declared session folders, as exact text.
  const bool allowed = folder == root || std::find(entry.session_dirs.begin(), entry.session_dirs.end(), folder) !=
                                             entry.session_dirs.end();
  if (!allowed) return std::unexpected(std::string("the folder must be the repo or a session folder declared for it"));

  // The prompt is cut to 20000 UTF-16 units and then trimmed; an empty result sends no message.
  const std::string first(utf8::js_trim(ledger_write::js_slice(opts.prompt, 20000)));
  const store::Meta config = repo.config();
  // A valid requested model wins over the repo's. An invalid one falls back to the repo's model
  // without any error.
  const std::string model = model_id_ok(opts.model) ? opts.model : repo_model(config, agent);
  // A claude session refuses models prefixed "vono-", for example "vono-x".
  if (!is_vono && model.starts_with("vono-"))
    return std::unexpected(fmt::format("Model {} belongs to Vono and can't open in Claude Code.", model));
  const std::optional<std::string> effort =
      session_kind::effort_on_open(ctx->state_dir, agent, opts.effort, repo_effort(config, agent), model);
  if (!is_vono && !streams::trust_dir(folder))
    return std::unexpected(std::string("couldn't record folder trust in ~/.claude.json"));
  // An upload id given in the request must already be well formed; a new one is random.
  const std::string upload_id = opts.up ? *opts.up : streams::random_hex(6);
  if (!upload_id_ok(upload_id)) return std::unexpected(std::string("invalid upload folder id"));

  // The agent starts outside the engine lock; the upload folder is held for this launch
  // from the check until the session is registered.
  Programs programs;
  {
    auto e = engine();
    if (e->upload_taken(repo_id, upload_id))
      return std::unexpected(std::string("this upload folder already belongs to another session"));
    // The reservation is made under the same lock as the check, so two launches can't both pass
    // for one folder.
    e->opening_uploads.emplace(repo_id, upload_id);
    programs = e->programs();
  }
  UploadHold hold(repo_id, upload_id);

  StreamPlan plan;
  plan.repo_id = repo_id;
  // vono ids are ordered by the current time, clamped at 0; claude ids are random.
  plan.sid = is_vono ? vono::uuid7(std::max<std::int64_t>(util::now_ms(), 0)) : streams::random_uuid();
  plan.cwd = folder;
  plan.mode = opts.mode;
  if (!model.empty()) plan.model = model;
  plan.effort = effort;
  plan.upload_id = upload_id;
  if (is_vono) plan.kind = "vono";
  plan.contributor = contributor.value_or(false);
  auto started = start_stream(programs, plan);
  if (!started) return std::unexpected(started.error());

  // The lock is held from here until the return. hold is released under it, so its destructor does
  // not need the lock again.
  auto e = engine();
  hold.release(*e);
  live::Obj obj = open_stream(*e, plan, *started);
  if (!first.empty()) e->user(plan.sid, first);
  return obj;
}

// HTTP entry for opening a session. When the body asks for vono, or names a model or an effort,
// pick_session validates it; only a vono pick is kept. Mode comes from the body when valid, else
// the repo's permission_mode when that is bypass or auto, else ask. Errors become 404 for an
// unknown repo, 503 for NO_TMUX and 400 otherwise.
web::Result launch(const web::CtxPtr& ctx, const web::Req& req) {
  const json::Value b = body(req);
  const std::string repo = text_at(b, "repo");
  const json::Value* kind = transcripts::member(b, "kind");
  const json::Value* model_v = transcripts::member(b, "model");
  const json::Value* effort_v = transcripts::member(b, "effort");

  std::optional<json::Value> choice;
  if (is_text(kind, "vono") || transcripts::truthy(model_v) || transcripts::truthy(effort_v)) {
    auto picked = session_kind::pick_session(ctx->state_dir, b);
    if (!picked) return web::fail(picked.error().message, picked.error().status);
    // A Claude Code choice only checked the request.
    if (is_text(transcripts::member(*picked, "kind"), "vono")) choice = std::move(*picked);
  }

  store::Meta config;
  // An unknown repo leaves config empty here; launch_kind reports the missing repo.
  if (auto found = store::repo_store(ctx->state_dir, repo)) config = found->second.config();

  LaunchOpts opts;
  if (transcripts::truthy(transcripts::member(b, "dir"))) opts.dir = text_at(b, "dir");
  const json::Value* mode = transcripts::member(b, "mode");
  const std::string configured = config.str("permission_mode");
  opts.mode = is_text(mode, "bypass") || is_text(mode, "auto") || is_text(mode, "ask")
                  ? mode->get<std::string>()
              : configured == "bypass" || configured == "auto" ? configured
                                                               : "ask";
  opts.prompt = text_at(b, "prompt");
  // model is copied as text. For effort, a vono pick's effort wins; otherwise only a string effort
  // from the body is used.
  opts.model = text_at(b, "model");
  if (choice)
    opts.effort = text_at(*choice, "effort");
  else if (effort_v && effort_v->is_string())
    opts.effort = effort_v->get<std::string>();
  if (transcripts::truthy(transcripts::member(b, "up"))) opts.up = text_at(b, "up");
  opts.stream = is_text(transcripts::member(b, "via"), "stream");

  std::optional<bool> contributor;
  if (choice) {
    const json::Value* c = transcripts::member(*choice, "contributor");
    // A set contributor makes launch_kind choose vono. Its value is false unless the pick carries
    // a boolean true.
    contributor = c && c->is_boolean() && c->get<bool>();
  }

  auto obj = launch_kind(ctx, repo, opts, contributor);
  if (!obj) {
    const std::string& why = obj.error();
    const std::uint16_t status = why == "no such repo" ? 404 : why == NO_TMUX ? 503 : 400;
    return web::fail(why, status);
  }
  return web::json(obj->view());
}

// ---- Sending messages ----

namespace {

// Calls into the work queue, which is not built yet.

// The owner writes to the session: the work queue forgets what it keeps for it (queue::human).
void queue_human(const live::Obj& /*obj*/) {}
// The tasks the session holds and has not finished (queue::unfinished_tasks).
std::optional<json::Value> queue_unfinished_tasks(const web::CtxPtr& /*ctx*/, const live::Obj& /*obj*/) {
  return std::nullopt;
}
// Puts the task the session holds back to ready; the task id when it held one
// (assign::broken_turn).
std::optional<std::string> assign_broken_turn(const store::Store& /*store*/, const live::Obj& /*obj*/,
                                              const std::string& /*reason*/) {
  return std::nullopt;
}

// A message is cut to 20000 UTF-16 units, and only the first 10 attachment entries are read; any
// further entries are ignored.
constexpr std::size_t MESSAGE_UNITS = 20000;
constexpr std::size_t MAX_FILES = 10;

// ECMAScript's \s (White_Space with U+FEFF, without U+0085), as a class body.
constexpr std::string_view JS_SPACE =
    "\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}";

// One path piece that cannot climb or branch out of the uploads folder.
bool plain_piece(std::string_view piece) {
  return !piece.empty() && piece != "." && piece != ".." && piece.find('/') == std::string_view::npos &&
         piece.find('\0') == std::string_view::npos;
}

// True when outer's components are a proper prefix of inner's, compared piece by piece. "/a/b" is
// within "/a"; "/a" is not within itself, and "/ab" is not within "/a".
bool within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i)
    if (i == inner.end() || *i != *o) return false;
  return i != inner.end();
}

// Labels an attachment by its lowercased extension: image, PDF, a set of text extensions, or else
// "file". With no dot, the whole path is tested, so "/x/README" is "file", while "notes.YML" is
// "text file".
std::string kind_of_path(std::string_view path) {
  static const rx::Regex text_ext("^(md|txt|csv|json|ya?ml|toml|ts|tsx|js|jsx|py|go|rs|sql|html|css|sh|log|xml)$");
  const auto dot = path.rfind('.');
  std::string ext(dot == std::string_view::npos ? path : path.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (ext == "png" || ext == "jpg" || ext == "gif" || ext == "jpeg" || ext == "webp") return "image";
  if (ext == "pdf") return "PDF";
  if (text_ext.test(ext)) return "text file";
  return "file";
}

}  // namespace

web::Reply ok() { return web::json(json::Value{{"ok", true}}); }

// Turns an attachment name into a regular file inside the session's uploads folder, or into
// nothing. The name is first normalised as text and must lie under the base prefix. Then both are
// canonicalised, so a symlink that leads out fails too. An absolute name is accepted when it lies
// inside. The lexical path is returned, not the canonical one.
std::optional<std::string> upload_path(const std::string& state_dir, std::string_view repo_id, std::string_view name,
                                       const std::optional<std::string>& upload_id) {
  if (upload_id && !upload_id_ok(*upload_id)) return std::nullopt;
  // The repository id is one folder name; a NUL would cut the path short in every system call.
  if (!plain_piece(repo_id) || name.find('\0') != std::string_view::npos) return std::nullopt;
  std::string base = state_dir + "/uploads/" + std::string(repo_id);
  if (upload_id) base += "/" + *upload_id;
  base = utf8::lossy(base);
  // The base in normal form, so that a state folder written with "/." or a trailing "/"
  // still contains its uploads.
  const std::string prefix = resolve(base) + "/";
  const std::string candidate = name.starts_with('/') ? resolve(name) : resolve(base + "/" + std::string(name));
  // Example: "../other/f" resolves outside the prefix and is refused before the disk is touched.
  if (!candidate.starts_with(prefix)) return std::nullopt;
  std::error_code ec;
  // canonical fails for a missing file, so a name that doesn't exist gives nothing.
  const auto real = std::filesystem::canonical(candidate, ec);
  if (ec) return std::nullopt;
  const auto real_base = std::filesystem::canonical(base, ec);
  if (ec || !within(real, real_base)) return std::nullopt;
  if (!std::filesystem::is_regular_file(real, ec) || ec) return std::nullopt;
  return candidate;
}

// Examples: 1023 gives "1023 B"; 1536 gives "2 KB", since 1.5 rounds away from zero; 1048575 gives
// "1024 KB"; 1572864 gives "1.5 MB".
std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (bytes >= 1048576) {
    // printf rounds the exact binary value, ties to even.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1048576.0);
    return buf;
  }
  return fmt::format("{} KB", static_cast<std::uint64_t>(std::round(static_cast<double>(bytes) / 1024.0)));
}

// Builds the attachment list appended to a message, one line per file with path, kind and size. A
// file whose stat fails shows 0 B. No paths gives "", so a message without files is unchanged.
std::string attach_block(const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  std::vector<std::string> lines;
  for (const std::string& path : paths) {
    struct stat st;
    const std::uint64_t size = ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    const std::string kind = kind_of_path(path);
    lines.push_back(fmt::format("- {} · {}, {}{}", path, kind, size_text(size),
                                kind == "file" ? " (Claude can't open this kind; path only)" : ""));
  }
  return fmt::format("\n\nAttachments (read with the Read tool):\n{}", fmt::join(lines, "\n"));
}

// The reason a delayed send can't go now, or nothing. The reasons are a row that isn't
// stream-driven or sits in a terminal, a closed, opening or permission-waiting state, or a row
// scheduled to reopen.
std::optional<std::string> send_blocked(const live::Obj& obj) {
  if (obj.str("via") != "stream" || obj.truthy("inTerminal")) return "the core has no tmux";
  const std::string state = obj.state();
  if (state == "closed" || state == "opening" || state == "awaiting_permission")
    return "the session is not accepting messages";
  if (obj.truthy("scheduled")) return "the session is about to reopen to change settings (T-052)";
  return std::nullopt;
}

// Starts a released vono host again for the same session, as a resume, with the settings read back
// from its row. Empty strings count as unset, and a missing upload id gets a fresh one. Kept
// stream files are reused while the FIFO still exists. This runs under the caller's engine lock,
// so the spawn happens while that lock is held.
std::expected<live::Obj, std::string> reopen_released(Engine& engine, const live::Obj& record) {
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    const json::Value* v = record.get(key);
    return v && v->is_string() && !v->get_ref<const std::string&>().empty() ? std::optional(v->get<std::string>())
                                                                              : std::nullopt;
  };
  StreamPlan plan;
  plan.repo_id = record.str("repoId");
  plan.sid = record.sid();
  plan.resume = true;
  plan.cwd = record.str("dir");
  const std::string mode = record.str("mode");
  plan.mode = mode == "ask" || mode == "auto" || mode == "bypass" ? mode : "ask";
  plan.model = text("model");
  plan.effort = text("effort");
  plan.upload_id = text("up").value_or(streams::random_hex(6));
  if (const json::Value* t = record.get("transcript"); t && t->is_string()) plan.transcript = t->get<std::string>();
  plan.kind = "vono";
  const json::Value* contributor = record.get("contributor");
  plan.contributor = contributor && contributor->is_boolean() && contributor->get<bool>();
  auto started = start_stream(engine.programs(), plan);
  if (!started) return std::unexpected(started.error());
  return open_stream(engine, plan, *started);
}

// Delivers text to a vono session, reopening a released host first. It returns true when the agent
// handled the text itself, in which case only the effort is synced to the row. It returns false
// when the text was sent or held. A missing run closes the row and fails with 409.
std::expected<bool, Failure> send_vono(Engine& engine, const live::Obj& record, std::string_view text,
                                       std::optional<std::string_view> uuid) {
  live::Obj rec = record;
  if (rec.truthy("released")) {
    auto reopened = reopen_released(engine, rec);
    if (!reopened) return std::unexpected(Failure{reopened.error(), 400});
    // The row is re-read because reopening rewrote it; rec then carries the new pid and state.
    if (auto at = engine.live.index(rec.sid())) rec = engine.live.sessions[*at];
  }
  auto i = engine.run_index(rec.sid());
  if (!i) {
    if (auto at = engine.live.index(rec.key())) engine.live.set_at(*at, {{"state", json::Value("closed")}});
    return std::unexpected(Failure{"the session's Vono process has exited", 409});
  }
  streams::Run& run = engine.runs[*i];
  vono::VonoSession* session = run.agent.session();
  const bool local = session && session->handle_locally(text);
  // The flush comes after handle_locally, so whatever the local handling queued is written even
  // when the text itself is not sent.
  run.flush_agent();
  if (local) {
    // The session's effort option wins. Otherwise the row's own value is written back, and with
    // neither, the empty value that "/effort auto" writes is used.
    std::optional<json::Value> effort;
    if (session->options.effort)
      effort = json::Value(*session->options.effort);
    else if (const json::Value* e = rec.get("effort"))
      effort = *e;
    if (auto at = engine.live.index(rec.key())) engine.live.set_at(*at, {{"effort", effort}});
    return true;
  }
  // Before the handshake the message is held and nothing is written yet.
  if (auto line = run.agent.user(text, uuid))
    if (!run.write(*line))
      return std::unexpected(Failure{"couldn't write to the session: the Vono process has exited", 409});
  // Only opening or awaiting_input move to running. A row that is already running stays as it is,
  // and the message waits behind the current turn.
  const std::string state = rec.state();
  if (state == "opening" || state == "awaiting_input")
    engine.live.mark(rec.key(), {{"state", json::Value("running")}, {"tool", json::Value("")}});
  return false;
}

// Delivers text to a claude session under the engine lock, or passes vono and released rows to
// send_vono. The line goes through the run's queue and the state moves to running. A "/effort
// WORD" message also updates the row: "auto" clears the effort, a word listed for the model sets
// it, and anything else leaves it. On this path the result is false.
std::expected<bool, Failure> Engine::send_stream_local(const live::Obj& record, std::string_view text,
                                                       std::optional<std::string_view> uuid) {
  const live::Obj rec = record;
  if (rec.str("kind") == "vono" || rec.truthy("released")) return send_vono(*this, rec, text, uuid);

  auto i = run_index(rec.sid());
  if (!i) {
    if (auto at = live.index(rec.key())) live.set_at(*at, {{"state", json::Value("closed")}});
    return std::unexpected(Failure{"the session's Claude process has exited", 409});
  }
  runs[*i].flush_agent();
  if (auto line = runs[*i].agent.user(text, uuid))
    if (!runs[*i].write(*line))
      return std::unexpected(Failure{"couldn't write to the session: the Claude process has exited", 409});

  const std::string state = rec.state();
  if (state == "opening" || state == "awaiting_input")
    live.mark(rec.key(), {{"state", json::Value("running")}, {"tool", json::Value("")}});

  // "/effort WORD" changes the session's effort; the line itself goes to the agent as it is.
  static const rx::Regex effort_rx(fmt::format("^/effort[{0}]+([^{0}]+)[{0}]*$", JS_SPACE));
  // Example: "  /effort high " trims to "/effort high" and captures "high". "/effort" alone, or
  // "/effort a b", does not match.
  if (auto m = effort_rx.find(utf8::js_trim(text))) {
    const std::string word(m->group(1));
    if (word == "auto") {
      live.mark(rec.key(), {{"effort", std::nullopt}});
    } else {
      const auto efforts = session_kind::efforts_of_session(state_dir, rec.str("model"));
      if (std::find(efforts.begin(), efforts.end(), word) != efforts.end())
        live.mark(rec.key(), {{"effort", json::Value(word)}});
    }
  }
  return false;
}

// HTTP route that messages a session. It checks that the session is stream-driven and still has
// its process, trims and cuts the text, and resolves up to 10 attachments. It refuses empty
// messages and a pending permission, then sends under the lock with a new uuid. queued is true
// when the session was running and the text went to the agent.
web::Result send(const web::CtxPtr& ctx, const web::Req& req) {
  auto found = session_of(req);
  if (!found) return std::move(found.error());
  const live::Obj& obj = *found;
  const json::Value b = body(req);
  if (obj.str("via") != "stream" || obj.truthy("inTerminal")) return pane_closed(obj);
  if (auto answer = gone(obj, "send")) return std::move(*answer);

  const json::Value* text_v = transcripts::member(b, "text");
  const std::string raw = text_v ? transcripts::js_string(*text_v) : std::string();
  // Trimmed before the cut, so the limit counts only the text that is kept.
  const std::string text(ledger_write::js_slice(utf8::js_trim(raw), MESSAGE_UNITS));

  std::vector<std::string> paths;
  if (const json::Value* files = transcripts::member(b, "files"); files && files->is_array()) {
    std::optional<std::string> up;
    // A row without "up" checks attachments against the repo's uploads folder itself.
    if (const json::Value* u = obj.get("up"); u && u->is_string()) up = u->get<std::string>();
    const std::size_t n = std::min(files->size(), MAX_FILES);
    for (std::size_t k = 0; k < n; ++k) {
      auto path = upload_path(ctx->state_dir, obj.str("repoId"), transcripts::js_string((*files)[k]), up);
      // One bad attachment refuses the whole message.
      if (!path) return web::fail("the attachment isn't in this session's uploads folder", 400);
      paths.push_back(std::move(*path));
    }
  }
  if (text.empty() && paths.empty()) return web::fail("empty message", 400);
  if (obj.state() == "awaiting_permission")
    return web::fail("the session is waiting for your permission; answer that first", 409);

  queue_human(obj);
  const std::string uuid = streams::random_uuid();
  const std::string message = (text.empty() ? std::string("See the attached files.") : text) + attach_block(paths);

  auto e = engine();
  const live::Obj* now = e->live.get(obj.key());
  // The row as it is now, not the copy session_of returned; its state may have changed since.
  const live::Obj current = now ? *now : obj;
  const bool running = current.state() == "running";
  auto sent = e->send_stream_local(current, message, uuid);
  if (!sent) return web::fail(sent.error().message, sent.error().status);
  json::Value answer = json::Value::object();
  answer["ok"] = true;
  answer["queued"] = running && !*sent;
  answer["uuid"] = uuid;
  return web::json(answer);
}

// ---- Closing, stopping and idle release ----

namespace {

std::string agent_name(const live::Obj& obj) { return obj.str("kind") == "vono" ? "Vono" : "Claude"; }

}  // namespace

// Finds the row for the ":key" route parameter, URI-decoded when decoding works and raw otherwise.
// It returns a copy taken under the lock; a key that is not in the registry gives 409.
std::expected<live::Obj, web::Reply> session_of(const web::Req& req) {
  const std::string raw = req.params.empty() ? std::string() : req.params[0];
  const std::string key = util::decode_uri_component(raw).value_or(raw);
  auto e = engine();
  if (auto pos = e->live.index(key)) return e->live.sessions[*pos];
  return std::unexpected(web::fail("this session wasn't opened by tev in tmux: view only", 409));
}

// Marks the row closed if it still exists, then answers 409.
web::Reply pane_closed(const live::Obj& obj) {
  {
    auto e = engine();
    if (auto pos = e->live.index(obj.key())) e->live.set_at(*pos, {{"state", json::Value("closed")}});
  }
  return web::fail("the session's tmux pane is closed", 409);
}

// Checks whether a session still has its process. Released rows have none on purpose: a send goes
// on (send_vono reopens them), an interrupt succeeds without doing anything, and other actions get
// 409. For other rows, a missing run closes the row and answers 409; an empty result means go on.
std::optional<web::Reply> gone(const live::Obj& obj, std::string_view action) {
  if (obj.truthy("released")) {
    if (action == "send") return std::nullopt;
    if (action == "interrupt") return ok();
    return web::fail("the session is idle; there's nothing to control yet", 409);
  }
  auto e = engine();
  if (e->has(obj.sid())) return std::nullopt;
  if (auto pos = e->live.index(obj.key())) e->live.set_at(*pos, {{"state", json::Value("closed")}});
  return web::fail(fmt::format("the session's {} process has exited", agent_name(obj)), 409);
}

// Stops a stream process and deletes its files before the row is dropped with an owner close note.
web::Result close(const web::CtxPtr& ctx, const web::Req& req) {
  auto found = session_of(req);
  if (!found) return std::move(found.error());
  const live::Obj& obj = *found;
  if (obj.str("via") == "stream" && !obj.truthy("inTerminal")) stop_with(obj.sid(), false);
  close_by_owner(ctx, obj, "the owner clicked Close");
  return ok();
}

// Drops the row from the registry with an owner close note that carries the reason.
void close_by_owner(const web::CtxPtr& ctx, const live::Obj& obj, std::string_view reason) {
  json::Value extra = json::Value::object();
  if (auto tasks = queue_unfinished_tasks(ctx, obj)) extra["tasksUnfinished"] = std::move(*tasks);
  auto e = engine();
  e->live.drop_session(obj.key(), live::CloseNote{"owner", std::string(reason), std::move(extra)});
}

// Stops a run's process. Under the lock it marks the run stopping, pumps its last output and sends
// SIGTERM. Outside the lock it waits for up to STOP_CHECKS checks, sends SIGKILL if the process
// still lives, and kills tracked children. Last, it removes the run. keep_files keeps the stream
// files for a later reopen.
void stop_with(const std::string& sid, bool keep_files) {
  std::int32_t pid = 0;
  streams::Paths paths;
  bool track = false;
  {
    auto e = engine();
    auto i = e->run_index(sid);
    if (!i) return;
    // From here on the tick neither reports the exit nor snapshots the children.
    e->runs[*i].stopping = true;
    // Output written before the kill still reaches the registry.
    e->pump_at(*i);
    i = e->run_index(sid);
    if (!i) return;
    pid = e->runs[*i].pid;
    paths = e->runs[*i].paths;
    track = e->runs[*i].track_children;
    // A pid of 0 or less is never signalled.
    if (pid > 0) proc::kill_pid(pid, SIGTERM);
  }
  if (pid > 0) {
    for (int k = 0; k < STOP_CHECKS && proc::alive(pid); ++k) std::this_thread::sleep_for(STOP_CHECK_EVERY);
    if (proc::alive(pid)) proc::kill_pid(pid, SIGKILL);
  }
  // Listing the processes waits for a child, so it happens before the lock is taken again.
  if (track) streams::kill_children(streams::child_file(paths.out), std::nullopt);
  auto e = engine();
  // The run is removed by id, since its index may have moved while the lock was free.
  std::erase_if(e->runs, [&](const streams::Run& r) { return r.sid == sid; });
  if (!keep_files) streams::cleanup(paths);
}

// Sends a text to a session and retries later when it is blocked. While retries remain and the row
// isn't closed, a detached thread waits for delay, re-reads the row and tries again with one retry
// fewer. Returns {"why": reason} on a block or failure, else {"to": sid}, or "pane:" plus paneId
// when the row has no sid.
json::Value send_stop(const live::Obj& obj, const std::string& text, std::uint32_t retries,
                      std::chrono::milliseconds delay) {
  if (auto why = send_blocked(obj)) {
    // Example: retries 3 allows at most three delayed tries after this one; a closed row ends the
    // chain earlier.
    if (retries > 0 && obj.state() != "closed") {
      std::thread([key = obj.key(), text, retries, delay] {
        try {
          std::this_thread::sleep_for(delay);
          std::optional<live::Obj> copy;
          {
            auto e = engine();
            // A row gone from the registry ends the retries.
            if (const live::Obj* found = e->live.get(key)) copy = *found;
          }
          if (copy) send_stop(*copy, text, retries - 1, delay);
        } catch (const std::exception& ex) {
          std::fprintf(stderr, "tev-server: delayed send failed: %s\n", ex.what());
        } catch (...) {
          std::fprintf(stderr, "tev-server: delayed send failed\n");
        }
      }).detach();
    }
    return json::Value{{"why", *why}};
  }
  std::expected<bool, Failure> sent;
  {
    auto e = engine();
    sent = e->send_stream_local(obj, text);
  }
  if (!sent) return json::Value{{"why", sent.error().message}};
  const std::string sid = obj.sid();
  return json::Value{{"to", sid.empty() ? "pane:" + obj.str("paneId") : sid}};
}

// Due only for a vono stream row that is not released, is awaiting input, has a pid and still has
// a run, once the time since "since" reaches the limit. The test is written !(limit > idle), so an
// idle time of NaN counts as due. Example: 15 minutes is 900000 ms, so since 100000 and now
// 1000000 give idle 900000, which is due.
bool idle_due(const live::Obj& obj, bool has_runner, std::int64_t now, double minutes) {
  if (obj.str("kind") != "vono" || obj.str("via") != "stream" || obj.truthy("released") ||
      obj.state() != "awaiting_input" || !obj.truthy("pid") || !has_runner)
    return false;
  const double idle = static_cast<double>(now) - obj.num("since");
  return !(minutes * 60000.0 > idle);
}

void release_vono_host(const live::Obj& obj, double minutes) {
  // A command still running in a shell under the host keeps it.
  const json::Value* pid = obj.get("pid");
  // shell_children gets the pid as text, or "" when the pid is missing; any nonzero answer keeps
  // the host.
  if (close_idle::shell_children(pid ? transcripts::js_string(*pid) : std::string()) != 0) return;
  // A message may have arrived since the walk looked: only a host still idle is stopped.
  {
    auto e = engine();
    const live::Obj* now = e->live.get(obj.key());
    if (!now || !idle_due(*now, e->has(now->sid()), util::now_ms(), minutes)) return;
  }
  // The stream files stay for the host's reopening by the next message.
  stop_with(obj.sid(), true);
  // The pid is removed and panePid emptied, so idle_due and later probes no longer see a process;
  // released makes the next message reopen the host.
  engine()->live.mark(obj.key(),
                      {{"released", json::Value(true)}, {"pid", std::nullopt}, {"panePid", json::Value("")}});
  // The log line shows the first 8 units of the session id and the minutes in the store's number
  // form.
  const std::string line = fmt::format("releasing Vono host of session {} after {} idle minutes\n",
                                       ledger_write::js_slice(obj.sid(), 8), json::compact(store::js_number(minutes)));
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Reads state_dir under a short lock, then works on the repo store without it. An unknown repo
// does nothing.
void broken_turn(const live::Obj& obj, const std::string& reason) {
  const std::string state_dir = engine()->state_dir;
  auto found = store::repo_store(state_dir, obj.str("repoId"));
  if (!found) return;
  if (auto task = assign_broken_turn(found->second, obj, reason)) {
    const std::string line = fmt::format("assign: {} back to ready: Vono turn did not finish: {}\n", *task, reason);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
}

// Copies the listed keys under one lock. For each key it then rechecks under its own short lock
// and releases outside it, so stopping one host never holds the lock for the others.
void release_idle_sessions(std::int64_t now, double minutes) {
  std::vector<std::string> keys;
  {
    auto e = engine();
    for (std::size_t p : e->live.list()) keys.push_back(e->live.sessions[p].key());
  }
  for (const std::string& key : keys) {
    live::Obj obj;
    bool due = false;
    {
      auto e = engine();
      auto pos = e->live.index(key);
      if (!pos) continue;
      obj = e->live.sessions[*pos];
      due = idle_due(obj, e->has(obj.sid()), now, minutes);
    }
    if (due) release_vono_host(obj, minutes);
  }
}

// ---- Live overview ----

web::Result overview(const web::CtxPtr& ctx, const web::Req&) { return web::json(live_overview::build(ctx->state_dir)); }

// Returns copies of the listed rows, or an empty list before start; unlike engine(), it does not
// throw.
std::vector<live::Obj> live_list() {
  std::vector<live::Obj> out;
  auto lock = ENGINE.lock();
  if (!*lock) return out;
  const live::Live& reg = (*lock)->live;
  out.reserve(reg.sessions.size());
  for (std::size_t p : reg.list()) out.push_back(reg.sessions[p]);
  return out;
}

// ---- Reopening and resuming sessions ----

bool ReopenHold::claim(Engine& engine, const std::string& sid) {
  // Reserves sid in engine.reopening under the caller's lock. It fails when this hold already
  // holds an id, or when another resume holds the same sid.
  if (held_ || !engine.reopening.insert(sid).second) return false;
  sid_ = sid;
  held_ = true;
  return true;
}

// Frees the reservation if done was never called. It takes the engine lock, so resume_session
// declares the hold before its engine() guards, which lets the guard be destroyed first.
ReopenHold::~ReopenHold() {
  if (!held_) return;
  try {
    engine()->reopening.erase(sid_);
  } catch (...) {
  }
}

void ReopenHold::done(Engine& engine) {
  engine.reopening.erase(sid_);
  held_ = false;
}

namespace {

// A transcript entry counts as new activity only when it is later than the last known time plus 30
// s.
constexpr double REFERENCE_MARGIN_MS = 30000;
// A running transcript counts as busy while its last entry is at most 119999 ms old, just under 2
// minutes.
constexpr std::int64_t IDLE_LIMIT_MS = 119999;
// Only the first 524288 bytes of a transcript are searched for HOOK_MARK.
constexpr std::size_t TRANSCRIPT_HEAD = 0x80000;
constexpr std::string_view HOOK_MARK = "api/hook?ev=SessionStart";

// A record member as text: a string as it is, missing or null "", anything else String().
std::string text_of_member(const json::Value& rec, std::string_view key) {
  const json::Value* v = transcripts::member(rec, key);
  return v ? transcripts::js_string(*v) : std::string();
}

std::optional<std::string> string_of(const json::Value* v) {
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// A time member read as a number and cut to a whole number; 0 when it is not one.
double whole_number(const json::Value* v) {
  // Examples: 12.9 gives 12, -3.5 gives -3, and infinity gives 0.
  if (!v || !v->is_number()) return 0;
  const double d = v->get<double>();
  return std::isfinite(d) ? std::trunc(d) : 0;
}

// Whether the head of a transcript shows the core's hooks (its sessions carry them); a
// transcript that cannot be read does not.
bool shows_core_hooks(const std::string& path) {
  return utf8::lossy(transcripts::read_range(path, 0, TRANSCRIPT_HEAD)).find(HOOK_MARK) != std::string::npos;
}

// A terminal Claude Code process is harmless when its session file names another session.
bool holds_other_session(const std::filesystem::path& account, std::int32_t pid, const std::string& sid) {
  // Reads <account>/sessions/<pid>.json. A missing or unparsable file gives false, so that process
  // blocks the takeover. A file without a string sessionId counts as another session.
  auto text = streams::read_bytes((account / "sessions" / fmt::format("{}.json", pid)).string());
  auto parsed = text ? json::parse(*text) : std::nullopt;
  if (!parsed) return false;
  const json::Value* id = transcripts::member(*parsed, "sessionId");
  return !(id && id->is_string() && id->get_ref<const std::string&>() == sid);
}

bool is_mode(std::string_view m) { return m == "bypass" || m == "auto" || m == "ask"; }

}  // namespace

// Decides whether and how a session may reopen, without starting anything. It reads the closed
// record and any live row under the lock and finds the session in the transcript index. It refuses
// a session that is open, belongs to another registered repo, is unknown, or shows recent activity
// elsewhere. For a takeover it also refuses while a terminal claude in the folder may hold the
// session. Settings prefer the closed record, then the live row, then the index.
std::expected<Plan, PlanRefusal> resume_plan(const web::CtxPtr& ctx, const std::string& rid, const std::string& sid) {
  const std::string& state_dir = ctx->state_dir;
  // Read before the engine lock: it reads the registry and the repository's config.yaml.
  auto found = store::repo_store(state_dir, rid);

  json::Value copy(nullptr);
  std::optional<live::Obj> live_copy;
  std::string kind;
  bool contributor = false;
  std::string marker;
  {
    auto e = engine();
    const std::optional<json::Value> closed = e->live.closed_info(sid);
    if (closed) copy = *closed;
    // The closed record is fetched before the repo check, so even a 404 can show it.
    if (!found) return std::unexpected(PlanRefusal{"no such repo", copy, 404});
    if (auto p = e->live.index(sid)) {
      live_copy = e->live.sessions[*p];
      const json::Value* state = live_copy->get("state");
      if (!(state && state->is_string() && state->get_ref<const std::string&>() == "closed"))
        return std::unexpected(PlanRefusal{"this session is already open", copy, 409});
    }
    // kind comes from the closed record first, then from the live row; "" is the claude default.
    if (auto k = string_of(closed ? transcripts::member(*closed, "kind") : nullptr))
      kind = *k;
    else if (auto lk = string_of(live_copy ? live_copy->get("kind") : nullptr))
      kind = *lk;
    if (kind == "vono" && !e->vono)
      return std::unexpected(PlanRefusal{"This machine doesn't have the vono command.", copy, 409});
    const json::Value* c = closed ? transcripts::member(*closed, "contributor") : nullptr;
    // A null contributor in the closed record falls through to the live row.
    if (!c || c->is_null()) c = live_copy ? live_copy->get("contributor") : nullptr;
    contributor = c && c->is_boolean() && c->get<bool>();
    marker = e->settings;
  }
  const bool has_closed = !copy.is_null();
  const auto& [entry, repo] = *found;

  // All index rows of the repo's folders are loaded and scanned for the sid; row stays null when
  // the index lacks it.
  const std::vector<index_db::SessionRow> rows = index_db::sessions_in(state_dir, entry.path, entry.session_dirs);
  const index_db::SessionRow* row = nullptr;
  for (const auto& r : rows)
    if (r.session == sid) {
      row = &r;
      break;
    }

  if (has_closed) {
    const std::string owner = text_of_member(copy, "repoId");
    // Example: a closed record of repo A requested under repo B is refused while A is registered.
    // Once A is no longer registered, it may reopen under B if B's index has it.
    if (owner != rid) {
      const auto entries = store::repo_entries(state_dir);
      const bool registered =
          std::any_of(entries.begin(), entries.end(), [&](const store::RepoEntry& r) { return r.id == owner; });
      // A session of a repository no longer registered may reopen where the index finds it.
      if (!row || registered) return std::unexpected(PlanRefusal{"this session doesn't belong to this repo", copy, 404});
    }
  }
  if (!row && !has_closed) return std::unexpected(PlanRefusal{"no such session", copy, 404});

  // A takeover is a session known only from the index whose transcript head lacks the core's hook
  // mark.
  const bool takeover = row && !has_closed && !live_copy && !shows_core_hooks(row->path);

  // Example: a closed record at 1000000 ms gives reference 1030000. A running index entry at
  // 1040000 that is under two minutes old then refuses the resume.
  double reference = REFERENCE_MARGIN_MS;
  if (has_closed)
    reference += whole_number(transcripts::member(copy, "at"));
  else if (live_copy)
    reference += whole_number(live_copy->get("updated"));
  if (row && row->running) {
    const std::int64_t last = util::parse_iso_ms(row->last_ts).value_or(0);
    if (static_cast<double>(last) > reference && util::now_ms() - last <= IDLE_LIMIT_MS)
      return std::unexpected(PlanRefusal{
          takeover ? "this session is running in a terminal: message it there, or wait until it has been idle for 2 minutes"
                   : "this session is running elsewhere",
          copy, 409});
  }

  const std::string path = utf8::lossy(entry.path);
  std::vector<std::string> allowed{path};
  allowed.insert(allowed.end(), entry.session_dirs.begin(), entry.session_dirs.end());
  std::string dir;
  for (const std::optional<std::string>& candidate :
       {string_of(has_closed ? transcripts::member(copy, "dir") : nullptr),
        string_of(live_copy ? live_copy->get("dir") : nullptr),
        row ? std::optional<std::string>(row->cwd) : std::nullopt})
    if (candidate && !candidate->empty()) {
      dir = *candidate;
      break;
    }
  // Folder order: the closed record's dir, the live row's dir, the index cwd, and last the repo
  // path.
  if (dir.empty()) dir = path;
  // Normalised first: "/repo/../etc" begins with "/repo/" as text but lies outside it. The
  // registered folders are normalised alike, so "/wt/x/" still admits "/wt/x".
  const std::string normal = overview::resolve(path, dir);
  const std::string root = overview::resolve(path, path);
  const bool inside = std::any_of(allowed.begin(), allowed.end(),
                                  [&](const std::string& a) { return overview::resolve(path, a) == normal; }) ||
                      normal.starts_with(root + "/");
  // A folder outside the repo and its declared folders falls back to the repo path instead of
  // failing.
  dir = inside ? normal : path;
  // The terminal search uses the index's cwd when there is one, and the chosen folder otherwise.
  const std::string cwd = row && !row->cwd.empty() ? row->cwd : dir;

  if (takeover) {
    // The account folder: the transcript lies in <account>/projects/<folder>/.
    const std::filesystem::path account = std::filesystem::path(row->path).parent_path().parent_path().parent_path();
    // Any terminal process in cwd that can't be shown to hold another session refuses the
    // takeover.
    for (std::int32_t pid : streams::terminal_claude_in(cwd, marker))
      if (!holds_other_session(account, pid, sid))
        return std::unexpected(
            PlanRefusal{"a Claude is still open in a terminal in this folder: close it there first", copy, 409});
  }

  const store::Meta config = repo.config();
  Plan plan;
  plan.closed = copy;
  plan.dir = dir;

  std::string mode;
  for (const std::optional<std::string>& m : {string_of(has_closed ? transcripts::member(copy, "mode") : nullptr),
                                              string_of(live_copy ? live_copy->get("mode") : nullptr)})
    if (m && !m->empty()) {
      mode = *m;
      break;
    }
  // Example: a stored mode "plan" is not a mode, so the repo's permission_mode is used when it is
  // bypass or auto, else ask.
  if (!is_mode(mode)) {
    const std::string configured = config.str("permission_mode");
    mode = configured == "bypass" || configured == "auto" ? configured : "ask";
  }
  plan.mode = mode;

  if (has_closed) {
    plan.model = text_of_member(copy, "model");
  } else if (live_copy) {
    plan.model = live_copy->str("model");
  } else {
    // A session known only from the index takes the model seen in its transcript context. If that
    // model is invalid or starts with "vono-", the repo's claude model is used.
    const std::string seen = text_of_member(transcripts::context_of(row->path), "model");
    plan.model = model_id_ok(seen) && !seen.starts_with("vono-") ? seen : repo_model(config, "claude");
  }

  if (has_closed) plan.effort = string_of(transcripts::member(copy, "effort"));
  if (!plan.effort && live_copy) plan.effort = string_of(live_copy->get("effort"));
  if (has_closed) plan.up = string_of(transcripts::member(copy, "up"));
  if (!plan.up && live_copy) plan.up = string_of(live_copy->get("up"));
  if (!kind.empty()) plan.kind = kind;
  // contributor counts only when a kind is set; a plan without one keeps false.
  plan.contributor = !kind.empty() && contributor;
  plan.takeover = takeover;
  return plan;
}

// Reopens a session from a plan. It records folder trust when the plan has no kind, then rechecks
// under the lock that the session isn't open. It reserves the sid and an upload folder and
// resolves attachments and the first message. It spawns the process without the lock. Under the
// lock again it drops the old row, frees both holds, registers the new run and sends the message.
std::expected<live::Obj, Failure> resume_session(const web::CtxPtr& ctx, const std::string& rid,
                                                 const std::string& sid, const std::string& text,
                                                 const std::vector<json::Value>& files,
                                                 const std::optional<std::string>& up) {
  auto plan = resume_plan(ctx, rid, sid);
  if (!plan) return std::unexpected(Failure{plan.error().message, plan.error().status});
  if (!plan->kind && !streams::trust_dir(plan->dir))
    return std::unexpected(Failure{"couldn't record folder trust in ~/.claude.json", 400});

  // The agent starts without the engine lock; the session id and the upload folder stay
  // held for this resume until it is registered.
  ReopenHold hold;
  std::optional<UploadHold> upload_hold;
  std::string upload_id;
  std::optional<std::string> message;
  Programs programs;
  {
    auto e = engine();
    // The plan was made without the lock: the session may have been opened since.
    const live::Obj* now = e->live.get(sid);
    if (now && now->state() != "closed") return std::unexpected(Failure{"this session is already open", 409});
    if (!hold.claim(*e, sid)) return std::unexpected(Failure{"this session is already open", 409});

    // Unlike upload_taken, this ignores rows of this same session and closed rows, so a resume can
    // keep its earlier upload folder.
    auto taken = [&](const std::string& id) {
      if (e->opening_uploads.contains({rid, id})) return true;
      for (const auto& s : e->live.sessions) {
        const json::Value* u = s.get("up");
        if (u && u->is_string() && u->get_ref<const std::string&>() == id && s.sid() != sid && s.state() != "closed")
          return true;
      }
      return false;
    };
    std::optional<std::string> chosen = plan->up;
    if (!chosen && up && upload_id_ok(*up)) chosen = up;
    // Preference order: the plan's up, then a well-formed up from the request. A choice that is
    // taken is replaced by a random id.
    upload_id = chosen && !taken(*chosen) ? *chosen : streams::random_hex(6);

    std::vector<std::string> paths;
    // Attachments are checked against the chosen folder before the spawn, so a bad one refuses the
    // resume before any process starts.
    for (std::size_t k = 0; k < std::min(files.size(), MAX_FILES); ++k) {
      auto path = upload_path(ctx->state_dir, rid, transcripts::js_string(files[k]), upload_id);
      if (!path) return std::unexpected(Failure{"the attachment isn't in this session's uploads folder", 400});
      paths.push_back(std::move(*path));
    }
    const std::string first(ledger_write::js_slice(utf8::js_trim(text), MESSAGE_UNITS));
    if (!first.empty())
      message = first + attach_block(paths);
    else if (!paths.empty())
      message = "See the attached files." + attach_block(paths);

    e->opening_uploads.emplace(rid, upload_id);
    upload_hold.emplace(rid, upload_id);
    programs = e->programs();
  }

  StreamPlan sp;
  sp.repo_id = rid;
  sp.sid = sid;
  sp.resume = true;
  sp.cwd = plan->dir;
  sp.mode = plan->mode;
  if (!plan->model.empty()) sp.model = plan->model;
  sp.effort = plan->effort;
  sp.upload_id = upload_id;
  sp.transcript = string_of(transcripts::member(plan->closed, "transcript"));
  sp.kind = plan->kind;
  sp.contributor = plan->contributor;
  auto started = start_stream(programs, sp);
  if (!started) return std::unexpected(Failure{started.error(), 400});

  auto e = engine();
  // The old record leaves the list without a new closed record.
  if (auto p = e->live.index(sid)) e->live.drop_session(e->live.sessions[*p].key(), std::nullopt);
  hold.done(*e);
  upload_hold->release(*e);
  live::Obj obj = open_stream(*e, sp, *started);
  if (message) e->user(sid, *message);
  return obj;
}

// Answers whether a reopen would succeed, returning the closed record, the upload id and the
// takeover flag. A refusal comes back as ok false inside a normal JSON reply, translated when the
// x-tev-lang header is "vi".
web::Result reopen_plan(const web::CtxPtr& ctx, const web::Req& req) {
  const std::string rid = req.params.size() > 0 ? req.params[0] : std::string();
  const std::string sid = req.params.size() > 1 ? req.params[1] : std::string();
  auto plan = resume_plan(ctx, rid, sid);
  json::Value out = json::Value::object();
  if (plan) {
    out["ok"] = true;
    out["closed"] = plan->closed;
    out["up"] = plan->up ? json::Value(*plan->up) : json::Value(nullptr);
    out["takeover"] = plan->takeover;
  } else {
    const bool vi = web::header_text(req, "x-tev-lang") == std::optional<std::string_view>("vi");
    out["ok"] = false;
    out["why"] = vi ? i18n::vi_message(plan.error().message) : plan.error().message;
    out["closed"] = plan.error().closed;
  }
  return web::json(out);
}

// HTTP route that resumes a session with optional text, files and up. It answers with the new key
// and paneId, or null when the row has no paneId.
web::Result reopen(const web::CtxPtr& ctx, const web::Req& req) {
  const std::string rid = req.params.size() > 0 ? req.params[0] : std::string();
  const std::string sid = req.params.size() > 1 ? req.params[1] : std::string();
  const json::Value b = body(req);
  std::vector<json::Value> files;
  if (const json::Value* f = transcripts::member(b, "files"); f && f->is_array()) files.assign(f->begin(), f->end());
  std::optional<std::string> up;
  if (transcripts::truthy(transcripts::member(b, "up"))) up = text_at(b, "up");
  auto obj = resume_session(ctx, rid, sid, text_at(b, "text"), files, up);
  if (!obj) return web::fail(obj.error().message, obj.error().status);
  queue_human(*obj);
  const json::Value* pane = obj->get("paneId");
  json::Value out = json::Value::object();
  out["ok"] = true;
  out["key"] = obj->key();
  out["paneId"] = pane ? *pane : json::Value(nullptr);
  return web::json(out);
}

// ---- Operations of other parts of the engine ----

void log_permission(std::string_view sid, std::string_view what, std::string_view detail) {
  // Prints one permission line to stdout with the first 8 units of the sid. A non-empty detail has
  // its spaces collapsed and is cut to 160 units.
  const std::string more =
      detail.empty() ? std::string()
                     : fmt::format(" · {}", ledger_write::js_slice(ledger_write::collapse_spaces(detail), 160));
  const std::string line =
      fmt::format("permission · session {} · {}{}\n", ledger_write::js_slice(sid, 8), what, more);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// ---- Route guards of the routes that act on one session ----

namespace {

// The ":key" parameter, URI-decoded when it decodes.
std::string key_param(const web::Req& req) {
  if (req.params.empty()) return {};
  return util::decode_uri_component(req.params[0]).value_or(req.params[0]);
}

}  // namespace

// ---- Permission answers, control requests, hook events and the terminal switch ----

namespace {

// A body member as text: missing or null "", a string itself, else ECMAScript String().
std::string text_of(const json::Value& body, std::string_view key) {
  const json::Value* v = transcripts::member(body, key);
  if (!v || v->is_null()) return {};
  return v->is_string() ? v->get<std::string>() : proposals::js_string(*v);
}

// True only when the permission's id member is a string equal to id; a null permission never
// matches.
bool id_is(const json::Value* permission, std::string_view id) {
  const json::Value* v = permission ? transcripts::member(*permission, "id") : nullptr;
  return v && v->is_string() && v->get_ref<const std::string&>() == id;
}

// The live permission, unless it is missing or null.
const json::Value* shown_permission(const live::Obj& obj) {
  const json::Value* p = obj.get("permission");
  return p && !p->is_null() ? p : nullptr;
}

bool stream_driven(const live::Obj& obj) { return obj.str("via") == "stream" && !obj.truthy("inTerminal"); }

// The shape control returns on failure: ok false with the error text.
json::Value failure(std::string text) {
  json::Value out = json::Value::object();
  out["ok"] = false;
  out["error"] = std::move(text);
  return out;
}

bool ok_true(const json::Value& result) {
  const json::Value* v = transcripts::member(result, "ok");
  return v && v->is_boolean() && v->get<bool>();
}

// The result's error when it is a non-empty text, else `fallback`, as a 409.
web::Reply refused(const json::Value& result, std::string_view fallback) {
  const json::Value* e = transcripts::member(result, "error");
  if (e && e->is_string() && !e->get_ref<const std::string&>().empty()) return web::fail(e->get<std::string>(), 409);
  return web::fail(fallback, 409);
}

// The checks the task and withdraw routes share: a live stream session whose process runs.
std::expected<live::Obj, web::Reply> controllable(const web::Req& req, std::string_view action) {
  auto found = session_of(req);
  if (!found) return std::unexpected(found.error());
  if (!stream_driven(*found)) return std::unexpected(web::fail("only stream-json sessions can control single commands", 409));
  if (auto r = gone(*found, action)) return std::unexpected(std::move(*r));
  return found;
}

}  // namespace

// Answers a shown permission through the run, all under one lock. It pumps first, so a request the
// agent has already withdrawn is noticed, and checks that the id is still shown. It then writes
// the response and marks the row running with no permission. A missing run or a failed write logs
// and answers 409 without changing the row.
web::Result answer_stream(const live::Obj& session, const std::string& id, bool allow, const std::string& message,
                          const std::optional<json::Value>& answers, bool questions, const std::string& tool) {
  auto e = engine();
  auto i = e->run_index(session.sid());
  if (i) {
    e->pump_at(*i);
    i = e->run_index(session.sid());
  }
  const live::Obj* now = e->live.get(session.key());
  // ALREADY_ANSWERED covers both a different shown id and a row that is gone.
  if (!now || !id_is(shown_permission(*now), id)) return web::fail(ALREADY_ANSWERED, 409);
  bool written = false;
  if (i) {
    streams::Run& run = e->runs[*i];
    if (auto line = run.agent.respond(id, allow, message, answers, util::now_ms())) {
      written = run.write(*line);
      // Only a line that is wholly in the FIFO counts as delivered across a restart.
      if (written && run.queue.empty()) run.note_answered(id);
    }
  }
  if (!written) {
    log_permission(session.sid(), "the answer couldn't be written to the session", tool);
    return web::fail("couldn't write to the session", 409);
  }
  const char* what = questions ? (allow ? "the owner answered the question" : "the owner skipped the question")
                               : (allow ? "the owner allowed it" : "the owner denied it");
  log_permission(session.sid(), what, tool);
  e->live.mark(now->key(), {{"state", json::Value("running")}, {"permission", json::Value(nullptr)}});
  return ok();
}

// HTTP route that answers a permission. Allowing a shown question needs answers for every part,
// checked by answer_of. Stream rows go to answer_stream. Other rows are decided in the registry by
// live.decide, with 409 when the id no longer matches.
web::Result permission(const web::CtxPtr&, const web::Req& req) {
  auto found = session_of(req);
  if (!found) return std::move(found.error());
  const live::Obj& session = *found;
  const json::Value b = body(req);
  const std::string id = text_of(b, "id");
  const json::Value* allow_v = transcripts::member(b, "allow");
  const bool allow = allow_v && allow_v->is_boolean() && allow_v->get<bool>();
  // The note to the agent is cut to 500 UTF-16 units.
  const std::string message(ledger_write::js_slice(text_of(b, "message"), 500));
  const json::Value* shown = shown_permission(session);
  const bool stream = stream_driven(session);
  if (stream) {
    if (auto r = gone(session, "permission")) return std::move(*r);
  }

  bool questions = false;
  std::optional<json::Value> answers;
  if (id_is(shown, id)) {
    const json::Value* q = transcripts::member(*shown, "question");
    questions = q != nullptr;
    if (allow && q) {
      const json::Value* given = transcripts::member(b, "answers");
      answers = reducer::answer_of(*q, given ? *given : json::Value(nullptr));
      if (!answers) return web::fail("this question needs an answer for every part", 400);
    }
  }

  if (stream) {
    if (!id_is(shown, id)) return web::fail(ALREADY_ANSWERED, 409);
    const json::Value* tool = transcripts::member(*shown, "tool");
    return answer_stream(session, id, allow, message, answers, questions,
                         tool && tool->is_string() ? tool->get<std::string>() : std::string());
  }
  bool decided = false;
  {
    auto e = engine();
    decided = e->live.decide(session.key(), id, allow, message, answers);
  }
  if (!decided) return web::fail(ALREADY_ANSWERED, 409);
  return ok();
}

// Sends a control request through a run and then polls for its reply every CONTROL_POLL until
// limit, taking the lock only for each check. A missing run, an unknown command or a failed write
// fails at once.
json::Value control(const std::string& session_id, const json::Value& request, std::chrono::milliseconds limit) {
  const std::string request_id = streams::control_id();
  std::string name = "Claude";
  {
    auto e = engine();
    auto i = e->run_index(session_id);
    if (!i) return failure("the stream session is gone");
    streams::Run& run = e->runs[*i];
    if (run.agent.kind() == streams::Agent::Kind::vono) name = "Vono";
    auto line = run.agent.control(request_id, request);
    if (!line) return failure(fmt::format("{} has no such command", name));
    if (!run.write(*line)) return failure("could not write to the session");
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The deadline is read before the check, so one last look at the reply happens after it has
    // passed; only then is the request given up.
    const bool last = std::chrono::steady_clock::now() >= deadline;
    {
      auto e = engine();
      if (auto i = e->run_index(session_id)) {
        if (auto reply = e->runs[*i].agent.reply(request_id)) return std::move(*reply);
        // Given up: a reply that still comes is dropped, never taken by anyone else.
        if (last) e->runs[*i].agent.give_up(request_id);
      }
    }
    if (last) return failure(fmt::format("{} did not answer the control command", name));
    std::this_thread::sleep_for(CONTROL_POLL);
  }
}

// Maps act to a control subtype: output and stop need taskId, background needs toolUseId. Only
// output returns data. A string response is parsed as JSON, or wrapped as {output: text} when it
// doesn't parse. Then output, truncated and total_bytes are copied out, with bytes 0 when it is
// not a number.
web::Result task(const web::CtxPtr&, const web::Req& req) {
  auto found = controllable(req, "task");
  if (!found) return std::move(found.error());
  const json::Value b = body(req);
  const std::string act = text_of(b, "act");
  const std::string task_id = text_of(b, "taskId");
  const std::string tool_use_id = text_of(b, "toolUseId");
  json::Value request = json::Value::object();
  if (act == "output" && !task_id.empty()) {
    request["subtype"] = "get_task_output";
    request["task_id"] = task_id;
  } else if (act == "background" && !tool_use_id.empty()) {
    request["subtype"] = "background_tasks";
    request["tool_use_id"] = tool_use_id;
  } else if (act == "stop" && !task_id.empty()) {
    request["subtype"] = "stop_task";
    request["task_id"] = task_id;
  } else {
    return web::fail("missing action (output, background, stop) or command id", 400);
  }
  const json::Value result = control(found->sid(), request);
  if (!ok_true(result)) return refused(result, "Claude Code couldn't do this for the command");
  if (act != "output") return ok();

  const json::Value* given = transcripts::member(result, "response");
  json::Value r = given ? *given : json::Value(nullptr);
  if (r.is_string()) {
    const std::string text = r.get<std::string>();
    auto parsed = json::parse(text);
    r = parsed ? std::move(*parsed) : json::Value{{"output", text}};
  }
  const json::Value* bytes = transcripts::member(r, "total_bytes");
  json::Value out = json::Value::object();
  out["ok"] = true;
  out["output"] = reducer::s_of(transcripts::member(r, "output"));
  out["truncated"] = transcripts::truthy(transcripts::member(r, "truncated"));
  out["bytes"] = bytes && bytes->is_number() ? *bytes : json::Value(0);
  return web::json(out);
}

// Takes back a queued message by its uuid. The id must be 36 characters of lowercase hex digits
// and hyphens; the positions of the hyphens are not checked.
web::Result withdraw(const web::CtxPtr&, const web::Req& req) {
  auto found = controllable(req, "withdraw");
  if (!found) return std::move(found.error());
  const std::string uuid = text_of(body(req), "uuid");
  const bool well_formed =
      uuid.size() == 36 && std::all_of(uuid.begin(), uuid.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
      });
  if (!well_formed) return web::fail("missing message id", 400);
  json::Value request = json::Value::object();
  request["subtype"] = "cancel_async_message";
  request["message_uuid"] = uuid;
  const json::Value result = control(found->sid(), request);
  if (!ok_true(result)) return refused(result, "Claude Code couldn't take this message back");
  const json::Value* response = transcripts::member(result, "response");
  json::Value out = json::Value::object();
  out["ok"] = true;
  out["cancelled"] = transcripts::truthy(response ? transcripts::member(*response, "cancelled") : nullptr);
  return web::json(out);
}

// Interrupts a stream session under one lock. A permission that is still shown is first denied
// with the INTERRUPTED message and logged. Then the interrupt control line is written, and the row
// is marked interrupted. A missing run skips both writes, but the row is still marked.
web::Result interrupt(const web::CtxPtr&, const web::Req& req) {
  auto found = session_of(req);
  if (!found) return std::move(found.error());
  const live::Obj& session = *found;
  if (!stream_driven(session)) return pane_closed(session);
  if (auto r = gone(session, "interrupt")) return std::move(*r);

  auto e = engine();
  const std::int64_t now = util::now_ms();
  auto i = e->run_index(session.sid());
  // The request as it is shown now: one already answered is not denied again.
  const live::Obj* current = e->live.get(session.key());
  if (const json::Value* perm = current ? shown_permission(*current) : nullptr) {
    log_permission(session.sid(), "the owner interrupted", reducer::s_of(transcripts::member(*perm, "tool")));
    const json::Value* pid = transcripts::member(*perm, "id");
    if (i && pid && pid->is_string()) {
      streams::Run& run = e->runs[*i];
      const std::string perm_id = pid->get<std::string>();
      if (auto line = run.agent.respond(perm_id, false, std::string(INTERRUPTED), std::nullopt, now))
        if (run.write(*line) && run.queue.empty()) run.note_answered(perm_id);
    }
  }
  // Written after the deny, through the same queue, so the agent reads them in this order.
  if (i)
    if (auto line = e->runs[*i].agent.interrupt(now)) {
      e->runs[*i].write(*line);
      // Nobody waits for the interrupt's reply: it is dropped instead of kept.
      if (const json::Value* rid = transcripts::member(*line, "request_id"); rid && rid->is_string())
        e->runs[*i].agent.give_up(rid->get<std::string>());
    }
  e->live.interrupted(session.key());
  return ok();
}

// HTTP route for hook events. ev and ppid come from the query and the JSON body is passed on; the
// reply is always 200 with hook_answer's text.
web::Result hook(const web::CtxPtr&, const web::Req& req) {
  const std::string ev = util::query_get(req.query, "ev").value_or("");
  const std::string ppid = util::query_get(req.query, "ppid").value_or("");
  return web::Reply::make(200, "application/json", hook_answer(ev, ppid, body(req)));
}

// Lets live.hook handle the event under the lock. An event that must wait for a permission answer
// gets a channel and waits up to hold without the lock. On timeout the registry is told, and the
// channel is read once more; with no answer at all the hook gets "{}".
std::string hook_answer(std::string_view ev, std::string_view ppid, const json::Value& body,
                        std::chrono::milliseconds hold) {
  live::HookResult result;
  {
    auto e = engine();
    result = e->live.hook(ev, ppid, body);
  }
  if (!result.hold) return result.text;
  // The wait happens on this pool thread without any lock; the answer comes through the
  // waiter's channel from the permission route or from a later hook.
  if (auto text = result.hold->answer->recv_for(hold)) return std::move(*text);
  {
    auto e = engine();
    e->live.hook_timeout(result.hold->key, result.hold->id);
  }
  // An answer may have come between the end of the wait and the lock.
  if (auto text = result.hold->answer->try_recv()) return std::move(*text);
  return "{}";
}

// Only reports a terminal target that already exists. A stream row that is not in a terminal gets
// 503, because no pane can be opened.
web::Result terminal(const web::CtxPtr&, const web::Req& req) {
  const std::string key = key_param(req);
  std::optional<live::Obj> copy;
  {
    auto e = engine();
    if (auto p = e->live.index(key)) copy = e->live.sessions[*p];
  }
  if (!copy || copy->str("via") != "stream") return web::fail("only stream-json sessions can switch to a terminal", 409);
  if (copy->str("kind") == "vono") return web::fail("Vono sessions can't open in a terminal yet.", 409);
  if (copy->truthy("inTerminal")) {
    const json::Value* target = copy->get("target");
    json::Value out = json::Value::object();
    out["ok"] = true;
    out["how"] = "already_open";
    out["target"] = target ? *target : json::Value(nullptr);
    return web::json(out);
  }
  return web::fail("tmux is not installed, so tev can't open a terminal pane yet.", 503);
}

}  // namespace sessions
