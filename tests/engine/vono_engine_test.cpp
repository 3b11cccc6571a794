// A second-agent session in the engine with a live fake host: the handshake, messages sent
// through the engine, an approval shown on the live record and answered through the
// runner's agent, an interrupt, a local command and a control request with its reply.
#include "engine/sessions.hpp"

#include "frame/util.hpp"
#include "housekeeping/close_idle.hpp"
#include "support/fakes.hpp"
#include "support/tmp.hpp"
#include "transcripts/transcripts.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

namespace {

using json::Value;
using testsupport::Fakes;
using testsupport::Json;
using testsupport::StreamProc;
using testsupport::TempDir;
using namespace std::chrono_literals;

// Session id given to the fake host through TEV_SESSION and key of its live record.
const std::string kSid = "0190aaaa-bbbb-7ccc-8ddd-000000000001";

class VonoEngine : public testing::Test {
 protected:
  TempDir tmp;
  std::string home = tmp / "home";
  std::string state = tmp / "state";
  std::string hooks = state + "/hooks.json";
  Fakes fakes{home, tmp / "fakebin"};
  std::unique_ptr<StreamProc> host;
  // Optional so VonoRelease can move the engine into the process-wide slot and empty it here.
  std::optional<sessions::Engine> engine;

  void SetUp() override {
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(state + "/stream");
    host = std::make_unique<StreamProc>(state + "/stream", kSid);
    ASSERT_TRUE(host->start({fakes.vono(), "serve", "--provider", "meta", "--contributor-mode", "off",
                             "--trust-workspace", "--disable-request-user-input", "-c",
                             "managed_hooks_path=\"" + state + "/vono-no-hook.json\""},
                            home, fakes.fake_env().set("TEV_SESSION", kSid)));
    ASSERT_TRUE(fakes.wait_record(kSid));
    engine.emplace(sessions::make_engine(state, hooks));
    // The transcript keys() reads; the host's chat lines land there as the runner is pumped.
    const std::string transcript = vono::vono_chat_file(state, home, kSid);
    // The live record for kSid that record() and the state checks read comes from this call;
    // attach then adds the runner pump_at drives.
    engine->live.launched_stream(kSid, host->pid(), "r1", home, "ask", "", std::nullopt, "vono", false,
                                 "0123456789ab", transcript);
    auto options = sessions::vono_options(state, kSid, home, "ask", std::nullopt, std::nullopt, std::nullopt, false,
                                          false);
    engine->attach(kSid, host->pid(), streams::stream_paths(state, kSid), 0,
                   streams::Agent::vono(vono::VonoSession::make(kSid, std::move(options))), true);
  }

  // Looked up on every call, so it follows the runner's current index in engine->runs.
  streams::Run& run() { return engine->runs.at(*engine->run_index(kSid)); }
  const live::Obj& record() { return *engine->live.get(kSid); }

  // Pumps the runner until the condition holds.
  bool pump_until(const std::function<bool()>& pred) {
    return testsupport::wait_until([&] {
      // Each poll pumps once, so the host's output is only processed while a test waits.
      engine->pump_at(*engine->run_index(kSid));
      return pred();
    });
  }
  bool state_is(const std::string& s) {
    return pump_until([&] { return record().state() == s; });
  }
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    for (const auto& l : testsupport::json_lines(testsupport::read_file(vono::vono_chat_file(state, home, kSid))))
      out.push_back(l.value("vonoKey", ""));
    return out;
  }
  bool written(const std::string& key) {
    return pump_until([&] {
      auto k = keys();
      return std::find(k.begin(), k.end(), key) != k.end();
    });
  }
  std::vector<Json> sent(const std::string& method) {
    std::vector<Json> out;
    // Lines the fake host received on its input, filtered by JSON-RPC method.
    for (const auto& l : fakes.records(kSid)[0].in_json())
      if (l.value("method", "") == method) out.push_back(l);
    return out;
  }
};

