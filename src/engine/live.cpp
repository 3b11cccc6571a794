/*
 * Keeps the server's in-memory table of sessions, each an ordered list of JSON fields, and
 * publishes its changes to subscribers and to disk. Session changes go through emit, which numbers
 * each event, keeps it in a bounded ring for replay, fans it out to websocket senders, fires the
 * turn-end and idle callbacks, and posts the whole table to a background Writer. Writing-text and
 * activity updates are broadcast without a number and are not saved. Ended sessions are summarized
 * into a closed.json list next to the live file, capped by age and count. Hook events update a
 * session found by session id or pane pid. A PermissionRequest is held as a Waiter whose channel
 * receives the reply text once decide, hook_timeout, interrupted or a later hook settles it.
 */
#include "engine/live.hpp"

#include "base/oserror.hpp"
#include "base/utf8.hpp"
#include "engine/reducer.hpp"
#include "engine/streams.hpp"
#include "frame/util.hpp"
#include "ledger/ledger_write.hpp"
#include "proposals/proposals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <limits>
#include <set>

namespace live {

namespace {

// Wall time in milliseconds, clamped so it is never negative; it stamps events, records and
// "updated".
std::int64_t clock_ms() { return std::max<std::int64_t>(util::now_ms(), 0); }

// Pointer into v, or null when v is not an object or lacks the key; the pointer is valid only
// while v is unchanged.
const json::Value* member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(std::string(key));
  return it == v.end() ? nullptr : &*it;
}

// A missing member and a non-string member both give "", so callers cannot tell them apart.
std::string member_str(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

// A double cut toward zero into a signed 64-bit integer, saturating; NaN gives 0.
std::int64_t trunc_i64(double d) {
  if (std::isnan(d)) return 0;
  // The range checks come before the cast, because casting an out-of-range double to int64 is
  // undefined; 1e19 gives INT64_MAX.
  if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

// Missing or non-numeric values read as 0, so a record without "at" sorts as the oldest in
// closed_list.
double number_or_zero(const json::Value* v) { return v && v->is_number() ? v->get<double>() : 0.0; }

}  // namespace

// Linear search over the ordered pairs; a key holding an empty optional reads the same as an
// absent key.
const json::Value* Obj::get(std::string_view key) const {
  for (const auto& [k, v] : pairs)
    if (k == key) return v ? &*v : nullptr;
  return nullptr;
}

std::string Obj::str(std::string_view key) const {
  const json::Value* v = get(key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

double Obj::num(std::string_view key) const { return number_or_zero(get(key)); }

// Truthiness in the JavaScript manner: missing, null, false, 0, NaN and "" are false, while every
// array and object is true.
bool Obj::truthy(std::string_view key) const {
  const json::Value* v = get(key);
  if (!v || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) {
    double d = v->get<double>();
    return d > 0 || d < 0;
  }
  if (v->is_string()) return !v->get_ref<const std::string&>().empty();
  return true;
}

// Replaces the value in place so field order stays stable, otherwise appends; an empty optional
// keeps the key but hides it from get and view.
void Obj::set(std::string_view key, std::optional<json::Value> value) {
  for (auto& [k, v] : pairs)
    if (k == key) {
      v = std::move(value);
      return;
    }
  pairs.emplace_back(std::string(key), std::move(value));
}

namespace {

// Keys are unique in an Obj, so members are appended without the map's own search.
json::Value view_of(const Fields& pairs, const std::string_view* left_out) {
  json::Value out = json::Value::object();
  auto& members = out.get_ref<json::Value::object_t&>();
  members.reserve(pairs.size());
  for (const auto& [k, v] : pairs)
    if (v && !(left_out && k == *left_out)) members.emplace_back(k, *v);
  return out;
}

}  // namespace

json::Value Obj::view() const { return view_of(pairs, nullptr); }

json::Value Obj::view_without(std::string_view key) const { return view_of(pairs, &key); }

// Writes pretty JSON to a per-process temporary file and renames it over path, so a reader sees
// either the old file or the new one whole; failures are printed to stderr, not returned.
void write_json(const std::string& path, const json::Value& value) {
  const std::string tmp = path + ".tmp-" + std::to_string(::getpid());
  const std::string text = json::pretty(value, 1);
  auto fail = [&](int err) {
    std::fprintf(stderr, "tev-server: cannot write %s: %s\n", path.c_str(), oserror::text(err).c_str());
  };
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno);
  std::string_view rest = text;
  // Loops until every byte is written, retrying on EINTR and continuing after partial writes.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(err);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // close can report a delayed write error, so it is checked before the rename replaces the old
  // file.
  if (::close(fd) != 0) return fail(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
}

// The thread runs loop until the destructor sets stop_.
Writer::Writer(std::string path) : path_(std::move(path)) {
  thread_ = std::thread([this] { loop(); });
}

// loop returns only when nothing is pending, so a value posted before destruction is still written
// before the join finishes.
Writer::~Writer() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

// Only the newest value is kept: a post made while the thread is busy replaces any unwritten
// value, so bursts of saves collapse into one write. posted_ counts posts; once closed, posts are
// dropped.
void Writer::post(json::Value value) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    pending_ = std::move(value);
    ++posted_;
  }
  cv_.notify_all();
}

// Waits for the write that covers the latest post; because values collapse, written_ jumps
// straight to posted_ rather than counting up one at a time.
void Writer::flush() {
  std::unique_lock lk(mu_);
  const std::uint64_t target = posted_;
  cv_.wait(lk, [&] { return written_ >= target; });
}

// Like flush, but first marks the writer closed so that later posts are ignored.
void Writer::close() {
  std::unique_lock lk(mu_);
  closed_ = true;
  const std::uint64_t target = posted_;
  cv_.wait(lk, [&] { return written_ >= target; });
}

// Takes the newest value and the post count under the lock, writes with the lock released so
// posting never waits on disk, then sets written_ to that count. For example, if posts 2 to 4
// arrive during one write, the next round writes value 4 and sets written_ to 4, which releases
// flush callers waiting for 2, 3 or 4.
void Writer::loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return pending_ || stop_; });
    if (!pending_) return;
    json::Value value = std::move(*pending_);
    pending_.reset();
    const std::uint64_t number = posted_;
    lk.unlock();
    try {
      write_json(path_, value);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tev-server: cannot write %s: %s\n", path_.c_str(), e.what());
    } catch (...) {
    }
    lk.lock();
    written_ = number;
    cv_.notify_all();
  }
}

