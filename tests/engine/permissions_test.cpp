// Control requests and held hook requests against the process-wide engine with shortened
// limits, the activity after an answer, and answered requests across a restart of the core.
#include "engine/sessions.hpp"

#include "support/fakes.hpp"
#include "support/tmp.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

namespace {

using json::Value;
using testsupport::Fakes;
using testsupport::Json;
using testsupport::StreamProc;
using testsupport::TempDir;
using namespace std::chrono_literals;

// The session id shared by the agent's command line, its stream files under state/stream and the
// engine run, so control requests sent by this id reach that process.
const std::string kSid = "0b7c3f1e-5d2a-4c8b-9e6f-1a2b3c4d5e6f";

// Dereferences the parse result without a check, so it is only given literal JSON that is known to
// parse.
Value parse(const std::string& text) { return *json::parse(text); }

// The process-wide engine on a fresh state folder, with a tick thread as the core runs one.
class Engine : public testing::Test {
 protected:
  // Owns the temporary folder; home, state and fakebin below all live inside it.
  TempDir tmp;
  std::string home = tmp / "home";
  std::string state = tmp / "state";
  // The same settings path goes to make_engine and to the agent's --settings argument, so both
  // sides use one hooks file.
  std::string hooks = state + "/hooks.json";
  Fakes fakes{home, tmp / "fakebin"};
  std::unique_ptr<StreamProc> agent;
  // The ticker reads it on each pass; TearDown sets it so the loop ends before the engine is
  // reset.
  std::atomic<bool> stop{false};
  std::thread ticker;

  // The stream folder is created first because StreamProc and stream_paths put this session's
  // files there. The engine goes into the process-wide slot before the ticker starts, since the
  // ticker's first pass already calls sessions::engine().
  void SetUp() override {
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(state + "/stream");
    sessions::ENGINE.lock()->emplace(sessions::make_engine(state, hooks));
    // Every 20 ms the thread runs one tick, as the core does. The tests that wait for run offsets
    // to move or for replies to arrive depend on this loop reading the agent's output.
    ticker = std::thread([this] {
      while (!stop) {
        sessions::engine()->tick();
        std::this_thread::sleep_for(20ms);
      }
    });
  }

  // Stop and join come before the reset, so no tick can reach sessions::engine() after the slot is
  // emptied.
  void TearDown() override {
    stop = true;
    ticker.join();
    sessions::ENGINE.lock()->reset();
  }

  // A fake claude behind a FIFO with a runner in the engine.
  void attach() {
    // Starts the agent, waits until the fakes hold a record for the session, and only then
    // attaches the run at offset 0, so the engine reads the process's output from its first byte.
    agent = std::make_unique<StreamProc>(state + "/stream", kSid);
    ASSERT_TRUE(agent->start({"claude", "--settings", hooks, "--session-id", kSid, "-p", "--input-format",
                              "stream-json", "--output-format", "stream-json", "--verbose"},
                             home, fakes.fake_env()));
    ASSERT_TRUE(fakes.wait_record(kSid));
    sessions::engine()->attach(kSid, agent->pid(), streams::stream_paths(state, kSid), 0, streams::Agent::claude(),
                               false);
  }

