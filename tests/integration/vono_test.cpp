// Second-agent sessions through the real core with the fake `vono` host: the launch and its
// environment, the JSON-RPC handshake and the first turn folded into the live record and the
// web clients' events, the transcript the core writes (once per line, also across a restart
// of the core), failed turns, tool calls and compaction by size, and a host that died while
// the core was away.
#include "support/core.hpp"
#include "support/live_socket.hpp"
#include "support/fakes.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <regex>
#include <set>

#include "frame/ws.hpp"
#include "transcripts/transcripts.hpp"

namespace {

using testsupport::Core;
using testsupport::Fakes;
using testsupport::Json;
using namespace std::chrono_literals;

// Names of variables that reach a host; kept_env builds the expected host environment from exactly
// these names.
constexpr const char* kKept[] = {"HOME",     "USER",          "LOGNAME",        "SHELL",          "TMPDIR",
                                 "LANG",     "LC_ALL",        "LC_CTYPE",       "TERM",           "COLORTERM",
                                 "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "SSH_AUTH_SOCK"};

// The live event socket opened on the core.
struct Socket : testsupport::LiveSocket {
  explicit Socket(const Core& core) : LiveSocket(core) {}
};

// Matches a "live" event for this session key in the given state; any other fields of the event
// are ignored.
bool is_live(const Json& e, const std::string& sid, const std::string& state) {
  return e.value("type", "") == "live" && e["data"].value("key", "") == sid && e["data"].value("state", "") == state;
}

std::vector<Json> lines_of(const std::string& path) { return testsupport::json_lines(testsupport::read_file(path)); }

// Lines without vonoKey give an empty string, so the result keeps one entry per transcript line
// and in file order.
std::vector<std::string> keys_of(const std::vector<Json>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.value("vonoKey", ""));
  return out;
}

// Each test starts a core with the fake host installed, one registered repo and the vono session
// kind switched on before any launch.
class VonoSessions : public testing::Test {
 protected:
  Core core;
  Fakes fakes{core};
  std::string repo = core.root() / "repo";

