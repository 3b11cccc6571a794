// The session engine with real agent processes (the fake claude and vono): recovery of
// live.json rows, re-attaching from the last finished turn, orphans, the tick folding new
// output and noticing dead processes, and the detached start.
#include "engine/sessions.hpp"

#include "base/proc.hpp"
#include "support/fakes.hpp"
#include "support/tmp.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fmt/format.h>
#include <fstream>

namespace {

using json::Value;
using testsupport::Fakes;
using testsupport::Json;
using testsupport::StreamProc;
using testsupport::TempDir;
using namespace std::chrono_literals;

// Builds a UUID-shaped session id from n, e.g. 1 gives 00000001-0000-4000-8000-000000000001, so
// different n give distinct ids.
std::string sid_of(int n) { return fmt::format("{:08x}-0000-4000-8000-{:012x}", n, n); }

// Returns the pid of a process that has already exited and been reaped, for rows and runs whose
// process must count as dead.
pid_t dead_pid() {
  auto pid = proc::spawn({"/bin/sh", "-c", "exit 0"}, {});
  EXPECT_TRUE(pid);
  ::waitpid(*pid, nullptr, 0);
  return *pid;
}

// Copies each top-level key and value of a Json object into the pairs of a live::Obj.
live::Obj obj_of(const Json& value) {
  live::Obj o;
  for (const auto& [k, v] : value.items()) o.pairs.emplace_back(k, v);
  return o;
}

// Builds a stream-json user message of the form written to the agent's stdin; session_id is left
// empty.
Json user(const std::string& text) {
  return {{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}}, {"parent_tool_use_id", nullptr},
          {"session_id", ""}};
}

// The fixture gives each test a temporary home for the fake agents and a state directory with a
// stream subdirectory. It also holds a hooks path and Fakes, whose records let tests wait for a
// fake to start and read the signals it got.
class EngineTest : public testing::Test {
 protected:
  TempDir tmp;
  std::string home = tmp / "home";
  std::string state = tmp / "state";
  std::string hooks = state + "/hooks.json";
  // Fakes gets the home and the directory where its fake binaries are placed.
  Fakes fakes{home, tmp / "fakebin"};

  void SetUp() override {
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(state + "/stream");
  }

  // Starts the fake claude in stream-json mode under the given session id, with its streams in
  // state/stream. It waits for the fake's record, so the process is up before the test goes on.
  std::unique_ptr<StreamProc> claude(const std::string& sid) {
    auto sp = std::make_unique<StreamProc>(state + "/stream", sid);
    EXPECT_TRUE(sp->start({"claude", "--settings", hooks, "--permission-mode", "default", "--session-id", sid, "-p",
                           "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
                           "--include-partial-messages"},
                          home, fakes.fake_env()));
    EXPECT_TRUE(fakes.wait_record(sid));
    return sp;
  }

  // The fake vono gets its session id through TEV_SESSION in the environment rather than on the
  // command line.
  std::unique_ptr<StreamProc> vono(const std::string& sid) {
    auto sp = std::make_unique<StreamProc>(state + "/stream", sid);
    EXPECT_TRUE(sp->start({fakes.vono(), "serve", "--provider", "meta", "--contributor-mode", "off",
                           "--trust-workspace", "--disable-request-user-input", "-c",
                           "managed_hooks_path=\"" + state + "/vono-no-hook.json\""},
                          home, fakes.fake_env().set("TEV_SESSION", sid)));
    EXPECT_TRUE(fakes.wait_record(sid));
    return sp;
  }

  // Sends a user message and waits for the end of its turn.
  void turn(StreamProc& sp, const std::string& text) {
    // Counting the JSON lines already out before sending makes wait_line look only at this turn,
    // not at an earlier "result".
    const std::size_t from = sp.out_json().size();
    ASSERT_TRUE(sp.send(user(text)));
    ASSERT_TRUE(sp.wait_line(testsupport::type_is("result"), 15s, from)) << text;
  }