  // Counts the control replies the run's reducer still holds, or 0 when the engine has no run for
  // kSid; the engine handle e is kept while the runs are indexed.
  std::size_t replies() {
    auto e = sessions::engine();
    auto i = e->run_index(kSid);
    return i ? e->runs[*i].agent.reducer.replies.size() : 0;
  }
};

// A reply comes back as ok with its response. An unknown session id fails at once. A scenario that
// never answers ends with the timeout error once the 200 ms given here have passed.
TEST_F(Engine, ControlRequestsAndTheirFailures) {
  attach();
  const Value get = parse(R"({"subtype":"get_task_output","task_id":"t1"})");
  EXPECT_EQ(json::compact(sessions::control(kSid, get)),
            R"({"ok":true,"response":{"output":"output of t1\nline 2\n","truncated":false,"total_bytes":20}})");
  EXPECT_EQ(json::compact(sessions::control("nobody", get)), R"({"ok":false,"error":"the stream session is gone"})");

  fakes.scenario({{"control", {{"get_task_output", "never"}}}});
  EXPECT_EQ(json::compact(sessions::control(kSid, get, 200ms)),
            R"({"ok":false,"error":"Claude did not answer the control command"})");

  // Runners that cannot take the request: a second agent, which has no such command, and a
  // process gone.
  {
    // Runs are added straight into the engine. The block ends this handle before control is
    // called, because control reaches the engine itself.
    auto e = sessions::engine();
    e->runs.emplace_back("v1", 0, streams::stream_paths(state, "v1"), 0,
                         streams::Agent::vono(vono::VonoSession::make("v1", {})), false);
    // c1 has pid 0 and stream paths that no process reads, so the request cannot be written.
    e->runs.emplace_back("c1", 0, streams::stream_paths(state, "c1"), 0, streams::Agent::claude(), false);
  }
  EXPECT_EQ(json::compact(sessions::control("v1", get)), R"({"ok":false,"error":"Vono has no such command"})");
  EXPECT_EQ(json::compact(sessions::control("c1", get)), R"({"ok":false,"error":"could not write to the session"})");
}

// The caller waits 50 ms while the reply takes 600 ms, so control returns the timeout error before
// the reply exists.
TEST_F(Engine, AReplyAfterTheCallerGaveUpIsDropped) {
  attach();
  fakes.scenario({{"control", {{"get_task_output", {{"delay_ms", 600}}}}}});
  // Output lines already present are counted, so the wait below only matches a control_response
  // written after this point.
  const std::size_t before = agent->out_json().size();
  EXPECT_EQ(json::compact(sessions::control(kSid, parse(R"({"subtype":"get_task_output","task_id":"t1"})"), 50ms)),
            R"({"ok":false,"error":"Claude did not answer the control command"})");
  ASSERT_TRUE(agent->wait_line(testsupport::type_is("control_response"), 15s, before));
  // Once the tick has read it, the late reply is not kept for anyone.
  const std::uint64_t size = std::filesystem::file_size(agent->out_path());
  ASSERT_TRUE(testsupport::wait_until([&] {
    auto e = sessions::engine();
    return e->runs[*e->run_index(kSid)].offset == size;
  }));
  // Zero shows the reply was read but not stored, because no caller was still waiting for its id.
  EXPECT_EQ(replies(), 0u);
}

// Four callers wait at once on 300 ms replies. Each gets the output for its own task id, which
// shows that replies are matched to requests by id and none goes to another caller.
TEST_F(Engine, ControlRequestsWaitInParallelWithoutHoldingTheEngine) {
  attach();
  fakes.scenario({{"control", {{"get_task_output", {{"delay_ms", 300}}}}}});
  std::vector<std::future<Value>> waits;
  for (int i = 0; i < 4; ++i)
    waits.push_back(std::async(std::launch::async, [i] {
      return sessions::control(kSid, Value{{"subtype", "get_task_output"}, {"task_id", "t" + std::to_string(i)}});
    }));
  for (int i = 0; i < 4; ++i) {
    const Value r = waits[i].get();
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["response"]["output"], "output of t" + std::to_string(i) + "\nline 2\n");
  }
  // Each caller took its reply out of the reducer, so none are left behind.
  EXPECT_EQ(replies(), 0u);
}

TEST_F(Engine, AnAnswerWhoseRequestIsNoLongerShownIsNotWritten) {
  attach();
  {
    auto e = sessions::engine();
    // Registers the live session for this process under "ask" and sends the user line "@ask". The
    // test then waits for the permission request the agent raises in response.
    e->live.launched_stream(kSid, agent->pid(), "r1", home, "ask", "", std::nullopt, std::nullopt, false, "", std::nullopt);
    e->user(kSid, "@ask");
  }
  std::optional<live::Obj> copy;
  std::string id;
  // Polls until the live object shows a permission object, then keeps its id and a copy of the
  // whole object as it was while the request was shown.
  ASSERT_TRUE(testsupport::wait_until([&] {
    auto e = sessions::engine();
    const live::Obj* o = e->live.get(kSid);
    const Value* p = o->get("permission");
    if (p && p->is_object()) {
      id = (*p)["id"].get<std::string>();
      copy = *o;
    }
    return copy.has_value();
  }));
  // Two answers that both read the session while the request was shown: the second finds
  // it answered once it holds the engine.
  const auto first = sessions::answer_stream(*copy, id, true, "", std::nullopt, false, "Bash · Remove build");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  const auto second = sessions::answer_stream(*copy, id, false, "", std::nullopt, false, "Bash · Remove build");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 409);
  EXPECT_EQ(second->body, R"({"error":"this permission request was already answered or has timed out"})");
  // After the agent's result line, its recorded input is searched for control_response lines that
  // carry this request id. Exactly one means the refused answer wrote nothing.
  ASSERT_TRUE(agent->wait_line(testsupport::type_is("result")));
  std::size_t written = 0;
  for (const auto& line : fakes.records(kSid)[0].in_json())
    written += line.value("type", "") == "control_response" && line["response"].value("request_id", "") == id;
  EXPECT_EQ(written, 1u);
}