  void SetUp() override {
    fakes.apply(core);
    // These entries exercise the host environment filter: a value with spaces must pass unchanged,
    // an empty SSH_AUTH_SOCK is dropped, and the last two names are not in kKept so must not reach
    // the host.
    core.env.emplace_back("LANG", "en_US.UTF-8 with spaces");
    core.env.emplace_back("SSH_AUTH_SOCK", "");
    core.env.emplace_back("TEV_SECRET_OF_THE_CORE", "leak");
    core.env.emplace_back("CLAUDE_CONFIG_DIR", core.home + "/claude");
    // The spaces check that the compaction limit is trimmed; 2000 tokens is the limit that "@ctx
    // 5000" exceeds and the default turn stays under.
    core.env.emplace_back("TEV_VONO_COMPACT_TOKENS", " 2000 ");
    // The repo's config and repos.json both carry tv-001, so launches by that id resolve to this
    // folder.
    testsupport::write_file(repo + "/.tev/config.yaml", "id: tv-001\n");
    testsupport::write_file(core.state + "/repos.json",
                            Json{{"repos", {{{"id", "tv-001"}, {"path", repo}, {"sessionDirs", Json::array()}}}}}.dump());
    ASSERT_TRUE(core.start()) << core.err();
    auto r = core.request("POST", "/api/session-kinds", R"({"vono":true})");
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // Launches a second-agent session with a first message; its live object.
  Json launch(const std::string& prompt, const std::string& mode = "ask") {
    auto r = core.request("POST", "/api/launch",
                          Json{{"repo", "tv-001"}, {"via", "stream"}, {"kind", "vono"}, {"mode", mode}, {"prompt", prompt}}
                              .dump());
    EXPECT_EQ(r.status, 200) << r.body;
    // Parsing without exceptions yields a discarded value on a bad body, which callers detect with
    // is_object.
    return Json::parse(r.body, nullptr, false);
  }

  std::string transcript(const std::string& sid) const {
    // Transcripts live under chat-vono in a folder derived from the repo path, one .jsonl file per
    // session id.
    return core.state + "/chat-vono/" + transcripts::project_folder(repo) + "/" + sid + ".jsonl";
  }

  // Waits until the transcript holds a line with this key.
  bool written(const std::string& sid, const std::string& key) const {
    // Re-reads and re-parses the whole file on every poll; a missing or half-written file just
    // gives no match until the wait gives up.
    return testsupport::wait_until([&] {
      for (const auto& k : keys_of(lines_of(transcript(sid))))
        if (k == key) return true;
      return false;
    });
  }

  // What the core's environment gives a host for the variables it keeps.
  std::map<std::string, std::string> kept_env() const {
    // Per name, the test process's own value is taken first, then HOME is replaced by core.home
    // and XDG_STATE_HOME removed, and the fixture's overrides win last.
    std::map<std::string, std::string> out;
    for (const char* name : kKept) {
      std::optional<std::string> v;
      if (const char* now = std::getenv(name)) v = now;
      if (std::string_view(name) == "HOME") v = core.home;
      if (std::string_view(name) == "XDG_STATE_HOME") v.reset();
      for (const auto& [n, value] : core.env)
        if (n == name) v = value;
      // An empty value counts as unset, which is why SSH_AUTH_SOCK="" is absent from the expected
      // map.
      if (v && !v->empty()) out[name] = *v;
    }
    return out;
  }
};

TEST_F(VonoSessions, ALaunchHandsTheFirstMessageToTheHostAndFoldsItsTurn) {
  Socket s(core);
  ASSERT_TRUE(s.ws);
  const Json obj = launch("hello", "auto");
  ASSERT_TRUE(obj.is_object());
  const std::string sid = obj["sessionId"];
  // The session id must be a version 7 UUID: the third group starts with 7 and the fourth with 8,
  // 9, a or b.
  EXPECT_TRUE(std::regex_match(sid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << sid;
  EXPECT_EQ(obj["key"], sid);
  EXPECT_EQ(obj["kind"], "vono");
  EXPECT_EQ(obj["state"], "opening");
  EXPECT_EQ(obj["mode"], "auto");
  EXPECT_EQ(obj["via"], "stream");
  EXPECT_EQ(obj["transcript"], transcript(sid));
  EXPECT_FALSE(obj.contains("contributor"));

  // The host: its arguments, folder and an environment that keeps only what it may.
  auto rec = fakes.wait_record(sid);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->pid(), obj["pid"].get<int>());
  EXPECT_EQ(rec->argv()[0], fakes.vono());
  // The first launch passes no --model, and the no-hook config file lies inside the state
  // directory.
  EXPECT_EQ(rec->args(), (std::vector<std::string>{"serve", "--provider", "meta", "--contributor-mode", "off",
                                                   "--trust-workspace", "--disable-request-user-input", "-c",
                                                   "managed_hooks_path=\"" + core.state + "/vono-no-hook.json\""}));
  EXPECT_EQ(rec->cwd(), repo);
  auto want = kept_env();
  EXPECT_EQ(want.at("LANG"), "en_US.UTF-8 with spaces");
  EXPECT_FALSE(want.contains("SSH_AUTH_SOCK"));
  // PATH puts the state's bin folder before the fakes' path, and the core adds VONO_NO_AUTO_UPDATE
  // and TEV_SESSION; comparing whole maps means no other variable may reach the host.
  want["PATH"] = core.state + "/bin:" + fakes.path_env();
  want["VONO_NO_AUTO_UPDATE"] = "1";
  want["TEV_SESSION"] = sid;
  const auto env = rec->env();
  EXPECT_EQ(env, want);

  // Events: the handshake shows the host's model, then the turn runs, streams and ends.
  bool running = false;
  // An awaiting_input event seen before running, as after the handshake, does not end the wait;
  // only one that follows a running event does.
  auto events = s.until([&](const Json& e) {
    running = running || is_live(e, sid, "running");
    return running && is_live(e, sid, "awaiting_input");
  });
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(is_live(events.front(), sid, "opening")) << events.front().dump();
  bool ready = false, done = false;
  for (const auto& e : events) {
    // The first awaiting_input comes from the handshake and must already carry the model the fake
    // host reported.
    if (is_live(e, sid, "awaiting_input") && !ready) {
      ready = true;
      EXPECT_EQ(e["data"]["model"], "vono-swift-2");
    }
    // The streamed reply counts only when a writing event for this session carries the full echoed
    // text and done set to true.
    if (e["type"] == "writing" && e["data"]["sessionId"] == sid && e["data"]["text"] == "Echo: hello" &&
        e["data"]["done"] == true)
      done = true;
  }
  EXPECT_TRUE(ready);
  EXPECT_TRUE(done);

  // What the core wrote: the handshake, then, once the host was ready, the effort the
  // session opened with and the held message.
  const auto in = rec->in_json();
  // Exactly five messages: initialize, the initialized notification, session/start,
  // session/setReasoningEffort and turn/start, so nothing is sent twice.
  ASSERT_EQ(in.size(), 5u) << Json(in).dump();
  const std::uint64_t first = in[0]["id"];
  // Only the last three digits of the first request id are fixed, for example 5001, and each later
  // request adds one: 5002, 5003, 5004.
  EXPECT_EQ(first % 1000, 1u);
  EXPECT_EQ(in[0], (Json{{"jsonrpc", "2.0"}, {"id", first}, {"method", "initialize"},
                         {"params", {{"clientInfo", {{"name", "tev"}, {"version", "0"}}}}}}));
  EXPECT_EQ(in[1], (Json{{"jsonrpc", "2.0"}, {"method", "initialized"}}));
  const std::string start_cmd = in[2]["params"]["commandId"];
  EXPECT_EQ(in[2], (Json{{"jsonrpc", "2.0"}, {"id", first + 1}, {"method", "session/start"},
                         {"params",
                          {{"commandId", start_cmd}, {"sessionId", sid}, {"workspaceRoot", repo},
                           {"permissionProfile", ":auto-review"}}}}));
  // The effort is whatever the launch reply reports, and the host must be sent that same value.
  ASSERT_TRUE(obj["effort"].is_string());
  EXPECT_EQ(in[3]["id"], first + 2);
  EXPECT_EQ(in[3]["method"], "session/setReasoningEffort");
  EXPECT_EQ(in[3]["params"]["reasoningEffort"], obj["effort"]);
  const std::string turn_cmd = in[4]["params"]["commandId"];
  EXPECT_EQ(in[4], (Json{{"jsonrpc", "2.0"}, {"id", first + 3}, {"method", "turn/start"},
                         {"params",
                          {{"commandId", turn_cmd},
                           {"sessionId", sid},
                           {"input", Json::array({{{"type", "text"}, {"text", "hello"}}})},
                           {"ifBusy", "queue"}}}}));
  // Each command carries its own fresh commandId, and the one for the turn is also a version 7
  // UUID.
  EXPECT_NE(start_cmd, turn_cmd);
  EXPECT_TRUE(std::regex_match(turn_cmd, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));

  // The taken message is no longer held.
  EXPECT_FALSE(testsupport::exists(core.state + "/stream/" + sid + ".tin"));

  // The transcript, in the shape of Claude Code's lines.
  ASSERT_TRUE(written(sid, "turn-duration:t1"));
  const auto lines = lines_of(transcript(sid));
  // Exactly these keys in order: the user message, the thinking summary, the reply, the context
  // usage and the turn duration, each written once.
  EXPECT_EQ(keys_of(lines), (std::vector<std::string>{"user:u1", "sum:r1", "text:a1", "ctx:v1", "turn-duration:t1"}));
  for (const auto& l : lines) {
    EXPECT_EQ(l["sessionId"], sid);
    EXPECT_EQ(l["cwd"], repo);
    // Timestamps are UTC with three fractional digits and a trailing Z.
    EXPECT_TRUE(std::regex_match(l["timestamp"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  }
  EXPECT_EQ(lines[0]["type"], "user");
  EXPECT_EQ(lines[0]["origin"], (Json{{"kind", "human"}}));
  EXPECT_EQ(lines[0]["message"], (Json{{"role", "user"}, {"content", "hello"}}));
  EXPECT_EQ(lines[1]["message"], (Json{{"role", "assistant"}, {"model", "vono-swift-2"},
                                      {"content", Json::array({{{"type", "thinking"}, {"thinking", "thinking…"}}})}}));
  EXPECT_EQ(lines[2]["message"]["content"], Json::array({{{"type", "text"}, {"text", "Echo: hello"}}}));
  EXPECT_EQ(lines[3]["message"]["usage"], (Json{{"input_tokens", 1200}}));
  EXPECT_EQ(lines[4]["type"], "system");
  EXPECT_EQ(lines[4]["subtype"], "turn_duration");
  EXPECT_EQ(lines[4]["durationMs"], 850);
}

// Four sessions are launched first and checked afterwards; each prompt steers the fake host to one
// behaviour.
TEST_F(VonoSessions, FailedTurnsToolCallsAndCompactionBySize) {
  struct Case {
    std::string prompt;
    std::string key;  // the transcript line that shows the case
    std::function<void(const std::vector<Json>& lines, const std::vector<Json>& in)> check;
  };
  const Case cases[] = {
      {"@fail the disk is full", "turn-failed:t1",
       [](const std::vector<Json>& lines, const std::vector<Json>&) {
         for (const auto& l : lines)
           if (l["vonoKey"] == "turn-failed:t1") {
             EXPECT_EQ(l["origin"], (Json{{"kind", "tev"}}));
             EXPECT_EQ(l["message"]["content"], "The turn did not finish: the disk is full.");
           }
       }},
      {"@tool", "res:c1",
       [](const std::vector<Json>& lines, const std::vector<Json>&) {
         for (const auto& l : lines) {
           if (l["vonoKey"] == "use:c1") {
             EXPECT_EQ(l["message"]["content"], Json::array({{{"type", "tool_use"},
                                                              {"id", "call1"},
                                                              {"name", "Bash"},
                                                              {"input", {{"command", "ls"}}}}}));
           }
           if (l["vonoKey"] == "res:c1") {
             // A failing tool result carries the exit code appended to its output on its own line,
             // with is_error set.
             EXPECT_EQ(l["message"]["content"], Json::array({{{"type", "tool_result"},
                                                              {"tool_use_id", "call1"},
                                                              {"content", "out\n(exit code 2)"},
                                                              {"is_error", true}}}));
           }
         }
       }},
      // Above the limit of 2000 tokens the host is asked to compact once; its compaction
      // item ends the activity.
      {"@ctx 5000", "compact-boundary:cmp1",
       [](const std::vector<Json>& lines, const std::vector<Json>& in) {
         std::size_t compacts = 0;
         // The comparison adds 0 or 1, so compacts counts the session/compact requests the core
         // sent.
         for (const auto& l : in) compacts += l.value("method", "") == "session/compact";
         EXPECT_EQ(compacts, 1u);
         bool summary = false;
         for (const auto& l : lines) {
           if (l["vonoKey"] == "ctx:v1") {
             EXPECT_EQ(l["message"]["usage"], (Json{{"input_tokens", 5000}}));
           }
           if (l["vonoKey"] == "compact:cmp1") {
             summary = true;
             EXPECT_EQ(l["isCompactSummary"], true);
             EXPECT_EQ(l["message"]["content"], "The Vono session context was compacted.");
           }
         }
         EXPECT_TRUE(summary);
       }},
      // The default turn stays below the limit.
      {"below", "turn-duration:t1",
       [](const std::vector<Json>&, const std::vector<Json>& in) {
         for (const auto& l : in) EXPECT_NE(l.value("method", ""), "session/compact");
       }},
  };
  std::vector<std::string> sids;
  // All launches happen before any wait, so the four sessions run side by side.
  for (const auto& c : cases) {
    const Json obj = launch(c.prompt);
    ASSERT_TRUE(obj.is_object()) << c.prompt;
    sids.push_back(obj["sessionId"]);
  }
  for (std::size_t i = 0; i < sids.size(); ++i) {
    const Case& c = cases[i];
    ASSERT_TRUE(written(sids[i], c.key)) << c.prompt << "\n" << testsupport::read_file(transcript(sids[i]));
    // A failed turn writes turn-failed instead of a duration, so only the "@fail" case may lack
    // turn-duration:t1.
    ASSERT_TRUE(written(sids[i], "turn-duration:t1") || c.prompt.starts_with("@fail")) << c.prompt;
    auto rec = fakes.wait_record(sids[i]);
    ASSERT_TRUE(rec);
    c.check(lines_of(transcript(sids[i])), rec->in_json());
  }
}

TEST_F(VonoSessions, TheTranscriptHasEachLineOnceAcrossARestartAndADeadHostIsClosed) {
  const Json obj = launch("hello");
  const std::string sid = obj["sessionId"];
  ASSERT_TRUE(written(sid, "turn-duration:t1"));
  auto rec = fakes.wait_record(sid);
  ASSERT_TRUE(rec);
  const pid_t host = rec->pid();

  // The host works on while the core is away; the restarted core re-reads the turn and
  // re-attaches without a new handshake.
  EXPECT_EQ(core.stop(SIGTERM), 0);
  ASSERT_TRUE(core.start()) << core.err();
  // The restarted core reports the sessions it kept from live.json, and "stopped orphan" must not
  // appear, so the live host was not stopped.
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return core.out().find("  kept 1 sessions from live.json\n") != std::string::npos; }))
      << core.out();
  EXPECT_EQ(core.out().find("stopped orphan"), std::string::npos) << core.out();

  // New output of the host reaches the transcript; what was written before is not again.
  Socket s(core);
  ASSERT_TRUE(s.ws);
  auto note = [](const std::string& method, const Json& params) {
    return Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
  };
  // These notifications are written into the fake host's output as though it had run a new turn t9
  // on its own.
  for (const Json& line : {note("turn/started", {{"commandId", "c-late"}, {"turnId", "t9"}}),
                           note("item/completed", {{"item", {{"itemId", "a9"}, {"kind", "agentMessage"}, {"text", "late"}}}}),
                           note("turn/completed", {{"turnId", "t9"}, {"terminal", "completed"}, {"durationMs", 5}})})
    fakes.inject(sid, line);
  bool running = false;
  s.until([&](const Json& e) {
    running = running || is_live(e, sid, "running");
    return running && is_live(e, sid, "awaiting_input");
  });
  ASSERT_TRUE(written(sid, "turn-duration:t9"));
  const auto keys = keys_of(lines_of(transcript(sid)));
  EXPECT_EQ(keys, (std::vector<std::string>{"user:u1", "sum:r1", "text:a1", "ctx:v1", "turn-duration:t1", "text:a9",
                                            "turn-duration:t9"}));
  // Still the five messages of the first launch, so re-attaching wrote nothing new to the host.
  EXPECT_EQ(rec->in_json().size(), 5u);  // no second handshake, nothing held to resend

  // A host that dies while the core is away: its session is closed with a record.
  s.ws.reset();
  EXPECT_EQ(core.stop(SIGTERM), 0);
  ASSERT_EQ(::kill(host, SIGKILL), 0);
  // The core starts again only once the host pid is gone, so it meets a dead host among the
  // sessions in live.json.
  ASSERT_TRUE(testsupport::wait_until([&] { return !proc::alive(host); }));
  ASSERT_TRUE(core.start()) << core.err();
  Json closed;
  ASSERT_TRUE(testsupport::wait_until([&] {
    closed = Json::parse(testsupport::read_file(core.state + "/closed.json"), nullptr, false);
    return closed.is_array() && !closed.empty();
  }));
  EXPECT_EQ(closed.back()["sessionId"], sid);
  EXPECT_EQ(closed.back()["why"], "Vono exited while the core was away");
  EXPECT_EQ(closed.back()["by"], "claude");
  Json live;
  // Unlike a host that dies under the running core, this session is taken out of live.json, which
  // ends up empty.
  ASSERT_TRUE(testsupport::wait_until([&] {
    live = Json::parse(testsupport::read_file(core.state + "/live.json"), nullptr, false);
    return live.is_array() && live.empty();
  })) << live.dump();
}

// Two cases: a host that dies after a finished turn with a last stderr line, and one that dies
// while a permission request is pending.
TEST_F(VonoSessions, AHostThatDiesUnderTheRunningCoreClosesItsSession) {
  struct Case {
    std::string prompt;      // what the session is doing when the host dies
    std::string last_words;  // its last stderr line, or none
    std::string why;
  };
  const Case cases[] = {
      {"hello", "the host fell over", "Vono exited: the host fell over"},
      {"@ask", "", "Vono exited. The pending permission request is no longer valid"},
  };
  for (const auto& c : cases) {
    const Json obj = launch(c.prompt);
    ASSERT_TRUE(obj.is_object()) << c.prompt;
    const std::string sid = obj["sessionId"];
    if (c.prompt == "@ask") {
      ASSERT_TRUE(testsupport::wait_until([&] {
        const auto r = core.request("GET", "/api/live");
        // The pending approval appears in /api/live under id ap1~0 once the fake host has asked.
        return r.body.find(R"("id":"ap1~0")") != std::string::npos;
      })) << c.prompt;
    } else {
      ASSERT_TRUE(written(sid, "turn-duration:t1")) << c.prompt;
    }
    // The last stderr line becomes part of the closing reason; with no stderr line and a pending
    // permission, the reason names that request instead.
    if (!c.last_words.empty()) fakes.inject(sid, {{"fake", "stderr"}, {"text", c.last_words}});
    fakes.inject(sid, {{"fake", "exit"}, {"code", 1}});

    auto row_in = [&](const std::string& name) { return testsupport::state_row(core, name, "sessionId", sid); };
    Json record;
    // The assignment inside the condition keeps the last row found for the checks below.
    ASSERT_TRUE(testsupport::wait_until([&] { return !(record = row_in("closed.json")).empty(); })) << c.prompt;
    EXPECT_EQ(record["why"], c.why) << c.prompt;
    EXPECT_EQ(record["by"], "claude") << c.prompt;

    // The record stays in the live list, closed, with nothing pending; its stream files go.
    Json row;
    ASSERT_TRUE(testsupport::wait_until([&] {
      row = row_in("live.json");
      return row.value("state", "") == "closed";
    })) << c.prompt;
    // An empty tool and a null permission show that nothing is pending on the closed record.
    EXPECT_EQ(row["tool"], "") << c.prompt;
    EXPECT_TRUE(row["permission"].is_null()) << c.prompt;
    EXPECT_TRUE(testsupport::wait_until([&] { return !testsupport::exists(core.state + "/stream/" + sid + ".fifo"); }))
        << c.prompt;
  }
}

TEST_F(VonoSessions, AnIdleHostIsReleasedAndTheNextMessageResumesIt) {
  core.stop(SIGTERM);
  // A fractional number of minutes is accepted and appears in the log line exactly as written.
  core.env.emplace_back("TEV_VONO_IDLE_MINUTES", "0.0005");
  ASSERT_TRUE(core.start()) << core.err();
  const Json obj = launch("hello");
  const std::string sid = obj["sessionId"];
  ASSERT_TRUE(written(sid, "turn-duration:t1"));

  // Idle for 30 ms: the host is stopped and the record kept, released, without a pid.
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return core.out().find("releasing Vono host of session " + sid.substr(0, 8) + " after 0.0005 idle minutes\n") !=
                   std::string::npos; },
      20s))
      << core.out();
  // The first host got exactly one signal, SIGTERM.
  EXPECT_EQ(fakes.records(sid)[0].signals(), (std::vector<std::string>{"SIGTERM"}));
  Json row;
  ASSERT_TRUE(testsupport::wait_until([&] {
    const Json live = Json::parse(testsupport::read_file(core.state + "/live.json"), nullptr, false);
    if (!live.is_array() || live.empty()) return false;
    row = live[0];
    return row.value("released", false);
  }));
  // The released record drops its pid and empties panePid but keeps awaiting_input and its fifo,
  // so a later message can start a fresh host.
  EXPECT_FALSE(row.contains("pid"));
  EXPECT_EQ(row["panePid"], "");
  EXPECT_EQ(row["state"], "awaiting_input");
  EXPECT_TRUE(testsupport::exists(core.state + "/stream/" + sid + ".fifo"));

