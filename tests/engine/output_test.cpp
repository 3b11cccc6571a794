// Agent output on its way to the web clients: the runner's coalescing of streaming text and
// its activity view, the engine applying each update to the live record with events and
// log lines, and whole turns of the fake claude through the engine's pump.
#include "engine/sessions.hpp"

#include "frame/util.hpp"
#include "support/fakes.hpp"
#include "support/tmp.hpp"

#include <gtest/gtest.h>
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

// A fixed session id for the stream paths. Its first eight characters are what the permission log
// lines show.
const std::string kSid = "0f1e2d3c-0000-4000-8000-000000000001";

// Each call opens, appends and closes the file, so the text is on disk before the next pump reads
// it.
void append(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::app) << text; }

std::string stream(const std::string& event) { return R"({"type":"stream_event","event":)" + event + "}"; }
std::string delta(const std::string& text) {
  // json::quote escapes the text into a JSON string, unlike raw_delta below.
  return stream(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":)" + json::quote(text) + "}}");
}
// A text delta whose JSON string body is given as it is written.
std::string raw_delta(const std::string& body) {
  return stream(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":")" + body + "\"}}");
}
const std::string kTextStart = stream(R"({"type":"content_block_start","content_block":{"type":"text"}})");
const std::string kStop = stream(R"({"type":"content_block_stop"})");
const std::string kMessageStart = stream(R"({"type":"message_start"})");
// The tool call's id toolu_1 is matched later by a tool_result line, which moves a pending
// permission on.
const std::string kToolCall =
    R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"toolu_1","name":"Bash","input":{"command":"ls","description":"List"}}]}})";
const std::string kResult = R"({"type":"result","subtype":"success"})";

// A can_use_tool control request is the agent asking permission; the engine turns it into the
// record's permission object.
std::string ask(const std::string& id) {
  return R"({"type":"control_request","request_id":")" + id +
         R"(","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls","description":"List"}}})";
}

// The runner's updates, one short text each: "text:…:final|more", "active:kind", "tool:…".
std::vector<std::string> digest(const std::vector<reducer::Update>& updates) {
  std::vector<std::string> out;
  // The parts of one update are joined by spaces in a fixed order: state, tool, text, then active.
  // Active shows "null" when cleared and the kind when set.
  for (const auto& u : updates) {
    std::string d;
    auto add = [&](const std::string& part) { d += (d.empty() ? "" : " ") + part; };
    if (u.state) add("state:" + *u.state);
    if (u.tool) add("tool:" + *u.tool);
    if (u.text) add("text:" + u.text->text + (u.text->final ? ":final" : ":more"));
    if (u.active.clears()) add("active:null");
    if (u.active.sets()) add("active:" + json::compact(u.active.value["kind"]));
    out.push_back(d);
  }
  return out;
}

streams::Run runner(const TempDir& dir) {
  std::filesystem::create_directories(dir / "stream");
  // The run is bound to this test process's own pid.
  return streams::Run(kSid, ::getpid(), streams::stream_paths(dir.path(), kSid), 0, streams::Agent::claude(), false);
}

TEST(OutputPump, StreamingTextIsCoalescedPerPump) {
  TempDir dir;
  auto run = runner(dir);
  struct Step {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> want;
    std::string partial;  // the runner's `partial` afterwards
  };
  std::vector<std::string> twenty{kTextStart};
  for (int i = 0; i < 20; ++i) twenty.push_back(delta(std::to_string(i % 10)));
  // Twenty deltas in one pump give a single text update carrying the whole text so far, not
  // twenty.
  const Step steps[] = {
      {"twenty deltas give one text, the last", twenty, {"text:01234567890123456789:more", "active:\"writing\""},
       "01234567890123456789"},
      {"nothing new", {}, {}, "01234567890123456789"},
      {"the same text again", {delta("")}, {}, "01234567890123456789"},
      // The held text goes out before the tool line; it does not count as passed on.
      {"text before another change", {delta("x"), delta("y"), kToolCall},
       {"text:01234567890123456789xy:more", "tool:Bash · List", "active:\"running\""}, "01234567890123456789"},
      {"a finished block", {delta("z"), kStop},
       {"text:01234567890123456789xyz:more", "text:01234567890123456789xyz:final"}, "01234567890123456789xyz"},
      {"noise, blank lines and a lone surrogate", {"", "   ", "not json", "[1,", raw_delta(R"(a\ud800b)")},
       {"text:01234567890123456789xyza\xEF\xBF\xBD" "b:more"}, "01234567890123456789xyza\xEF\xBF\xBD" "b"},
      {"the turn ends", {kResult}, {"state:awaiting_input tool: text::final", "active:null"}, ""},
  };
  for (const auto& s : steps) {
    for (const auto& line : s.lines) append(run.paths.out, line + "\n");
    // Each step appends its lines and pumps once. The updates are compared through digest, and
    // partial is checked afterwards.
    EXPECT_EQ(digest(run.pump()), s.want) << s.name;
    EXPECT_EQ(run.partial, s.partial) << s.name;
  }
}