  // A live.json row with defaults via stream, awaiting_input and the given pid; keys in extra
  // override them.
  static Json row(const std::string& key, const std::string& sid, std::int64_t pid, Json extra = Json::object()) {
    Json r = {{"key", key}, {"sessionId", sid}, {"via", "stream"}, {"state", "awaiting_input"}, {"pid", pid}};
    for (auto& [k, v] : extra.items()) r[k] = v;
    return r;
  }

  // Writes rows as live.json and surveys the state directory before building the engine and
  // recovering. The survey and the recovery result can be handed back for later checks such as
  // stop_orphans.
  sessions::Engine recovered(const Json& rows, sessions::Survey* out = nullptr, sessions::Recovered* rec = nullptr) {
    testsupport::write_file(state + "/live.json", rows.dump());
    auto s = sessions::survey(state, hooks);
    sessions::Engine e = sessions::make_engine(state, hooks);
    auto r = e.recover_all(s);
    if (out) *out = s;
    if (rec) *rec = r;
    return e;
  }

  std::vector<std::string> keys(const sessions::Engine& e) const {
    std::vector<std::string> out;
    for (const auto& s : e.live.sessions) out.push_back(s.key());
    return out;
  }
};

TEST_F(EngineTest, RecoveryKeepsDropsClosesAndStopsOrphans) {
  const std::string sa = sid_of(1), sv = sid_of(2), so = sid_of(3);
  auto a = claude(sa);
  auto v = vono(sv);
  auto orphan = claude(so);
  const pid_t dead = dead_pid();
  // Stream files that no surviving session owns: one named for a dead session's id and one named
  // for no session; recovery should remove both.
  testsupport::write_file(state + "/stream/" + sid_of(9) + ".out", "");
  testsupport::write_file(state + "/stream/stale.err", "");

  // Per the checks below, a, term, rel, v and trial are kept. dead, hook, closed, vdead, wrong and
  // nopid are dropped: a dead claude, a hook row, a closed row, a dead vono, a pid belonging to
  // another session and a zero pid.
  const Json rows = Json::array({
      row("a", sa, a->pid(), {{"state", "awaiting_permission"}, {"permission", {{"id", "p"}}}, {"repoId", "r1"}}),
      row("dead", sid_of(9), dead),
      row("hook", sid_of(10), a->pid(), {{"via", "hook"}}),
      row("closed", sa, a->pid(), {{"state", "closed"}}),
      row("term", sid_of(11), dead, {{"inTerminal", true}}),
      row("rel", sid_of(12), 0, {{"kind", "vono"}, {"released", true}}),
      row("vdead", sid_of(13), dead, {{"kind", "vono"}, {"repoId", "r2"}, {"model", "vono-swift-2"}}),
      row("v", sv, v->pid(), {{"kind", "vono"}}),
      row("trial", sid_of(14), dead, {{"inTerminal", true}, {"repoId", "__version-trial"}}),
      row("wrong", sid_of(15), a->pid()),
      row("nopid", sid_of(16), 0),
  });
  sessions::Survey s;
  sessions::Recovered rec;
  auto e = recovered(rows, &s, &rec);

  // Kept rows count the version-trial row, which is dropped afterwards without a record.
  EXPECT_EQ(rec.kept, 5u);
  EXPECT_EQ(keys(e), (std::vector<std::string>{"a", "term", "rel", "v"}));
  EXPECT_EQ(e.live.events.back().value["type"], "gone");
  const live::Obj& ra = e.live.sessions[0];
  // The row that was waiting for permission comes back running with permission cleared.
  EXPECT_EQ(ra.state(), "running");
  EXPECT_TRUE(ra.get("permission")->is_null());
  // Only a and v, whose processes are alive and theirs, get a runner; term and rel are kept
  // without one.
  ASSERT_EQ(e.runs.size(), 2u);
  EXPECT_EQ(e.runs[0].sid, sa);
  EXPECT_EQ(e.runs[0].agent.kind(), streams::Agent::Kind::claude);
  EXPECT_FALSE(e.runs[0].track_children);
  EXPECT_EQ(e.runs[1].sid, sv);
  EXPECT_EQ(e.runs[1].agent.kind(), streams::Agent::Kind::vono);
  // track_children is set for the vono runner only.
  EXPECT_TRUE(e.runs[1].track_children);
  std::vector<std::string> surviving = rec.surviving;
  std::sort(surviving.begin(), surviving.end());
  // surviving holds the session ids of all five kept rows, the version-trial one included, so
  // stop_orphans spares their processes.
  EXPECT_EQ(surviving, (std::vector<std::string>{sa, sv, sid_of(11), sid_of(12), sid_of(14)}));

  // Only the dead second-agent host leaves a record; its children are to be killed.
  ASSERT_EQ(e.live.closed.size(), 1u);
  Json rec13 = e.live.closed[0];
  EXPECT_EQ(rec13["sessionId"], sid_of(13));
  // by is "claude" here even though the session was a vono one.
  EXPECT_EQ(rec13["by"], "claude");
  EXPECT_EQ(rec13["why"], "Vono exited while the core was away");
  EXPECT_EQ(rec13["model"], "vono-swift-2");
  // The dead vono session's .children file path is queued in orphaned_children instead of being
  // handled during recovery.
  EXPECT_EQ(e.orphaned_children, (std::vector<std::string>{state + "/stream/" + sid_of(13) + ".children"}));

  // Stream files of sessions that did not survive are gone; the survivors' stay.
  EXPECT_FALSE(testsupport::exists(state + "/stream/" + sid_of(9) + ".out"));
  EXPECT_FALSE(testsupport::exists(state + "/stream/stale.err"));
  // The orphan's out file is removed too, since no kept row names its session.
  EXPECT_FALSE(testsupport::exists(state + "/stream/" + so + ".out"));
  EXPECT_TRUE(testsupport::exists(state + "/stream/" + sa + ".out"));
  // v keeps its fifo as well as its other stream files.
  EXPECT_TRUE(testsupport::exists(state + "/stream/" + sv + ".fifo"));

  e.live.flush();
  auto file = *json::parse(testsupport::read_file(state + "/live.json"));
  ASSERT_EQ(file.size(), 4u);
  // permission is never written to live.json.
  for (const auto& r : file) EXPECT_FALSE(r.contains("permission"));
  auto closed = *json::parse(testsupport::read_file(state + "/closed.json"));
  EXPECT_EQ(closed.size(), 1u);

  // The orphan, listed before the lock, gets SIGTERM; the survivors are left alone.
  testing::internal::CaptureStdout();
  // stop_orphans works from the process list survey took before recovery and skips every session
  // id in surviving. It prints the pid and the first 8 characters of the session id.
  sessions::stop_orphans(s.own, rec.surviving);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, fmt::format("  stopped orphan stream process {} ({})\n", orphan->pid(), so.substr(0, 8)));
  EXPECT_EQ(orphan->wait_exit(), 0);
  // The fake records the signals it receives: the orphan got exactly one SIGTERM, and the
  // survivors got none.
  EXPECT_EQ(fakes.records(so)[0].signals(), (std::vector<std::string>{"SIGTERM"}));
  EXPECT_TRUE(fakes.records(sa)[0].signals().empty());
  EXPECT_TRUE(fakes.records(sv)[0].signals().empty());
  EXPECT_TRUE(proc::alive(a->pid()));
}

