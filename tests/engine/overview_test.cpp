// The live overview in process: the exact snapshot for an empty registry, for repositories
// with and without a usable config.yaml, with live, view-only and closed sessions; titles;
// the second agent's bar; and that neither the version child nor the usage read runs while
// the engine lock is held.
#include "engine/live_overview.hpp"
#include "engine/sessions.hpp"
#include "frame/util.hpp"
#include "housekeeping/claude_account.hpp"
#include "kinds/session_kind.hpp"
#include "kinds/vono_quota.hpp"
#include "queue/assign.hpp"
#include "transcripts/transcripts.hpp"

#include "support/fakes.hpp"
#include "support/tmp.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

namespace {

using testsupport::Json;
using testsupport::TempDir;
using testsupport::write_file;
using namespace std::chrono_literals;

// Milliseconds in one day (24 × 3600 × 1000), used to place closed records on either side of the
// seven-day edge.
constexpr std::int64_t DAY = 86400000;

// Expected "create" block for a repository whose config gives no settings: kind claude, mode ask,
// every model, effort and source empty. Both tv-gone (no folder) and tv-moved (config names
// another id) expect it.
const Json CREATE_EMPTY = Json::parse(R"({"kind":"claude","kindSource":"","mode":"ask","modeSource":"",
  "contributor":false,"contributorSource":"",
  "claude":{"model":"","effort":"","modelSource":"","effortSource":""},
  "vono":{"model":"","effort":"","modelSource":"","effortSource":""}})");

// Copies each key/value pair of a JSON object, in its iteration order, into a live::Obj so tests
// can push rows into the live registry.
live::Obj obj_of(const Json& value) {
  live::Obj o;
  for (const auto& [k, v] : value.items()) o.pairs.emplace_back(k, v);
  return o;
}

// A reader held until the test lets it go, counting its calls.
struct HeldReader {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  std::atomic<int> reads{0};
  std::string text;

  // The reader counts the call before it waits, so a test can see that a read started even while
  // it is still held. It then blocks until hold(false) and returns whatever `text` holds at that
  // moment.
  std::shared_ptr<vono_quota::VonoQuota> quota() {
    return vono_quota::VonoQuota::make(
        [this]() -> std::optional<std::string> {
          ++reads;
          std::unique_lock lk(mu);
          cv.wait(lk, [&] { return !held; });
          return text;
        },
        [] {});
  }
  // The flag changes under the mutex and all waiters are woken afterwards, so a blocked reader
  // rechecks `held` and returns once it is false.
  void hold(bool on) {
    {
      std::lock_guard lk(mu);
      held = on;
    }
    cv.notify_all();
  }
};

// Each test gets a fresh temporary folder holding the state folder, the Claude account folder
// (CLAUDE_CONFIG_DIR), a private PATH folder and three repository paths.
class Overview : public testing::Test {
 protected:
  TempDir t;
  std::string state = t / "state";
  std::string account = t / "account";
  std::string bin = t / "bin";
  std::string repo_a = t / "alpha";
  std::string gone = t / "gone";
  std::string moved = t / "moved";
  std::string saved_path;
  HeldReader usage;

  // PATH is saved before it is replaced so TearDown can restore it. The state folder must exist
  // before the account is opened and the engine is made on it.
  void SetUp() override {
    saved_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    std::filesystem::create_directories(state);
    std::filesystem::create_directories(bin);
    // Only the test's own folder: no tmux and no claude unless a case puts them there.
    ::setenv("PATH", bin.c_str(), 1);
    ::setenv("HOME", (t / "home").c_str(), 1);
    ::setenv("CLAUDE_CONFIG_DIR", account.c_str(), 1);
    // Clears variables from the host environment that could otherwise change the tmux flag, the
    // session name or view-only handling in the snapshot.
    for (const char* name : {"TEV_TMUX_SESSION", "TEV_VIEW_ONLY", "TEV_CHI_XEM"}) ::unsetenv(name);
    claude_account::open(state);
    // The default kind is claude and no second kind is given, so the vono bar stays null until a
    // test installs a store that names vono.
    session_kind::install(session_kind::KindStore::make(state, "claude", std::nullopt));
    // Usage reply for the held reader; the bar test expects resetsAtMs 1765000000000 to come out
    // as resetsAt 1765000000 and asOfMs 1000 as "at".
    usage.text = R"({"allowance":{"asOfMs":1000,"weekly":{"usedPercent":42.5,"resetsAtMs":1765000000000}}})";
    vono_quota::install(usage.quota());
    assign::AUTO.store(false);
    *sessions::ENGINE.lock() = sessions::make_engine(state, state + "/hooks.json");
  }