TEST(OutputPump, TheActivityViewWaits250msUnlessItsKindChanged) {
  TempDir dir;
  auto run = runner(dir);
  // active_at holds when the last activity view went out. Setting it an hour ahead keeps the 250
  // ms wait from ever elapsing, so only a change of kind can pass.
  const std::int64_t later = util::now_ms() + 3600000;  // a last view that is never 250 ms old

  run.active_at = later;
  append(run.paths.out, kMessageStart + "\n");
  auto first = run.pump();
  ASSERT_EQ(digest(first), (std::vector<std::string>{"active:\"thinking\""})) << "a new kind goes out at once";
  // Sending the view restamps active_at to the present.
  EXPECT_LE(run.active_at, util::now_ms());
  EXPECT_EQ(first[0].active.value["tokens"], 0);

  run.active_at = later;
  append(run.paths.out,
         stream(R"({"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"hmm"}})") + "\n");
  EXPECT_TRUE(run.pump().empty()) << "a change of the same kind waits";
  // The held change stays marked dirty in the reducer, waiting for a later pump.
  EXPECT_TRUE(run.agent.reducer.dirty);

  // Zero makes the held view overdue, so this pump sends it.
  run.active_at = 0;
  auto due = run.pump();
  ASSERT_EQ(digest(due), (std::vector<std::string>{"active:\"thinking\""})) << "and goes out once it is due";
  // The thinking text held back earlier now appears as "sum".
  EXPECT_EQ(due[0].active.value["sum"], "hmm");
  // Once sent, the record is no longer dirty, so another pump repeats nothing.
  EXPECT_TRUE(run.pump().empty()) << "an unchanged record sends nothing";

  run.active_at = later;
  append(run.paths.out, kResult + "\n");
  // The turn's end goes out even with active_at in the future, because clearing the view changes
  // its kind.
  EXPECT_EQ(digest(run.pump()), (std::vector<std::string>{"state:awaiting_input tool: text::final", "active:null"}));
}

// ---- The engine applies updates ----

class EngineOutput : public testing::Test {
 protected:
  TempDir tmp;
  std::string home = tmp / "home";
  std::string state = tmp / "state";
  std::string hooks = state + "/hooks.json";
  // The outbox standing for the current web client; events() replaces it after each read.
  std::shared_ptr<ws::Outbox> box = std::make_shared<ws::Outbox>();

  void SetUp() override {
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(state + "/stream");
  }

  static live::Obj session(const std::string& sid, std::int64_t pid) {
    live::Obj o;
    // The key is "repo-1:" followed by the first eight characters of the session id.
    o.set("key", "repo-1:" + sid.substr(0, 8));
    o.set("sessionId", sid);
    o.set("repoId", "repo-1");
    o.set("via", "stream");
    o.set("kind", "claude");
    o.set("state", "awaiting_input");
    o.set("tool", "");
    o.set("pid", pid);
    // The permission starts as an explicit null, so live events show "null" until a request comes.
    o.set("permission", nullptr);
    return o;
  }