// Unparsable or non-array live.json counts as no rows and is rewritten as "[]" on flush; a missing
// file is not created.
TEST_F(EngineTest, BrokenOrMissingLiveJson) {
  for (const char* text : {"{not json", "{\"a\":1}"}) {
    testsupport::write_file(state + "/live.json", text);
    auto s = sessions::survey(state, hooks);
    sessions::Engine e = sessions::make_engine(state, hooks);
    EXPECT_EQ(e.recover_all(s).kept, 0u) << text;
    e.live.flush();
    EXPECT_EQ(testsupport::read_file(state + "/live.json"), "[]") << text;
  }
  std::filesystem::remove(state + "/live.json");
  auto s = sessions::survey(state, hooks);
  sessions::Engine e = sessions::make_engine(state, hooks);
  EXPECT_EQ(e.recover_all(s).kept, 0u);
  e.live.flush();
  EXPECT_FALSE(testsupport::exists(state + "/live.json"));
}

TEST_F(EngineTest, ReattachRebuildsTheLastTurnAndTheTickFollowsNewOutput) {
  const std::string sid = sid_of(1);
  auto a = claude(sid);
  turn(*a, "one");
  turn(*a, "two");
  // The row says running, but recovery derives the state from the output it reads again.
  auto e = recovered(Json::array({row("k", sid, a->pid(), {{"state", "running"}, {"repoId", "r1"}})}));
  std::vector<std::string> turn_ends;
  std::vector<std::string> idle;
  e.live.on_turn_end = [&](const std::string& repo) { turn_ends.push_back(repo); };
  e.live.on_idle = [&](const json::Value& v) { idle.push_back(v["state"].get<std::string>()); };

  // Read again from the end of turn one: turn two ends the session's turn.
  ASSERT_EQ(e.runs.size(), 1u);
  // After recovery the runner's offset is the full size of the out file, so nothing is left
  // unread.
  EXPECT_EQ(e.runs[0].offset, a->out().size());
  EXPECT_EQ(e.live.sessions[0].state(), "awaiting_input");
  // Recovery emits exactly one event, the awaiting_input update, and leaves no partial view since
  // the last turn is finished.
  ASSERT_EQ(e.live.events.size(), 1u);
  EXPECT_EQ(e.live.events[0].value["data"]["state"], "awaiting_input");
  EXPECT_FALSE(e.live.partial_views.contains(sid));

  // A new turn while attached: running, streamed text, awaiting input, and the hooks.
  auto box = std::make_shared<ws::Outbox>();
  // Subscribing from the current seq means the outbox receives only events from the coming turn.
  e.live.subscribe(e.live.seq, box);
  turn(*a, "three");
  // Several ticks let the runner read the new output; ticks that find nothing new change nothing.
  for (int i = 0; i < 5; ++i) e.tick();
  EXPECT_EQ(e.live.sessions[0].state(), "awaiting_input");
  std::vector<std::string> seen;
  // Closing the outbox makes next() return a non-text item after the queued ones, which ends the
  // loop.
  box->close();
  for (auto item = box->next(); item.kind == ws::Outbox::Item::Kind::text; item = box->next()) {
    auto ev = *json::parse(*item.text);
    if (ev["type"] == "live") seen.push_back("live:" + ev["data"]["state"].get<std::string>());
    if (ev["type"] == "writing" && ev["data"]["done"] == true) seen.push_back("done:" + ev["data"]["text"].get<std::string>());
  }
  // The turn yields running, a finished writing block with the echoed text, a second finished
  // block with empty text, then awaiting_input. on_turn_end gets the row's repoId and on_idle the
  // new state, once each.
  EXPECT_EQ(seen, (std::vector<std::string>{"live:running", "done:Echo: three", "done:", "live:awaiting_input"}));
  EXPECT_EQ(turn_ends, (std::vector<std::string>{"r1"}));
  EXPECT_EQ(idle, (std::vector<std::string>{"awaiting_input"}));

  // The same line again changes nothing: no event.
  const auto seq = e.live.seq;
  // Appends a status line by hand; seq must stay the same because no visible session field
  // changes.
  std::ofstream(a->out_path(), std::ios::app) << R"({"type":"system","subtype":"status","status":"other"})" << "\n";
  e.tick();
  EXPECT_EQ(e.live.seq, seq);
}

