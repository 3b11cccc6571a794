// The session engine through the real core: an agent started before the core (as a launch
// would) is re-attached from live.json, its new output reaches a WebSocket client as
// numbered events, it survives a restart of the core, and an agent that no row claims is
// stopped.
#include "support/core.hpp"
#include "support/live_socket.hpp"
#include "support/fakes.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <filesystem>
#include <fmt/format.h>

#include "base/proc.hpp"
#include "frame/ws.hpp"

namespace {

using testsupport::Core;
using testsupport::Fakes;
using testsupport::Json;
using testsupport::StreamProc;
using namespace std::chrono_literals;

const std::string kLive = "0b7c3f1e-5d2a-4c8b-9e6f-1a2b3c4d5e6f";
const std::string kOrphan = "22222222-3333-4444-8555-666666666666";
const std::string kDead = "33333333-4444-4555-8666-777777777777";
const std::string kDeadVono = "44444444-5555-4666-8777-888888888888";

Json user(const std::string& text) {
  return {{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}}, {"parent_tool_use_id", nullptr},
          {"session_id", ""}};
}

pid_t dead_pid() {
  auto pid = proc::spawn({"/bin/sh", "-c", "exit 0"}, {});
  EXPECT_TRUE(pid);
  ::waitpid(*pid, nullptr, 0);
  return *pid;
}

// A live event socket on the core with a receive limit, so a missing event fails the test
// The live event socket opened on the core.
struct Socket : testsupport::LiveSocket {
  explicit Socket(const Core& core) : LiveSocket(core, "/api/ws?since=0") {}
};

bool live_state(const Json& e, const std::string& state) {
  return e.value("type", "") == "live" && e["data"].value("key", "") == "k-a" && e["data"].value("state", "") == state;
}

// The numbered events are consecutive from `after`; every unnumbered one carries the number
// of the last numbered event before it.
void check_sequence(const std::vector<Json>& events, std::uint64_t after) {
  std::uint64_t seq = after;
  for (const auto& e : events) {
    const std::string type = e["type"];
    if (type == "writing" || type == "active") {
      EXPECT_EQ(e["seq"].get<std::uint64_t>(), seq) << e.dump();
    } else {
      EXPECT_EQ(e["seq"].get<std::uint64_t>(), seq + 1) << e.dump();
      seq = e["seq"].get<std::uint64_t>();
    }
  }
}

class EngineRestart : public testing::Test {
 protected:
  Core core;
  Fakes fakes{core};
  std::string hooks = core.state + "/hooks.json";

  void SetUp() override {
    fakes.apply(core);
    std::filesystem::create_directories(core.state + "/stream");
  }

  // Started the way a launch starts an agent: its own stream files, the core's hooks path.
  std::unique_ptr<StreamProc> claude(const std::string& sid) {
    auto sp = std::make_unique<StreamProc>(core.state + "/stream", sid);
    EXPECT_TRUE(sp->start({"claude", "--settings", hooks, "--permission-mode", "default",
                           "--allow-dangerously-skip-permissions", "--session-id", sid, "-p", "--input-format",
                           "stream-json", "--output-format", "stream-json", "--verbose", "--include-partial-messages",
                           "--permission-prompt-tool", "stdio"},
                          core.cwd, fakes.fake_env()));
    EXPECT_TRUE(fakes.wait_record(sid));
    return sp;
  }

  void turn(StreamProc& sp, const std::string& text) {
    const std::size_t from = sp.out_json().size();
    ASSERT_TRUE(sp.send(user(text)));
    ASSERT_TRUE(sp.wait_line(testsupport::type_is("result"), 15s, from)) << text;
  }

  bool printed(const std::string& line) {
    return testsupport::wait_until([&] { return core.out().find(line) != std::string::npos; });
  }