TEST_F(VonoEngine, MessagesApprovalsInterruptsAndCommandsReachTheHost) {
  ASSERT_TRUE(state_is("awaiting_input"));
  EXPECT_EQ(record().str("model"), "vono-swift-2");

  // An approval request is shown as the session's pending permission.
  engine->user(kSid, "@ask");
  ASSERT_TRUE(state_is("awaiting_permission"));
  const Value* perm = record().get("permission");
  ASSERT_TRUE(perm && perm->is_object());
  // The id joins approval and source: "ap1~0" goes out as approvalId "ap1" with requirementId
  // sourceIndex 0.
  EXPECT_EQ((*perm)["id"], "ap1~0");
  EXPECT_EQ((*perm)["tool"], "Bash · rm x · stage 1/2");
  EXPECT_EQ((*perm)["input"], R"({"command":"rm x"})");
  EXPECT_EQ((*perm)["where"], "web");
  ASSERT_TRUE(engine->live.active_views.contains(kSid));
  EXPECT_EQ(engine->live.active_views[kSid]["kind"], "awaiting_permission");
  // The host's own request was answered.
  ASSERT_TRUE(pump_until([&] {
    for (const auto& l : fakes.records(kSid)[0].in_json())
      if (l == Json{{"jsonrpc", "2.0"}, {"id", 7}, {"result", Json::object()}}) return true;
    return false;
  }));

  // Allowed through the runner's agent: the host goes on with the tool.
  auto answer = run().agent.respond("ap1~0", true, std::nullopt, std::nullopt, util::now_ms());
  ASSERT_TRUE(answer);
  EXPECT_TRUE(run().write(*answer));
  // A turn-duration key for t1 shows the turn ended after the tool ran, which also clears the
  // permission.
  ASSERT_TRUE(written("turn-duration:t1"));
  ASSERT_TRUE(state_is("awaiting_input"));
  EXPECT_TRUE(record().get("permission")->is_null());
  const auto decide = sent("approval/decide");
  ASSERT_EQ(decide.size(), 1u);
  EXPECT_EQ(decide[0]["params"]["approvalId"], "ap1");
  EXPECT_EQ(decide[0]["params"]["choiceId"], "allow_once");
  EXPECT_EQ(decide[0]["params"]["requirementId"], (Json{{"sourceIndex", 0}}));
  const auto k = keys();
  EXPECT_NE(std::find(k.begin(), k.end(), "res:c1"), k.end());

  // A long turn interrupted: the host ends it as cancelled.
  engine->user(kSid, "@slow 400 long");
  ASSERT_TRUE(state_is("running"));
  // Interrupt builds a turn/interrupt request; the host then ends the turn, which shows up as key
  // interrupt:t2.
  auto stop = run().agent.interrupt(util::now_ms());
  ASSERT_TRUE(stop);
  EXPECT_EQ((*stop)["method"], "turn/interrupt");
  run().write(*stop);
  ASSERT_TRUE(written("interrupt:t2"));
  ASSERT_TRUE(state_is("awaiting_input"));

  // A local command: the host compacts and the activity ends.
  ASSERT_TRUE(run().agent.session()->handle_locally("/compact"));
  // handle_locally only queues the command; flush_agent sends it to the host as session/compact.
  run().flush_agent();
  ASSERT_TRUE(written("compact-boundary:cmp1"));
  EXPECT_EQ(sent("session/compact").size(), 1u);

  // A control request and the reply filed under its id.
  auto control = run().agent.control("tev-0a1b2c3d", Value{{"subtype", "set_effort"}, {"effort", "high"}});
  ASSERT_TRUE(control);
  run().write(*control);
  std::optional<Value> reply;
  // The reply arrives on a later pump, so it is polled by the control id until filed.
  ASSERT_TRUE(pump_until([&] { return (reply = run().agent.reply("tev-0a1b2c3d")).has_value(); }));
  EXPECT_EQ(json::compact(*reply), R"({"ok":true,"response":{}})");
  const auto effort = sent("session/setReasoningEffort");
  ASSERT_EQ(effort.size(), 1u);
  // The control id is reused as the JSON-RPC request id, and set_effort goes out as
  // session/setReasoningEffort.
  EXPECT_EQ(effort[0]["id"], "tev-0a1b2c3d");
  EXPECT_EQ(effort[0]["params"]["reasoningEffort"], "high");
}

