// Hook events in the live registry: which session a hook belongs to, what each event does to
// a terminal session, and the held permission requests with every way they end.
#include "engine/live.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using json::Value;

// Every literal passed here must be valid JSON, because the parse result is dereferenced without a
// check.
Value parse(const std::string& text) { return *json::parse(text); }

// Copies each member of a JSON object, in its written order, into the pairs of a live::Obj, so a
// session record keeps the member order of its literal.
live::Obj obj_of(const std::string& text) {
  const Value value = parse(text);
  live::Obj o;
  for (const auto& [k, v] : value.items()) o.pairs.emplace_back(k, v);
  return o;
}

// This is the exact text a PermissionRequest hook gets when a request is allowed. Answers are
// compared byte for byte, so member order and spacing matter.
const std::string kDecisionAllow =
    R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}})";

// The message is spliced into the JSON as it stands, so callers pass only plain text with no
// quotes or backslashes.
std::string deny_text(const std::string& message) {
  return R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny","message":")" +
         message + R"("}}})";
}

// A registry with a terminal session "t1" (pane pid 100) and a stream session "s1".
struct Registry {
  // Each test builds its own Registry, so seq, waiters, events and closed start out empty.
  live::Live live;
  Registry() {
    // t1 is the only record with inTerminal true, and it carries a transcript and repoId that the
    // terminal cases rely on. Hooks reach it by passing "100", its panePid, as the parent process
    // id.
    live.sessions.push_back(obj_of(
        R"({"key":"t1","sessionId":"t1","state":"running","tool":"","cwd":"/w","transcript":"/t.jsonl","panePid":"100","via":"stream","inTerminal":true,"permission":null,"repoId":"r1","updated":5})"));
    // s1 has no inTerminal member and starts in "opening". Hooks sent from process "200" are
    // routed to it.
    live.sessions.push_back(obj_of(
        R"({"key":"s1","sessionId":"s1","state":"opening","tool":"","cwd":"/w","transcript":"","panePid":"200","via":"stream","permission":null,"updated":6})"));
  }
  // Dereferences get without a check, so it is used only for keys that still exist. Tests where a
  // session may be removed call live.get and test for null.
  live::Obj& at(const std::string& key) { return *live.get(key); }
  // Parses the body text and passes the event name and parent pid through unchanged. The pid is a
  // string, matched against panePid.
  live::HookResult hook(const std::string& ev, const std::string& ppid, const std::string& body) {
    return live.hook(ev, ppid, parse(body));
  }
  // A held request of t1; gives its id and the receiving end.
  live::HookResult::Hold hold(const std::string& body = R"({"session_id":"t1","tool_name":"Bash","tool_input":{"command":"ls"}})") {
    // If no hold comes back, EXPECT_TRUE only records the failure and the test goes on with a
    // default-constructed Hold.
    auto r = hook("PermissionRequest", "100", body);
    EXPECT_TRUE(r.hold);
    return r.hold ? *r.hold : live::HookResult::Hold{};
  }
};

// A stream session takes from SessionStart only its place (cwd and transcript). Its state moves to
// awaiting_input only out of "opening".
TEST(Hook, StreamSessionsOnlyTakeThePlaceAndTheFirstAwaitingInput) {
  Registry r;
  auto a = r.hook("SessionStart", "200", R"({"session_id":"s1","transcript_path":"/x.jsonl","cwd":"/w"})");
  // "{}" is the plain reply with no decision in it. Nothing is held because no request is waiting.
  EXPECT_EQ(a.text, "{}");
  EXPECT_FALSE(a.hold);
  EXPECT_EQ(r.at("s1").state(), "awaiting_input");
  EXPECT_EQ(r.at("s1").str("transcript"), "/x.jsonl");

  // Forcing "running" shows that a later SessionStart does not pull the state back to
  // awaiting_input.
  r.at("s1").set("state", Value("running"));
  // seq counts published events. A snapshot here measures how many events the next hooks add.
  const std::uint64_t seq = r.live.seq;
  r.hook("SessionStart", "200", R"({"session_id":"s1","transcript_path":"/x.jsonl","cwd":"/v"})");
  EXPECT_EQ(r.at("s1").state(), "running");
  EXPECT_EQ(r.at("s1").str("cwd"), "/v");
  // Only cwd changed, from /w to /v, and that single change publishes exactly one event.
  EXPECT_EQ(r.live.seq, seq + 1);
  // Nothing new: no event.
  r.hook("Stop", "200", R"({"session_id":"s1","transcript_path":"/x.jsonl","cwd":"/v"})");
  // The Stop hook repeats the known place and leaves a running stream session's state alone, so
  // seq does not move.
  EXPECT_EQ(r.live.seq, seq + 1);
  EXPECT_EQ(r.at("s1").state(), "running");
}

