// Drives the fake agent programs directly, the way the core will, so that they are known to
// behave before the session engine relies on them.
#include "support/fakes.hpp"
#include "support/tmp.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace {

using testsupport::Fakes;
using testsupport::FakeRecord;
using testsupport::Json;
using testsupport::StreamProc;
using testsupport::TempDir;
using testsupport::id_is;
using testsupport::method_is;
using testsupport::type_is;
using namespace std::chrono_literals;

// Session id shared by the tests: claude_session and vono_session default to it, and
// fakes.records(kSid) reads back what the fakes recorded under it.
const std::string kSid = "0b7c3f1e-5d2a-4c8b-9e6f-1a2b3c4d5e6f";

// Builds one stream-json user line. The uuid key is added only when a non-empty uuid is given; the
// interrupt test uses it so that cancel_async_message can name the queued message.
Json user(const std::string& text, const std::string& uuid = "") {
  Json j = {{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}}, {"parent_tool_use_id", nullptr}, {"session_id", ""}};
  if (!uuid.empty()) j["uuid"] = uuid;
  return j;
}

// Wraps a request object as a control_request. The fake's control_response carries the same id in
// response.request_id, which is what answer_to matches.
Json control(const std::string& id, const Json& request) {
  return {{"type", "control_request"}, {"request_id", id}, {"request", request}};
}

// Builds a JSON-RPC 2.0 request. The id is a Json, so tests can pass numeric ids (1,
// 1776000000000002LL) and string ids ("tev-12345678") alike.
Json rpc(const Json& id, const std::string& method, const Json& params) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
}

// Predicate for the answer to one control request. The type is tested first, so the && stops
// before the nested response object is read on other lines.
std::function<bool(const Json&)> answer_to(const std::string& request_id) {
  return [request_id](const Json& j) {
    return j.value("type", "") == "control_response" && j["response"].value("request_id", "") == request_id;
  };
}

// Predicate matching both the top-level type and subtype, as in system/task_started.
std::function<bool(const Json&)> subtype_is(const std::string& type, const std::string& subtype) {
  return [=](const Json& j) { return j.value("type", "") == type && j.value("subtype", "") == subtype; };
}

// A running process that is not a zombie.
bool running(pid_t pid) {
  // The state letter follows the last ')' of the comm field, because the command name itself may
  // hold ')' or spaces. For "123 (sleep) S 1 ...", close is 10 and stat[12] is 'S'. A read with no
  // ')' gives false.
  std::string stat = testsupport::read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Turns every non-alphanumeric byte into '-', so "/tmp/x/work dir" becomes "-tmp-x-work-dir". That
// is the folder name the fake's transcripts are expected under. The cast to unsigned char keeps
// std::isalnum defined for bytes above 127.
std::string project_folder(std::string cwd) {
  for (char& c : cwd)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  return cwd;
}

// Each test gets a fresh TempDir. Members initialise in declaration order, so tmp must stay first:
// home, cwd, state and fakes are all built from it. cwd holds a space, so the paths the fakes
// record must survive quoting.
class FakesCheck : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string home = tmp / "home";
  std::string cwd = tmp / "work dir";
  std::string state = tmp / "state";
  Fakes fakes{home, tmp / "fakebin"};

  // Runs before each test body. The sessions start in cwd and keep their streams under state, so
  // these directories must exist first.
  void SetUp() override {
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(cwd);
    std::filesystem::create_directories(state);
  }

  // The exact argv the claude fake is expected to record. ClaudeEchoTurnRecordsAndTranscript
  // compares rec.args() with this list, so a change here changes that expectation too. resume
  // swaps --session-id for --resume and keeps the id.
  std::vector<std::string> claude_args(const std::string& sid, bool resume = false) const {
    return {"--add-dir", tmp / "uploads", "--settings", state + "/hooks.json", "--permission-mode", "default",
            "--allow-dangerously-skip-permissions", resume ? "--resume" : "--session-id", sid, "-p",
            "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
            "--include-partial-messages", "--permission-prompt-tool", "stdio"};
  }

  // Starts a claude stream session and waits until it has recorded its start.
  std::unique_ptr<StreamProc> claude_session(const std::string& sid = kSid) {
    // The StreamProc is keyed by sid under state/stream. Its output is read back through out(),
    // out_json() and wait_line().
    auto sp = std::make_unique<StreamProc>(state + "/stream", sid);
    std::vector<std::string> argv{"claude"};
    for (auto& a : claude_args(sid)) argv.push_back(a);
    // Counted before the start: a fast fake records itself before the next line runs.
    const std::size_t starts = fakes.records(sid).size() + 1;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
    // returning void.
    EXPECT_TRUE(sp->start(argv, cwd, fakes.fake_env()));
    EXPECT_TRUE(fakes.wait_record(sid, starts));
    return sp;
  }

  // Serve arguments for the vono host. The managed_hooks_path value is wrapped in literal double
  // quotes inside a single argv entry.
  std::vector<std::string> vono_args() const {
    return {"serve", "--provider", "meta", "--model", "vono-swift-2", "--contributor-mode", "off", "--trust-workspace",
            "--disable-request-user-input", "-c", "managed_hooks_path=\"" + state + "/vono-no-hook.json\""};
  }

  // Starts a vono session host with the cleaned environment of the launch script.
  std::unique_ptr<StreamProc> vono_session(const std::string& sid = kSid) {
    auto sp = std::make_unique<StreamProc>(state + "/stream", sid);
    // With clear set, only the four variables set below reach the host.
    // VonoDefaultTurnNotifications relies on this when it expects TEV_STATE_DIR to be absent from
    // the recorded environment.
    proc::Env env;
    env.clear = true;
    env.set("HOME", home).set("PATH", fakes.path_env()).set("VONO_NO_AUTO_UPDATE", "1").set("TEV_SESSION", sid);
    std::vector<std::string> argv{fakes.vono()};
    for (auto& a : vono_args()) argv.push_back(a);
    // Counted before the start, for the same reason as in claude_session.
    const std::size_t starts = fakes.records(sid).size() + 1;
    EXPECT_TRUE(sp->start(argv, cwd, env));
    EXPECT_TRUE(fakes.wait_record(sid, starts));
    return sp;
  }

  // initialize, initialized and session/start: the host is then ready for turns.
  void vono_handshake(StreamProc& sp) {
    // The order matters: initialize, then the initialized notification (no id, so no reply), then
    // session/start. Only the session/start reply is awaited, and it comes after the initialize
    // reply.
    sp.send(rpc(1776000000000001LL, "initialize", {{"clientInfo", {{"name", "tev"}, {"version", "0"}}}}));
    sp.send(Json{{"jsonrpc", "2.0"}, {"method", "initialized"}});
    sp.send(rpc(1776000000000002LL, "session/start",
                {{"commandId", "c0"}, {"sessionId", kSid}, {"workspaceRoot", cwd}, {"permissionProfile", ":ask-me"}}));
    ASSERT_TRUE(sp.wait_line(id_is(1776000000000002LL)));
  }

  // Sends turn/start and waits for the turn's turn/completed; gives the lines of the turn.
  std::vector<Json> vono_turn(StreamProc& sp, int id, const std::string& command, const std::string& text) {
    // Lines before this index belong to earlier turns. wait_line scans only from here, and the
    // returned slice starts at the turn/start reply.
    std::size_t from = sp.out_json().size();
    sp.send(rpc(id, "turn/start",
                {{"commandId", command}, {"sessionId", kSid}, {"input", Json::array({{{"type", "text"}, {"text", text}}})}, {"ifBusy", "queue"}}));
    // On a timeout the failure is recorded with the text, and the partial slice is still returned.
    EXPECT_TRUE(sp.wait_line(method_is("turn/completed"), 15s, from)) << text;
    auto all = sp.out_json();
    return std::vector<Json>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
  }
};