TEST_F(EngineTest, ReattachRebuildsAPendingPermissionRequestOfTheTurnInProgress) {
  const std::string sid = sid_of(2);
  auto a = claude(sid);
  turn(*a, "one");
  const std::size_t from = a->out_json().size();
  ASSERT_TRUE(a->send(user("@ask")));
  // "@ask" makes the fake emit a control_request; the test waits for it, with the turn still open,
  // before recovering.
  auto request = a->wait_line(testsupport::type_is("control_request"), 15s, from);
  ASSERT_TRUE(request);
  // live.json never holds the request: the row comes back "running" without one, and the
  // output read again from the end of turn one shows it again.
  testing::internal::CaptureStdout();
  // Output printed during recovery is captured and dropped.
  auto e = recovered(Json::array({row("k", sid, a->pid(), {{"state", "awaiting_permission"}})}));
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(e.runs.size(), 1u);
  const live::Obj& s = e.live.sessions[0];
  EXPECT_EQ(s.state(), "awaiting_permission");
  EXPECT_EQ(s.str("tool"), "Bash · Remove build");
  const Value* perm = s.get("permission");
  ASSERT_TRUE(perm && perm->is_object());
  // The rebuilt permission's id is the request_id from the output, its tool is the same label as
  // the session's tool, and where is "web".
  EXPECT_EQ((*perm)["id"], (*request)["request_id"]);
  EXPECT_EQ((*perm)["tool"], "Bash · Remove build");
  EXPECT_EQ((*perm)["where"], "web");
}