// Pid 999 matches no panePid and "nope" matches no session. The hook creates nothing, holds
// nothing and publishes nothing.
TEST(Hook, UnknownSessionsAndPanesAreIgnored) {
  Registry r;
  const auto before = r.live.sessions.size();
  auto a = r.hook("PermissionRequest", "999", R"({"session_id":"nope","tool_name":"Bash"})");
  EXPECT_EQ(a.text, "{}");
  EXPECT_FALSE(a.hold);
  EXPECT_EQ(r.live.sessions.size(), before);
  EXPECT_TRUE(r.live.waiters.empty());
  // seq still at 0 proves that not even an event was published.
  EXPECT_EQ(r.live.seq, 0u);
}

TEST(Hook, AStreamSessionIsNeverRebound) {
  // s1's agent reports another session id: its record and its key stay as they are.
  Registry r;
  // Pid 200 belongs to s1, but the session id in the body differs. Because of that mismatch the
  // record is neither updated nor rekeyed.
  auto a = r.hook("SessionStart", "200", R"({"session_id":"other","transcript_path":"/o.jsonl","cwd":"/o"})");
  EXPECT_EQ(a.text, "{}");
  ASSERT_NE(r.live.get("s1"), nullptr);
  EXPECT_EQ(r.at("s1").state(), "opening");
  EXPECT_EQ(r.at("s1").str("cwd"), "/w");
  EXPECT_EQ(r.live.get("other"), nullptr);
  EXPECT_EQ(r.live.seq, 0u);
}

// A pane record with an empty sessionId is found through its panePid, 300. The first hook rekeys
// it to the hook's session id and copies in that hook's cwd and transcript.
TEST(Hook, TheFirstHookOfAPaneBindsItByItsProcessId) {
  Registry r;
  r.live.sessions.push_back(obj_of(
      R"({"key":"pane-7","sessionId":"","state":"opening","tool":"","cwd":"/p","transcript":"","panePid":"300","permission":null,"updated":9})"));
  std::swap(r.live.sessions[0], r.live.sessions[2]);  // the pane is not last before binding
  r.hook("SessionStart", "300", R"({"session_id":"abc","transcript_path":"/abc.jsonl","cwd":"/p2"})");
  // Before the hook the pane record sat at index 0. Binding leaves it last in sessions, so the
  // record is moved to the back, not edited in place.
  const live::Obj& bound = r.live.sessions.back();
  EXPECT_EQ(bound.key(), "abc");
  EXPECT_EQ(bound.sid(), "abc");
  EXPECT_EQ(bound.state(), "awaiting_input");
  EXPECT_EQ(bound.str("cwd"), "/p2");
  EXPECT_EQ(bound.str("transcript"), "/abc.jsonl");
  // The old pane key no longer resolves once the record is rekeyed.
  EXPECT_EQ(r.live.get("pane-7"), nullptr);
}