// ---------------------------------------------------------------------------------------
// claude

TEST_F(FakesCheck, ClaudeVersionLine) {
  // proc::run waits for the process to end. The version line is compared exactly, trailing newline
  // included.
  auto r = proc::run({fakes.claude(), "--version"}, {.env = fakes.fake_env(), .timeout = 15s});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok());
  EXPECT_EQ(r->out, "2.1.0 (Claude Code)\n");
}

// Each case sets a scenario, then runs one non-session claude invocation whose stdin holds a
// non-JSON line and an initialize control request. The check gets both the parsed lines and the
// raw stdout.
TEST_F(FakesCheck, ClaudeModelListOverPipes) {
  struct Case {
    const char* name;
    Json scenario;
    std::function<void(const std::vector<Json>&, const std::string&)> check;
  };
  // Keeps only the control_response lines, so the cases ignore other output.
  auto answers = [](const std::vector<Json>& lines) {
    std::vector<Json> out;
    for (const auto& l : lines)
      if (l.value("type", "") == "control_response") out.push_back(l);
    return out;
  };
  // The defaults give two or more models; the scenario switches give an empty list, a different
  // request id, a null response, no answer, or non-JSON output written before the answer.
  std::vector<Case> cases{
      {"default", Json::object(),
       [&](const std::vector<Json>& lines, const std::string&) {
         auto a = answers(lines);
         ASSERT_EQ(a.size(), 1u);
         EXPECT_EQ(a[0]["response"]["request_id"], "tev-model");
         const Json& models = a[0]["response"]["response"]["models"];
         ASSERT_GE(models.size(), 2u);
         EXPECT_EQ(models[0]["value"], "default");
         EXPECT_EQ(models[1]["resolvedModel"], "claude-opus-9");
         EXPECT_EQ(models[1]["supportedEffortLevels"], Json::array({"low", "high"}));
       }},
      {"empty list", {{"claude", {{"models", Json::array()}}}},
       [&](const std::vector<Json>& lines, const std::string&) {
         auto a = answers(lines);
         ASSERT_EQ(a.size(), 1u);
         EXPECT_EQ(a[0]["response"]["response"]["models"], Json::array());
       }},
      {"other request id", {{"claude", {{"models_request_id", "other"}}}},
       [&](const std::vector<Json>& lines, const std::string&) {
         auto a = answers(lines);
         ASSERT_EQ(a.size(), 1u);
         EXPECT_EQ(a[0]["response"]["request_id"], "other");
       }},
      {"null response", {{"claude", {{"models_response_null", true}}}},
       [&](const std::vector<Json>& lines, const std::string&) {
         auto a = answers(lines);
         ASSERT_EQ(a.size(), 1u);
         EXPECT_TRUE(a[0]["response"]["response"].is_null());
       }},
      {"silent", {{"claude", {{"models_silent", true}}}},
       [&](const std::vector<Json>& lines, const std::string&) { EXPECT_TRUE(answers(lines).empty()); }},
      {"noise", {{"claude", {{"models_noise", true}}}},
       [&](const std::vector<Json>& lines, const std::string& out) {
         EXPECT_EQ(answers(lines).size(), 1u);
         EXPECT_NE(out.find("not JSON"), std::string::npos);
         EXPECT_LT(out.find("not JSON"), out.find("control_response"));
       }},
  };
  // These runs are recorded under the "claude-models" key, not under a session id.
  const std::vector<std::string> args{"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
                                      "--no-session-persistence", "--setting-sources", "project"};
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.scenario(c.scenario);
    std::vector<std::string> argv{fakes.claude()};
    argv.insert(argv.end(), args.begin(), args.end());
    // The garbage first line checks that the fake keeps reading after unparseable input. Two input
    // entries are then expected in the record, the first with a false value.
    std::string input = "not json at all\n" + control("tev-model", {{"subtype", "initialize"}}).dump() + "\n";
    auto r = proc::run(argv, {.cwd = state, .env = fakes.fake_env(), .input = input, .timeout = 15s});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->ok()) << "exits 0 on stdin EOF";
    c.check(testsupport::json_lines(r->out), r->out);
    auto recs = fakes.records("claude-models");
    // The records build up across cases within this one test, so the count after case k (from 1)
    // must be k.
    ASSERT_EQ(recs.size(), ++n);
    EXPECT_EQ(recs.back().args(), args);
    EXPECT_EQ(recs.back().cwd(), state);
    ASSERT_EQ(recs.back().in().size(), 2u);
    EXPECT_FALSE(recs.back().in()[0].value);
  }
}

TEST_F(FakesCheck, ClaudeEchoTurnRecordsAndTranscript) {
  auto sp = claude_session();
  // Taken right after the start. The tests poll rec.hooks() and rec.children() until they change,
  // so the record's accessors keep reflecting what the fake writes later.
  auto rec = fakes.records(kSid).back();
  sp->send(user("hello there"));
  auto result = sp->wait_line(type_is("result"));
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["subtype"], "success");
  // nlohmann::json compares the stored double exactly with 0.0012.
  EXPECT_EQ((*result)["total_cost_usd"], 0.0012);
  EXPECT_EQ((*result)["modelUsage"]["fake-model"]["contextWindow"], 200000);

  // Each line is reduced to its type, plus ":subtype" for system lines or ":event-type" for stream
  // events, e.g. "stream_event:content_block_delta". The three text deltas join into the echoed
  // reply.
  std::vector<std::string> shape;
  std::string streamed;
  for (const auto& l : sp->out_json()) {
    std::string t = l.value("type", "");
    if (t == "stream_event") {
      t += ":" + l["event"].value("type", "");
      if (l["event"].contains("delta")) streamed += l["event"]["delta"].value("text", "");
    } else if (t == "system") {
      t += ":" + l.value("subtype", "");
    }
    shape.push_back(t);
  }
  EXPECT_EQ(shape, (std::vector<std::string>{"system:init", "system:status", "stream_event:message_start",
                                             "stream_event:content_block_start", "stream_event:content_block_delta",
                                             "stream_event:content_block_delta", "stream_event:content_block_delta",
                                             "stream_event:content_block_stop", "assistant", "result"}));
  EXPECT_EQ(streamed, "Echo: hello there");

  EXPECT_EQ(rec.pid(), sp->pid()) << "the shell execs the fake: the pid stays";
  EXPECT_EQ(rec.args(), claude_args(kSid));
  EXPECT_EQ(rec.cwd(), cwd);
  EXPECT_EQ(rec.env().at("HOME"), home);
  auto in = rec.in_json();
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0]["message"]["content"], "hello there");

  // The transcript lives under home/.claude/projects/<project_folder(cwd)>/<sid>.jsonl and holds
  // one user line, then one assistant line.
  std::string transcript = home + "/.claude/projects/" + project_folder(cwd) + "/" + kSid + ".jsonl";
  auto lines = testsupport::json_lines(testsupport::read_file(transcript));
  ASSERT_EQ(lines.size(), 2u) << transcript;
  EXPECT_EQ(lines[0]["type"], "user");
  EXPECT_EQ(lines[0]["sessionId"], kSid);
  EXPECT_EQ(lines[0]["cwd"], cwd);
  EXPECT_EQ(lines[0]["message"]["content"], "hello there");
  EXPECT_EQ(lines[1]["type"], "assistant");
  EXPECT_EQ(lines[1]["message"]["model"], "fake-model");
  EXPECT_TRUE(lines[1]["message"].contains("usage"));
}