  // A message starts the host again; it resumes the session and then takes the message.
  auto r = core.request("POST", "/api/live/" + sid + "/send", R"({"text":"again"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // queued false means the message went to a host rather than waiting behind a running turn.
  EXPECT_EQ(Json::parse(r.body)["queued"], false);
  auto second = fakes.wait_record(sid, 2);
  ASSERT_TRUE(second);
  // With the model the host reported for the session.
  EXPECT_EQ(second->args(), (std::vector<std::string>{"serve", "--provider", "meta", "--model", "vono-swift-2",
                                                      "--contributor-mode", "off", "--trust-workspace",
                                                      "--disable-request-user-input", "-c",
                                                      "managed_hooks_path=\"" + core.state + "/vono-no-hook.json\""}));
  ASSERT_TRUE(written(sid, "turn-duration:t2"));
  const auto in = second->in_json();
  ASSERT_GE(in.size(), 4u);
  // Index 2 follows initialize and initialized; session/resume replaces session/start, sets
  // excludeItems and sends no workspace root.
  EXPECT_EQ(in[2]["method"], "session/resume");
  EXPECT_EQ(in[2]["params"]["excludeItems"], true);
  EXPECT_FALSE(in[2]["params"].contains("workspaceRoot"));
  EXPECT_EQ(in.back()["method"], "turn/start");
  EXPECT_EQ(in.back()["params"]["input"][0]["text"], "again");
  // The second turn continues the counters at u2 and t2 in the same transcript, after the first
  // turn's lines.
  EXPECT_EQ(keys_of(lines_of(transcript(sid))),
            (std::vector<std::string>{"user:u1", "sum:r1", "text:a1", "ctx:v1", "turn-duration:t1", "user:u2", "sum:r2",
                                      "text:a2", "ctx:v2", "turn-duration:t2"}));

  // A local command: the record's effort changes and the host hears of it, now or when it is
  // started again.
  r = core.request("POST", "/api/live/" + sid + "/send", R"({"text":" /effort high "})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body)["queued"], false);
  ASSERT_TRUE(testsupport::wait_until([&] {
    // Every host record of the session is searched, since the request goes to whichever host runs
    // at that moment.
    for (const auto& rec : fakes.records(sid))
      for (const auto& l : rec.in_json())
        if (l.value("method", "") == "session/setReasoningEffort" && l["params"]["reasoningEffort"] == "high")
          return true;
    return false;
  }));
  const auto lines = lines_of(transcript(sid));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2]["message"]["content"], "/effort high");
  EXPECT_EQ(lines.back()["message"]["content"], "Effort of this session: high.");
  ASSERT_TRUE(testsupport::wait_until([&] {
    const Json live = Json::parse(testsupport::read_file(core.state + "/live.json"), nullptr, false);
    return live.is_array() && !live.empty() && live[0].value("effort", "") == "high";
  }));