TEST_F(EngineTest, TheTickClosesSessionsWhoseProcessDied) {
  struct Case {
    const char* name;
    std::string kind;
    std::string err;
    bool permission;
    std::string why;
  };
  const Case cases[] = {
      // Trimmed as a whole, then the part after the last line feed.
      {"claude with error output", "claude", "first\n  last line  \n\n", false, "Claude exited:   last line"},
      {"claude without error output", "claude", "", false, "Claude exited"},
      {"vono with a pending request", "vono", "", true,
       "Vono exited. The pending permission request is no longer valid"},
      {"vono with a long last line", "vono", std::string(700, 'e'), false, "Vono exited: " + std::string(160, 'e')},
  };
  // Each case gets a fresh session id, 101 to 104, so stream files of earlier cases do not
  // interfere.
  int n = 100;
  for (const auto& c : cases) {
    const std::string sid = sid_of(++n);
    sessions::Engine e = sessions::make_engine(state, hooks);
    // Starting with no closed records makes the single record checked below this case's own.
    e.live.closed.clear();
    Json r = row("k", sid, 0, {{"kind", c.kind}, {"tool", "Bash · ls"}, {"state", "running"}});
    if (c.permission) r["permission"] = {{"id", "p1"}, {"tool", "Bash"}};
    e.live.sessions.push_back(obj_of(r));
    // stream_paths gives the out, err and fifo paths of a session; all three are created so their
    // removal can be checked.
    auto paths = streams::stream_paths(state, sid);
    testsupport::write_file(paths.out, "");
    testsupport::write_file(paths.err, c.err);
    testsupport::write_file(paths.fifo, "");
    e.live.partial_views[sid] = Value::object();
    e.live.active_views[sid] = Value::object();
    const bool vono = c.kind == "vono";
    // The last argument is the track_children flag, true for vono only, as in recovery.
    e.attach(sid, dead_pid(), paths, 0,
             vono ? streams::Agent::vono(vono::VonoSession::make(sid, {})) : streams::Agent::claude(), vono);
    // A runner that the core stops itself is never reported.
    e.attach(sid_of(999), dead_pid(), streams::stream_paths(state, sid_of(999)), 0, streams::Agent::claude(), false);
    // Marked as stopping, this runner stays even though its process is dead too.
    e.runs.back().stopping = true;

    // In these 20 ticks the dead process is noticed only on the last one.
    for (int i = 0; i < 19; ++i) e.tick();
    EXPECT_EQ(e.runs.size(), 2u) << c.name;  // checked about once a second only
    e.tick();
    // Only the dead runner that was not stopping is removed.
    ASSERT_EQ(e.runs.size(), 1u) << c.name;
    EXPECT_EQ(e.runs[0].sid, sid_of(999));
    const live::Obj& after = e.live.sessions[0];
    EXPECT_EQ(after.state(), "closed") << c.name;
    // Closing clears tool and permission along with setting the state.
    EXPECT_EQ(after.str("tool"), "") << c.name;
    EXPECT_TRUE(after.get("permission")->is_null()) << c.name;
    ASSERT_EQ(e.live.closed.size(), 1u) << c.name;
    EXPECT_EQ(e.live.closed[0]["why"], c.why) << c.name;
    EXPECT_EQ(e.live.closed[0]["by"], "claude") << c.name;
    EXPECT_FALSE(e.live.partial_views.contains(sid)) << c.name;
    EXPECT_FALSE(e.live.active_views.contains(sid)) << c.name;
    EXPECT_FALSE(testsupport::exists(paths.out)) << c.name;
    EXPECT_FALSE(testsupport::exists(paths.err)) << c.name;
    EXPECT_FALSE(testsupport::exists(paths.fifo)) << c.name;
    // Only the vono session, attached with track_children, queues a children file.
    EXPECT_EQ(e.orphaned_children.size(), vono ? 1u : 0u) << c.name;
  }
}