// "@ask" with bare JSON asks for Bash. A tool name before the JSON picks that tool instead.
// "@askq" asks an AskUserQuestion with two options. The result text shows how each decision
// reached the fake.
TEST_F(FakesCheck, ClaudePermissionRequestsWaitForTheirAnswer) {
  struct Case {
    std::string text, tool;
    Json decision;
    std::string reply;
  };
  Json questions_answer = {{"behavior", "allow"}, {"updatedInput", {{"answers", {{"Which colour?", "Blue"}}}}}};
  std::vector<Case> cases{
      {R"(@ask {"command":"ls"})", "Bash", {{"behavior", "allow"}, {"updatedInput", {{"command", "ls"}}}}, "Permission allowed"},
      {R"(@ask Write {"file_path":"a.txt"})", "Write", {{"behavior", "deny"}, {"message", "not now"}}, "Permission denied: not now"},
      {"@askq", "AskUserQuestion", questions_answer, R"(Answers: {"Which colour?":"Blue"})"},
  };
  auto sp = claude_session();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Output count before the send, so the wait below cannot match a request or result from an
    // earlier case.
    std::size_t from = sp->out_json().size();
    sp->send(user(c.text));
    auto req = sp->wait_line(
        [](const Json& j) {
          return j.value("type", "") == "control_request" && j["request"].value("subtype", "") == "can_use_tool";
        },
        15s, from);
    ASSERT_TRUE(req);
    EXPECT_EQ((*req)["request"]["tool_name"], c.tool);
    if (c.tool == "AskUserQuestion") {
      EXPECT_EQ((*req)["request"]["input"]["questions"][0]["options"].size(), 2u);
    }
    // The request waits: nothing after it until the answer.
    auto before = sp->out_json();
    // The request must still be the newest output line while unanswered.
    EXPECT_EQ(before.back(), *req);
    // The reply echoes the request's own request_id, the id the fake waits on.
    sp->send(Json{{"type", "control_response"},
                  {"response", {{"subtype", "success"}, {"request_id", (*req)["request_id"]}, {"response", c.decision}}}});
    auto result = sp->wait_line(type_is("result"), 15s, from);
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["result"], c.reply);
  }
}

TEST_F(FakesCheck, ClaudeTriggerTurns) {
  // Returns a pointer into lines, which is valid only while the check's vector is alive.
  auto find = [](const std::vector<Json>& lines, const std::function<bool(const Json&)>& pred) -> const Json* {
    for (const auto& l : lines)
      if (pred(l)) return &l;
    return nullptr;
  };
  // Matches content_block_delta stream events whose delta has the given type, e.g.
  // "thinking_delta".
  auto event_delta = [](const std::string& kind) {
    return [kind](const Json& l) {
      return l.value("type", "") == "stream_event" && l["event"].value("type", "") == "content_block_delta" &&
             l["event"]["delta"].value("type", "") == kind;
    };
  };
  struct Case {
    std::string text;
    std::function<void(const std::vector<Json>&)> check;
  };
  std::vector<Case> cases{
      {"@tool",
       [&](const std::vector<Json>& lines) {
         std::string partial;
         for (const auto& l : lines)
           if (event_delta("input_json_delta")(l)) partial += l["event"]["delta"]["partial_json"].get<std::string>();
         const Json* call = find(lines, [](const Json& l) {
           return l.value("type", "") == "assistant" && l["message"]["content"][0].value("type", "") == "tool_use";
         });
         ASSERT_TRUE(call);
         const Json& use = (*call)["message"]["content"][0];
         EXPECT_EQ(use["name"], "Bash");
         EXPECT_EQ(use["input"]["description"], "List");
         EXPECT_EQ(Json::parse(partial), use["input"]) << "the streamed pieces join to the input";
         EXPECT_TRUE(find(lines, type_is("tool_progress")));
         // The tool result comes back as a user line whose first content entry names the tool_use
         // id.
         EXPECT_TRUE(find(lines, [&](const Json& l) {
           return l.value("type", "") == "user" && l["message"]["content"][0]["tool_use_id"] == use["id"];
         }));
       }},
      {"@think",
       [&](const std::vector<Json>& lines) {
         EXPECT_TRUE(find(lines, event_delta("thinking_delta")));
         EXPECT_TRUE(find(lines, subtype_is("system", "thinking_tokens")));
       }},
      {"@rate",
       [&](const std::vector<Json>& lines) {
         const Json* rate = find(lines, type_is("rate_limit_event"));
         ASSERT_TRUE(rate);
         EXPECT_EQ((*rate)["rate_limit_info"]["unifiedWindows"]["seven_day"]["utilization"], 0.42);
       }},
      {"@bg 100",
       [&](const std::vector<Json>& lines) {
         const Json* task = find(lines, subtype_is("system", "task_started"));
         ASSERT_TRUE(task);
         EXPECT_EQ((*task)["is_backgrounded"], true);
         const Json* listed = find(lines, subtype_is("system", "background_tasks_changed"));
         ASSERT_TRUE(listed);
         EXPECT_EQ((*listed)["tasks"][0]["task_id"], (*task)["task_id"]);
       }},
  };
  // One session serves every case in turn. Every trigger turn still ends with a result echoing its
  // text.
  auto sp = claude_session();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::size_t from = sp->out_json().size();
    sp->send(user(c.text));
    auto result = sp->wait_line(type_is("result"), 15s, from);
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["result"], "Echo: " + c.text);
    auto all = sp->out_json();
    c.check(std::vector<Json>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end()));
  }
  // No starting index, so the completion may already have arrived while later cases ran.
  auto completed = sp->wait_line([](const Json& l) {
    return l.value("subtype", "") == "task_notification" && l.value("status", "") == "completed";
  });
  EXPECT_TRUE(completed) << "@bg 100 completes its task later";

  // A task moved to the background and stopped through control requests.
  sp->send(control("tev-00000001", {{"subtype", "background_tasks"}, {"tool_use_id", "toolu_77"}}));
  auto moved = sp->wait_line([](const Json& l) {
    return l.value("subtype", "") == "task_started" && l.value("tool_use_id", "") == "toolu_77";
  });
  ASSERT_TRUE(moved);
  sp->send(control("tev-00000002", {{"subtype", "stop_task"}, {"task_id", (*moved)["task_id"]}}));
  auto killed = sp->wait_line([&](const Json& l) {
    return l.value("subtype", "") == "task_notification" && l["task_id"] == (*moved)["task_id"];
  });
  ASSERT_TRUE(killed);
  EXPECT_EQ((*killed)["status"], "killed");

  // Run last, because @crash ends the process with code 1 and a "crashed" message on stderr.
  sp->send(user("@crash"));
  EXPECT_EQ(sp->wait_exit(), 1);
  EXPECT_NE(sp->err().find("crashed"), std::string::npos);
}

