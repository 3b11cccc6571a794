// Permission requests, control requests, interrupts, hook events and the terminal switch
// through the real core with the fake `claude`: what reaches the agent's FIFO (exactly once),
// what the routes answer, what a held hook request is answered, and the refusals.
#include "support/core.hpp"
#include "support/live_socket.hpp"
#include "support/fakes.hpp"
#include "support/ws_client.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <future>
#include <map>
#include <regex>

#include "base/proc.hpp"
#include "frame/ws.hpp"

namespace {

using testsupport::Core;
using testsupport::Fakes;
using testsupport::HttpResponse;
using testsupport::Json;
using namespace std::chrono_literals;

// The 409 text for an answer that matches no pending request: nothing is pending, the id is wrong
// or missing, or the request was already answered.
const std::string kAlready = "this permission request was already answered or has timed out";
// The tool input that the fake's "@ask" request carries. Allowing it echoes this back as
// updatedInput.
const std::string kAskInput = R"({"command":"rm -rf build","description":"Remove build"})";
// AskUserQuestion input for the held hook cases. It matches the updatedInput expected for "@askq"
// once answers are added.
const std::string kQuestions =
    R"({"questions":[{"question":"Which colour?","header":"Colour","options":[{"label":"Red","description":"Warm"},{"label":"Blue","description":"Cool"}],"multiSelect":false}]})";

// A stream-json user message with an empty session_id, which say writes as one line into the
// agent's FIFO.
Json user_line(const std::string& text) {
  return {{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}}, {"parent_tool_use_id", nullptr},
          {"session_id", ""}};
}

using testsupport::error_body;
// The live event socket opened on the core.
struct Socket : testsupport::LiveSocket {
  explicit Socket(const Core& core) : LiveSocket(core) {}
};

// SetUp writes the repo config and repos.json but does not start the core. Tests call start()
// themselves, so subclasses and tests can write more state, such as live.json, before the core
// reads it.
class Perms : public testing::Test {
 protected:
  Core core;
  Fakes fakes{core};
  std::string repo = core.root() / "repo";
  std::unique_ptr<Socket> socket;

  void SetUp() override {
    fakes.apply(core);
    core.env.emplace_back("CLAUDE_CONFIG_DIR", std::nullopt);
    core.env.emplace_back("TEV_CLAUDE_EXTRA_ARGS", std::nullopt);
    testsupport::write_file(repo + "/.tev/config.yaml", "id: tv-001\n");
    testsupport::write_file(core.state + "/repos.json",
                            Json{{"repos", {{{"id", "tv-001"}, {"path", repo}, {"sessionDirs", Json::array()}}}}}.dump());
  }

  // The live socket opens only after the core is up, so the test sees events from its start on.
  void start() {
    ASSERT_TRUE(core.start()) << core.err();
    socket = std::make_unique<Socket>(core);
    ASSERT_TRUE(socket->ws);
  }

  // Opens a stream session without a first message.
  std::string open_session() {
    // No prompt is sent, so the session waits for input. Waiting for the fake's record makes sure
    // the agent has started before anything is written to it.
    auto r = core.request("POST", "/api/launch", R"({"repo":"tv-001","via":"stream"})");
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string sid = Json::parse(r.body).value("sessionId", "");
    EXPECT_TRUE(fakes.wait_record(sid));
    return sid;
  }