// Without a path nothing is persisted; closed.json sits beside the live file, and a bare file name
// with no folder gets no closed list.
Live::Live(std::optional<std::string> path) : live_path(std::move(path)) {
  if (!live_path) return;
  live_writer = std::make_shared<Writer>(*live_path);
  std::filesystem::path folder = std::filesystem::path(*live_path).parent_path();
  if (folder.empty()) return;
  closed_path = (folder / "closed.json").string();
  closed_writer = std::make_shared<Writer>(*closed_path);
  // Loads earlier closed records; a missing, unparsable or non-array file leaves the list empty.
  auto text = streams::read_bytes(*closed_path);
  if (!text) return;
  auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_array()) return;
  // Each session id once, at the place of its last record.
  for (auto& rec : *parsed) {
    std::string sid = member_str(rec, "sessionId");
    if (sid.empty()) continue;
    // An earlier record with the same id is removed before the new one is appended, so [A1, B, A2]
    // becomes [B, A2].
    std::erase_if(closed, [&](const json::Value& kept) { return member_str(kept, "sessionId") == sid; });
    closed.push_back(std::move(rec));
  }
}

// Tries an exact key first; otherwise it takes the newest session whose sessionId equals key and
// returns the first position that has that session's key.
std::optional<std::size_t> Live::index(std::string_view key) const {
  for (std::size_t i = 0; i < sessions.size(); ++i)
    if (sessions[i].key() == key) return i;
  for (std::size_t p : list()) {
    if (sessions[p].sid() != key) continue;
    const std::string k = sessions[p].key();
    for (std::size_t i = 0; i < sessions.size(); ++i)
      if (sessions[i].key() == k) return i;
  }
  return std::nullopt;
}

Obj* Live::get(std::string_view key) {
  auto p = index(key);
  return p ? &sessions[*p] : nullptr;
}

// Positions sorted by "updated", newest first, with ties kept in table order by stable_sort; the
// positions are valid only until sessions changes.
std::vector<std::size_t> Live::list() const {
  std::vector<std::pair<std::int64_t, std::size_t>> order;
  order.reserve(sessions.size());
  for (std::size_t i = 0; i < sessions.size(); ++i) order.emplace_back(trunc_i64(sessions[i].num("updated")), i);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::size_t> out;
  out.reserve(order.size());
  for (const auto& o : order) out.push_back(o.second);
  return out;
}

// Applies fields and stamps "updated". "since" moves only when fields carries a "state" value that
// differs from the current one or is new; an empty optional for "state" leaves since alone. The
// call emits even with no fields, which just refreshes updated.
bool Live::set_at(std::size_t position, const Fields& fields) {
  if (position >= sessions.size()) return false;
  const std::int64_t now = clock_ms();
  Obj& obj = sessions[position];
  bool changed = false;
  if (!fields.empty()) {
    for (const auto& [k, v] : fields) {
      if (k != "state") continue;
      if (v) {
        const json::Value* old = obj.get("state");
        changed = !old || *old != *v;
      }
      break;
    }
    for (const auto& [k, v] : fields) obj.set(k, v);
  }
  obj.set("updated", json::Value(now));
  if (changed) obj.set("since", json::Value(now));
  emit("live", obj.view());
  return true;
}