  // The events a client received since the last call, one short text each; a new client
  // takes over for the next call.
  std::vector<std::string> events(live::Live& reg) {
    std::vector<std::string> out;
    box->close();
    for (auto item = box->next(); item.kind == ws::Outbox::Item::Kind::text; item = box->next()) {
      const Value e = *json::parse(*item.text);
      const Value& d = e["data"];
      const std::string type = e["type"];
      if (type == "live") {
        // Each event is reduced to one line. Live events give state, tool, and the permission's id
        // or null; writing events give text plus " done"; activity events give the kind or "none".
        std::string p = d["permission"].is_object() ? json::compact(d["permission"]["id"]) : json::compact(d["permission"]);
        out.push_back(fmt::format("live {} \"{}\" {}", d["state"].get<std::string>(), d["tool"].get<std::string>(), p));
      } else if (type == "writing") {
        out.push_back(fmt::format("writing {}{}", json::compact(d["text"]), d["done"] == true ? " done" : ""));
      } else if (type == "active") {
        out.push_back("active " + (d["active"].is_null() ? std::string("none") : json::compact(d["active"]["kind"])));
      } else {
        out.push_back(type);
      }
    }
    box = std::make_shared<ws::Outbox>();
    // The new client subscribes at the current sequence number, so the next call reports only
    // events that follow.
    reg.subscribe(reg.seq, box);
    return out;
  }
};

TEST_F(EngineOutput, UpdatesReachTheRecordTheClientsAndTheLog) {
  sessions::Engine e = sessions::make_engine(state, hooks);
  e.live.sessions.push_back(session(kSid, ::getpid()));
  const auto paths = streams::stream_paths(state, kSid);
  e.attach(kSid, ::getpid(), paths, 0, streams::Agent::claude(), false);
  // Discards the events from attaching, so the first step sees only its own.
  events(e.live);

  struct Step {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> want_events;
    std::string want_log;
  };
  const std::string sid8 = kSid.substr(0, 8);
  // The streamed reply sends one writing event for its coalesced partial text, then the finished
  // one.
  const Step steps[] = {
      {"requesting", {R"({"type":"system","subtype":"status","status":"requesting"})"}, {"live running \"\" null"}, ""},
      {"a streamed reply",
       {kMessageStart, kTextStart, delta("Ech"), delta("o"), kStop},
       {"writing \"Echo\"", "writing \"Echo\" done", "active \"writing\""}, ""},
      {"a tool call", {kToolCall}, {"live running \"Bash · List\" null", "active \"running\""}, ""},
      {"a permission request", {ask("perm-1")},
       {"live awaiting_permission \"Bash · List\" \"perm-1\"", "active \"awaiting_permission\""},
       fmt::format("permission · session {} · Claude asks · Bash · List\n", sid8)},
      {"the same request again is not logged again", {ask("perm-1")},
       {"live awaiting_permission \"Bash · List\" \"perm-1\""}, ""},
      {"a newer request is", {ask("perm-2")}, {"live awaiting_permission \"Bash · List\" \"perm-2\""},
       fmt::format("permission · session {} · Claude asks · Bash · List\n", sid8)},
      {"the agent moves on without an answer",
       {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"x"}]}})"},
       {"live running \"Bash · List\" null", "active \"thinking\""},
       fmt::format("permission · session {} · timed out, the web did not answer · Bash · List\n", sid8)},
      {"a control request the core does not answer",
       {R"({"type":"control_request","request_id":"x","request":{"subtype":"mcp_message"}})"}, {},
       fmt::format("permission · session {} · Claude asked the core \"mcp_message\" over the control channel; the "
                   "core can't answer that yet\n",
                   sid8)},
      {"a rate limit and a control response change no record",
       {R"({"type":"rate_limit_event","rate_limit_info":{"x":1}})",
        R"({"type":"control_response","response":{"subtype":"success","request_id":"tev-1","response":{"a":1}}})"},
       {}, ""},
      {"edge lines", {"", "noise", raw_delta(R"( \ud800)")}, {"writing \"Echo \xEF\xBF\xBD\""}, ""},
      {"the turn ends", {kResult}, {"writing \"\" done", "live awaiting_input \"\" null", "active none"}, ""},
  };
  for (const auto& s : steps) {
    for (const auto& line : s.lines) append(paths.out, line + "\n");
    // The engine writes its log lines to stdout, so each step captures stdout around one pump and
    // compares it with the expected log.
    testing::internal::CaptureStdout();
    e.pump_at(0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), s.want_log) << s.name;
    EXPECT_EQ(events(e.live), s.want_events) << s.name;
  }
  // The control_response's reply is kept under its request id, wrapped with "ok":true.
  EXPECT_EQ(json::compact(e.runs[0].agent.reducer.replies.at("tev-1")), R"({"ok":true,"response":{"a":1}})");
  // The turn's end removes both cached views for the session.
  EXPECT_FALSE(e.live.partial_views.contains(kSid));
  EXPECT_FALSE(e.live.active_views.contains(kSid));
}