TEST_F(FakesCheck, ClaudeControlAnswerSwitches) {
  // The scenario delays apply_flag_settings by 1500 ms, answers set_model with an error and never
  // answers stop_task. The other three control requests keep their default answers.
  fakes.scenario({{"claude",
                   {{"control",
                     {{"apply_flag_settings", {{"delay_ms", 1500}}},
                      {"set_model", {{"answer", "error"}, {"error", "bad model"}}},
                      {"stop_task", "never"}}}}}});
  auto sp = claude_session();
  // All six requests are sent before any answer is read, so the fake gets them while the delayed
  // one is still pending.
  sp->send(control("tev-aaaaaaaa", {{"subtype", "apply_flag_settings"}, {"settings", {{"effortLevel", "high"}}}}));
  sp->send(control("tev-bbbbbbbb", {{"subtype", "set_model"}, {"model", "opus"}}));
  sp->send(control("tev-cccccccc", {{"subtype", "stop_task"}, {"task_id", "t1"}}));
  sp->send(control("tev-dddddddd", {{"subtype", "get_task_output"}, {"task_id", "t1"}}));
  sp->send(control("tev-eeeeeeee", {{"subtype", "cancel_async_message"}, {"message_uuid", "0b7c3f1e-0000-4000-8000-000000000000"}}));
  sp->send(control("tev-ffffffff", {{"subtype", "mcp_status"}}));

  auto output = sp->wait_line(answer_to("tev-dddddddd"));
  ASSERT_TRUE(output);
  EXPECT_EQ((*output)["response"]["subtype"], "success");
  const Json& r = (*output)["response"]["response"];
  EXPECT_TRUE(r["output"].is_string());
  EXPECT_EQ(r["truncated"], false);
  // total_bytes must equal the byte length of the returned output string.
  EXPECT_EQ(r["total_bytes"], r["output"].get<std::string>().size());

  auto err = sp->wait_line(answer_to("tev-bbbbbbbb"));
  ASSERT_TRUE(err);
  EXPECT_EQ((*err)["response"]["subtype"], "error");
  EXPECT_EQ((*err)["response"]["error"], "bad model");

  auto cancelled = sp->wait_line(answer_to("tev-eeeeeeee"));
  ASSERT_TRUE(cancelled);
  // The default answer to get_task_output is a success with a string output and no truncation.
  EXPECT_EQ((*cancelled)["response"]["response"]["cancelled"], false) << "nothing was queued";

  auto unknown = sp->wait_line(answer_to("tev-ffffffff"));
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown)["response"]["subtype"], "error");

  // The delayed answer arrives after the ones sent later; the never-answered one stays silent.
  ASSERT_TRUE(sp->wait_line(answer_to("tev-aaaaaaaa")));
  // A snapshot taken once the delayed answer is seen. pos gives -1 for an answer that is absent,
  // so stop_task still has no answer at this point.
  auto lines = sp->out_json();
  auto pos = [&](const std::string& id) {
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (answer_to(id)(lines[i])) return static_cast<long>(i);
    return -1L;
  };
  EXPECT_GT(pos("tev-aaaaaaaa"), pos("tev-dddddddd"));
  EXPECT_EQ(pos("tev-cccccccc"), -1);
}

TEST_F(FakesCheck, ClaudeInterruptEndsTheRunningTurnAndQueuedMessagesCanBeWithdrawn) {
  auto sp = claude_session();
  // The first stream_event shows the slow turn is running, so the next user line is queued behind
  // it rather than started.
  sp->send(user("@slow 500 long work"));
  ASSERT_TRUE(sp->wait_line([](const Json& j) { return j.value("type", "") == "stream_event"; }));
  const std::string queued = "0b7c3f1e-1111-4111-8111-111111111111";
  sp->send(user("queued words", queued));
  // The withdrawal names the queued line by the uuid it was sent with.
  sp->send(control("tev-11111111", {{"subtype", "cancel_async_message"}, {"message_uuid", queued}}));
  auto cancel = sp->wait_line(answer_to("tev-11111111"));
  ASSERT_TRUE(cancel);
  EXPECT_EQ((*cancel)["response"]["response"]["cancelled"], true);

  // The interrupt is acknowledged as a control success. The running turn then ends with an
  // error_during_execution result.
  sp->send(control("tev-x-1765000000000", {{"subtype", "interrupt"}}));
  auto ack = sp->wait_line(answer_to("tev-x-1765000000000"));
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["response"]["subtype"], "success");
  auto ended = sp->wait_line(type_is("result"));
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["subtype"], "error_during_execution");

  // A later turn still works. The scan after it checks that the withdrawn message never produced a
  // result.
  std::size_t from = sp->out_json().size();
  sp->send(user("next"));
  auto next = sp->wait_line(type_is("result"), 15s, from);
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["result"], "Echo: next");
  for (const auto& l : sp->out_json())
    if (l.value("type", "") == "result") {
      EXPECT_NE(l.value("result", ""), "Echo: queued words");
    }
}