void Live::mark(std::string_view key, const Fields& fields) {
  if (auto p = index(key)) set_at(*p, fields);
}

// Numbers the event, keeps it with its compact text in the ring (dropping the oldest beyond RING),
// and sends that same shared text to every subscriber, so the replay and the live copy are
// identical.
void Live::emit(std::string_view type, json::Value data) {
  ++seq;
  json::Value envelope = json::Value::object();
  envelope["seq"] = seq;
  envelope["at"] = clock_ms();
  envelope["type"] = std::string(type);
  envelope["data"] = std::move(data);
  auto text = std::make_shared<const std::string>(json::compact(envelope));
  events.push_back(Event{std::move(envelope), text});
  while (events.size() > RING) events.pop_front();
  broadcast_text(text);

  // The previous state is the one last emitted for this key, not the one stored in the Obj.
  // Reaching awaiting_input from any other state calls on_idle; from running or
  // awaiting_permission it also calls on_turn_end first. A key's first event only records its
  // state.
  if (type == "live") {
    // Read back from the ring, because data was moved into the envelope.
    const json::Value& d = events.back().value["data"];
    const std::string key = member_str(d, "key");
    const std::string state = member_str(d, "state");
    std::optional<std::string> old;
    if (auto it = prev_state.find(key); it != prev_state.end()) {
      old = std::move(it->second);
      it->second = state;
    } else {
      prev_state.emplace(key, state);
    }
    if (old && state == "awaiting_input") {
      if ((*old == "running" || *old == "awaiting_permission") && on_turn_end) on_turn_end(member_str(d, "repoId"));
      if (*old != "awaiting_input" && on_idle) on_idle(d);
    }
  }
  // Every emit posts a save, including gone events and notices.
  save();
}

// An event carrying only its type and an empty key.
void Live::notice(std::string_view type) { emit(type, json::Value{{"key", ""}}); }

void Live::broadcast(const json::Value& event) {
  broadcast_text(std::make_shared<const std::string>(json::compact(event)));
}

void Live::broadcast_text(const ws::Text& text) {
  ws::fan_out(senders, text);
}

std::vector<ws::Text> Live::subscribe(double since, ws::OutboxPtr sender) {
  const bool reset = since > static_cast<double>(seq);
  json::Value hello = json::Value::object();
  hello["type"] = "hello";
  hello["seq"] = seq;
  hello["reset"] = reset;
  std::vector<ws::Text> first;
  first.reserve(events.size() + 1);
  first.push_back(std::make_shared<const std::string>(json::compact(hello)));
  if (!reset) {
    const auto from = static_cast<std::uint64_t>(std::trunc(std::max(since, 0.0)));
    for (const auto& e : events) {
      auto s = e.value.find("seq");
      if (s != e.value.end() && s->is_number_unsigned() && s->get<std::uint64_t>() > from) first.push_back(e.text);
    }
  }
  // The sender is registered after the replay is built, so later broadcasts follow the replayed
  // events.
  senders.push_back(std::move(sender));
  return first;
}

// Posts the whole table, newest first and without "permission" fields; the Writer merges rapid
// saves.
void Live::save() const {
  if (!live_path || !live_writer) return;
  json::Value all = json::Value::array();
  all.get_ref<json::Value::array_t&>().reserve(sessions.size());
  for (std::size_t p : list()) all.push_back(sessions[p].view_without("permission"));
  live_writer->post(std::move(all));
}

// Blocks until both files reflect every value posted so far.
void Live::flush() const {
  if (live_writer) live_writer->flush();
  if (closed_writer) closed_writer->flush();
}

std::size_t Live::restore(const std::function<bool(const Obj&)>& keep) {
  return restore_text(live_path ? streams::read_bytes(*live_path) : std::nullopt, keep);
}