  // Writes one user line into the session's FIFO, as sending does.
  void say(const std::string& sid, const std::string& text) const {
    // Opening a FIFO write-only and non-blocking fails when no reader has it open, so the
    // assertion also checks that the agent is listening.
    int fd = ::open((core.state + "/stream/" + sid + ".fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string line = user_line(text).dump() + "\n";
    EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(fd);
  }

  // The key goes into the path as given, so callers pass it already percent-encoded, as with
  // "pane%202".
  HttpResponse post(const std::string& key, const std::string& action, const std::string& body) const {
    return core.request("POST", "/api/live/" + key + "/" + action, body);
  }

  // The stdin lines of the session's agent.
  std::vector<testsupport::FakeRecord::InLine> sent(const std::string& sid) const {
    auto recs = fakes.records(sid);
    // Only the first record is read. When there is no record yet, the list is empty.
    return recs.empty() ? std::vector<testsupport::FakeRecord::InLine>{} : recs[0].in();
  }

  // The answers to permission request `id` that reached the agent.
  std::vector<std::string> answers_to(const std::string& sid, const std::string& id) const {
    std::vector<std::string> out;
    // Lines that did not parse have no value and are skipped. A match needs type control_response
    // and this id as response.request_id.
    for (const auto& line : sent(sid))
      if (line.value && line.value->value("type", "") == "control_response" &&
          (*line.value)["response"].value("request_id", "") == id)
        out.push_back(line.text);
    return out;
  }

  // The control requests (not interrupts) that reached the agent.
  std::vector<Json> control_requests(const std::string& sid) const {
    std::vector<Json> out;
    // Every parsed line of type control_request counts, whatever its subtype.
    for (const auto& line : sent(sid))
      if (line.value && line.value->value("type", "") == "control_request") out.push_back(*line.value);
    return out;
  }

  // The trailing newline makes the match end where a logged line ends. A longer line that only
  // starts with this text does not count.
  bool logged(const std::string& line) const { return core.out().find(line + "\n") != std::string::npos; }
};

std::string allow_line(const std::string& id, const std::string& input) {
  // The line is built by concatenation, which fixes the exact key order. The input is inserted as
  // raw JSON text.
  return R"({"type":"control_response","response":{"subtype":"success","request_id":")" + id +
         R"(","response":{"behavior":"allow","updatedInput":)" + input + "}}}";
}

std::string deny_line(const std::string& id, const std::string& message) {
  // The message goes through Json, so quotes and other special characters are escaped in the
  // expected line.
  return R"({"type":"control_response","response":{"subtype":"success","request_id":")" + id +
         R"(","response":{"behavior":"deny","message":)" + Json(message).dump() + "}}}";
}

TEST_F(Perms, AnswersReachTheAgentExactlyOnce) {
  start();
  const std::string sid = open_session();
  const std::string s8 = sid.substr(0, 8);
  struct Case {
    const char* name;
    std::string prompt;
    Json body;  // without "id"
    std::string line;  // the expected answer line, "{id}" standing for the request id
    std::string log;
  };
  const std::string long_reason(600, 'x');
  // Any allow value other than boolean true denies. So does the text "true", and so does leaving
  // allow out, as in the number case, where the reason 42 becomes "42". A 600-character reason is
  // cut to 500.
  const std::vector<Case> cases = {
      {"allow", "@ask", {{"allow", true}}, allow_line("{id}", kAskInput), "the owner allowed it · Bash · Remove build"},
      {"allow as a text denies", "@ask", {{"allow", "true"}}, deny_line("{id}", "The user denied this in tev."),
       "the owner denied it · Bash · Remove build"},
      {"deny with a long reason", "@ask", {{"allow", false}, {"message", long_reason}},
       deny_line("{id}", std::string(500, 'x')), "the owner denied it · Bash · Remove build"},
      {"deny with a number as reason", "@ask", {{"message", 42}}, deny_line("{id}", "42"),
       "the owner denied it · Bash · Remove build"},
      {"answer the question", "@askq", {{"allow", true}, {"answers", {{"Which colour?", "Blue"}}}},
       allow_line("{id}", R"({"questions":[{"question":"Which colour?","header":"Colour","options":[{"label":"Red","description":"Warm"},{"label":"Blue","description":"Cool"}],"multiSelect":false}],"answers":{"Which colour?":"Blue"}})"),
       "the owner answered the question · AskUserQuestion"},
      {"skip the question", "@askq", {{"allow", false}}, deny_line("{id}", "The user denied this in tev."),
       "the owner skipped the question · AskUserQuestion"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    say(sid, c.prompt);
    // Waits for the live event that carries this session's pending permission.
    const Json perm = socket->permission(sid);
    const std::string id = perm.value("id", "");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(perm["where"], "web");
    if (c.prompt == "@askq") {
      // Allowing without an answer for every part is refused and leaves the request pending.
      Json partial = {{"id", id}, {"allow", true}, {"answers", {{"Which colour?", "  "}}}};
      auto r = post(sid, "permission", partial.dump());
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, error_body("this question needs an answer for every part"));
      EXPECT_TRUE(answers_to(sid, id).empty());
    }
    Json body = c.body;
    body["id"] = id;
    auto r = post(sid, "permission", body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"ok":true})");
    // The predicate accepts the first live event for the session, so this is the update right
    // after the answer.
    const Json after = socket->live(sid, [](const Json&) { return true; });
    EXPECT_EQ(after["state"], "running");
    EXPECT_TRUE(after["permission"].is_null());

    // A second answer finds nothing to answer.
    r = post(sid, "permission", body.dump());
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, error_body(kAlready));

    // Once the turn has ended, the agent has taken in everything sent to it, so the count of
    // answers below is final.
    socket->state(sid, "awaiting_input");
    // The "{id}" placeholder in the expected line is replaced with the real request id before
    // comparing.
    EXPECT_EQ(answers_to(sid, id), (std::vector<std::string>{std::regex_replace(c.line, std::regex("\\{id\\}"), id)}));
    EXPECT_TRUE(logged("permission · session " + s8 + " · Claude asks · " +
                       (c.prompt == "@ask" ? std::string("Bash · Remove build") : std::string("AskUserQuestion"))));
    EXPECT_TRUE(testsupport::wait_until([&] { return logged("permission · session " + s8 + " · " + c.log); }))
        << core.out();
    // The answer is still refused after the turn has ended.
    EXPECT_EQ(post(sid, "permission", body.dump()).status, 409);
  }
}