TEST(ShellChildren, CountsShellsWhoseParentIsTheHost) {
  const std::string listing =
      "  10     1 vono\n"
      "  11    10 bash\n"
      "  12    10 -zsh\n"
      "  13    10 /bin/sh\n"
      "  14    10 sleep\n"
      "  15    11 dash\n"
      "  16   100 fish\n"
      "  17    10 Web Content\n"
      "  18    10 shx\n";
  // Under 10, bash, -zsh and /bin/sh count as shells; sleep, "Web Content" and shx do not, and
  // fish has another parent.
  EXPECT_EQ(close_idle::shell_children("10", listing), 3u);
  EXPECT_EQ(close_idle::shell_children("11", listing), 1u);
  EXPECT_EQ(close_idle::shell_children("1", listing), 0u);
  // An empty pid matches no parent, so nothing is counted.
  EXPECT_EQ(close_idle::shell_children("", listing), 0u);
}

// The process-wide engine with one live host, for the operations that take the lock.
class VonoRelease : public VonoEngine {
 protected:
  void SetUp() override {
    VonoEngine::SetUp();
    ASSERT_TRUE(state_is("awaiting_input"));
    // The fixture's engine moves into sessions::ENGINE under its lock, so release_vono_host and
    // sessions::engine() see it.
    sessions::ENGINE.lock()->emplace(std::move(*engine));
    engine.reset();
  }
  // Emptied so the next test starts without an engine or host.
  void TearDown() override { sessions::ENGINE.lock()->reset(); }
  live::Obj current() { return *sessions::engine()->live.get(kSid); }
  // Idle since the epoch.
  void make_idle() { sessions::engine()->live.get(kSid)->set("since", Value(0)); }
};

TEST_F(VonoRelease, AHostWithAShellAtWorkStaysAndAnIdleOneIsReleased) {
  const pid_t pid = host->pid();
  // The ':' after sleep keeps the host's shell child alive, so the host has one shell at work.
  fakes.inject(kSid, {{"fake", "spawn"}, {"cmd", "sleep 600; :"}});
  ASSERT_TRUE(testsupport::wait_until([&] { return close_idle::shell_children(std::to_string(pid)) == 1; }));
  make_idle();
  // Idle past the limit, but a shell child keeps the host.
  sessions::release_vono_host(current(), 0.0001);
  EXPECT_TRUE(sessions::engine()->has(kSid));
  EXPECT_FALSE(current().truthy("released"));

  // A session that is busy again is not released either.
  for (pid_t child : fakes.records(kSid)[0].children()) ::kill(-child, SIGKILL);
  ASSERT_TRUE(testsupport::wait_until([&] { return close_idle::shell_children(std::to_string(pid)) == 0; }));
  make_idle();
  const live::Obj idle = current();
  sessions::engine()->live.mark(kSid, {{"state", Value("running")}});
  // The idle copy is passed while the engine's record says running, and the host stays, so the
  // check reads the engine's current state.
  sessions::release_vono_host(idle, 0.0001);
  EXPECT_TRUE(sessions::engine()->has(kSid));
  sessions::engine()->live.mark(kSid, {{"state", Value("awaiting_input")}});
  make_idle();

  testing::internal::CaptureStdout();
  sessions::release_vono_host(current(), 0.0001);
  // The session is named by the first 8 characters of its id, 0190aaaa, and the limit is printed
  // as given.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "releasing Vono host of session 0190aaaa after 0.0001 idle minutes\n");
  EXPECT_FALSE(sessions::engine()->has(kSid));
  const live::Obj released = current();
  EXPECT_TRUE(released.truthy("released"));
  // The released record drops pid and clears panePid but keeps its awaiting_input state.
  EXPECT_EQ(released.get("pid"), nullptr);
  EXPECT_EQ(released.str("panePid"), "");
  EXPECT_EQ(released.state(), "awaiting_input");
  EXPECT_EQ(host->wait_exit(), 0);
  // The host got one SIGTERM and exited with 0.
  EXPECT_EQ(fakes.records(kSid)[0].signals(), (std::vector<std::string>{"SIGTERM"}));
  // Releasing the host leaves its FIFO, output and error files in place.
  for (const auto& p : {".fifo", ".out", ".err"}) EXPECT_TRUE(testsupport::exists(state + "/stream/" + kSid + p)) << p;
}

}  // namespace