// Rebuilds sessions from saved text. Rows that are closed or that keep rejects are skipped, a
// missing model becomes "", pending permissions are cleared and awaiting_permission falls back to
// running. A later row with the key of an earlier one replaces it. Returns the count of accepted
// rows, replaced ones included. Text that is valid UTF-8 but not an array gives no rows, and save
// then rewrites the file from the current table.
std::size_t Live::restore_text(const std::optional<std::string>& text, const std::function<bool(const Obj&)>& keep) {
  if (!live_path || !text || !utf8::valid(*text)) return 0;
  auto parsed = json::parse(*text);
  json::Value rows = parsed && parsed->is_array() ? std::move(*parsed) : json::Value::array();
  std::size_t kept = 0;
  for (auto& row : rows) {
    Obj obj;
    // A non-object row becomes an empty Obj, which is still passed to keep.
    if (row.is_object())
      for (auto& [k, v] : row.items()) obj.pairs.emplace_back(k, std::move(v));
    if (obj.state() == "closed") continue;
    if (!keep(obj)) continue;
    if (!obj.get("model")) obj.set("model", json::Value(""));
    // A permission request of the previous run cannot be answered any more.
    obj.set("permission", json::Value(nullptr));
    if (obj.state() == "awaiting_permission") obj.set("state", json::Value("running"));
    const std::string key = obj.key();
    std::erase_if(sessions, [&](const Obj& o) { return o.key() == key; });
    sessions.push_back(std::move(obj));
    ++kept;
  }
  save();
  return kept;
}

// Adds a closed record for obj, replacing any older record of the same session id, then trims the
// list from the front and posts it to closed.json. Sessions without an id and those in the
// "__version-trial" repo are not recorded.
void Live::remember(const Obj& obj, std::string_view by, std::string_view why, std::int64_t at,
                    const json::Value& extra) {
  const std::string sid = obj.sid();
  if (sid.empty() || obj.str("repoId") == "__version-trial") return;
  auto or_null = [&](std::string_view key) {
    const json::Value* v = obj.get(key);
    return v ? *v : json::Value(nullptr);
  };
  json::Value rec = json::Value::object();
  rec["sessionId"] = sid;
  // These four keys are always written, null when the session lacks them; effort, kind,
  // contributor, up and via appear only when truthy.
  for (const char* key : {"repoId", "dir", "mode", "model"}) rec[key] = or_null(key);
  if (obj.truthy("effort")) rec["effort"] = *obj.get("effort");
  if (obj.truthy("kind")) rec["kind"] = *obj.get("kind");
  if (obj.truthy("contributor")) rec["contributor"] = true;
  if (obj.truthy("up")) rec["up"] = *obj.get("up");
  rec["transcript"] = or_null("transcript");
  rec["at"] = at;
  rec["by"] = std::string(by);
  rec["why"] = std::string(why);
  if (obj.truthy("via")) rec["via"] = *obj.get("via");
  // Task lists from extra are copied only when they are non-empty arrays.
  for (const char* key : {"tasksDone", "tasksUnfinished"}) {
    const json::Value* v = member(extra, key);
    if (v && v->is_array() && !v->empty()) rec[key] = *v;
  }
  std::erase_if(closed, [&](const json::Value& r) { return member_str(r, "sessionId") == sid; });
  closed.push_back(std::move(rec));
  // Only the front is looked at: an old record behind a newer one waits its turn.
  while (!closed.empty()) {
    // The age is measured against the new record's at. A front record is dropped while it is older
    // than CLOSED_MAX_AGE_MS or the list holds more than CLOSED_MAX records.
    const std::int64_t age = at - trunc_i64(number_or_zero(member(closed.front(), "at")));
    if (age <= CLOSED_MAX_AGE_MS && closed.size() <= CLOSED_MAX) break;
    closed.erase(closed.begin());
  }
  if (closed_writer) closed_writer->post(json::Value(closed));
}

// Removes a session. It writes a closed record when a note is given and the session is not already
// closed, marks the id as dropped for closed_recently, clears its typing and activity views,
// answers any held permission with no decision, and emits gone. The copy keeps the data valid
// through these steps, since the entry is erased only at the end.
void Live::drop_session(std::string_view key, const std::optional<CloseNote>& note) {
  auto pos = index(key);
  if (!pos) return;
  const Obj copy = sessions[*pos];
  const std::int64_t now = clock_ms();
  if (note && copy.state() != "closed") remember(copy, note->by, note->why, now, note->extra);
  const std::string sid = copy.sid();
  if (!sid.empty()) {
    dropped[sid] = static_cast<std::uint64_t>(now);
    partial_views.erase(sid);
    active_views.erase(sid);
  }
  const std::string k = copy.key();
  settle(k, "{}");
  std::erase_if(sessions, [&](const Obj& o) { return o.key() == k; });
  emit("gone", json::Value{{"key", k}});
}