TEST_F(Perms, OfTwoRacingAnswersExactlyOneIsDelivered) {
  start();
  const std::string sid = open_session();
  // Five rounds on one session make a lost race or a double delivery more likely to show.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    say(sid, "@ask");
    const std::string id = socket->permission(sid).value("id", "");
    const std::string allow = Json{{"id", id}, {"allow", true}}.dump();
    const std::string deny = Json{{"id", id}, {"allow", false}}.dump();
    // Both threads wait on one shared future, so set_value releases them together and the two
    // posts overlap as closely as possible.
    std::promise<void> go;
    std::shared_future<void> ready = go.get_future().share();
    auto one = std::async(std::launch::async, [&] { ready.wait(); return post(sid, "permission", allow); });
    auto two = std::async(std::launch::async, [&] { ready.wait(); return post(sid, "permission", deny); });
    go.set_value();
    const HttpResponse a = one.get(), b = two.get();
    // Exactly one of the two gets 200, so the sum of the two booleans must be 1.
    EXPECT_EQ((a.status == 200) + (b.status == 200), 1) << a.body << " / " << b.body;
    const HttpResponse& lost = a.status == 200 ? b : a;
    EXPECT_EQ(lost.status, 409);
    EXPECT_EQ(lost.body, error_body(kAlready));
    socket->state(sid, "awaiting_input");
    const auto delivered = answers_to(sid, id);
    ASSERT_EQ(delivered.size(), 1u);
    // The delivered line is the winner's: either allow with the original input, or the default
    // denial.
    EXPECT_EQ(delivered[0], a.status == 200 ? allow_line(id, kAskInput) : deny_line(id, "The user denied this in tev."));
  }
}