  // The held reader is released first, and the test waits until any background refresh has ended
  // before the quota is uninstalled, so no refresh thread outlives the fixture.
  void TearDown() override {
    usage.hold(false);
    if (auto q = vono_quota::vono_quota(state))
      testsupport::wait_until([&] { return !q->refreshing(); });
    // Leaves no engine behind, so the next test starts from the state SetUp builds.
    sessions::ENGINE.lock()->reset();
    vono_quota::install(nullptr);
    session_kind::install(nullptr);
    ::setenv("PATH", saved_path.c_str(), 1);
    ::unsetenv("CLAUDE_CONFIG_DIR");
  }

  // Keeps the handle from sessions::engine() for the whole call of f. The lock test below relies
  // on engine() taking the engine lock, so edits made by f happen under that lock.
  template <class F>
  void with_live(F f) {
    auto e = sessions::engine();
    f(e->live);
  }

  // Writes repos.json as {"repos": rows}; EmptyRegistry never calls this, and the overview then
  // lists no repositories.
  void registry(const Json& rows) const { write_file(state + "/repos.json", Json{{"repos", rows}}.dump()); }

  // The three kinds of registry rows: alpha with its settings, a folder that is gone, and a
  // folder whose config.yaml names another id.
  void three_repos() const {
    // Alpha's config sets mode, kind, vono model and effort; the expected create block reports
    // each with source "repo". Moved's config names tv-other while the registry says tv-moved, so
    // its name, mode and kind fall back to defaults and its transcripts are not read.
    write_file(repo_a + "/.tev/config.yaml",
               "id: tv-a\nname: Alpha\npermission_mode: auto\nsession_kind: vono\nmodel_vono: vono-deep-1\n"
               "effort_vono: high\n");
    write_file(moved + "/.tev/config.yaml", "id: tv-other\nname: Moved\npermission_mode: bypass\n");
    // Alpha's extra sessionDirs entry makes its dirs [path, path-extra]. An empty list (tv-gone)
    // or no key (tv-moved) leaves dirs as just the path.
    registry(Json::array({{{"id", "tv-a"}, {"path", repo_a}, {"sessionDirs", {repo_a + "-extra"}}},
                          {{"id", "tv-gone"}, {"path", gone}, {"sessionDirs", Json::array()}},
                          {{"id", "tv-moved"}, {"path", moved}}}));
  }

  // A Claude Code transcript of `cwd` whose lines end at `last_ms`.
  std::string transcript(const std::string& cwd, const std::string& sid, const std::string& prompt,
                         std::int64_t last_ms, bool assistant = false) const {
    // Places the file under <account>/projects/<project_folder(cwd)>/<sid>.jsonl, where the
    // overview looks for transcripts through CLAUDE_CONFIG_DIR.
    const std::string path = account + "/projects/" + transcripts::project_folder(cwd) + "/" + sid + ".jsonl";
    // With an assistant line the user line is one second older, so the last line of the file
    // always carries last_ms.
    Json user{{"type", "user"},
              {"timestamp", util::iso_from_ms(last_ms - (assistant ? 1000 : 0))},
              {"cwd", cwd},
              {"sessionId", sid},
              {"message", {{"role", "user"}, {"content", prompt}}}};
    std::string text = user.dump() + "\n";
    // Usage of 10 input plus 5 cache-read tokens is what gives s1 the expected ctx
    // {"model":"m1","tokens":15}.
    if (assistant)
      text += Json{{"type", "assistant"},
                   {"timestamp", util::iso_from_ms(last_ms)},
                   {"cwd", cwd},
                   {"sessionId", sid},
                   {"message", {{"model", "m1"}, {"usage", {{"input_tokens", 10}, {"cache_read_input_tokens", 5}}}}}}
                  .dump() +
              "\n";
    write_file(path, text);
    return path;
  }