TEST_F(FakesCheck, ClaudeInjectionAndMetaDirectives) {
  auto sp = claude_session();
  auto rec = fakes.records(kSid).back();
  // The raw line must reach stdout byte for byte, with a newline after it, so the fake must not
  // re-encode it.
  const std::string verbatim = R"({"type":"system","subtype":"noise","text":"\ud800"})";
  fakes.inject_raw(kSid, verbatim);
  ASSERT_TRUE(testsupport::wait_until([&] { return sp->out().find(verbatim + "\n") != std::string::npos; }));

  const std::string half = R"({"subtype":"half_line","type":"system"})";
  // The line is written in two parts, 2000 ms apart: first the first 16 bytes ({"subtype":"half),
  // then the rest with its newline.
  fakes.inject(kSid, {{"fake", "raw"}, {"text", half + "\n"}, {"split", 16}, {"ms", 2000}});
  std::string seen;
  ASSERT_TRUE(testsupport::wait_until([&] {
    seen = sp->out();
    return seen.find(half.substr(0, 16)) != std::string::npos;
  }));
  // While the output still ends with those 16 bytes, the rest of the line has not been written
  // yet.
  EXPECT_EQ(seen.substr(seen.size() - 16), half.substr(0, 16)) << "the first part has no newline yet";
  ASSERT_TRUE(sp->wait_line(subtype_is("system", "half_line")));

  fakes.inject(kSid, {{"fake", "stderr"}, {"text", "something went wrong"}});
  // The stderr directive adds one newline, and nothing else appears on stderr.
  ASSERT_TRUE(testsupport::wait_until([&] { return sp->err() == "something went wrong\n"; }));

  // The spawned command is recorded as a child of the fake, and it must be alive.
  fakes.inject(kSid, {{"fake", "spawn"}, {"cmd", "sleep 600"}});
  ASSERT_TRUE(testsupport::wait_until([&] { return rec.children().size() == 1; }));
  pid_t child = rec.children()[0];
  EXPECT_TRUE(running(child));

  // The exit directive ends the fake with the given code while the spawned child keeps running.
  fakes.inject(kSid, {{"fake", "exit"}, {"code", 3}});
  EXPECT_EQ(sp->wait_exit(), 3);
  EXPECT_TRUE(running(child)) << "the child outlives the fake";
  fakes.kill_all();
  // kill with a negative pid and signal 0 probes the process group whose id is child. It fails
  // once no process of that group remains.
  EXPECT_TRUE(testsupport::wait_until([&] { return ::kill(-child, 0) != 0; })) << "the whole group is gone";
}

TEST_F(FakesCheck, ClaudeSignalsAndStartFailures) {
  {
    SCOPED_TRACE("SIGTERM ends the fake with 0 and is recorded");
    auto sp = claude_session();
    sp->signal(SIGTERM);
    EXPECT_EQ(sp->wait_exit(), 0);
    EXPECT_EQ(fakes.records(kSid).back().signals(), std::vector<std::string>{"SIGTERM"});
  }
  {
    SCOPED_TRACE("ignore_sigterm keeps it running");
    fakes.scenario({{"ignore_sigterm", true}});
    auto sp = claude_session();
    auto rec = fakes.records(kSid).back();
    sp->signal(SIGTERM);
    ASSERT_TRUE(testsupport::wait_until([&] { return rec.signals().size() == 1; }));
    sp->send(user("still here"));
    ASSERT_TRUE(sp->wait_line(type_is("result")));
    sp->signal(SIGKILL);
    // A death by signal is reported by wait_exit as the negated signal number.
    EXPECT_EQ(sp->wait_exit(), -SIGKILL);
  }
  {
    SCOPED_TRACE("stderr_then_exit");
    fakes.scenario({{"stderr_then_exit", "API key expired"}});
    auto sp = claude_session();
    // The process fails on its own, before any input: exit code 1 and the scenario's text on
    // stderr.
    EXPECT_EQ(sp->wait_exit(), 1);
    EXPECT_EQ(sp->err(), "API key expired\n");
  }
}

TEST_F(FakesCheck, ClaudeHooksRunFromTheSettingsFile) {
  // The file is written to state/hooks.json, the --settings path in claude_args. hook() builds one
  // matcher entry holding one command hook with a 5-second timeout. Each command drains its stdin
  // before printing.
  fakes.scenario({{"hooks", true}});
  auto hook = [](const std::string& cmd) { return Json::array({{{"hooks", Json::array({{{"type", "command"}, {"command", cmd}, {"timeout", 5}}})}}}); };
  testsupport::write_file(state + "/hooks.json",
                          Json{{"hooks",
                                {{"SessionStart", hook(R"(cat >/dev/null; printf '{"ppid":%s}' "$PPID")")},
                                 {"UserPromptSubmit", hook("cat >/dev/null; echo '{}'")},
                                 {"Stop", hook("cat >/dev/null; echo '{}'")}}}}
                              .dump());
  auto sp = claude_session();
  auto rec = fakes.records(kSid).back();
  sp->send(user("hi"));
  ASSERT_TRUE(sp->wait_line(type_is("result")));
  // One hook fires at startup, then one on prompt submit and one on stop around the single turn:
  // three records in that order.
  ASSERT_TRUE(testsupport::wait_until([&] { return rec.hooks().size() == 3; }));
  auto hooks = rec.hooks();
  EXPECT_EQ(hooks[0]["event"], "SessionStart");
  EXPECT_EQ(hooks[1]["event"], "UserPromptSubmit");
  EXPECT_EQ(hooks[2]["event"], "Stop");
  const Json& body = hooks[0]["body"];
  EXPECT_EQ(body["session_id"], kSid);
  EXPECT_EQ(body["hook_event_name"], "SessionStart");
  EXPECT_EQ(body["source"], "startup");
  EXPECT_EQ(body["cwd"], cwd);
  EXPECT_EQ(body["transcript_path"], home + "/.claude/projects/" + project_folder(cwd) + "/" + kSid + ".jsonl");
  // The SessionStart command prints its own $PPID, which must equal the fake's pid. The hook is
  // therefore run as a direct child of the fake.
  EXPECT_EQ(hooks[0]["stdout"], "{\"ppid\":" + std::to_string(rec.pid()) + "}") << "$PPID of the hook is the fake";
  EXPECT_EQ(hooks[1]["body"]["prompt"], "hi");

  // A hook directive runs any configured event with the given body over the defaults.
  fakes.inject(kSid, {{"fake", "hook"}, {"event", "Stop"}, {"body", {{"stop_hook_active", true}}}});
  // The directive's body is merged over the default fields: the injected stop_hook_active appears
  // and session_id is kept.
  ASSERT_TRUE(testsupport::wait_until([&] { return rec.hooks().size() == 4; }));
  EXPECT_EQ(rec.hooks()[3]["body"]["stop_hook_active"], true);
  EXPECT_EQ(rec.hooks()[3]["body"]["session_id"], kSid);
}