TEST_F(Perms, AnswersThatFindNoRequest) {
  start();
  const std::string sid = open_session();
  // Nothing pending, or another request's id.
  auto r = post(sid, "permission", R"({"id":"perm-1","allow":true})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, error_body(kAlready));
  say(sid, "@ask");
  const std::string id = socket->permission(sid).value("id", "");
  // A missing id, a null id and an id with an extra suffix all miss the pending request. None of
  // them answers it.
  for (const std::string& body : {std::string(R"({"allow":true})"), std::string(R"({"id":null,"allow":true})"),
                                  Json{{"id", id + "x"}, {"allow", true}}.dump()}) {
    r = post(sid, "permission", body);
    EXPECT_EQ(r.status, 409) << body;
    EXPECT_EQ(r.body, error_body(kAlready));
  }
  EXPECT_TRUE(answers_to(sid, id).empty());

  // No such session.
  r = post("no-such-key", "permission", R"({"id":"x"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, error_body("this session wasn't opened by tev in tmux: view only"));

  // The agent has exited: the request can no longer be answered, and the session is closed.
  fakes.inject(sid, {{"fake", "exit"}, {"code", 0}});
  socket->state(sid, "closed");
  r = post(sid, "permission", Json{{"id", id}, {"allow", true}}.dump());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, error_body("the session's Claude process has exited"));
}

TEST_F(Perms, InterruptDeniesTheShownRequestFirst) {
  start();
  const std::string sid = open_session();
  say(sid, "@ask");
  const std::string id = socket->permission(sid).value("id", "");
  auto r = post(sid, "interrupt", "");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true})");
  const Json after = socket->state(sid, "awaiting_input");
  EXPECT_TRUE(after["permission"].is_null());
  EXPECT_EQ(after["tool"], "");
  EXPECT_TRUE(logged("permission · session " + sid.substr(0, 8) + " · the owner interrupted · Bash · Remove build"));

  // The agent's stdin then holds three lines: the "@ask" user message, the denial, and the
  // interrupt, with the denial before the interrupt.
  ASSERT_TRUE(testsupport::wait_until([&] { return sent(sid).size() >= 3; }));
  const auto lines = sent(sid);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].text, deny_line(id, "The user interrupted this in tev."));
  // Interrupt request ids take the form tev-x followed by digits, unlike the ids of the other
  // control requests checked below.
  EXPECT_TRUE(std::regex_match(lines[2].text, std::regex(R"(\{"type":"control_request","request_id":"tev-x-[0-9]+","request":\{"subtype":"interrupt"\}\})")))
      << lines[2].text;

  // The request is gone: a late answer is refused and nothing more is written.
  r = post(sid, "permission", Json{{"id", id}, {"allow", true}}.dump());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, error_body(kAlready));
  EXPECT_EQ(answers_to(sid, id).size(), 1u);

  // Without a request shown, only the interrupt is sent.
  r = post(sid, "interrupt", "");
  EXPECT_EQ(r.status, 200);
  ASSERT_TRUE(testsupport::wait_until([&] { return sent(sid).size() >= 4; }));
  EXPECT_EQ(sent(sid).back().value->value("type", ""), "control_request");
  EXPECT_EQ(answers_to(sid, id).size(), 1u);
}