  // "/compact" asks the host to compact; its compaction item is written once.
  r = core.request("POST", "/api/live/" + sid + "/send", R"({"text":"/compact"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body)["queued"], false);
  ASSERT_TRUE(written(sid, "compact-boundary:cmp1"));
  std::size_t compacts = 0;
  // Counted over every host the session had, the compact request is sent exactly once.
  for (const auto& rec : fakes.records(sid))
    for (const auto& l : rec.in_json()) compacts += l.value("method", "") == "session/compact";
  EXPECT_EQ(compacts, 1u);
  const auto after = lines_of(transcript(sid));
  std::vector<std::string> tail;
  // The three lines written after the effort lines: the command line for /compact, the compaction
  // summary and its boundary.
  for (std::size_t k = lines.size(); k < after.size(); ++k) tail.push_back(after[k].value("vonoKey", ""));
  ASSERT_EQ(tail.size(), 3u);
  // The command key has a variable middle; only its "command:" prefix and ":u" suffix are fixed.
  EXPECT_TRUE(tail[0].starts_with("command:") && tail[0].ends_with(":u")) << tail[0];
  EXPECT_EQ(after[lines.size()]["message"]["content"], "/compact");
  EXPECT_EQ(tail[1], "compact:cmp1");
  EXPECT_EQ(tail[2], "compact-boundary:cmp1");
}

TEST_F(VonoSessions, ApprovalsInterruptsAndWithdrawnMessagesThroughTheRoutes) {
  Socket s(core);
  ASSERT_TRUE(s.ws);
  const Json obj = launch("hello");
  const std::string sid = obj["sessionId"];
  ASSERT_TRUE(written(sid, "turn-duration:t1"));
  auto post = [&](const std::string& what, const Json& body) {
    return core.request("POST", "/api/live/" + sid + "/" + what, body.dump());
  };
  auto rec = fakes.wait_record(sid);
  ASSERT_TRUE(rec);
  // Collects the requests of one method that the core sent to this host, re-reading the host's
  // input on each call.
  auto sent = [&](const std::string& method) {
    std::vector<Json> out;
    for (const auto& l : rec->in_json())
      if (l.value("method", "") == method) out.push_back(l);
    return out;
  };

  // The host asks: the permission shows on the live record and is denied with feedback.
  ASSERT_EQ(post("send", {{"text", "@ask"}}).status, 200);
  auto events = s.until([&](const Json& e) {
    return is_live(e, sid, "awaiting_permission") && e["data"]["permission"].is_object();
  });
  const Json perm = events.back()["data"]["permission"];
  EXPECT_EQ(perm["id"], "ap2~0");
  EXPECT_EQ(perm["tool"], "Bash · rm x · stage 1/2");
  EXPECT_EQ(perm["input"], R"({"command":"rm x"})");
  EXPECT_EQ(perm["where"], "web");
  // A denial with a message goes out as approval/decide with choice "abort" and the message as
  // feedback.
  auto r = post("permission", {{"id", "ap2~0"}, {"allow", false}, {"message", "not that"}});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(written(sid, "turn-duration:t2"));
  ASSERT_EQ(sent("approval/decide").size(), 1u);
  const Json decide = sent("approval/decide")[0]["params"];
  EXPECT_EQ(decide["approvalId"], "ap2");
  EXPECT_EQ(decide["choiceId"], "abort");
  EXPECT_EQ(decide["requirementId"], (Json{{"sourceIndex", 0}}));
  EXPECT_EQ(decide["feedback"], "not that");
  bool replied = false;
  // The core also answers the host's request with id 7 with an empty result object.
  for (const auto& l : rec->in_json()) replied = replied || l == Json{{"jsonrpc", "2.0"}, {"id", 7}, {"result", Json::object()}};
  EXPECT_TRUE(replied);
  bool denied = false;
  for (const auto& l : lines_of(transcript(sid)))
    denied = denied || (l["vonoKey"] == "text:a2" && l["message"]["content"][0]["text"] == "Approval denied");
  EXPECT_TRUE(denied);
  // Deciding the same permission again gives 409 because it is no longer pending.
  EXPECT_EQ(post("permission", {{"id", "ap2~0"}, {"allow", true}}).status, 409);

  // An interrupt ends the turn as cancelled.
  s.until([&](const Json& e) { return is_live(e, sid, "awaiting_input"); });
  ASSERT_EQ(post("send", {{"text", "@slow 400 long"}}).status, 200);
  ASSERT_TRUE(written(sid, "user:u3"));  // the host took the message
  r = post("interrupt", Json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true})");
  // The interrupted turn is written as interrupt:t3, and exactly one turn/interrupt request is
  // sent.
  ASSERT_TRUE(written(sid, "interrupt:t3"));
  EXPECT_EQ(sent("turn/interrupt").size(), 1u);