TEST_F(EngineTest, ADeadProcessWithALongUnreadStretchIsClosedOnlyAfterItIsRead) {
  const std::string sid = sid_of(7);
  sessions::Engine e = sessions::make_engine(state, hooks);
  e.live.sessions.push_back(obj_of(row("k", sid, 0, {{"state", "running"}})));
  auto paths = streams::stream_paths(state, sid);
  {
    std::ofstream out(paths.out);
    const std::string filler = R"({"type":"stream_event","event":{"type":"ping"},"pad":")" + std::string(900, 'x') + "\"}\n";
    // Each ping line is a little over 900 bytes, so this writes about three READ_CHUNKs ahead of
    // the result line and one tick cannot read it all.
    for (std::size_t i = 0; i < 3 * streams::READ_CHUNK / filler.size(); ++i) out << filler;
    out << R"({"type":"result","subtype":"success"})" << "\n";
  }
  e.attach(sid, dead_pid(), paths, 0, streams::Agent::claude(), false);
  // With this much unread output, attach marks the runner as behind.
  EXPECT_TRUE(e.runs[0].behind);
  // Up to 220 ticks in total, stopping as soon as the runner is gone.
  for (int i = 0; i < 20 && !e.runs.empty(); ++i) e.tick();
  for (int i = 0; i < 200 && !e.runs.empty(); ++i) e.tick();
  ASSERT_TRUE(e.runs.empty());
  std::vector<std::string> states;
  for (const auto& ev : e.live.events) states.push_back(ev.value["data"]["state"].get<std::string>());
  // The result line is folded into awaiting_input before the close, so the dead process was closed
  // only after its output was fully read.
  EXPECT_EQ(states, (std::vector<std::string>{"awaiting_input", "closed"}));
}