// Registers a session started through its stream. An existing entry found by index(sid) is
// replaced; the new entry keeps its transcript when none is given, and its version when that is
// truthy. Fields are set in a fixed order, which is the order they take in views and saved files.
Obj Live::launched_stream(const std::string& sid, std::int32_t pid, const std::string& repo_id, const std::string& cwd,
                          const std::string& mode, const std::string& model, const std::optional<std::string>& effort,
                          const std::optional<std::string>& kind, bool contributor, const std::string& upload_id,
                          const std::optional<std::string>& transcript) {
  const std::int64_t now = clock_ms();
  std::optional<Obj> replaced;
  if (auto pos = index(sid)) {
    replaced = std::move(sessions[*pos]);
    sessions.erase(sessions.begin() + static_cast<std::ptrdiff_t>(*pos));
  }
  Obj o;
  o.set("key", json::Value(sid));
  o.set("sessionId", json::Value(sid));
  o.set("repoId", json::Value(repo_id));
  o.set("dir", json::Value(cwd));
  o.set("cwd", json::Value(cwd));
  o.set("transcript", json::Value(transcript ? *transcript : replaced ? replaced->str("transcript") : std::string()));
  o.set("state", json::Value("opening"));
  o.set("tool", json::Value(""));
  o.set("since", json::Value(now));
  o.set("updated", json::Value(now));
  o.set("openedAt", json::Value(now));
  o.set("paneId", json::Value(""));
  o.set("target", json::Value(""));
  // Stored as text, because hook compares panePid with the ppid string.
  o.set("panePid", json::Value(std::to_string(pid)));
  o.set("mode", json::Value(mode));
  o.set("model", json::Value(model));
  if (effort && !effort->empty()) o.set("effort", json::Value(*effort));
  if (kind && !kind->empty()) o.set("kind", json::Value(*kind));
  if (contributor) o.set("contributor", json::Value(true));
  if (!upload_id.empty()) o.set("up", json::Value(upload_id));
  o.set("permission", json::Value(nullptr));
  o.set("via", json::Value("stream"));
  o.set("pid", json::Value(pid));
  if (replaced && replaced->truthy("version")) o.set("version", *replaced->get("version"));
  sessions.push_back(o);
  partial_views.erase(sid);
  active_views.erase(sid);
  emit("live", o.view());
  return o;
}

// Stores partially written text per session id, or clears it when the text is empty and done. It
// is broadcast as "writing" with the current seq, not a new one, so it is neither ringed nor saved
// and replay never includes it.
void Live::partial(std::string_view key, std::string_view text, bool done) {
  auto pos = index(key);
  if (!pos) return;
  const Obj& obj = sessions[*pos];
  const std::string sid = obj.sid();
  const std::int64_t now = clock_ms();
  if (text.empty() && done) {
    partial_views.erase(sid);
  } else {
    json::Value view = json::Value::object();
    view["text"] = std::string(text);
    view["done"] = done;
    view["at"] = now;
    partial_views[sid] = std::move(view);
  }
  json::Value data = json::Value::object();
  data["key"] = obj.key();
  data["sessionId"] = sid;
  data["text"] = std::string(text);
  data["done"] = done;
  data["at"] = now;
  json::Value event = json::Value::object();
  event["seq"] = seq;
  event["at"] = now;
  event["type"] = "writing";
  event["data"] = std::move(data);
  broadcast(event);
}

// Same pattern for activity: no value clears the stored view, and a null "active" is broadcast.
void Live::active(std::string_view key, const std::optional<json::Value>& activity) {
  auto pos = index(key);
  if (!pos) return;
  const Obj& obj = sessions[*pos];
  const std::string sid = obj.sid();
  if (activity)
    active_views[sid] = *activity;
  else
    active_views.erase(sid);
  json::Value data = json::Value::object();
  data["key"] = obj.key();
  data["sessionId"] = sid;
  data["active"] = activity ? *activity : json::Value(nullptr);
  json::Value event = json::Value::object();
  event["seq"] = seq;
  event["at"] = clock_ms();
  event["type"] = "active";
  event["data"] = std::move(data);
  broadcast(event);
}

// Linear search; each session id appears at most once, because remember and the constructor remove
// duplicates.
std::optional<json::Value> Live::closed_info(std::string_view session_id) const {
  for (const auto& rec : closed) {
    const json::Value* sid = member(rec, "sessionId");
    if (sid && sid->is_string() && sid->get_ref<const std::string&>() == session_id) return rec;
  }
  return std::nullopt;
}

// Closed records, newest "at" first, limited to repo_id when given, and leaving out ids that
// belong to a session that is not closed. The reverse walk before the stable sort puts
// later-appended records first among equal times.
std::vector<json::Value> Live::closed_list(const std::optional<std::string>& repo_id) const {
  std::set<std::string> live_ids;
  for (const auto& s : sessions)
    if (s.state() != "closed") live_ids.insert(s.sid());
  std::vector<json::Value> kept;
  for (auto it = closed.rbegin(); it != closed.rend(); ++it) {
    if (repo_id) {
      const json::Value* rid = member(*it, "repoId");
      if (!rid || !rid->is_string() || rid->get_ref<const std::string&>() != *repo_id) continue;
    }
    const json::Value* sid = member(*it, "sessionId");
    if (sid && sid->is_string() && live_ids.contains(sid->get_ref<const std::string&>())) continue;
    kept.push_back(*it);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const json::Value& a, const json::Value& b) {
    return number_or_zero(member(a, "at")) > number_or_zero(member(b, "at"));
  });
  return kept;
}