TEST_F(Perms, SingleCommandsAndWithdraw) {
  start();
  const std::string sid = open_session();
  struct Case {
    const char* name;
    std::string route;
    Json body;
    Json control;  // the fake's answer switch for this subtype, or null
    int status;
    std::string reply;
    Json request;  // the control request sent, or null when none is
  };
  // Cases run in order on one session. The default output "output of t9\nline 2\n" is 12 + 1 + 6 +
  // 1 = 20 bytes, reported as bytes 20. A numeric taskId is sent as the string "7". An answer
  // given as JSON text is parsed, so truncated 1 becomes true. Plain text becomes the output with
  // bytes 0. Withdraw takes only a lower-case uuid.
  const std::vector<Case> cases = {
      {"output", "task", {{"act", "output"}, {"taskId", "t9"}}, nullptr, 200,
       R"({"ok":true,"output":"output of t9\nline 2\n","truncated":false,"bytes":20})",
       {{"subtype", "get_task_output"}, {"task_id", "t9"}}},
      {"output as JSON text", "task", {{"act", "output"}, {"taskId", 7}},
       {{"get_task_output", {{"response", R"({"output":"x","truncated":1,"total_bytes":9})"}}}}, 200,
       R"({"ok":true,"output":"x","truncated":true,"bytes":9})", {{"subtype", "get_task_output"}, {"task_id", "7"}}},
      {"output as plain text", "task", {{"act", "output"}, {"taskId", "t1"}},
       {{"get_task_output", {{"response", "plain"}}}}, 200, R"({"ok":true,"output":"plain","truncated":false,"bytes":0})",
       {{"subtype", "get_task_output"}, {"task_id", "t1"}}},
      {"background", "task", {{"act", "background"}, {"toolUseId", "toolu_9"}}, nullptr, 200, R"({"ok":true})",
       {{"subtype", "background_tasks"}, {"tool_use_id", "toolu_9"}}},
      {"stop", "task", {{"act", "stop"}, {"taskId", "t2"}}, nullptr, 200, R"({"ok":true})",
       {{"subtype", "stop_task"}, {"task_id", "t2"}}},
      {"the agent refuses", "task", {{"act", "stop"}, {"taskId", "t2"}}, {{"stop_task", "error"}}, 409,
       error_body("nope"), {{"subtype", "stop_task"}, {"task_id", "t2"}}},
      {"the agent refuses without a text", "task", {{"act", "stop"}, {"taskId", "t3"}},
       {{"stop_task", {{"answer", "error"}, {"error", ""}}}}, 409,
       error_body("Claude Code couldn't do this for the command"), {{"subtype", "stop_task"}, {"task_id", "t3"}}},
      {"stop needs the task id", "task", {{"act", "stop"}, {"toolUseId", "toolu_1"}}, nullptr, 400,
       error_body("missing action (output, background, stop) or command id"), nullptr},
      {"unknown action", "task", {{"act", "pause"}, {"taskId", "t1"}}, nullptr, 400,
       error_body("missing action (output, background, stop) or command id"), nullptr},
      {"withdraw", "withdraw", {{"uuid", "0b7c3f1e-5d2a-4c8b-9e6f-1a2b3c4d5e6f"}}, nullptr, 200,
       R"({"ok":true,"cancelled":false})",
       {{"subtype", "cancel_async_message"}, {"message_uuid", "0b7c3f1e-5d2a-4c8b-9e6f-1a2b3c4d5e6f"}}},
      {"withdraw refused", "withdraw", {{"uuid", "0b7c3f1e-5d2a-4c8b-9e6f-1a2b3c4d5e6f"}},
       {{"cancel_async_message", {{"answer", "error"}, {"error", ""}}}}, 409,
       error_body("Claude Code couldn't take this message back"),
       {{"subtype", "cancel_async_message"}, {"message_uuid", "0b7c3f1e-5d2a-4c8b-9e6f-1a2b3c4d5e6f"}}},
      {"withdraw in capitals", "withdraw", {{"uuid", "0B7C3F1E-5D2A-4C8B-9E6F-1A2B3C4D5E6F"}}, nullptr, 400,
       error_body("missing message id"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null control keeps the fake's default answers. Otherwise the fake's answer for that
    // subtype is set, for example to "error" with or without a text, or to a fixed response.
    fakes.scenario(c.control.is_null() ? Json::object() : Json{{"control", c.control}});
    // The count before the post lets each case see only the request it caused.
    const std::size_t before = control_requests(sid).size();
    auto r = post(sid, c.route, c.body.dump());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    const auto requests = control_requests(sid);
    if (c.request.is_null()) {
      // Refused cases, such as stop with only a toolUseId, an unknown act or an upper-case uuid,
      // must send nothing to the agent.
      EXPECT_EQ(requests.size(), before);
      continue;
    }
    ASSERT_EQ(requests.size(), before + 1);
    const Json& sent_request = requests.back();
    // These control request ids are "tev-" followed by eight lower-case hex digits.
    EXPECT_TRUE(std::regex_match(sent_request.value("request_id", ""), std::regex("tev-[0-9a-f]{8}")));
    EXPECT_EQ(sent_request["request"], c.request);
  }
}

TEST_F(Perms, AControlRequestTheAgentNeverAnswersFailsWithoutHoldingOthersUp) {
  start();
  const std::string sid = open_session();
  // "never" makes the fake leave get_task_output unanswered, so the first post stays waiting.
  fakes.scenario({{"control", {{"get_task_output", "never"}}}});
  const auto started = std::chrono::steady_clock::now();
  auto waiting = std::async(std::launch::async, [&] {
    return post(sid, "task", R"({"act":"output","taskId":"t1"})");
  });
  // The blocked request is known to have reached the agent before any other traffic starts.
  ASSERT_TRUE(testsupport::wait_until([&] { return control_requests(sid).size() == 1; }));

  // Meanwhile the session still answers other requests and runs turns.
  auto r = post(sid, "task", R"({"act":"stop","taskId":"t1"})");
  EXPECT_EQ(r.status, 200) << r.body;
  // The stop request is answered while the output request still waits, so one pending control
  // request does not hold up the next.
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout) << "answered while the first one still waits";
  say(sid, "@ask");
  const std::string id = socket->permission(sid).value("id", "");
  r = post(sid, "permission", Json{{"id", id}, {"allow", true}}.dump());
  EXPECT_EQ(r.status, 200) << r.body;
  socket->state(sid, "awaiting_input");

  r = waiting.get();
  // The waiting request fails only after at least 8 seconds.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 8s);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, error_body("Claude did not answer the control command"));
  // The next control request is answered as usual.
  fakes.scenario(Json::object());
  r = post(sid, "task", R"({"act":"output","taskId":"t4"})");
  EXPECT_EQ(r.status, 200) << r.body;
}

// ---- Sessions that run in a terminal: hooks, held requests, refusals, the terminal switch ----

class Terminal : public Perms {
 protected:
  // A fixed session id, passed to the fake as --session-id, which the pane row takes once bound.
  const std::string tsid = "5e1f7a20-3b4c-4d5e-8f60-718293a4b5c6";
  // The pid of the spawned fake. TearDown kills and reaps it, and -1 means none was started.
  pid_t pane = -1;

  // A Claude Code process in a terminal, and live.json rows of sessions shown in terminals.
  void SetUp() override {
    Perms::SetUp();
    fakes.scenario({{"hooks", true}});
    proc::SpawnOptions so;
    so.cwd = repo;
    so.env = fakes.fake_env();
    // The fake is spawned directly, not launched by the core, with a settings path in the core's
    // state directory.
    auto pid = proc::spawn({fakes.claude(), "--settings", core.state + "/hooks.json", "--session-id", tsid}, so);
    ASSERT_TRUE(pid);
    auto rec = fakes.wait_record(tsid);
    ASSERT_TRUE(rec);
    // The pane-1 row below carries this pid, which is how the first hook from this process binds
    // that row to tsid.
    pane = rec->pid();
    // The rows are: a pane with an empty session id waiting to be bound; a key with a space,
    // inTerminal given as 1 and no target; a key that looks percent-encoded, with an object
    // target; and a vono session. They are on disk before start() so the core loads them.
    const Json rows = Json::array({
        {{"key", "pane-1"}, {"sessionId", ""}, {"repoId", "tv-001"}, {"cwd", repo}, {"transcript", ""},
         {"state", "opening"}, {"tool", ""}, {"updated", 1}, {"target", "tev:1.0"}, {"panePid", std::to_string(pane)},
         {"permission", nullptr}, {"via", "stream"}, {"inTerminal", true}},
        {{"key", "pane 2"}, {"sessionId", "sid-2"}, {"state", "running"}, {"updated", 2}, {"via", "stream"},
         {"inTerminal", 1}},
        {{"key", "%zz"}, {"sessionId", "sid-3"}, {"state", "running"}, {"updated", 3}, {"via", "stream"},
         {"inTerminal", true}, {"target", {{"pane", 3}}}},
        {{"key", "vono-1"}, {"sessionId", "sid-4"}, {"state", "running"}, {"updated", 4}, {"via", "stream"},
         {"kind", "vono"}, {"inTerminal", true}},
    });
    testsupport::write_file(core.state + "/live.json", rows.dump());
  }

  void TearDown() override {
    if (pane > 0) {
      ::kill(pane, SIGKILL);
      ::waitpid(pane, nullptr, 0);
    }
  }

  void hook(const std::string& event, const Json& body) const {
    // The fake runs the hook event with this body and records the answer it gets.
    fakes.inject(tsid, {{"fake", "hook"}, {"event", event}, {"body", body}});
  }

  // The answers the agent's hooks got for one event, in order.
  std::vector<std::string> hook_answers(const std::string& event) const {
    std::vector<std::string> out;
    // Reads the hooks of the first record only, which is the spawned process.
    for (const auto& h : fakes.records(tsid)[0].hooks())
      if (h.value("event", "") == event) out.push_back(h.value("stdout", ""));
    return out;
  }
};

TEST_F(Terminal, AHeldPermissionHookGetsTheOwnersDecision) {
  start();
  // The first hook of the pane's process binds the pane to its session id.
  hook("SessionStart", Json::object());
  // The bound row takes tsid, the pane pid, and the canonical repo path as cwd.
  const Json bound = socket->state(tsid, "awaiting_input");
  EXPECT_EQ(bound["sessionId"], tsid);
  EXPECT_EQ(bound["panePid"], std::to_string(pane));
  EXPECT_EQ(bound["cwd"], std::filesystem::canonical(repo).string());

  std::string long_reason, cut_reason;
  for (int i = 0; i < 600; ++i) long_reason += "\u00e9";
  for (int i = 0; i < 500; ++i) cut_reason += "\u00e9";
  struct Case {
    const char* name;
    Json input;
    std::string tool_name;
    Json answer;  // without "id"; null: released by a later hook instead
    std::string decision;
    std::string state;
  };
  // allow 1 is a number, not true, so that case denies with the default message. The last case has
  // no answer: a PostToolUse hook releases the held request with "{}" instead.
  const std::vector<Case> cases = {
      {"allow", {{"command", "ls -la"}}, "Bash", {{"allow", true}},
       R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}})", "running"},
      {"deny", {{"command", "rm -rf /"}}, "Bash", {{"allow", false}, {"message", "no way"}},
       R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny","message":"no way"}}})",
       "awaiting_input"},
      // The reason is cut to 500 UTF-16 code units, not bytes.
      {"deny with a long reason", {{"command", "rm -rf /"}}, "Bash", {{"allow", false}, {"message", long_reason}},
       R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny","message":")" +
           cut_reason + R"("}}})",
       "awaiting_input"},
      {"deny without a reason", {{"command", "rm -rf /"}}, "Bash", {{"allow", 1}},
       R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny","message":"The user denied this in tev."}}})",
       "awaiting_input"},
      {"answer the question", Json::parse(kQuestions), "AskUserQuestion",
       {{"allow", true}, {"answers", {{"Which colour?", "Red"}}}},
       R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow","updatedInput":{"questions":[{"question":"Which colour?","header":"Colour","options":[{"label":"Red","description":"Warm"},{"label":"Blue","description":"Cool"}],"multiSelect":false}],"answers":{"Which colour?":"Red"}}}}})",
       "running"},
      {"released by the tool's end", {{"command", "make"}}, "Bash", nullptr, "{}", "running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = hook_answers("PermissionRequest").size();
    hook("PermissionRequest", {{"tool_name", c.tool_name}, {"tool_input", c.input}});
    const Json perm = socket->permission(tsid);
    const std::string id = perm.value("id", "");
    // Request ids in terminal sessions are the session id followed by a colon.
    EXPECT_TRUE(id.starts_with(tsid + ":")) << id;
    EXPECT_EQ(perm["where"], "web");
    if (c.answer.is_null()) {
      hook("PostToolUse", Json::object());
    } else {
      Json body = c.answer;
      body["id"] = id;
      auto r = post(tsid, "permission", body.dump());
      EXPECT_EQ(r.status, 200) << r.body;
    }
    // Waits for the update that clears the permission, whichever way it was released.
    const Json after = socket->live(tsid, [](const Json& d) { return d["permission"].is_null(); });
    EXPECT_EQ(after["state"], c.state);
    // The held hook's answer reaches the fake asynchronously, so the test polls for exactly one
    // new answer.
    ASSERT_TRUE(testsupport::wait_until([&] { return hook_answers("PermissionRequest").size() == before + 1; }));
    EXPECT_EQ(hook_answers("PermissionRequest").back(), c.decision);
    auto r = post(tsid, "permission", Json{{"id", id}, {"allow", true}}.dump());
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, error_body(kAlready));
  }
  // Nothing of this is logged: the log lines are the stream sessions'.
  EXPECT_EQ(core.out().find("permission · "), std::string::npos);
}