  // Serializes the snapshot compactly, so tests compare whole strings or parse them back.
  std::string text() const { return json::compact(live_overview::build(state)); }
};

// Sends the test's Json through json::Value and the same compact writer, so expected and actual
// strings share one format.
std::string dump(const Json& j) { return json::compact(json::Value(j)); }

// The live row s9 names tv-x, which is not in the registry (no repos.json exists), so repos stays
// empty. The single emit makes seq 1. No claude on PATH leaves versionTrial empty.
TEST_F(Overview, EmptyRegistry) {
  with_live([](live::Live& reg) {
    reg.sessions.push_back(obj_of({{"key", "s9"}, {"sessionId", "s9"}, {"repoId", "tv-x"}, {"updated", 1}}));
    reg.emit("live", {{"key", "s9"}});
  });
  EXPECT_EQ(text(),
            R"({"seq":1,"tmux":false,"session":"tev","repos":[],)"
            R"("versionTrial":{"version":"","tested":null,"running":null,"lock":null},)"
            R"("quota":{"usdPer1":null,"vono":null},"auto":false})");

  // The engine-wide facts follow their sources.
  write_file(bin + "/tmux", "");
  ::setenv("TEV_TMUX_SESSION", "work", 1);
  assign::AUTO.store(true);
  Json b = Json::parse(text());
  EXPECT_EQ(b["tmux"], true);
  EXPECT_EQ(b["session"], "work");
  EXPECT_EQ(b["auto"], true);
  ::unsetenv("TEV_TMUX_SESSION");
  assign::AUTO.store(false);

  // Before the engine exists: no live state at all, and no failure.
  sessions::ENGINE.lock()->reset();
  EXPECT_EQ(Json::parse(text())["seq"], 0);
  EXPECT_TRUE(sessions::live_list().empty());
}