  // A message queued behind a running turn is taken back before the host starts it.
  s.until([&](const Json& e) { return is_live(e, sid, "awaiting_input"); });
  ASSERT_EQ(post("send", {{"text", "@slow 300 busy"}}).status, 200);
  // Sent while the slow turn runs, this message is queued and gets a uuid by which it can be
  // withdrawn.
  r = post("send", {{"text", "later"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body)["queued"], true);
  const std::string uuid = Json::parse(r.body)["uuid"];
  r = post("withdraw", {{"uuid", uuid}});
  ASSERT_EQ(r.status, 200) << r.body;
  // cancelled true: the host had not started it, so one turn/unqueue is sent, the held .tin file
  // goes and the text never reaches the transcript.
  EXPECT_EQ(r.body, R"({"ok":true,"cancelled":true})");
  ASSERT_EQ(sent("turn/unqueue").size(), 1u);
  ASSERT_TRUE(written(sid, "turn-duration:t4"));
  EXPECT_FALSE(testsupport::exists(core.state + "/stream/" + sid + ".tin")) << testsupport::read_file(core.state + "/stream/" + sid + ".tin");
  for (const auto& l : lines_of(transcript(sid))) {
    if (l.contains("message")) {
      EXPECT_NE(l["message"]["content"], "later");
    }
  }

  // A single command of a second-agent session cannot be controlled.
  r = post("task", {{"act", "stop"}, {"taskId", "t1"}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, R"({"error":"Vono has no such command"})");
}

}  // namespace