TEST_F(FakesCheck, ClaudeTerminalModeWritesItsSessionFile) {
  proc::SpawnOptions so;
  so.cwd = cwd;
  so.env = fakes.fake_env();
  // Without -p the fake runs in terminal mode. It is spawned directly, so its pid names the
  // session file.
  auto pid = proc::spawn({fakes.claude(), "--session-id", kSid}, so);
  ASSERT_TRUE(pid);
  std::string file = home + "/.claude/sessions/" + std::to_string(*pid) + ".json";
  ASSERT_TRUE(testsupport::wait_until([&] { return !testsupport::json_lines(testsupport::read_file(file)).empty(); }));
  auto j = testsupport::json_lines(testsupport::read_file(file))[0];
  EXPECT_EQ(j["sessionId"], kSid);
  EXPECT_EQ(j["cwd"], cwd);
  ::kill(*pid, SIGTERM);
  int st = 0;
  ::waitpid(*pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_FALSE(testsupport::exists(file)) << "removed on SIGTERM";
}

// ---------------------------------------------------------------------------------------
// vono

TEST_F(FakesCheck, VonoUsageReportAndSwitches) {
  // Each call reruns the usage command with the fake environment plus VONO_NO_AUTO_UPDATE. The
  // test checks that this variable reaches the recorded environment.
  auto usage = [&] {
    proc::Env env = fakes.fake_env();
    env.set("VONO_NO_AUTO_UPDATE", "1");
    return proc::run({fakes.vono(), "usage", "--json"}, {.env = env, .timeout = 15s});
  };
  auto r = usage();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok());
  auto report = testsupport::json_lines(r->out);
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0]["allowance"]["weekly"]["usedPercent"], 42.5);
  EXPECT_TRUE(report[0]["allowance"]["window"]["resetsAtMs"].is_number());
  EXPECT_EQ(fakes.records("vono-usage").back().env().at("VONO_NO_AUTO_UPDATE"), "1");

  fakes.scenario({{"vono", {{"usage_exit", 1}}}});
  r = usage();
  // code is optional, so it is checked for presence before being compared with 1.
  ASSERT_TRUE(r && r->code);
  EXPECT_EQ(*r->code, 1);
  EXPECT_EQ(testsupport::json_lines(r->out).size(), 1u) << "prints valid JSON before exiting 1";

  fakes.scenario({{"vono", {{"usage_no_allowance", true}}}});
  r = usage();
  ASSERT_TRUE(r);
  EXPECT_FALSE(testsupport::json_lines(r->out).at(0).contains("allowance"));

  Json a = {{"allowance", {{"asOfMs", 1}, {"weekly", {{"usedPercent", 1}, {"resetsAtMs", 1000}}}}}};
  Json b = {{"allowance", {{"asOfMs", 2}, {"weekly", {{"usedPercent", 2}, {"resetsAtMs", 2000}}}}}};
  fakes.scenario({{"vono", {{"usage_sequence", Json::array({a, b})}}}});
  // The sequence is indexed by the start counter: this is the fifth start.
  std::vector<Json> got;
  // Three runs come before this loop, so it makes starts four and five. Both must print b, and
  // five records are checked below.
  for (int i = 0; i < 2; ++i) got.push_back(testsupport::json_lines(usage()->out).at(0));
  EXPECT_EQ(got[0], b);
  EXPECT_EQ(got[1], b);
  EXPECT_EQ(fakes.records("vono-usage").size(), 5u);
}

TEST_F(FakesCheck, VonoUsageHangEndsOnSigterm) {
  // The hang is long enough to outlast the test's signal, so only SIGTERM can end the run.
  fakes.scenario({{"vono", {{"usage_hang_ms", 20000}}}});
  proc::SpawnOptions so;
  so.env = fakes.fake_env();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  so.stdout_fd = fds[1];
  auto pid = proc::spawn({fakes.vono(), "usage", "--json"}, so);
  ::close(fds[1]);
  ASSERT_TRUE(pid);
  // Waiting for the record makes sure the signal goes to a fake that has already started.
  auto rec = fakes.wait_record("vono-usage");
  ASSERT_TRUE(rec);
  ::kill(*pid, SIGTERM);
  int st = 0;
  ::waitpid(*pid, &st, 0);
  char buf[64];
  EXPECT_EQ(::read(fds[0], buf, sizeof buf), 0) << "nothing printed";
  ::close(fds[0]);
  // A normal exit, not a death by signal, with SIGTERM recorded as received.
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_EQ(rec->signals(), std::vector<std::string>{"SIGTERM"});
}

TEST_F(FakesCheck, VonoModelListOverPipes) {
  struct Case {
    const char* name;
    bool with_model;
    Json scenario;
    std::vector<std::string> sources;  // of the two model/list answers; "-" for no answer
    std::size_t models;
  };
  // With --model, answers come from "providerCatalog"; without it, from "cache". "catalog later"
  // gives cache first, then providerCatalog. "silent" answers neither request.
  std::vector<Case> cases{
      {"hint start", false, Json::object(), {"cache", "cache"}, 2},
      {"catalog start", true, Json::object(), {"providerCatalog", "providerCatalog"}, 2},
      {"never catalog", true, {{"vono", {{"models_never_catalog", true}}}}, {"cache", "cache"}, 2},
      {"catalog later", true, {{"vono", {{"models_catalog_after", 1}}}}, {"cache", "providerCatalog"}, 2},
      {"empty", true, {{"vono", {{"models_empty", true}}}}, {"providerCatalog", "providerCatalog"}, 0},
      {"silent", true, {{"vono", {{"models_silent", true}}}}, {"-", "-"}, 0},
  };
  std::string doc = state + "/vono-doc";
  std::filesystem::create_directories(doc);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.scenario(c.scenario);
    std::vector<std::string> argv{fakes.vono(), "serve", "--provider", "meta", "--contributor-mode", "off", "-c",
                                  "managed_hooks_path=\"" + doc + "/no-hooks.json\""};
    if (c.with_model) argv.insert(argv.end(), {"--model", "vono-swift-2"});
    // A one-shot stdin: initialize, the initialized notification, then two model/list requests.
    // End of input ends the run.
    std::string input = rpc(1, "initialize", {{"clientInfo", {{"name", "tev"}, {"version", "0"}}}, {"capabilities", Json::object()}}).dump() +
                        "\n" + Json{{"jsonrpc", "2.0"}, {"method", "initialized"}, {"params", Json::object()}}.dump() + "\n" +
                        rpc(2, "model/list", Json::object()).dump() + "\n" + rpc(3, "model/list", Json::object()).dump() + "\n";
    proc::Env env = fakes.fake_env();
    // XDG_DATA_HOME and the working directory both point at doc, kept apart from the session state
    // directory.
    env.set("XDG_DATA_HOME", doc).set("VONO_NO_AUTO_UPDATE", "1");
    auto r = proc::run(argv, {.cwd = doc, .env = env, .input = input, .timeout = 15s});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->ok());
    auto lines = testsupport::json_lines(r->out);
    ASSERT_FALSE(lines.empty());
    // The initialize reply must be the first stdout line, with an empty result and nothing before
    // it.
    EXPECT_EQ(lines[0], Json({{"jsonrpc", "2.0"}, {"id", 1}, {"result", Json::object()}}));
    for (int id : {2, 3}) {
      std::string source = "-";
      std::size_t models = 0;
      // The last line answering the id wins. With no answer, source stays "-" and models stays 0.
      for (const auto& l : lines)
        if (id_is(id)(l)) {
          source = l["result"]["source"];
          models = l["result"]["models"].size();
          if (models) {
            EXPECT_EQ(l["result"]["models"][0]["modelId"], "vono-swift-2");
          }
        }
      EXPECT_EQ(source, c.sources[static_cast<std::size_t>(id - 2)]) << "request " << id;
      EXPECT_EQ(models, c.models);
    }
  }
}