TEST_F(EngineTest, ADetachedAgentGetsNoDescriptorButItsOwnAndDefaultSignals) {
  const std::string sid = sid_of(5);
  // The socket has no close-on-exec flag, so the agent would inherit it unless spawn_detached
  // closes extra descriptors.
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);  // deliberately inheritable
  ASSERT_GE(sock, 0);
  ::signal(SIGPIPE, SIG_IGN);
  // SIGPIPE is ignored in the test process just above, so a clear SIGPIPE bit in the child shows
  // spawn_detached restored the default.
  auto paths = streams::stream_paths(state, sid);
  // The script opens the fifo read-write as fd 3, which does not wait for a separate writer.
  ASSERT_EQ(::mkfifo(paths.fifo.c_str(), 0600), 0);
  const std::string script = tmp / "launch.sh";
  // The script notes the signal state the agent starts with (the fake sets its own later).
  // The shell reads its own status with builtins only: while it waits for a child of its
  // own, the shell blocks signals itself, which would say nothing about what it inherited.
  const std::string sigs = tmp / "signals";
  // The script exports HOME and PATH, writes the Sig lines of its own /proc status to the signals
  // file, and opens the fifo. It then execs the fake claude with stdin from the fifo, appending
  // stdout to out and stderr to err.
  testsupport::write_file(script, "#!/bin/sh\nexport HOME='" + home + "' PATH='" + fakes.path_env() +
                                      "'\nwhile read -r l; do case $l in Sig*) echo \"$l\";; esac; done </proc/self/status >'" +
                                      sigs + "'\nexec 3<>'" + paths.fifo + "'\nexec claude --settings '" + hooks +
                                      "' --session-id " + sid + " -p --input-format stream-json <&3 >>'" +
                                      paths.out + "' 2>>'" + paths.err + "'\n");
  auto pid = streams::spawn_detached(script);
  ::close(sock);
  // The parent closes its socket right after spawning; the check below reads the child's own
  // descriptor table.
  ASSERT_TRUE(pid) << pid.error();
  auto record = fakes.wait_record(sid);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->pid(), static_cast<pid_t>(*pid));  // the script's exec keeps the pid

  const std::string fd_dir = "/proc/" + std::to_string(*pid) + "/fd";
  std::vector<std::string> fds;
  for (const auto& entry : std::filesystem::directory_iterator(fd_dir)) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    // No descriptor of the agent may point at a socket.
    EXPECT_FALSE(target.starts_with("socket:")) << entry.path() << " -> " << target;
    fds.push_back(entry.path().filename().string());
  }
  std::sort(fds.begin(), fds.end());
  // The lowest four descriptors are 0 to 3: stdin, stdout, stderr and the fifo.
  EXPECT_EQ(std::vector<std::string>(fds.begin(), fds.begin() + 4), (std::vector<std::string>{"0", "1", "2", "3"}));

  const std::string status = testsupport::read_file(sigs);
  auto ign = status.find("SigIgn:\t");
  auto blk = status.find("SigBlk:\t");
  ASSERT_NE(ign, std::string::npos);
  ASSERT_NE(blk, std::string::npos);
  // Each mask is 16 hex digits after the 8-character label. Bit SIGPIPE-1 of SigIgn must be clear,
  // and SigBlk must be all zero, meaning no blocked signals.
  EXPECT_EQ(std::stoull(status.substr(ign + 8, 16), nullptr, 16) & (1ULL << (SIGPIPE - 1)), 0u) << status;
  EXPECT_EQ(std::stoull(status.substr(blk + 8, 16), nullptr, 16), 0u) << status;
  // Its own session: it is not in the core's process group.
  EXPECT_EQ(::getsid(*pid), static_cast<pid_t>(*pid));
  // is_ours recognizes the detached pid as running this session.
  EXPECT_TRUE(streams::is_ours(static_cast<std::int32_t>(*pid), sid));
}

TEST(IdleLimit, Table) {
  struct Case {
    std::optional<std::string> text;
    double want;
  };
  // idle_limit trims spaces and accepts plain decimals, signs and exponents, as in "1e1" giving 10
  // and "-3" giving -3. Unset, zero, non-numeric, infinite, NaN, hex, double-sign or trailing-text
  // values give 15.
  const Case cases[] = {{std::nullopt, 15}, {"0", 15},    {"abc", 15},  {"", 15},      {"2.5", 2.5}, {" 2.5 ", 2.5},
                        {"-3", -3},         {"+1", 1},    {"inf", 15},  {"NaN", 15},   {"1e1", 10},  {"--1", 15},
                        {"0x10", 15},       {"7 min", 15}};
  for (const auto& c : cases) EXPECT_EQ(sessions::idle_limit(c.text), c.want) << c.text.value_or("<unset>");
}

}  // namespace