TEST_F(Terminal, ManyHeldRequestsWaitSideBySideWithoutBlockingOthers) {
  // Forty sessions, each holding one PermissionRequest hook open at the same time.
  constexpr int kHeld = 40;
  Json rows = Json::parse(testsupport::read_file(core.state + "/live.json"));
  for (int i = 0; i < kHeld; ++i)
    rows.push_back({{"key", fmt::format("held-{}", i)}, {"sessionId", fmt::format("held-{}", i)},
                    {"state", "running"}, {"updated", 10 + i}, {"via", "stream"}, {"inTerminal", true}});
  // The extra rows must be on disk before start() so that the core knows every held-i session.
  testsupport::write_file(core.state + "/live.json", rows.dump());
  start();
  std::vector<std::future<HttpResponse>> hooks;
  for (int i = 0; i < kHeld; ++i)
    hooks.push_back(std::async(std::launch::async, [&, i] {
      const Json body = {{"session_id", fmt::format("held-{}", i)}, {"tool_name", "Bash"},
                         {"tool_input", {{"command", fmt::format("echo {}", i)}}}};
      return core.request("POST", "/api/hook?ev=PermissionRequest&ppid=1", body.dump());
    }));
  std::map<std::string, std::string> ids;
  for (int n = 0; n < kHeld; ++n) {
    Json e;
    // Skips events without a permission object. A non-object ends the loop, and the assertion
    // below then stops the test.
    do e = socket->next();
    while (e.is_object() && !(e.value("type", "") == "live" && e["data"].contains("permission") &&
                              e["data"]["permission"].is_object()));
    ASSERT_TRUE(e.is_object());
    // Ids are recorded by key, since the forty requests can arrive in any order.
    ids[e["data"].value("key", "")] = e["data"]["permission"].value("id", "");
  }
  // Every hook is still held, and other requests are answered meanwhile.
  for (auto& h : hooks) EXPECT_EQ(h.wait_for(0s), std::future_status::timeout);
  // A terminal switch and a Stop hook for an unknown session are both answered while all forty
  // hooks are still held.
  EXPECT_EQ(post("held-0", "terminal", "").status, 200);
  EXPECT_EQ(core.request("POST", "/api/hook?ev=Stop&ppid=1", R"({"session_id":"nobody"})").body, "{}");

  for (int i = 0; i < kHeld; ++i) {
    const std::string key = fmt::format("held-{}", i);
    // Even indexes allow and odd ones deny, so each hook's answer can be matched to its own
    // request.
    auto r = post(key, "permission", Json{{"id", ids[key]}, {"allow", i % 2 == 0}}.dump());
    EXPECT_EQ(r.status, 200) << key << ": " << r.body;
  }
  for (int i = 0; i < kHeld; ++i) {
    const HttpResponse r = hooks[i].get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Json::parse(r.body)["hookSpecificOutput"]["decision"]["behavior"], i % 2 == 0 ? "allow" : "deny") << i;
  }
}