  std::optional<Json> file(const std::string& name) {
    std::string text = testsupport::read_file(core.state + "/" + name);
    auto v = Json::parse(text, nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
  }
};

TEST_F(EngineRestart, AnAgentSurvivesRestartsAndItsOutputReachesWebClients) {
  auto a = claude(kLive);
  turn(*a, "hello");
  auto orphan = claude(kOrphan);
  const pid_t dead = dead_pid();
  const Json rows = Json::array({
      {{"key", "k-a"}, {"sessionId", kLive}, {"repoId", "r1"}, {"kind", "claude"}, {"via", "stream"},
       {"state", "awaiting_input"}, {"pid", a->pid()}, {"dir", core.cwd}, {"updated", 1}},
      {{"key", "k-dead"}, {"sessionId", kDead}, {"via", "stream"}, {"state", "running"}, {"pid", dead}},
      {{"key", "k-vono"}, {"sessionId", kDeadVono}, {"kind", "vono"}, {"via", "stream"}, {"state", "running"},
       {"pid", dead}, {"repoId", "r2"}},
  });
  testsupport::write_file(core.state + "/live.json", rows.dump());

  ASSERT_TRUE(core.start()) << core.err();
  ASSERT_TRUE(printed("  kept 1 sessions from live.json\n")) << core.out() << core.err();
  EXPECT_NE(core.out().find(fmt::format("  stopped orphan stream process {} ({})\n", orphan->pid(), kOrphan.substr(0, 8))),
            std::string::npos)
      << core.out();
  EXPECT_EQ(orphan->wait_exit(), 0);
  EXPECT_EQ(fakes.records(kOrphan)[0].signals(), (std::vector<std::string>{"SIGTERM"}));
  EXPECT_TRUE(fakes.records(kLive)[0].signals().empty());

  // The core ignores SIGPIPE: a web client that goes away must not end it.
  const std::string status = testsupport::read_file("/proc/" + std::to_string(core.pid()) + "/status");
  auto ign = status.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos);
  EXPECT_NE(std::stoull(status.substr(ign + 8, 16), nullptr, 16) & (1ULL << (SIGPIPE - 1)), 0u);

  // The dead second-agent host is remembered as closed; the dead Claude Code session is not.
  std::optional<Json> closed;
  ASSERT_TRUE(testsupport::wait_until([&] { return (closed = file("closed.json")).has_value(); }));
  ASSERT_EQ(closed->size(), 1u);
  EXPECT_EQ((*closed)[0]["sessionId"], kDeadVono);
  EXPECT_EQ((*closed)[0]["why"], "Vono exited while the core was away");

  Socket s(core);
  ASSERT_TRUE(s.ws);
  const std::uint64_t seq = s.hello["seq"];
  for (std::uint64_t i = 0; i < seq; ++i) s.next();  // the replay

  // New output of the re-attached agent: numbered "live" events and streamed text.
  ASSERT_TRUE(a->send(user("again")));
  auto events = s.until([](const Json& e) { return live_state(e, "awaiting_input"); });
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(live_state(events.front(), "running")) << events.front().dump();
  check_sequence(events, seq);
  bool final_text = false;
  for (const auto& e : events)
    if (e["type"] == "writing" && e["data"]["text"] == "Echo: again" && e["data"]["done"] == true) {
      final_text = true;
      EXPECT_EQ(e["data"]["key"], "k-a");
      EXPECT_EQ(e["data"]["sessionId"], kLive);
    }
  EXPECT_TRUE(final_text);

  std::optional<Json> live;
  ASSERT_TRUE(testsupport::wait_until([&] {
    live = file("live.json");
    return live && live->size() == 1 && (*live)[0]["state"] == "awaiting_input" && (*live)[0]["since"].is_number();
  }));
  EXPECT_EQ((*live)[0]["key"], "k-a");

  // The core stops; the agent does not. It works on while the core is away.
  s.ws.reset();
  EXPECT_EQ(core.stop(SIGTERM), 0);
  EXPECT_TRUE(proc::alive(a->pid()));
  live = file("live.json");
  ASSERT_TRUE(live);
  EXPECT_EQ((*live)[0]["state"], "awaiting_input");
  turn(*a, "while away");

  ASSERT_TRUE(core.start()) << core.err();
  ASSERT_TRUE(printed("  kept 1 sessions from live.json\n")) << core.out() << core.err();
  EXPECT_EQ(core.out().find("stopped orphan"), std::string::npos) << core.out();

  // The turn written while the core was away is read again from its start.
  Socket t(core);
  ASSERT_TRUE(t.ws);
  const std::uint64_t seq2 = t.hello["seq"];
  std::vector<Json> replay;
  for (std::uint64_t i = 0; i < seq2; ++i) replay.push_back(t.next());
  ASSERT_FALSE(replay.empty());
  EXPECT_TRUE(live_state(replay.back(), "awaiting_input")) << replay.back().dump();

  ASSERT_TRUE(a->send(user("after")));
  auto later = t.until([](const Json& e) { return live_state(e, "awaiting_input"); });
  ASSERT_FALSE(later.empty());
  EXPECT_TRUE(live_state(later.front(), "running"));
  check_sequence(later, seq2);
  EXPECT_EQ(core.stop(SIGTERM), 0);
  EXPECT_TRUE(fakes.records(kLive)[0].signals().empty());
}

}  // namespace