TEST_F(FakesCheck, VonoDefaultTurnNotifications) {
  auto sp = vono_session();
  auto rec = fakes.records(kSid).back();
  // The handshake is done by hand here, unlike the other vono tests, so the initialize and
  // session/start replies can be checked.
  sp->send(rpc(1776000000000001LL, "initialize", {{"clientInfo", {{"name", "tev"}, {"version", "0"}}}}));
  auto init = sp->wait_line(id_is(1776000000000001LL));
  ASSERT_TRUE(init);
  EXPECT_EQ((*init)["result"], Json::object());
  sp->send(Json{{"jsonrpc", "2.0"}, {"method", "initialized"}});
  sp->send(rpc(1776000000000002LL, "session/start",
               {{"commandId", "c0"}, {"sessionId", kSid}, {"workspaceRoot", cwd}, {"permissionProfile", ":ask-me"}}));
  auto started = sp->wait_line(id_is(1776000000000002LL));
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["result"]["session"]["modelId"], "vono-swift-2");
  // For the ":ask-me" profile sent above, the session reports approval mode "ask".
  EXPECT_EQ((*started)["result"]["session"]["approvalMode"]["mode"], "ask");

  // turn[0] is the turn/start reply and turn[1] the first notification.
  auto turn = vono_turn(*sp, 3, "cmd-1", "hello");
  ASSERT_FALSE(turn.empty());
  EXPECT_EQ(turn[0], Json({{"jsonrpc", "2.0"}, {"id", 3}, {"result", Json::object()}}));
  std::vector<std::string> methods;
  std::string streamed;
  // Notifications are collected up to turn/completed, which stops the scan. Every notification
  // before it must carry emittedAtMs. Only item/delta lines with field "text" add to the streamed
  // reply.
  for (const auto& l : turn) {
    if (!l.contains("method")) continue;
    methods.push_back(l["method"]);
    if (methods.back() == "turn/completed") break;
    EXPECT_TRUE(l["emittedAtMs"].is_number());
    if (l["method"] == "item/delta" && l["params"]["field"] == "text") streamed += l["params"]["delta"].get<std::string>();
  }
  // The expected order has one item/delta in the second item and three in the third. Those three
  // deltas join into "Echo: hello".
  std::vector<std::string> expected{"turn/started", "item/completed", "item/started", "item/delta", "item/completed",
                                    "item/started"};
  for (std::size_t i = 0; i < 3; ++i) expected.push_back("item/delta");
  for (const char* m : {"item/completed", "session/contextUsage", "session/statusChanged", "usage/changed",
                        "session/tokenUsage", "turn/completed"})
    expected.push_back(m);
  EXPECT_EQ(methods, expected);
  EXPECT_EQ(streamed, "Echo: hello");
  EXPECT_EQ(turn[1]["params"]["commandId"], "cmd-1");
  EXPECT_EQ(turn[2]["params"]["item"]["text"], "hello");
  auto done = std::find_if(turn.begin(), turn.end(), method_is("turn/completed"));
  EXPECT_EQ((*done)["params"]["terminal"], "completed");

  // A command id seen before is the same turn: answered, not run again.
  sp->send(rpc(4, "turn/start", {{"commandId", "cmd-1"}, {"sessionId", kSid}, {"input", Json::array({{{"type", "text"}, {"text", "hello"}}})}, {"ifBusy", "queue"}}));
  ASSERT_TRUE(sp->wait_line(id_is(4)));
  vono_turn(*sp, 5, "cmd-2", "again");
  std::vector<std::string> commands;
  for (const auto& l : sp->out_json())
    if (method_is("turn/started")(l)) commands.push_back(l["params"]["commandId"]);
  EXPECT_EQ(commands, (std::vector<std::string>{"cmd-1", "cmd-2"}));

  EXPECT_EQ(rec.pid(), sp->pid());
  // readlink does not null-terminate, so the string is built from the returned length. fd 1 must
  // resolve to the session's output file, not a pipe.
  char link[4096];
  ssize_t n = ::readlink(("/proc/" + std::to_string(sp->pid()) + "/fd/1").c_str(), link, sizeof link);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(link, static_cast<std::size_t>(n)), sp->out_path()) << "fd 1 is the session's .out file";
  auto env = rec.env();
  // TEV_SESSION comes from vono_session. TEV_STATE_DIR is absent because the cleared environment
  // drops everything not set there.
  EXPECT_EQ(env.at("TEV_SESSION"), kSid);
  EXPECT_EQ(env.count("TEV_STATE_DIR"), 0u);
}

TEST_F(FakesCheck, VonoApprovalInterruptUnqueueCompactAndFailure) {
  auto sp = vono_session();
  vono_handshake(*sp);

  // @ask: the fake's own request (id 7) waits for approval/decide.
  std::size_t from = sp->out_json().size();
  // "@ask" makes the fake send its own JSON-RPC request, with id 7, and hold the turn.
  sp->send(rpc(10, "turn/start", {{"commandId", "cmd-ask"}, {"sessionId", kSid}, {"input", Json::array({{{"type", "text"}, {"text", "@ask"}}})}, {"ifBusy", "queue"}}));
  auto request = sp->wait_line(method_is("approval/request"), 15s, from);
  ASSERT_TRUE(request);
  EXPECT_EQ((*request)["id"], 7);
  const Json& p = (*request)["params"];
  EXPECT_EQ(p["toolName"], "bash");
  EXPECT_EQ(p["availableChoices"][0]["choiceId"], "allow_once");
  // Two steps are needed: a plain reply to the fake's request id 7, then approval/decide with the
  // approvalId and currentRequirementId taken from the request.
  sp->send(Json{{"jsonrpc", "2.0"}, {"id", 7}, {"result", Json::object()}});
  sp->send(rpc(11, "approval/decide", {{"commandId", "d1"}, {"sessionId", kSid}, {"approvalId", p["approvalId"]}, {"choiceId", "allow_once"}, {"requirementId", p["currentRequirementId"]}}));
  auto resolved = sp->wait_line(method_is("approval/resolved"), 15s, from);
  ASSERT_TRUE(resolved);
  EXPECT_EQ((*resolved)["params"]["policyResult"], "allow");
  auto done = sp->wait_line(method_is("turn/completed"), 15s, from);
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["params"]["terminal"], "completed");
  bool reply_recorded = false;
  // The fake's recorded stdin must contain the reply to its id-7 request.
  for (const auto& l : fakes.records(kSid).back().in_json())
    if (l.value("id", Json()) == 7 && l.contains("result")) reply_recorded = true;
  EXPECT_TRUE(reply_recorded);

  // A queued turn is withdrawn, the running one interrupted.
  from = sp->out_json().size();
  // turn/started shows the slow turn is running, so the next turn/start is queued behind it.
  sp->send(rpc(12, "turn/start", {{"commandId", "cmd-slow"}, {"sessionId", kSid}, {"input", Json::array({{{"type", "text"}, {"text", "@slow 300 long"}}})}, {"ifBusy", "queue"}}));
  ASSERT_TRUE(sp->wait_line(method_is("turn/started"), 15s, from));
  sp->send(rpc(13, "turn/start", {{"commandId", "cmd-queued"}, {"sessionId", kSid}, {"input", Json::array({{{"type", "text"}, {"text", "later"}}})}, {"ifBusy", "queue"}}));
  // turn/unqueue names the queued turn by its commandId as turnId. It gets a reply under the
  // string id, then a turn/unqueued notification.
  sp->send(rpc("tev-12345678", "turn/unqueue", {{"commandId", "u1"}, {"sessionId", kSid}, {"turnId", "cmd-queued"}}));
  ASSERT_TRUE(sp->wait_line(id_is("tev-12345678"), 15s, from));
  auto unqueued = sp->wait_line(method_is("turn/unqueued"), 15s, from);
  ASSERT_TRUE(unqueued);
  EXPECT_EQ((*unqueued)["params"]["commandId"], "cmd-queued");
  // Interrupting the running turn ends it with terminal "cancelled".
  sp->send(rpc(14, "turn/interrupt", {{"commandId", "i1"}, {"sessionId", kSid}}));
  auto cancelled = sp->wait_line(method_is("turn/completed"), 15s, from);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ((*cancelled)["params"]["terminal"], "cancelled");

  from = sp->out_json().size();
  sp->send(rpc(15, "session/compact", {{"commandId", "k1"}, {"sessionId", kSid}}));
  auto compaction = sp->wait_line(method_is("item/completed"), 15s, from);
  ASSERT_TRUE(compaction);
  EXPECT_EQ((*compaction)["params"]["item"]["kind"], "compaction");

  // The text after "@fail" becomes the failure reason of the turn's turn/completed.
  auto failed = vono_turn(*sp, 16, "cmd-fail", "@fail quota exhausted");
  auto end = std::find_if(failed.begin(), failed.end(), method_is("turn/completed"));
  ASSERT_NE(end, failed.end());
  EXPECT_EQ((*end)["params"]["terminal"], "failed");
  EXPECT_EQ((*end)["params"]["reason"], "quota exhausted");

  sp->send(rpc("tev-87654321", "session/setReasoningEffort", {{"commandId", "e1"}, {"sessionId", kSid}, {"reasoningEffort", "high"}}));
  auto effort = sp->wait_line(id_is("tev-87654321"));
  ASSERT_TRUE(effort);
  EXPECT_EQ((*effort)["result"], Json::object());

  // The withdrawn turn must never have started.
  for (const auto& l : sp->out_json())
    if (method_is("turn/started")(l)) {
      EXPECT_NE(l["params"]["commandId"], "cmd-queued");
    }
}