// The interrupt also goes to the agent as a control request. The tick reads its reply like any
// other but does not keep it in replies.
TEST_F(Engine, TheInterruptsReplyIsNotKept) {
  attach();
  sessions::engine()->live.launched_stream(kSid, agent->pid(), "r1", home, "ask", "", std::nullopt, std::nullopt,
                                           false, "", std::nullopt);
  const std::size_t before = agent->out_json().size();
  web::Req req;
  req.method = "POST";
  req.params = {kSid};
  // interrupt takes the session id from req.params and is called here with a null first argument.
  const web::Result r = sessions::interrupt(nullptr, req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"ok":true})");
  ASSERT_TRUE(agent->wait_line(testsupport::type_is("control_response"), 15s, before));
  const std::uint64_t size = std::filesystem::file_size(agent->out_path());
  ASSERT_TRUE(testsupport::wait_until([&] {
    auto e = sessions::engine();
    return e->runs[*e->run_index(kSid)].offset == size;
  }));
  EXPECT_EQ(replies(), 0u);
}

// A terminal session with a held PermissionRequest hook.
class Held : public Engine {
 protected:
  // Adds a terminal session t1 straight into the live list, with no permission shown. Its panePid
  // is "100", the same pane pid the tests pass to hook_answer.
  void SetUp() override {
    Engine::SetUp();
    const Value row = parse(
        R"({"key":"t1","sessionId":"t1","state":"running","panePid":"100","via":"stream","inTerminal":true,"permission":null})");
    live::Obj o;
    for (const auto& [k, v] : row.items()) o.pairs.emplace_back(k, v);
    sessions::engine()->live.sessions.push_back(std::move(o));
  }
  const Value request = parse(R"({"session_id":"t1","tool_name":"Bash","tool_input":{"command":"ls"}})");

  // Works on an engine the caller already holds, so a block that has the engine can use it without
  // taking it again; it returns empty text when no permission object is shown.
  static std::string shown_id_locked(sessions::Engine& e) {
    const Value* p = e.live.get("t1")->get("permission");
    return p && p->is_object() ? (*p)["id"].get<std::string>() : std::string();
  }
  std::string shown_id() {
    auto e = sessions::engine();
    return shown_id_locked(*e);
  }
};

// After 100 ms with no answer, the hook gets "{}", which carries no decision. The request stays
// shown with where set to terminal, but deciding it now fails, and no waiter is left.
TEST_F(Held, AHoldThatExpiresIsAnsweredWithNoDecisionAndRefusesLaterAnswers) {
  EXPECT_EQ(sessions::hook_answer("PermissionRequest", "100", request, 100ms), "{}");
  auto e = sessions::engine();
  const Value& p = *e->live.get("t1")->get("permission");
  EXPECT_EQ(p["where"], "terminal");
  EXPECT_FALSE(e->live.decide("t1", p["id"].get<std::string>(), true, "", std::nullopt));
  EXPECT_TRUE(e->live.waiters.empty());
}

// No timeout is given, so the hook waits until the owner decides; the deny through decide ends the
// wait with a deny decision and the message shown.
TEST_F(Held, TheOwnersAnswerEndsTheWaitAtOnce) {
  auto answer = std::async(std::launch::async, [&] { return sessions::hook_answer("PermissionRequest", "100", request); });
  ASSERT_TRUE(testsupport::wait_until([&] { return !shown_id().empty(); }));
  {
    auto e = sessions::engine();
    EXPECT_TRUE(e->live.decide("t1", shown_id_locked(*e), false, "", std::nullopt));
  }
  EXPECT_EQ(answer.get(),
            R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny","message":"The user denied this in tev."}}})");
}