TEST_F(EngineOutput, ThePermissionObjectAndTheCaches) {
  sessions::Engine e = sessions::make_engine(state, hooks);
  e.live.sessions.push_back(session(kSid, ::getpid()));
  const auto paths = streams::stream_paths(state, kSid);
  append(paths.out, R"({"type":"control_request","request_id":"perm-9","request":{"subtype":"can_use_tool","tool_name":"AskUserQuestion","input":{"questions":[{"question":"Which?","options":[{"label":"A"}]}]}}})"
                    "\n" +
                        kTextStart + "\n" + delta("partly") + "\n");
  testing::internal::CaptureStdout();
  // The lines are already in the file, so attaching reads them at once; the record is checked
  // right after.
  e.attach(kSid, ::getpid(), paths, 0, streams::Agent::claude(), false);
  testing::internal::GetCapturedStdout();
  const live::Obj& o = e.live.sessions[0];
  Value perm = *o.get("permission");
  // The since stamp varies, so it is checked as an integer and removed before the exact compare.
  ASSERT_TRUE(perm["since"].is_number_integer());
  perm.erase("since");
  EXPECT_EQ(json::compact(perm),
            R"({"id":"perm-9","tool":"AskUserQuestion","input":"{\"questions\":[{\"question\":\"Which?\",\"options\":[{\"label\":\"A\"}]}]}","where":"web","question":[{"question":"Which?","options":[{"label":"A"}]}]})");
  EXPECT_EQ(o.state(), "awaiting_permission");
  EXPECT_EQ(e.live.partial_views.at(kSid)["text"], "partly");
  EXPECT_EQ(e.live.partial_views.at(kSid)["done"], false);
  EXPECT_EQ(e.live.active_views.at(kSid)["kind"], "writing");
  // A writing view carries no "tool" entry.
  EXPECT_FALSE(e.live.active_views.at(kSid).contains("tool"));
  // live.json never holds a pending request.
  e.live.flush();
  const Value file = *json::parse(testsupport::read_file(state + "/live.json"));
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0]["state"], "awaiting_permission");
  EXPECT_FALSE(file[0].contains("permission"));
}

TEST_F(EngineOutput, SessionsInATerminalTakeNoUpdates) {
  sessions::Engine e = sessions::make_engine(state, hooks);
  live::Obj o = session(kSid, ::getpid());
  o.set("inTerminal", true);
  e.live.sessions.push_back(o);
  const auto paths = streams::stream_paths(state, kSid);
  append(paths.out, R"({"type":"system","subtype":"status","status":"requesting"})"
                    "\n" +
                        kTextStart + "\n" + delta("x") + "\n" + ask("perm-1") + "\n");
  // Discards earlier events so the check below sees only what attaching produced.
  events(e.live);
  testing::internal::CaptureStdout();
  e.attach(kSid, ::getpid(), paths, 0, streams::Agent::claude(), false);
  // A record marked inTerminal takes none of the lines: no log, no events, and its state stays
  // awaiting_input.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(events(e.live).empty());
  EXPECT_EQ(e.live.sessions[0].state(), "awaiting_input");
}

// ---- Whole turns of the fake claude ----

class FakeTurns : public EngineOutput {
 protected:
  Fakes fakes{home, tmp / "fakebin"};
  std::unique_ptr<StreamProc> proc;
  std::optional<sessions::Engine> engine;
  std::string log;