// True when the id was dropped within the last 300000 ms, five minutes; an unknown id uses time 0.
bool Live::closed_recently(std::string_view session_id) const {
  std::int64_t t = 0;
  if (auto it = dropped.find(std::string(session_id)); it != dropped.end())
    t = static_cast<std::int64_t>(std::min<std::uint64_t>(it->second, std::numeric_limits<std::int64_t>::max()));
  return t > clock_ms() - 300000;
}

// ---- Hook events and held permission requests ----

AnswerTx& AnswerTx::operator=(AnswerTx&& other) noexcept {
  // Closes the channel it already holds before taking the other's, so the replaced sender does not
  // stay open.
  if (this != &other) {
    if (ch_) ch_->close();
    ch_ = std::move(other.ch_);
  }
  return *this;
}

AnswerTx::~AnswerTx() {
  if (ch_) ch_->close();
}

// Sends at most once: the channel is closed and released afterward, so later calls do nothing.
void AnswerTx::send(std::string text) {
  if (!ch_) return;
  ch_->send(std::move(text));
  ch_->close();
  ch_.reset();
}

// Builds the hook reply: allow with an optional updatedInput, or deny with a message, for example
// {"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny","message":"…"}}}.
std::string hook_decision(bool allow, const std::optional<json::Value>& updated_input, std::string_view message) {
  json::Value decision = json::Value::object();
  if (allow) {
    decision["behavior"] = "allow";
    if (updated_input) decision["updatedInput"] = *updated_input;
  } else {
    decision["behavior"] = "deny";
    decision["message"] = std::string(message);
  }
  json::Value inner = json::Value::object();
  inner["hookEventName"] = "PermissionRequest";
  inner["decision"] = std::move(decision);
  json::Value out = json::Value::object();
  out["hookSpecificOutput"] = std::move(inner);
  return json::compact(out);
}