// A second request from the same pane answers the first with "{}" and takes its place. The older
// id can no longer be decided, while the newer one is allowed.
TEST_F(Held, ANewerRequestReleasesTheOlderOne) {
  auto first = std::async(std::launch::async, [&] { return sessions::hook_answer("PermissionRequest", "100", request); });
  ASSERT_TRUE(testsupport::wait_until([&] { return !shown_id().empty(); }));
  const std::string older = shown_id();
  auto second = std::async(std::launch::async, [&] { return sessions::hook_answer("PermissionRequest", "100", request); });
  EXPECT_EQ(first.get(), "{}");
  ASSERT_TRUE(testsupport::wait_until([&] { return shown_id() != older; }));
  {
    auto e = sessions::engine();
    EXPECT_FALSE(e->live.decide("t1", older, true, "", std::nullopt));
    EXPECT_TRUE(e->live.decide("t1", shown_id_locked(*e), true, "", std::nullopt));
  }
  EXPECT_EQ(second.get(), R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}})");
}

// ---- The agent's side of an answer ----

Value can_use_tool(const std::string& id) {
  // Builds the agent's can_use_tool control request for a Bash ls call under the given request id.
  return Value{{"type", "control_request"},
               {"request_id", id},
               {"request", {{"subtype", "can_use_tool"}, {"tool_name", "Bash"}, {"input", {{"command", "ls"}}}}}};
}

// Runs once for allow and once for deny. urgent is cleared after the request so the later check
// sees only what respond sets. An answer under another id changes nothing. The matching answer
// moves the activity to running on allow, or to thinking on deny.
TEST(Answer, TheActivityLeavesAwaitingPermission) {
  for (const bool allow : {true, false}) {
    streams::Agent a = streams::Agent::claude();
    a.feed(can_use_tool("perm-1"), 10);
    ASSERT_EQ(a.reducer.active.kind, std::optional<std::string>("awaiting_permission"));
    a.reducer.urgent = false;
    // Another id leaves the activity alone.
    a.respond("perm-0", allow, std::nullopt, std::nullopt, 20);
    EXPECT_EQ(a.reducer.active.kind, std::optional<std::string>("awaiting_permission"));
    a.respond("perm-1", allow, std::nullopt, std::nullopt, 30);
    EXPECT_EQ(a.reducer.active.kind, std::optional<std::string>(allow ? "running" : "thinking"));
    EXPECT_TRUE(a.reducer.urgent);
    EXPECT_TRUE(a.reducer.perm) << "the request stays until the agent moves on";
  }
}

TEST(Answer, AnsweredRequestsAreNotShownAgainAfterARestart) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "stream");
  // The output file holds two requests and nothing else, and each run reads it from offset 0.
  const streams::Paths paths = streams::stream_paths(tmp.path(), "s1");
  testsupport::write_file(paths.out, json::compact(can_use_tool("perm-1")) + "\n" +
                                         json::compact(can_use_tool("perm-2")) + "\n");
  // Collects the ids of the permission updates that set a request, in the order pump returns them.
  auto shown = [](streams::Run& run) {
    std::vector<std::string> ids;
    for (const auto& u : run.pump())
      if (u.permission.sets()) ids.push_back(u.permission.value.id);
    return ids;
  };
  // The runs carry this test's own pid, and pid + 1 is taken as a different process.
  const std::int32_t pid = ::getpid();
  {
    streams::Run first("s1", pid, paths, 0, streams::Agent::claude(), false);
    EXPECT_EQ(shown(first), (std::vector<std::string>{"perm-1", "perm-2"}));
    // The note outlives this run: the next run for the same pid, made after this one is destroyed,
    // sees perm-1 as answered.
    first.note_answered("perm-1");
  }
  // The same process re-read from the start by a later core: only the unanswered one.
  streams::Run again("s1", pid, paths, 0, streams::Agent::claude(), false);
  EXPECT_EQ(shown(again), (std::vector<std::string>{"perm-2"}));
  EXPECT_TRUE(again.agent.was_answered("perm-1"));
  // Another process (a resumed session with its own request ids) is not affected.
  streams::Run other("s1", pid + 1, paths, 0, streams::Agent::claude(), false);
  EXPECT_EQ(shown(other), (std::vector<std::string>{"perm-1", "perm-2"}));

  // After cleanup, no answered file remains for these paths.
  streams::cleanup(paths);
  EXPECT_FALSE(testsupport::exists(streams::answered_file(paths.out)));
}

}  // namespace