// Covers live, view-only and closed sessions across the three registry rows, comparing the whole
// snapshot string.
TEST_F(Overview, RepositoriesWithLiveViewOnlyAndClosedSessions) {
  three_repos();
  const std::int64_t now = util::now_ms();
  // s1's transcript has an assistant line, which supplies its ctx and its title from the first
  // prompt.
  const std::string t1 = transcript(repo_a, "s1", "first prompt", now - 5000, true);
  // v1 lives in alpha's extra session folder and v3 in a subfolder of alpha. Both are recent and
  // not live, so they show as view-only; v3's 100-character prompt becomes an 80-character title.
  const std::string v1 = transcript(repo_a + "-extra", "v1", "watching", now - 20000);
  const std::string v3 = transcript(repo_a + "/sub", "v3", std::string(100, 'x'), now - 30000);
  // v2 is recent but was dropped four minutes ago, so it is not shown; v3 was dropped six minutes
  // ago and still is, matching the 5-minute rule in the expected rows.
  transcript(repo_a, "v2", "left four minutes ago", now - 40000);
  // An hour-old transcript does not count as running and produces no row.
  transcript(repo_a, "v4", "old", now - 3600000);
  transcript(moved, "m1", "not read: the repository names another id", now - 1000);

  Json closed_a = Json::array(), closed_gone = Json::array();
  with_live([&](live::Live& reg) {
    // The cost and ctxMax given here come out as null in the expected row.
    reg.sessions.push_back(obj_of({{"key", "s1"},
                                   {"sessionId", "s1"},
                                   {"repoId", "tv-a"},
                                   {"transcript", t1},
                                   {"state", "running"},
                                   {"via", "stream"},
                                   {"cost", 5},
                                   {"ctxMax", 7},
                                   {"updated", 200}}));
    // With no transcript and state opening, s2's title comes from its kind: "Opening Vono…".
    reg.sessions.push_back(obj_of({{"key", "s2"},
                                   {"sessionId", "s2"},
                                   {"repoId", "tv-a"},
                                   {"state", "opening"},
                                   {"via", "stream"},
                                   {"inTerminal", true},
                                   {"kind", "vono"},
                                   {"updated", 300}}));
    // A numeric sessionId is kept as given. A closed live row gets control false and the title
    // "New session".
    reg.sessions.push_back(obj_of({{"key", "s3"}, {"sessionId", 3}, {"repoId", "tv-gone"}, {"state", "closed"},
                                   {"updated", 100}}));
    // s4 belongs to tv-x, which is not a registry row, so it appears nowhere.
    reg.sessions.push_back(obj_of({{"key", "s4"}, {"sessionId", "s4"}, {"repoId", "tv-x"}, {"updated", 400}}));
    reg.partial_views["s1"] = {{"text", "Ech"}};
    reg.active_views["s1"] = {{"kind", "thinking"}};
    reg.partial_views["s2"] = {{"text", "vono text"}};
    reg.active_views["s2"] = {{"kind", "running"}};
    // Drop times in milliseconds: v2 four minutes ago, v3 six minutes ago.
    reg.dropped["v2"] = static_cast<std::uint64_t>(now - 240000);
    reg.dropped["v3"] = static_cast<std::uint64_t>(now - 360000);

    // Closed records, oldest first as the registry keeps them.
    for (int i = 64; i >= 0; --i) {
      Json rec{{"key", "c" + std::to_string(i)}, {"sessionId", "c" + std::to_string(i)}, {"repoId", "tv-a"},
               {"at", now - 3600000 - i * 1000}, {"by", "owner"}};
      reg.closed.push_back(rec);
      if (i < 60) closed_a.insert(closed_a.begin(), rec);
    }
    // s1 also has a closed record, but s1 is live again and the record is not among tv-a's
    // expected closed entries.
    reg.closed.push_back({{"key", "s1"}, {"sessionId", "s1"}, {"repoId", "tv-a"}, {"at", now}});  // live again
    // Five records for key g with different "at" values. Only the last, a fractional number one
    // minute inside the seven days, is expected. The ones seven days old or older, the string and
    // the null do not appear.
    for (const Json& at : {Json(now - 7 * DAY - 1), Json(now - 7 * DAY), Json(std::to_string(now)), Json(nullptr),
                           Json(static_cast<double>(now - 7 * DAY + 60000) + 0.75)})
      reg.closed.push_back({{"key", "g"}, {"sessionId", "g"}, {"repoId", "tv-gone"}, {"at", at}});
    closed_gone.push_back(reg.closed.back());
    // A closed record for the unknown tv-x is dropped like s4.
    reg.closed.push_back({{"key", "x"}, {"sessionId", "x"}, {"repoId", "tv-x"}, {"at", now}});
    // Two emits raise seq to 2.
    reg.emit("live", {{"key", "s1"}});
    reg.emit("live", {{"key", "s2"}});
  });

  // Live rows come first, latest update first (s2 at 300, then s1 at 200), and view-only rows
  // follow newest first. This holds even though their updated values are far larger.
  const Json want_a_sessions = Json::array(
      {// s2 first: display order is the latest update first.
       {{"key", "s2"},
        {"sessionId", "s2"},
        {"repoId", "tv-a"},
        {"state", "opening"},
        {"via", "stream"},
        {"inTerminal", true},
        {"kind", "vono"},
        {"updated", 300},
        {"title", "Opening Vono…"},
        {"control", true},
        {"agents", Json::array()},
        {"ctx", nullptr},
        {"lock", nullptr},
        {"cost", nullptr},
        {"ctxMax", nullptr},
        {"partial", {{"text", "vono text"}}},
        {"active", nullptr}},
       {{"key", "s1"},
        {"sessionId", "s1"},
        {"repoId", "tv-a"},
        {"transcript", t1},
        {"state", "running"},
        {"via", "stream"},
        {"cost", nullptr},
        {"ctxMax", nullptr},
        {"updated", 200},
        {"title", "first prompt"},
        {"control", true},
        {"agents", Json::array()},
        {"ctx", {{"model", "m1"}, {"tokens", 15}}},
        {"lock", nullptr},
        {"partial", {{"text", "Ech"}}},
        {"active", {{"kind", "thinking"}}}},
       // View-only: running in the index, not live, not left the list within 5 minutes.
       {{"key", "v1"},
        {"sessionId", "v1"},
        {"repoId", "tv-a"},
        {"dir", repo_a + "-extra"},
        {"cwd", repo_a + "-extra"},
        {"transcript", v1},
        {"state", "view_only"},
        {"tool", ""},
        {"since", now - 20000},
        {"updated", now - 20000},
        {"paneId", ""},
        {"target", ""},
        {"panePid", ""},
        {"mode", ""},
        {"model", ""},
        {"permission", nullptr},
        {"title", "watching"},
        {"control", false},
        {"agents", Json::array()},
        {"ctx", nullptr},
        {"cost", nullptr},
        {"ctxMax", nullptr}},
       {{"key", "v3"},
        {"sessionId", "v3"},
        {"repoId", "tv-a"},
        {"dir", repo_a + "/sub"},
        {"cwd", repo_a + "/sub"},
        {"transcript", v3},
        {"state", "view_only"},
        {"tool", ""},
        {"since", now - 30000},
        {"updated", now - 30000},
        {"paneId", ""},
        {"target", ""},
        {"panePid", ""},
        {"mode", ""},
        {"model", ""},
        {"permission", nullptr},
        {"title", std::string(80, 'x')},
        {"control", false},
        {"agents", Json::array()},
        {"ctx", nullptr},
        {"cost", nullptr},
        {"ctxMax", nullptr}}});

  // Repositories appear in registry order. tv-gone and tv-moved fall back to their id as name, ask
  // mode and claude kind.
  const Json want_repos = Json::array(
      {{{"id", "tv-a"},
        {"name", "Alpha"},
        {"path", repo_a},
        {"dirs", {repo_a, repo_a + "-extra"}},
        {"mode", "auto"},
        {"kind", "vono"},
        {"model", "vono-deep-1"},
        {"create", Json::parse(R"({"kind":"vono","kindSource":"repo","mode":"auto","modeSource":"repo",
            "contributor":false,"contributorSource":"",
            "claude":{"model":"","effort":"","modelSource":"","effortSource":""},
            "vono":{"model":"vono-deep-1","effort":"high","modelSource":"repo","effortSource":"repo"}})")},
        {"sessions", want_a_sessions},
        {"closed", closed_a}},
       {{"id", "tv-gone"},
        {"name", "tv-gone"},
        {"path", gone},
        {"dirs", {gone}},
        {"mode", "ask"},
        {"kind", "claude"},
        {"model", ""},
        {"create", CREATE_EMPTY},
        {"sessions", Json::array({{{"key", "s3"},
                                   {"sessionId", 3},
                                   {"repoId", "tv-gone"},
                                   {"state", "closed"},
                                   {"updated", 100},
                                   {"title", "New session"},
                                   {"control", false},
                                   {"agents", Json::array()},
                                   {"ctx", nullptr},
                                   {"lock", nullptr},
                                   {"cost", nullptr},
                                   {"ctxMax", nullptr},
                                   {"partial", nullptr},
                                   {"active", nullptr}}})},
        {"closed", closed_gone}},
       {{"id", "tv-moved"},
        {"name", "tv-moved"},
        {"path", moved},
        {"dirs", {moved}},
        {"mode", "ask"},
        {"kind", "claude"},
        {"model", ""},
        {"create", CREATE_EMPTY},
        {"sessions", Json::array()},
        {"closed", Json::array()}}});

  // Tmux, session, versionTrial and quota stay at their defaults here; only seq and repos change.
  const Json want{{"seq", 2},
                  {"tmux", false},
                  {"session", "tev"},
                  {"repos", want_repos},
                  {"versionTrial", {{"version", ""}, {"tested", nullptr}, {"running", nullptr}, {"lock", nullptr}}},
                  {"quota", {{"usdPer1", nullptr}, {"vono", nullptr}}},
                  {"auto", false}};
  EXPECT_EQ(text(), dump(want));
}