namespace {

// An empty reply object, which makes no decision.
constexpr std::string_view NO_DECISION = "{}";
constexpr std::string_view DENIED = "The user denied this in tev.";
constexpr std::string_view INTERRUPTED = "The user interrupted this in tev.";

// A body member as text: missing or null "", a string itself, else ECMAScript String().
std::string body_text(const json::Value& body, std::string_view key) {
  const json::Value* v = member(body, key);
  if (!v || v->is_null()) return {};
  return v->is_string() ? v->get<std::string>() : proposals::js_string(*v);
}

// A body member only when it is a non-empty text.
std::string nonempty_text(const json::Value& body, std::string_view key) {
  const json::Value* v = member(body, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool id_is(const json::Value& permission, std::string_view id) {
  const json::Value* v = member(permission, "id");
  return v && v->is_string() && v->get_ref<const std::string&>() == id;
}

// Only A to Z change; every other byte, including UTF-8 sequences, passes through unchanged.
std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

// Applies one hook event to the session named by its session_id, or to the one whose pane pid
// equals ppid, and returns the reply text. For a PermissionRequest that is held, the text is empty
// and the Hold gives the caller a channel to wait on.
HookResult Live::hook(std::string_view ev, std::string_view ppid, const json::Value& body) {
  const std::string sid = body_text(body, "session_id");
  const std::string transcript_in = nonempty_text(body, "transcript_path");
  const std::string cwd_in = nonempty_text(body, "cwd");

  std::optional<std::size_t> pos;
  if (!sid.empty()) {
    // An exact key match only, without index's sessionId fallback.
    for (std::size_t i = 0; i < sessions.size() && !pos; ++i)
      if (sessions[i].key() == sid) pos = i;
    // A session driven through its FIFO takes its state from its output; its hooks only
    // fill in the place and the first "awaiting_input".
    if (pos && sessions[*pos].str("via") == "stream" && !sessions[*pos].truthy("inTerminal")) {
      const Obj& o = sessions[*pos];
      Fields f;
      if (!transcript_in.empty() && transcript_in != o.str("transcript")) f.emplace_back("transcript", json::Value(transcript_in));
      if (!cwd_in.empty() && cwd_in != o.str("cwd")) f.emplace_back("cwd", json::Value(cwd_in));
      if (ev == "SessionStart" && o.state() == "opening") f.emplace_back("state", json::Value("awaiting_input"));
      if (!f.empty()) set_at(*pos, f);
      return {std::string(NO_DECISION), std::nullopt};
    }
  }
  // A match by pane adopts the newest such session. Any request it held is answered first, then it
  // is re-keyed to sid and moved to the end of the table.
  if (!pos) {
    // The first hook of a pane binds it to its session id. A session driven through its
    // FIFO is never rebound: its runner finds it by the session id it was started with.
    for (std::size_t p : list()) {
      const Obj& cand = sessions[p];
      if (cand.str("via") == "stream" && !cand.truthy("inTerminal")) continue;
      const std::string pane = cand.str("panePid");
      if (!pane.empty() && pane == ppid) {
        pos = p;
        break;
      }
    }
    if (!pos) return {std::string(NO_DECISION), std::nullopt};
    settle(sessions[*pos].key(), NO_DECISION);
    Obj o = std::move(sessions[*pos]);
    sessions.erase(sessions.begin() + static_cast<std::ptrdiff_t>(*pos));
    // With an empty sid the key stays the same, but sessionId becomes "".
    if (!sid.empty()) o.set("key", json::Value(sid));
    o.set("sessionId", json::Value(sid));
    o.set("permission", json::Value(nullptr));
    if (!transcript_in.empty()) o.set("transcript", json::Value(transcript_in));
    sessions.push_back(std::move(o));
    pos = sessions.size() - 1;
  }

  const Obj& o = sessions[*pos];
  const std::string key = o.key();
  const std::string pane = o.str("panePid");
  // A report from a different pane is ignored while the session is opening, and for SessionEnd.
  if (!pane.empty() && !ppid.empty() && pane != ppid && (ev == "SessionEnd" || o.state() == "opening"))
    return {std::string(NO_DECISION), std::nullopt};
  const std::string cwd = !cwd_in.empty() ? cwd_in : o.str("cwd");
  const std::string transcript = !transcript_in.empty() ? transcript_in : o.str("transcript");
  // Every branch except PermissionRequest writes cwd and transcript first, falling back to the
  // stored values.
  auto with_place = [&](Fields f) {
    f.insert(f.begin(), {{"cwd", json::Value(cwd)}, {"transcript", json::Value(transcript)}});
    return f;
  };
  const json::Value null_value(nullptr);
  const HookResult none{std::string(NO_DECISION), std::nullopt};

  if (ev == "SessionStart") {
    set_at(*pos, with_place({{"state", json::Value("awaiting_input")}}));
  } else if (ev == "UserPromptSubmit") {
    settle(key, NO_DECISION);
    set_at(*pos, with_place({{"state", json::Value("running")}, {"tool", json::Value("")}, {"permission", null_value}}));
  } else if (ev == "PreToolUse") {
    const json::Value* pending = o.get("permission");
    // While a permission is held, announced tools keep the state awaiting_permission.
    const bool waiting = pending && !pending->is_null();
    const std::string tool = reducer::tool_line(reducer::s_of(member(body, "tool_name")), member(body, "tool_input"));
    set_at(*pos, with_place({{"state", json::Value(waiting ? "awaiting_permission" : "running")},
                             {"tool", json::Value(tool)}}));
  } else if (ev == "PostToolUse" || ev == "PostToolUseFailure" || ev == "PermissionDenied") {
    settle(key, NO_DECISION);
    set_at(*pos, with_place({{"state", json::Value("running")}, {"permission", null_value}}));
  } else if (ev == "Notification") {
    // A case-insensitive substring match on the notification text.
    if (ascii_lower(reducer::s_of(member(body, "message"))).find("waiting for your input") != std::string::npos)
      set_at(*pos, with_place({{"state", json::Value("awaiting_input")}}));
  } else if (ev == "Stop" || ev == "StopFailure") {
    settle(key, NO_DECISION);
    set_at(*pos, with_place({{"state", json::Value("awaiting_input")}, {"tool", json::Value("")}, {"permission", null_value}}));
  } else if (ev == "SessionEnd") {
    settle(key, NO_DECISION);
    const json::Value* reason = member(body, "reason");
    // The reason "clear" keeps the session open and awaiting input. Any other reason closes it and
    // records it, with a missing or null reason read as "other" and the text cut by js_slice to
    // 40.
    const bool clear = reason && reason->is_string() && reason->get_ref<const std::string&>() == "clear";
    set_at(*pos, with_place({{"state", json::Value(clear ? "awaiting_input" : "closed")},
                             {"tool", json::Value("")},
                             {"permission", null_value}}));
    if (!clear) {
      const std::string why = !reason || reason->is_null() ? std::string("other") : reducer::s_of(reason);
      const Obj copy = sessions[*pos];
      remember(copy, "claude", "Claude exited: " + std::string(ledger_write::js_slice(why, 40)), clock_ms(),
               json::Value::object());
    }
  } else if (ev == "PermissionRequest") {
    const json::Value* tool_name = member(body, "tool_name");
    const json::Value* input = member(body, "tool_input");
    std::optional<json::Value> questions = reducer::questions_of(tool_name, input);
    const json::Value* scheduled = o.get("scheduled");
    const json::Value* mode = scheduled ? member(*scheduled, "mode") : nullptr;
    // About to bypass permissions anyway: allow now, unless a question needs the owner.
    if (mode && mode->is_string() && mode->get_ref<const std::string&>() == "bypass" && !questions)
      return {hook_decision(true, std::nullopt, ""), std::nullopt};
    settle(key, NO_DECISION);
    // The id "{key}:{ms}" names the request: two requests in one millisecond must differ.
    const std::int64_t now = std::max(clock_ms(), last_hold_ms + 1);
    last_hold_ms = now;
    json::Value perm = json::Value::object();
    perm["id"] = fmt::format("{}:{}", key, now);
    perm["tool"] = reducer::tool_line(reducer::s_of(tool_name), input);
    // The raw input, shortened by reducer::short_text with a limit of 2000.
    perm["input"] = reducer::short_text(input, 2000);
    perm["since"] = now;
    perm["where"] = "web";
    if (questions) perm["question"] = std::move(*questions);
    const std::string id = perm["id"].get<std::string>();
    set_at(*pos, {{"state", json::Value("awaiting_permission")}, {"permission", perm}});
    auto ch = chan::make<std::string>();
    // The Waiter owns the sending end and keeps the original input for decide; the caller receives
    // on ch.
    waiters.insert_or_assign(key, Waiter{std::move(perm), input ? *input : json::Value(nullptr), AnswerTx(ch)});
    // An empty reply text together with the Hold tells the caller to wait.
    return {std::string(), HookResult::Hold{key, id, std::move(ch)}};
  }
  return none;
}

// Answers and forgets the request held for key; it does nothing when no request is held.
void Live::settle(std::string_view key, std::string_view text) {
  auto it = waiters.find(std::string(key));
  if (it == waiters.end()) return;
  Waiter w = std::move(it->second);
  waiters.erase(it);
  w.answer.send(std::string(text));
}

// Accepts a decision only for the request held now whose id matches. Allow with answers merges the
// answers into the original input as updatedInput, a plain allow is refused while a question is
// pending, and a deny uses message or DENIED. The state then becomes running or awaiting_input.
bool Live::decide(std::string_view key, std::string_view id, bool allow, std::string_view message,
                  const std::optional<json::Value>& answers) {
  auto pos = index(key);
  if (!pos) return false;
  const std::string wkey = sessions[*pos].key();
  auto it = waiters.find(wkey);
  if (it == waiters.end() || !id_is(it->second.permission, id)) return false;
  std::string text;
  if (allow && answers) {
    // A non-object input is replaced by {}, so {"q":1} becomes {"q":1,"answers":…} but a string
    // input becomes {"answers":…}.
    json::Value updated = it->second.input.is_object() ? it->second.input : json::Value::object();
    updated["answers"] = *answers;
    text = hook_decision(true, updated, "");
  } else if (allow) {
    // An unanswered question cannot be allowed.
    if (member(it->second.permission, "question")) return false;
    text = hook_decision(true, std::nullopt, "");
  } else {
    text = hook_decision(false, std::nullopt, message.empty() ? DENIED : message);
  }
  settle(wkey, text);
  set_at(*pos, {{"state", json::Value(allow ? "running" : "awaiting_input")}, {"permission", json::Value(nullptr)}});
  return true;
}

// Runs when the held request's id times out. The hook gets no decision, and the permission shown
// on the session, if it still has the same id, is kept but marked where "terminal".
void Live::hook_timeout(std::string_view key, std::string_view id) {
  auto it = waiters.find(std::string(key));
  if (it == waiters.end() || !id_is(it->second.permission, id)) return;
  settle(key, NO_DECISION);
  auto pos = index(key);
  if (!pos) return;
  const json::Value* shown = sessions[*pos].get("permission");
  if (!shown || shown->is_null() || !id_is(*shown, id)) return;
  json::Value perm = *shown;
  perm["where"] = "terminal";
  set_at(*pos, {{"permission", std::move(perm)}});
}

// Denies any held request with INTERRUPTED and returns the session to awaiting_input, clearing its
// tool and permission.
void Live::interrupted(std::string_view key) {
  auto pos = index(key);
  if (!pos) return;
  settle(sessions[*pos].key(), hook_decision(false, std::nullopt, INTERRUPTED));
  set_at(*pos, {{"state", json::Value("awaiting_input")}, {"tool", json::Value("")}, {"permission", json::Value(nullptr)}});
}

}  // namespace live
