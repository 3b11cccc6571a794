/*
 * Builds the live overview snapshot in three phases so that the engine lock is held only for
 * copying. `build` first gathers the slow inputs: the trial status, quota figures and each
 * registered repository's store, settings and index rows. From these it collects the set of
 * repository ids and the ids of running indexed sessions. `copy` then duplicates, under the lock,
 * the registry parts those sets select into a `Copied` value. After the lock is released,
 * `repo_entry` merges each `Repo` with that copy into one entry per repository: live sessions,
 * running sessions the registry does not hold, and recent closed records.
 */
#include "engine/live_overview.hpp"

#include "base/utf8.hpp"
#include "engine/sessions.hpp"
#include "frame/app.hpp"
#include "frame/util.hpp"
#include "kinds/session_kind.hpp"
#include "kinds/vono_quota.hpp"
#include "ledger/store.hpp"
#include "queue/assign.hpp"
#include "repos/other_api.hpp"
#include "transcripts/index_db.hpp"
#include "transcripts/transcripts.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

namespace live_overview {

namespace {

using transcripts::member;
using Clock = std::chrono::steady_clock;

// ---- Calls into parts of the core not built yet ----

// quota::Quota::view: the Claude Code quota windows.
json::Value quota_view(double /*now*/) { return json::Value::object(); }
// cost::Cost::usd_per1: USD per one percent of the weekly Claude Code quota.
std::optional<double> usd_per1(double /*now*/) { return std::nullopt; }
// cost::Cost::scan_cached over quota::this_week: the second agent's rows of this week.
std::vector<WeekRow> vono_week_rows(double /*now*/) { return {}; }
// agents::subagents: the sub-agents beside a transcript.
json::Value subagents(const std::string& /*transcript*/) { return json::Value::array(); }
// queue::work_of: the work summary; nothing leaves the key out.
std::optional<json::Value> work_of(const store::Store& /*store*/, const live::Obj& /*session*/) { return std::nullopt; }
// cost::Cost::session_cost and session_cost_vono.
json::Value session_cost(const std::string& /*transcript*/, std::optional<double> /*usd_per1*/) { return nullptr; }
json::Value session_cost_vono(const std::string& /*session_id*/, std::optional<double> /*usd_per1*/) { return nullptr; }
// quota::Quota::ctx_max: the context window recorded for a session.
json::Value ctx_max(const std::string& /*session_id*/) { return nullptr; }

// ---- The parts ----

// What one registry row needs from files, read before the engine lock.
struct Repo {
  store::RepoEntry entry;
  std::optional<store::Store> store;  // none: the repository is gone or names another id
  store::Meta settings;
  std::vector<index_db::SessionRow> rows;  // the index's order, newest first
  // Session defaults computed from the repository's settings; they are computed even when no store
  // was found, in which case `settings` is the default-constructed `Meta`.
  json::Value create;
};

// The registry's part, copied under the engine lock.
struct Copied {
  std::uint64_t seq = 0;
  std::vector<live::Obj> sessions;  // display order, of registered repositories only
  std::map<std::string, json::Value> partial;  // by session id
  std::map<std::string, json::Value> active;
  std::vector<json::Value> closed;          // every closed record of no live session, newest first
  std::set<std::string> recently_closed;    // running indexed sessions that left the list lately
};

// Walks the registry in display order, so `c.sessions` stays `updated`-descending; sessions whose
// repoId is not registered are left out entirely. The partial cache is copied only for
// "via":"stream" sessions, and the active cache only for those that are also not inTerminal, which
// is exactly what `live_entry` later reads. Closed records are taken for every repository and
// filtered per repository in `repo_entry`.
Copied copy(const sessions::Engine& engine, const std::set<std::string>& repo_ids,
            const std::set<std::string>& running) {
  const live::Live& reg = engine.live;
  Copied c;
  c.seq = reg.seq;
  for (std::size_t p : reg.list()) {
    const live::Obj& s = reg.sessions[p];
    if (!repo_ids.contains(s.str("repoId"))) continue;
    c.sessions.push_back(s);
    if (s.str("via") != "stream") continue;
    const std::string sid = s.sid();
    if (auto it = reg.partial_views.find(sid); it != reg.partial_views.end()) c.partial.emplace(sid, it->second);
    if (s.truthy("inTerminal")) continue;
    if (auto it = reg.active_views.find(sid); it != reg.active_views.end()) c.active.emplace(sid, it->second);
  }
  c.closed = reg.closed_list(std::nullopt);
  // Only running indexed ids are tested, so `recently_closed` can only contain ids that
  // `repo_entry` might otherwise show as view-only.
  for (const auto& sid : running)
    if (reg.closed_recently(sid)) c.recently_closed.insert(sid);
  return c;
}

// Reads a JSON number as int64 by truncating toward zero and clamping: 1.9 gives 1, -1.9 gives -1,
// NaN gives 0 and 1e19 gives INT64_MAX. An unsigned value above INT64_MAX clamps the same way;
// null or a non-number gives 0.
std::int64_t trunc_i64(const json::Value* v) {
  if (!v || !v->is_number()) return 0;
  if (v->is_number_integer()) {
    if (v->is_number_unsigned())
      return static_cast<std::int64_t>(
          std::min<std::uint64_t>(v->get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()));
    return v->get<std::int64_t>();
  }
  const double d = std::trunc(v->get<double>());
  if (std::isnan(d)) return 0;
  // As a double this literal is exactly 2^63, so `>=` catches every value whose cast would
  // overflow.
  if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

// Preference order: the index title, then the first 80 units of the preview, then an opening
// placeholder that depends on whether kind is "vono", and finally "New session".
std::string title_of(const index_db::SessionRow* row, const live::Obj& s) {
  if (row && !row->title.empty()) return row->title;
  if (row && !row->preview.empty()) return transcripts::js_slice(row->preview, 80);
  if (s.state() == "opening") return s.str("kind") == "vono" ? "Opening Vono…" : "Opening Claude…";
  return "New session";
}

// Starts from every defined pair of the session and then overwrites or adds the derived keys.
// `control` is true for every state except "closed", and `lock` is always null.
json::Value live_entry(const Repo& repo, const live::Obj& s, const index_db::SessionRow* row, const Copied& c,
                       std::optional<double> per1) {
  const std::string sid = s.sid();
  const std::string transcript = s.str("transcript");
  json::Value v = s.view();
  v["title"] = title_of(row, s);
  v["control"] = s.state() != "closed";
  v["agents"] = transcript.empty() ? json::Value::array() : subagents(transcript);
  v["ctx"] = transcript.empty() ? json::Value(nullptr) : transcripts::context_of(transcript);
  if (repo.store)
    if (auto work = work_of(*repo.store, s)) v["work"] = std::move(*work);
  v["lock"] = nullptr;
  // Any truthy kind, not only "vono", selects the cost keyed by session id; otherwise the cost
  // comes from the transcript, or is null when there is none.
  v["cost"] = s.truthy("kind")        ? session_cost_vono(sid, per1)
              : !transcript.empty() ? session_cost(transcript, per1)
                                    : json::Value(nullptr);
  v["ctxMax"] = ctx_max(sid);
  const bool stream = s.str("via") == "stream";
  auto cached = [&](const std::map<std::string, json::Value>& m) {
    auto it = m.find(sid);
    return it == m.end() ? json::Value(nullptr) : it->second;
  };
  v["partial"] = stream ? cached(c.partial) : json::Value(nullptr);
  // Repeats the inTerminal test that `copy` already applied, so a cached activity never reaches a
  // terminal session.
  v["active"] = stream && !s.truthy("inTerminal") ? cached(c.active) : json::Value(nullptr);
  return v;
}

// Gives an indexed running session the same keys as a live entry, with empty strings for fields
// only the registry knows. `since` and `updated` come from the ISO time of the last transcript
// line, or 0 when it does not parse.
json::Value view_only_entry(const std::string& repo_id, const index_db::SessionRow& row,
                            std::optional<double> per1) {
  // An unparsable or empty `last_ts` becomes 0 for both `since` and `updated`.
  const std::int64_t last = util::parse_iso_ms(row.last_ts).value_or(0);
  json::Value v = json::Value::object();
  v["key"] = row.session;
  v["sessionId"] = row.session;
  v["repoId"] = repo_id;
  v["dir"] = row.cwd;
  v["cwd"] = row.cwd;
  v["transcript"] = row.path;
  v["state"] = "view_only";
  v["tool"] = "";
  v["since"] = last;
  v["updated"] = last;
  v["paneId"] = "";
  v["target"] = "";
  v["panePid"] = "";
  v["mode"] = "";
  v["model"] = "";
  v["permission"] = nullptr;
  v["title"] = !row.title.empty() ? row.title : transcripts::js_slice(row.preview, 80);
  v["control"] = false;
  v["agents"] = subagents(row.path);
  v["ctx"] = transcripts::context_of(row.path);
  v["cost"] = row.path.empty() ? json::Value(nullptr) : session_cost(row.path, per1);
  v["ctxMax"] = ctx_max(row.session);
  return v;
}

// Live sessions come first in display order, then view-only rows in index order, then at most
// CLOSED_SHOWN closed records of this repository from the last seven days.
json::Value repo_entry(const Repo& repo, const Copied& c, std::int64_t now, std::optional<double> per1) {
  const std::string& id = repo.entry.id;
  const auto name = repo.settings.get("name");
  const std::string mode = repo.settings.str("permission_mode");
  // Any session_kind other than "vono" counts as "claude".
  const std::string kind = repo.settings.str("session_kind") == "vono" ? "vono" : "claude";
  const std::string path = utf8::lossy(repo.entry.path);

  // The repository path always comes first, followed by its extra session directories.
  json::Value dirs = json::Value::array({path});
  for (const auto& d : repo.entry.session_dirs) dirs.push_back(d);

  std::unordered_map<std::string_view, const index_db::SessionRow*> by_sid;
  // `try_emplace` keeps the first row per session id, which is the newest because rows are newest
  // first.
  for (const auto& r : repo.rows) by_sid.try_emplace(r.session, &r);

  json::Value sessions = json::Value::array();
  std::set<std::string> live_sids;
  for (const auto& s : c.sessions) {
    if (s.str("repoId") != id) continue;
    const std::string sid = s.sid();
    auto it = by_sid.find(sid);
    sessions.push_back(live_entry(repo, s, it == by_sid.end() ? nullptr : it->second, c, per1));
    live_sids.insert(sid);
  }
  // A view-only entry is added only for a running indexed session that is neither live nor
  // recently dropped from the list.
  for (const auto& r : repo.rows)
    if (r.running && !live_sids.contains(r.session) && !c.recently_closed.contains(r.session))
      sessions.push_back(view_only_entry(id, r, per1));

  json::Value recent = json::Value::array();
  // `c.closed` is newest first, so stopping at CLOSED_SHOWN keeps this repository's 60 newest
  // records.
  for (const auto& rec : c.closed) {
    if (recent.size() >= CLOSED_SHOWN) break;
    const json::Value* rid = member(rec, "repoId");
    if (!rid || !rid->is_string() || rid->get_ref<const std::string&>() != id) continue;
    // Strictly newer than seven days (604800000 ms); a record without a numeric "at" reads as 0
    // and is never shown.
    if (trunc_i64(member(rec, "at")) > now - CLOSED_SHOWN_MS) recent.push_back(rec);
  }

  json::Value out = json::Value::object();
  out["id"] = id;
  // Falls back to the id when the name setting is missing or empty.
  out["name"] = name && !name->empty() ? std::string(*name) : id;
  out["path"] = path;
  out["dirs"] = std::move(dirs);
  // Any permission mode other than "bypass" or "auto" is shown as "ask".
  out["mode"] = mode == "bypass" || mode == "auto" ? mode : std::string("ask");
  out["kind"] = kind;
  out["model"] = sessions::repo_model(repo.settings, kind);
  out["create"] = repo.create;
  out["sessions"] = std::move(sessions);
  out["closed"] = std::move(recent);
  return out;
}

}  // namespace

// Sums the week rows and copies week and window from the view, or null when there is no view.
// `pctConverted` is usd / usd_per1 only for a nonzero rate and a positive sum; for example, 12 USD
// at 0.5 gives 24.
json::Value vono_bar(const std::optional<json::Value>& view, const std::vector<WeekRow>& rows,
                     std::optional<double> usd_per1) {
  if (rows.empty() && !view) return nullptr;
  double usd = 0, tokens = 0;
  for (const auto& r : rows) {
    usd += r.usd;
    tokens += r.tokens;
  }
  auto copied = [&](const char* key) {
    const json::Value* v = view ? member(*view, key) : nullptr;
    return v ? *v : json::Value(nullptr);
  };
  json::Value bar = json::Value::object();
  bar["week"] = copied("week");
  bar["window"] = copied("window");
  bar["usdWeek"] = json::number(usd);
  bar["tokensWeek"] = json::number(tokens);
  bar["pctConverted"] = usd_per1 && *usd_per1 != 0 && usd > 0 ? json::number(usd / *usd_per1) : json::Value(nullptr);
  return bar;
}

json::Value build(const std::string& state_dir, Timings* timings) {
  const auto t0 = Clock::now();

  // Before the engine lock: children, files and the index.
  json::Value trial = other_api::trial_status(state_dir);
  const std::int64_t now_ms = util::now_ms();
  const double now = static_cast<double>(now_ms);

  json::Value quota = quota_view(now);
  const std::optional<double> per1 = usd_per1(now);
  quota["usdPer1"] = per1 ? json::number(*per1) : json::Value(nullptr);
  std::optional<json::Value> vview;
  {
    // The second agent's quota view is read only when the snapshot holds vono.enabled as the
    // boolean true.
    const json::Value snapshot = session_kind::store(state_dir)->snapshot();
    const json::Value* enabled = member(member(snapshot, "vono"), "enabled");
    if (enabled && enabled->is_boolean() && enabled->get<bool>()) vview = vono_quota::vono_quota(state_dir)->view(now);
  }
  quota["vono"] = vono_bar(vview, vono_week_rows(now), per1);

  std::vector<Repo> repos;
  std::set<std::string> repo_ids, running;
  // Every entry is kept even when `repo_store` finds nothing; its store then stays empty, it has
  // no rows and its sessions are not added to `running`.
  for (auto& entry : store::repo_entries(state_dir)) {
    Repo r;
    if (auto found = store::repo_store(state_dir, entry.id)) {
      r.store = std::move(found->second);
      r.settings = r.store->config();
      r.rows = index_db::sessions_in(state_dir, entry.path, entry.session_dirs);
      for (const auto& row : r.rows)
        if (row.running) running.insert(row.session);
    }
    r.create = session_kind::session_defaults(state_dir, r.settings);
    repo_ids.insert(entry.id);
    r.entry = std::move(entry);
    repos.push_back(std::move(r));
  }
  // `tmux` reports whether tmux is on the PATH; the session name comes from TEV_TMUX_SESSION,
  // defaulting to "tev".
  const bool tmux = util::find_on_path("tmux").has_value();
  const std::string tmux_session = app::setting("TEV_TMUX_SESSION").value_or("tev");

  // Under the engine lock: copies only.
  const auto t1 = Clock::now();
  Copied copied;
  {
    // Before the engine exists, `copied` stays default-constructed: seq 0, no sessions, no caches
    // and no closed records.
    auto engine = sessions::ENGINE.lock();
    if (*engine) copied = copy(**engine, repo_ids, running);
  }
  const auto t2 = Clock::now();

  json::Value entries = json::Value::array();
  for (const auto& r : repos) entries.push_back(repo_entry(r, copied, now_ms, per1));

  json::Value out = json::Value::object();
  out["seq"] = copied.seq;
  out["tmux"] = tmux;
  out["session"] = tmux_session;
  out["repos"] = std::move(entries);
  out["versionTrial"] = std::move(trial);
  out["quota"] = std::move(quota);
  out["auto"] = assign::AUTO.load(std::memory_order_acquire);
  // gather covers everything up to taking the lock, hold covers the copy, and assemble covers
  // building the entries and the output object.
  if (timings) {
    timings->gather = t1 - t0;
    timings->hold = t2 - t1;
    timings->assemble = Clock::now() - t2;
  }
  return out;
}

}  // namespace live_overview