// Checks which source wins for a live session's title.
TEST_F(Overview, TitlesOfLiveSessions) {
  three_repos();
  // Transcripts a day old are not running, so they add no view-only rows and the count check below
  // sees only the seven live rows.
  const std::int64_t old = util::now_ms() - DAY;
  transcript(repo_a, "named", "prompt", old);
  // A saved name for "named" wins over its transcript's first prompt.
  write_file(state + "/session-names.json", R"({"named":{"name":"Given name"}})");
  transcript(repo_a, "long", std::string(100, 'p'), old);
  struct Case {
    Json session;
    const char* title;
  } cases[] = {
      {{{"sessionId", "named"}, {"state", "running"}}, "Given name"},
      {{{"sessionId", "long"}, {"state", "opening"}}, nullptr},  // 80 units of the first prompt
      {{{"sessionId", "new-v"}, {"state", "opening"}, {"kind", "vono"}}, "Opening Vono…"},
      {{{"sessionId", "new-c"}, {"state", "opening"}}, "Opening Claude…"},
      {{{"sessionId", "new-k"}, {"state", "opening"}, {"kind", 1}}, "Opening Claude…"},
      {{{"sessionId", "idle"}, {"state", "awaiting_input"}}, "New session"},
      {{{"state", "opening"}}, "Opening Claude…"},
  };
  with_live([&](live::Live& reg) {
    int n = 0;
    for (const auto& c : cases) {
      Json s = c.session;
      s["key"] = "k" + std::to_string(n);
      s["repoId"] = "tv-a";
      // Updated values fall with n (1000, 999, …), so the latest-first order puts the rows back in
      // case order for the index-by-index check.
      s["updated"] = 1000 - n++;
      reg.sessions.push_back(obj_of(s));
    }
  });
  const Json sessions = Json::parse(text())["repos"][0]["sessions"];
  ASSERT_EQ(sessions.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(sessions[i]["title"], cases[i].title ? std::string(cases[i].title) : std::string(80, 'p'))
        << cases[i].session.dump();
}

// Reads the vono bar when the feature is off, then on, and checks how often the usage reader runs.
TEST_F(Overview, SecondAgentBarAfterTheFirstRead) {
  registry(Json::array());
  EXPECT_TRUE(Json::parse(text())["quota"]["vono"].is_null()) << "vono switched off";
  EXPECT_EQ(usage.reads, 0);

  // A store naming vono as the second kind, plus vono_on true in session-kind.json, switches the
  // bar on.
  session_kind::install(session_kind::KindStore::make(state, "claude", std::string("vono")));
  write_file(state + "/session-kind.json", R"({"vono_on":true})");
  // The first build after switching on starts a refresh but still reports null, because no refresh
  // has ended yet.
  EXPECT_TRUE(Json::parse(text())["quota"]["vono"].is_null()) << "no view before the first refresh ended";
  auto q = vono_quota::vono_quota(state);
  ASSERT_TRUE(testsupport::wait_until([&] { return !q->refreshing(); }));
  // Three further builds give the same bar from the cached reply. usdWeek and tokensWeek are 0
  // because no week rows exist.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(dump(Json::parse(text())["quota"]),
              R"({"usdPer1":null,"vono":{"week":{"pct":42.5,"resetsAt":1765000000,"at":1000},"window":null,)"
              R"("usdWeek":0,"tokensWeek":0,"pctConverted":null}})");
  EXPECT_EQ(usage.reads, 1) << "not read again within 300 s";
}