// Table of hook events sent to terminal session t1. Each case gives the resulting state, the tool
// label, and whether a permission that was showing gets cleared.
TEST(Hook, EventsOfATerminalSession) {
  struct Case {
    const char* name;
    std::string ev, ppid, body;
    bool pending;  // a permission is shown before the hook
    std::string state, tool;
    // Checked only when pending is true. With nothing pending, permission stays null either way.
    bool permission_cleared;
  };
  // Case notes: PreToolUse labels the tool as name, " · ", then command or file_path, and keeps
  // awaiting_permission while a request is showing. Notifications are matched case-insensitively,
  // so "WAITING for Your Input" gives awaiting_input while other messages change nothing.
  // SessionEnd with reason "clear" resets to awaiting_input without closing. A SessionEnd from pid
  // 555 and unknown events leave t1 untouched.
  const std::vector<Case> cases = {
      {"session start", "SessionStart", "100", R"({"session_id":"t1"})", false, "awaiting_input", "", false},
      {"prompt", "UserPromptSubmit", "100", R"({"session_id":"t1"})", true, "running", "", true},
      {"tool while a request is shown", "PreToolUse", "100",
       R"({"session_id":"t1","tool_name":"Bash","tool_input":{"command":"npm test"}})", true, "awaiting_permission",
       "Bash · npm test", false},
      {"tool", "PreToolUse", "100", R"({"session_id":"t1","tool_name":"Read","tool_input":{"file_path":"/a"}})",
       false, "running", "Read · /a", false},
      {"tool done", "PostToolUse", "100", R"({"session_id":"t1"})", true, "running", "", true},
      {"tool failed", "PostToolUseFailure", "100", R"({"session_id":"t1"})", true, "running", "", true},
      {"denied", "PermissionDenied", "100", R"({"session_id":"t1"})", true, "running", "", true},
      {"waiting notification", "Notification", "100", R"({"session_id":"t1","message":"Claude is WAITING for Your Input"})",
       false, "awaiting_input", "", false},
      {"other notification", "Notification", "100", R"({"session_id":"t1","message":"Claude needs permission"})",
       false, "running", "", false},
      {"stop", "Stop", "100", R"({"session_id":"t1"})", true, "awaiting_input", "", true},
      {"stop failure", "StopFailure", "100", R"({"session_id":"t1"})", true, "awaiting_input", "", true},
      {"cleared", "SessionEnd", "100", R"({"session_id":"t1","reason":"clear"})", true, "awaiting_input", "", true},
      {"end from another process", "SessionEnd", "555", R"({"session_id":"t1","reason":"exit"})", true, "running", "",
       false},
      {"unknown event", "Whatever", "100", R"({"session_id":"t1"})", true, "running", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry r;
    // The request is put straight onto the record rather than made through a hold, so no waiter
    // exists for it.
    if (c.pending) r.at("t1").set("permission", parse(R"({"id":"t1:1","tool":"Bash"})"));
    auto a = r.hook(c.ev, c.ppid, c.body);
    EXPECT_EQ(a.text, "{}");
    EXPECT_FALSE(a.hold);
    const live::Obj& o = r.at("t1");
    EXPECT_EQ(o.state(), c.state);
    EXPECT_EQ(o.str("tool"), c.tool);
    const Value* p = o.get("permission");
    // Permission must be present and null exactly when nothing was pending or the event clears it.
    EXPECT_EQ(p && p->is_null(), !c.pending || c.permission_cleared);
    // None of these events closes t1, not even SessionEnd with reason "clear".
    EXPECT_TRUE(r.live.closed.empty());
  }
}

// An empty cwd in a hook counts as missing. The published event then falls back to the cwd and
// transcript stored on the session.
TEST(Hook, PlaceKeysComeFirstAndFallBackToTheSession) {
  Registry r;
  r.hook("Stop", "100", R"({"session_id":"t1","cwd":""})");
  // The last event is the one this Stop just published, and its data carries the place.
  const Value& data = r.live.events.back().value["data"];
  EXPECT_EQ(data["cwd"], "/w");
  EXPECT_EQ(data["transcript"], "/t.jsonl");
  // Non-empty place keys replace the values stored on the session.
  r.hook("Stop", "100", R"({"session_id":"t1","cwd":"/n","transcript_path":"/n.jsonl"})");
  EXPECT_EQ(r.at("t1").str("cwd"), "/n");
  EXPECT_EQ(r.at("t1").str("transcript"), "/n.jsonl");
}

// A SessionEnd from t1's own pane closes it and records one closed entry. Its why is "Claude
// exited: " plus the reason. A missing or null reason reads as "other", and a 50-character reason
// is cut to 40.
TEST(Hook, SessionEndRemembersWhy) {
  struct Case {
    std::string reason_member;
    std::string why;
  };
  const std::vector<Case> cases = {
      {R"(,"reason":"logout")", "Claude exited: logout"},
      {"", "Claude exited: other"},
      {R"(,"reason":null)", "Claude exited: other"},
      {R"(,"reason":")" + std::string(50, 'x') + "\"", "Claude exited: " + std::string(40, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Registry r;
    // reason_member goes in just before the closing brace, so the empty case sends no reason
    // member at all.
    r.hook("SessionEnd", "100", R"({"session_id":"t1")" + c.reason_member + "}");
    EXPECT_EQ(r.at("t1").state(), "closed");
    ASSERT_EQ(r.live.closed.size(), 1u);
    EXPECT_EQ(r.live.closed[0]["why"], c.why);
    EXPECT_EQ(r.live.closed[0]["by"], "claude");
    EXPECT_EQ(r.live.closed[0]["sessionId"], "t1");
  }
}

TEST(Hook, APermissionRequestIsHeldAndShown) {
  Registry r;
  auto h = r.hold(R"({"session_id":"t1","tool_name":"Bash","tool_input":{"command":"rm -rf x","description":"Clean"}})");
  EXPECT_EQ(h.key, "t1");
  // The id is the session key, a colon, then the request's since value, as the check below
  // confirms.
  EXPECT_TRUE(h.id.starts_with("t1:")) << h.id;
  const live::Obj& o = r.at("t1");
  EXPECT_EQ(o.state(), "awaiting_permission");
  const Value& p = *o.get("permission");
  std::vector<std::string> keys;
  for (const auto& [k, v] : p.items()) keys.push_back(k);
  // The permission object's members must appear in exactly this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "tool", "input", "since", "where"}));
  EXPECT_EQ(p["id"], h.id);
  // When tool_input has a description, the label uses it instead of the command.
  EXPECT_EQ(p["tool"], "Bash · Clean");
  // input holds the compact JSON text of tool_input, not a nested object.
  EXPECT_EQ(p["input"], R"({"command":"rm -rf x","description":"Clean"})");
  // "web" marks a request answered through the held hook. Once the hold expires it turns into
  // "terminal".
  EXPECT_EQ(p["where"], "web");
  EXPECT_EQ(h.id, "t1:" + std::to_string(p["since"].get<std::int64_t>()));
  ASSERT_TRUE(r.live.waiters.contains("t1"));
  // No answer has been sent yet, so the channel has nothing to receive.
  EXPECT_FALSE(h.answer->try_recv());
}

// With a bypass scheduled, an ordinary PermissionRequest is allowed at once, with no hold and no
// waiter. AskUserQuestion is still held, because it needs answers.
TEST(Hook, ABypassAboutToStartAllowsAtOnceUnlessAQuestionWaits) {
  Registry r;
  r.at("t1").set("scheduled", parse(R"({"mode":"bypass"})"));
  auto a = r.hook("PermissionRequest", "100", R"({"session_id":"t1","tool_name":"Bash","tool_input":{}})");
  EXPECT_EQ(a.text, kDecisionAllow);
  EXPECT_FALSE(a.hold);
  EXPECT_EQ(r.at("t1").state(), "running");
  EXPECT_TRUE(r.live.waiters.empty());

  auto q = r.hook("PermissionRequest", "100",
                  R"({"session_id":"t1","tool_name":"AskUserQuestion","tool_input":{"questions":[{"question":"Q?","header":"H","options":[{"label":"A"}],"multiSelect":false}]}})");
  ASSERT_TRUE(q.hold);
  // A held AskUserQuestion adds a question member to the permission shown.
  EXPECT_TRUE(r.at("t1").get("permission")->contains("question"));
}

// Every way a held request ends gives its hook exactly one answer.
TEST(Hook, AHeldRequestEndsExactlyOnce) {
  // Each case ends the same fresh hold in a different way. It then states the single text the hook
  // must receive and the state t1 is left in.
  struct Case {
    const char* name;
    std::function<void(Registry&, const live::HookResult::Hold&)> end;
    std::string answer;
    std::string state;
  };
  // A newer request answers the old hold with "{}" and leaves t1 awaiting the new one. Dropping
  // the session also sends "{}" and removes t1, so its state is not checked. An expired hold sends
  // "{}" and keeps the request showing.
  const std::vector<Case> cases = {
      {"owner allows", [](Registry& r, const auto& h) { EXPECT_TRUE(r.live.decide("t1", h.id, true, "", std::nullopt)); },
       kDecisionAllow, "running"},
      {"owner denies without a reason",
       [](Registry& r, const auto& h) { EXPECT_TRUE(r.live.decide("t1", h.id, false, "", std::nullopt)); },
       deny_text("The user denied this in tev."), "awaiting_input"},
      {"owner denies with a reason",
       [](Registry& r, const auto& h) { EXPECT_TRUE(r.live.decide("t1", h.id, false, "not now", std::nullopt)); },
       deny_text("not now"), "awaiting_input"},
      {"the session id finds the session",
       [](Registry& r, const auto& h) {
         r.at("t1").set("key", Value("pane-t1"));
         // Moving the waiter under the new key forces decide, which is given "t1", to find the
         // record through its sessionId rather than its key.
         r.live.waiters.insert_or_assign("pane-t1", std::move(r.live.waiters.at("t1")));
         r.live.waiters.erase("t1");
         EXPECT_TRUE(r.live.decide("t1", h.id, true, "", std::nullopt));
       },
       kDecisionAllow, "running"},
      {"a later hook releases it", [](Registry& r, const auto&) { r.hook("PostToolUse", "100", R"({"session_id":"t1"})"); },
       "{}", "running"},
      {"a newer request replaces it",
       [](Registry& r, const auto&) { EXPECT_TRUE(r.hook("PermissionRequest", "100", R"({"session_id":"t1"})").hold); },
       "{}", "awaiting_permission"},
      {"the owner interrupts", [](Registry& r, const auto&) { r.live.interrupted("t1"); },
       deny_text("The user interrupted this in tev."), "awaiting_input"},
      {"the session is dropped", [](Registry& r, const auto&) { r.live.drop_session("t1", std::nullopt); }, "{}", ""},
      {"the hold expires", [](Registry& r, const auto& h) { r.live.hook_timeout("t1", h.id); }, "{}",
       "awaiting_permission"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry r;
    auto h = r.hold();
    c.end(r, h);
    // Exactly one answer arrives, then nothing more, and the channel is closed.
    EXPECT_EQ(h.answer->try_recv(), std::optional<std::string>(c.answer));
    EXPECT_FALSE(h.answer->try_recv());
    EXPECT_TRUE(h.answer->closed());
    // After any ending, the same id no longer matches, so a second decide fails.
    EXPECT_FALSE(r.live.decide("t1", h.id, true, "", std::nullopt)) << "a second answer";
    // A dropped session no longer exists, so its state check is skipped.
    if (const live::Obj* o = r.live.get("t1")) {
      EXPECT_EQ(o->state(), c.state);
    }
  }
}

// decide refuses an id that differs from the held one, and refuses to allow a question with no
// answers. Given answers, updatedInput is the held tool_input with "answers" appended after its
// other members, such as "note".
TEST(Hook, AnswersWithQuestionsAndWrongIds) {
  const std::string ask =
      R"({"session_id":"t1","tool_name":"AskUserQuestion","tool_input":{"questions":[{"question":"Q?","header":"H","options":[{"label":"A"}],"multiSelect":false}],"note":1}})";
  {
    Registry r;
    auto h = r.hold(ask);
    // "t1:0" is not the id of this hold, so decide refuses it.
    EXPECT_FALSE(r.live.decide("t1", "t1:0", true, "", std::nullopt)) << "another id";
    EXPECT_FALSE(r.live.decide("t1", h.id, true, "", std::nullopt)) << "a question cannot be allowed unanswered";
    EXPECT_FALSE(h.answer->try_recv());
    EXPECT_TRUE(r.live.decide("t1", h.id, true, "", parse(R"({"Q?":"A"})")));
    EXPECT_EQ(*h.answer->try_recv(),
              R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow","updatedInput":{"questions":[{"question":"Q?","header":"H","options":[{"label":"A"}],"multiSelect":false}],"note":1,"answers":{"Q?":"A"}}}}})");
  }
  {
    // A held input that is not an object is answered with the answers alone.
    Registry r;
    // tool_input here is a string, not an object.
    auto h = r.hold(R"({"session_id":"t1","tool_name":"Bash","tool_input":"ls"})");
    EXPECT_TRUE(r.live.decide("t1", h.id, true, "", parse(R"({"Q?":"A"})")));
    EXPECT_EQ(*h.answer->try_recv(),
              R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow","updatedInput":{"answers":{"Q?":"A"}}}}})");
  }
}

// hook_timeout ignores an id it is not holding. For the held id it removes the waiter but keeps
// the request showing, with where set to "terminal".
TEST(Hook, AnExpiredHoldPointsToTheTerminal) {
  Registry r;
  auto h = r.hold();
  r.live.hook_timeout("t1", "t1:0");  // another request: nothing happens
  EXPECT_TRUE(r.live.waiters.contains("t1"));
  r.live.hook_timeout("t1", h.id);
  EXPECT_FALSE(r.live.waiters.contains("t1"));
  const Value& p = *r.at("t1").get("permission");
  EXPECT_EQ(p["where"], "terminal");
  EXPECT_EQ(p["id"], h.id);
  EXPECT_EQ(r.at("t1").state(), "awaiting_permission");
}

// Destroying the registry destroys the waiter, which closes the channel. recv_for then returns
// nothing instead of a value.
TEST(Hook, AWaiterDroppedWithoutAnAnswerWakesItsHolder) {
  chan::Ptr<std::string> rx;
  {
    Registry r;
    // rx outlives the registry that made it, so its holder side is all that remains.
    rx = r.hold().answer;
  }
  EXPECT_TRUE(rx->closed());
  EXPECT_FALSE(rx->recv_for(std::chrono::seconds(30)));
}

TEST(Hook, AnAnswerReachesAHolderWaitingOnAnotherThread) {
  Registry r;
  auto h = r.hold();
  std::optional<std::string> got;
  // The holder blocks for up to 30 s. decide on the main thread must wake it with the allow text.
  std::thread holder([&] { got = h.answer->recv_for(std::chrono::seconds(30)); });
  EXPECT_TRUE(r.live.decide("t1", h.id, true, "", std::nullopt));
  // Joining before the check makes sure got has been written.
  holder.join();
  EXPECT_EQ(got, std::optional<std::string>(kDecisionAllow));
}

}  // namespace