  void start() {
    proc = std::make_unique<StreamProc>(state + "/stream", kSid);
    // The fake claude is started with the stream-json arguments, and the test waits until the
    // fakes report a record for the session. Only then is the engine built and the run attached
    // with the fake's real pid.
    ASSERT_TRUE(proc->start({"claude", "--settings", hooks, "--permission-mode", "default", "--session-id", kSid, "-p",
                             "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
                             "--include-partial-messages", "--permission-prompt-tool", "stdio"},
                            home, fakes.fake_env()));
    ASSERT_TRUE(fakes.wait_record(kSid));
    engine.emplace(sessions::make_engine(state, hooks));
    engine->live.sessions.push_back(session(kSid, proc->pid()));
    engine->attach(kSid, proc->pid(), streams::stream_paths(state, kSid), 0, streams::Agent::claude(), false);
  }

  // Ticks until the runner has read the whole output file, keeping what the ticks logged.
  void catch_up() {
    testing::internal::CaptureStdout();
    testsupport::wait_until([&] {
      engine->tick();
      const auto size = std::filesystem::file_size(proc->out_path());
      // Done once the run's read offset equals the output file's size, meaning every byte written
      // so far has been folded in.
      return engine->runs.at(0).offset == size;
    });
    log += testing::internal::GetCapturedStdout();
  }

  // Sends a user message and folds the whole turn in.
  void turn(const std::string& text) {
    // Counting the output's JSON lines first makes wait_line match only the result of this
    // message.
    const std::size_t from = proc->out_json().size();
    engine->user(kSid, text);
    ASSERT_TRUE(proc->wait_line(testsupport::type_is("result"), 15s, from)) << text;
    catch_up();
  }

  const live::Obj& record() { return engine->live.sessions.at(0); }

  // The live events (state and tool line) and finished texts of the turn, and its last
  // activity event.
  std::vector<std::string> steady(std::string* last_active = nullptr) {
    // Intermediate writing events and all but the last activity event are left out; the last one
    // is handed back through last_active.
    std::vector<std::string> out;
    for (const auto& ev : events(engine->live)) {
      if (ev.starts_with("active")) {
        if (last_active) *last_active = ev;
        continue;
      }
      if (ev.starts_with("writing") && !ev.ends_with(" done")) continue;
      out.push_back(ev);
    }
    return out;
  }
};

TEST_F(FakeTurns, ToolThinkingRateAndEcho) {
  start();
  events(engine->live);
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // Each turn shows running, the echoed reply as a finished text, an empty finished text at the
  // result, then awaiting_input. "@tool" also shows the tool line.
  const Case cases[] = {
      {"hello",
       {"live running \"\" null", "writing \"Echo: hello\" done", "writing \"\" done", "live awaiting_input \"\" null"}},
      {"@tool",
       {"live running \"\" null", "live running \"Bash · List\" null", "writing \"Echo: @tool\" done", "writing \"\" done",
        "live awaiting_input \"\" null"}},
      {"@think",
       {"live running \"\" null", "writing \"Echo: @think\" done", "writing \"\" done", "live awaiting_input \"\" null"}},
      {"@rate",
       {"live running \"\" null", "writing \"Echo: @rate\" done", "writing \"\" done", "live awaiting_input \"\" null"}},
  };
  for (const auto& c : cases) {
    turn(c.text);
    std::string last;
    EXPECT_EQ(steady(&last), c.want) << c.text;
    // Every turn ends with the activity view cleared outright.
    EXPECT_EQ(last, "active none") << c.text;
    EXPECT_EQ(record().state(), "awaiting_input");
    EXPECT_FALSE(engine->live.partial_views.contains(kSid));
  }
  // No turn here logs anything.
  EXPECT_EQ(log, "");
}