// Table of vono_bar inputs: an optional usage view, week rows of (usd, tokens), and the optional
// price per unit.
TEST(VonoBar, Table) {
  const auto view = json::parse(R"({"week":{"pct":1,"resetsAt":2,"at":3},"window":null})");
  struct Case {
    std::optional<json::Value> view;
    std::vector<live_overview::WeekRow> rows;
    std::optional<double> per1;
    const char* want;
  } cases[] = {
      {std::nullopt, {}, 2.0, "null"},
      {view, {}, 2.0, R"({"week":{"pct":1,"resetsAt":2,"at":3},"window":null,"usdWeek":0,"tokensWeek":0,"pctConverted":null})"},
      {std::nullopt, {{1.5, 100}, {2.5, 50}}, 2.0,
       R"({"week":null,"window":null,"usdWeek":4,"tokensWeek":150,"pctConverted":2})"},
      {std::nullopt, {{1.5, 100}}, 0.0, R"({"week":null,"window":null,"usdWeek":1.5,"tokensWeek":100,"pctConverted":null})"},
      {std::nullopt, {{1.5, 100}}, std::nullopt,
       R"({"week":null,"window":null,"usdWeek":1.5,"tokensWeek":100,"pctConverted":null})"},
      {view, {{0, 7}}, 2.0, R"({"week":{"pct":1,"resetsAt":2,"at":3},"window":null,"usdWeek":0,"tokensWeek":7,"pctConverted":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::compact(live_overview::vono_bar(c.view, c.rows, c.per1)), c.want);
}

// Proves that the version child and the usage read both run outside the engine lock and that a
// held read does not stall the overview.
TEST_F(Overview, NoChildOrUsageReadWhileTheEngineLockIsHeld) {
  registry(Json::array());
  session_kind::install(session_kind::KindStore::make(state, "claude", std::string("vono")));
  write_file(state + "/session-kind.json", R"({"vono_on":true})");
  // A claude whose --version waits until the test has taken the engine lock once.
  const std::string started = t / "version-started", go = t / "version-go";
  // The fake claude marks that it started, then polls for the go file up to 400 × 0.05 s = 20 s
  // before printing its version.
  write_file(bin + "/claude", "#!/bin/sh\n: > '" + started + "'\ni=0\nwhile [ ! -e '" + go +
                                  "' ] && [ $i -lt 400 ]; do /bin/sleep 0.05; i=$((i+1)); done\necho '2.1.7 (Claude Code)'\n");
  ::chmod((bin + "/claude").c_str(), 0755);
  // Any usage read now blocks until TearDown releases it.
  usage.hold(true);

  auto overview = std::async(std::launch::async, [&] { return text(); });
  ASSERT_TRUE(testsupport::wait_until([&] { return testsupport::exists(started); }));
  // Taking the engine lock from another thread must finish while the version child is still
  // waiting; otherwise build holds the lock across the child.
  auto locked = std::async(std::launch::async, [] { return sessions::engine()->live.seq; });
  EXPECT_EQ(locked.wait_for(10s), std::future_status::ready) << "the engine lock was held during the version child";
  write_file(go, "");
  // The overview must return while the usage read is still blocked, so it does not wait for that
  // read.
  ASSERT_EQ(overview.wait_for(20s), std::future_status::ready) << "the overview waited for the held usage read";
  const Json b = Json::parse(overview.get());
  // Only the leading number of "2.1.7 (Claude Code)" is kept as the version.
  EXPECT_EQ(b["versionTrial"]["version"], "2.1.7");
  EXPECT_TRUE(b["quota"]["vono"].is_null());
  // The held read did start in the background exactly once; TearDown releases it.
  EXPECT_TRUE(testsupport::wait_until([&] { return usage.reads == 1; }));
}

}  // namespace