TEST_F(FakesCheck, VonoToolTriggers) {
  struct Case {
    std::string text, tool;
    std::function<void(const Json& item)> check;
  };
  // Each trigger must yield a completed toolCall item of the given tool. "@spawn sleep 600" checks
  // nothing in its item but leaves a child behind.
  std::vector<Case> cases{
      {"@tool", "bash", [](const Json& item) { EXPECT_EQ(item["visibleOutput"], R"({"output":"out","exit_code":2})"); }},
      {"@edit", "edit_file",
       [](const Json& item) {
         std::string out = item["visibleOutput"];
         EXPECT_EQ(out.rfind("edited ", 0), 0u);
         EXPECT_NE(out.find("\nchanged lines: 12-14, 30\n@@"), std::string::npos);
       }},
      {"@write", "write_file", [](const Json& item) { EXPECT_NE(item["args"].get<std::string>().find("file_path"), std::string::npos); }},
      {"@spawn sleep 600", "bash", [](const Json&) {}},
  };
  auto sp = vono_session();
  vono_handshake(*sp);
  // Turn ids and command ids count up from 20, one per case. The context turn after the loop takes
  // the next id.
  int id = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto turn = vono_turn(*sp, id, "cmd-" + std::to_string(id), c.text);
    ++id;
    auto item = std::find_if(turn.begin(), turn.end(), [](const Json& l) {
      return method_is("item/completed")(l) && l["params"]["item"]["kind"] == "toolCall";
    });
    ASSERT_NE(item, turn.end());
    const Json& it = (*item)["params"]["item"];
    EXPECT_EQ(it["tool"], c.tool);
    EXPECT_EQ(it["status"], "completed");
    c.check(it);
  }
  // Only the @spawn case starts a process, so exactly one child is recorded, still alive after its
  // turn.
  auto children = fakes.records(kSid).back().children();
  ASSERT_EQ(children.size(), 1u);
  EXPECT_TRUE(running(children[0]));

  auto ctx = vono_turn(*sp, id, "cmd-ctx", "@ctx 150000");
  // The number after "@ctx" is reported as usedTokens in session/contextUsage.
  auto usage = std::find_if(ctx.begin(), ctx.end(), method_is("session/contextUsage"));
  ASSERT_NE(usage, ctx.end());
  EXPECT_EQ((*usage)["params"]["usedTokens"], 150000);
}

TEST_F(FakesCheck, VonoHandshakeAndErrorSwitches) {
  struct Case {
    const char* name;
    Json scenario;
    std::function<void(StreamProc&)> check;
  };
  // "notification" answers session/resume only with a session/started notification. "error" fails
  // it with "boom". "errors" maps a method name to the error message it replies with.
  std::vector<Case> cases{
      {"notification", {{"vono", {{"start", "notification"}}}},
       [](StreamProc& sp) {
         auto note = sp.wait_line(method_is("session/started"));
         ASSERT_TRUE(note);
         EXPECT_EQ((*note)["params"]["session"]["modelId"], "vono-swift-2");
       }},
      {"error", {{"vono", {{"start", "error"}}}},
       [](StreamProc& sp) {
         auto reply = sp.wait_line(id_is(2));
         ASSERT_TRUE(reply);
         EXPECT_EQ((*reply)["error"]["message"], "boom");
       }},
      {"scripted error", {{"vono", {{"errors", {{"session/resume", "no such session"}}}}}},
       [](StreamProc& sp) {
         auto reply = sp.wait_line(id_is(2));
         ASSERT_TRUE(reply);
         EXPECT_EQ((*reply)["error"]["message"], "no such session");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.scenario(c.scenario);
    // A new host per case. vono_session's start count makes it wait for this case's record despite
    // the shared kSid.
    auto sp = vono_session();
    sp->send(rpc(1, "initialize", {{"clientInfo", {{"name", "tev"}, {"version", "0"}}}}));
    // Sent right after initialize, with no initialized notification and no wait between them.
    sp->send(rpc(2, "session/resume", {{"commandId", "c0"}, {"sessionId", kSid}, {"excludeItems", true}, {"permissionProfile", ":unrestricted"}}));
    c.check(*sp);
    if (std::string(c.name) == "notification") {
      // The reply to id 3 serves as a barrier. Once it is seen, the full output is scanned for any
      // id-2 reply.
      sp->send(rpc(3, "initialize", Json::object()));
      ASSERT_TRUE(sp->wait_line(id_is(3)));
      for (const auto& l : sp->out_json()) EXPECT_FALSE(id_is(2)(l)) << "only the notification answers";
    }
  }
}

}  // namespace