TEST_F(FakeTurns, PermissionRequestBackgroundWorkControlRepliesAndEdgeLines) {
  start();
  events(engine->live);

  // A permission request shows on the record and waits for the answer.
  engine->user(kSid, "@ask");
  testing::internal::CaptureStdout();
  ASSERT_TRUE(testsupport::wait_until([&] {
    engine->tick();
    return record().state() == "awaiting_permission";
  }));
  log += testing::internal::GetCapturedStdout();
  const Value perm = *record().get("permission");
  ASSERT_TRUE(perm.is_object());
  const std::string id = perm["id"];
  EXPECT_EQ(perm["tool"], "Bash · Remove build");
  EXPECT_EQ(perm["input"], R"({"command":"rm -rf build","description":"Remove build"})");
  EXPECT_EQ(perm["where"], "web");
  EXPECT_EQ(log, fmt::format("permission · session {} · Claude asks · Bash · Remove build\n", kSid.substr(0, 8)));
  // The reducer keeps the pending request while it waits.
  ASSERT_TRUE(engine->runs[0].agent.reducer.perm);

  // The answer goes in through the FIFO; the agent goes on and finishes the turn.
  const std::size_t from = proc->out_json().size();
  // The answer is written straight to the run, not through the engine, so once the agent moves on
  // the engine logs the request as timed out.
  engine->runs[0].write(Json{{"type", "control_response"},
                             {"response",
                              {{"subtype", "success"},
                               {"request_id", id},
                               {"response", {{"behavior", "allow"}, {"updatedInput", perm["input"]}}}}}});
  ASSERT_TRUE(proc->wait_line(testsupport::type_is("result"), 15s, from));
  log.clear();
  catch_up();
  EXPECT_EQ(log, fmt::format("permission · session {} · timed out, the web did not answer · Bash · Remove build\n",
                             kSid.substr(0, 8)));
  // The permission is back to null once the agent has moved on.
  EXPECT_TRUE(record().get("permission")->is_null());
  EXPECT_EQ(record().state(), "awaiting_input");
  events(engine->live);

  // A background command outlives its turn in the activity view.
  turn("@bg");
  std::string last;
  steady(&last);
  // "active null" rather than "active none": after this turn the view stays an object whose kind
  // is null, because it still lists the background task.
  EXPECT_EQ(last, "active null");
  const Value& view = engine->live.active_views.at(kSid);
  EXPECT_TRUE(view["kind"].is_null());
  ASSERT_EQ(view["background"].size(), 1u);
  EXPECT_EQ(view["background"][0]["desc"], "build");
  EXPECT_EQ(view["background"][0]["status"], "running");
  const std::string task = view["background"][0]["id"];
  EXPECT_TRUE(view["background"][0]["toolUseId"].get<std::string>().starts_with("toolu_"));

  // Stopping it through a control request: the reply is kept for its request id and the
  // task shows as stopped.
  engine->runs[0].write(Json{{"type", "control_request"},
                             {"request_id", "tev-0000stop"},
                             {"request", {{"subtype", "stop_task"}, {"task_id", task}}}});
  ASSERT_TRUE(testsupport::wait_until([&] {
    engine->tick();
    return engine->runs[0].agent.reducer.replies.contains("tev-0000stop") &&
           engine->live.active_views.at(kSid)["background"][0]["status"] == "stopped";
  }));
  EXPECT_EQ(json::compact(engine->runs[0].agent.reducer.replies.at("tev-0000stop")), R"({"ok":true,"response":{}})");

  // Edge lines and an unanswerable control request on the agent's output.
  for (const char* raw : {"", "   ", "not json at all",
                          R"({"type":"control_request","request_id":"x","request":{"subtype":"mcp_message"}})",
                          R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"a\ud800b"}}})"})
    fakes.inject_raw(kSid, raw);
  log.clear();
  testing::internal::CaptureStdout();
  ASSERT_TRUE(testsupport::wait_until([&] {
    engine->tick();
    auto it = engine->live.partial_views.find(kSid);
    return it != engine->live.partial_views.end() && it->second["text"] == "a\xEF\xBF\xBD" "b";
  }));
  log += testing::internal::GetCapturedStdout();
  EXPECT_EQ(log, fmt::format("permission · session {} · Claude asked the core \"mcp_message\" over the control "
                             "channel; the core can't answer that yet\n",
                             kSid.substr(0, 8)));
}

}  // namespace