TEST_F(Terminal, SessionsInATerminalRefuseControl) {
  start();
  struct Case {
    const char* route;
    std::string body;
    int status;
    std::string error;
  };
  // A terminal session refuses task and withdraw. The interrupt answers that the pane is closed,
  // since this row has no target or pane pid, and it also marks the session closed.
  const std::vector<Case> cases = {
      {"task", R"({"act":"output","taskId":"t1"})", 409, "only stream-json sessions can control single commands"},
      {"withdraw", R"({"uuid":"0b7c3f1e-5d2a-4c8b-9e6f-1a2b3c4d5e6f"})", 409,
       "only stream-json sessions can control single commands"},
      {"interrupt", "", 409, "the session's tmux pane is closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    // "pane%202" decodes to the key "pane 2".
    auto r = post("pane%202", c.route, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, error_body(c.error));
  }
  // The interrupt marked the session closed.
  EXPECT_EQ(socket->live("pane 2", [](const Json&) { return true; })["state"], "closed");
}

TEST_F(Terminal, SwitchingToATerminal) {
  start();
  const std::string sid = open_session();
  struct Case {
    std::string key;
    int status;
    std::string body;
  };
  // For the stream session the core answers 503 in this setup. "%2D" decodes to '-', so "pane%2D1"
  // finds pane-1. The target comes back as stored in the row: a string, null where the row has
  // none, or an object. "sid-3" finds the "%zz" row by its session id.
  const std::vector<Case> cases = {
      {sid, 503, error_body("tmux is not installed, so tev can't open a terminal pane yet.")},
      {"pane-1", 200, R"({"ok":true,"how":"already_open","target":"tev:1.0"})"},
      {"pane%2D1", 200, R"({"ok":true,"how":"already_open","target":"tev:1.0"})"},
      {"pane%202", 200, R"({"ok":true,"how":"already_open","target":null})"},
      {"%zz", 200, R"({"ok":true,"how":"already_open","target":{"pane":3}})"},
      {"sid-3", 200, R"({"ok":true,"how":"already_open","target":{"pane":3}})"},
      {"vono-1", 409, error_body("Vono sessions can't open in a terminal yet.")},
      {"no-such-key", 409, error_body("only stream-json sessions can switch to a terminal")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto r = post(c.key, "terminal", "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
  }
}

TEST_F(Terminal, HookRouteAnswersAtOnceForEverythingItDoesNotHold) {
  start();
  struct Case {
    std::string query;
    std::string body;
  };
  // An unknown session, even for PermissionRequest, a body that isn't JSON, and an empty query all
  // get "{}" at once.
  const std::vector<Case> cases = {
      {"ev=Stop&ppid=1", R"({"session_id":"nobody"})"},
      {"ev=PermissionRequest&ppid=1", R"({"session_id":"nobody","tool_name":"Bash"})"},
      {"ev=Stop", "not json"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = core.request("POST", "/api/hook?" + c.query, c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{}");
    // The hook route's content type carries no charset, unlike the other routes.
    EXPECT_EQ(r.header("content-type"), "application/json");
  }
}

}  // namespace
