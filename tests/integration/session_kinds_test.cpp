// The session-kind routes through the real core with the fake agents on its PATH.
#include "support/core.hpp"
#include "support/fakes.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using testsupport::Core;
using testsupport::Fakes;
using testsupport::Json;
using namespace std::chrono_literals;

// Counts the records the fakes kept under the key, which these tests read as the number of times
// that fake command has run.
std::size_t starts(const Fakes& f, const std::string& key) { return f.records(key).size(); }

// The three variables pushed below must not reach the model-list read: the single recorded
// claude-models run is checked for all three being absent and for running in the core's state
// directory.
TEST(SessionKindsCore, ListsAreReadWithTheSessionEnvironmentRule) {
  Core core;
  Fakes fakes(core);
  fakes.apply(core);
  core.env.push_back({"CLAUDECODE", "1"});
  core.env.push_back({"ANTHROPIC_API_KEY", "sk-test"});
  core.env.push_back({"CLAUDE_CODE_ENTRYPOINT", "cli"});
  ASSERT_TRUE(core.start()) << core.err();

  auto r = core.request("GET", "/api/session-kinds");
  ASSERT_EQ(r.status, 200) << r.body;
  Json snap = Json::parse(r.body);
  EXPECT_EQ(snap["claude"]["source"], "app");
  EXPECT_EQ(snap["claude"]["models"][0]["id"], "default");
  EXPECT_TRUE(snap["vono"]["installed"].get<bool>());
  EXPECT_FALSE(snap["vono"]["enabled"].get<bool>());

  // Exactly one run after one GET, so the core reads the Claude Code list once and serves it from
  // then on.
  auto recs = fakes.records("claude-models");
  ASSERT_EQ(recs.size(), 1u);
  auto env = recs[0].env();
  EXPECT_FALSE(env.contains("CLAUDECODE"));
  EXPECT_FALSE(env.contains("ANTHROPIC_API_KEY"));
  EXPECT_FALSE(env.contains("CLAUDE_CODE_ENTRYPOINT"));
  EXPECT_EQ(recs[0].cwd(), core.state);

  // Switched on, vono's list is read in the background.
  r = core.request("POST", "/api/session-kinds", R"({"vono":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(Json::parse(r.body)["vono"]["enabled"].get<bool>());
  EXPECT_TRUE(testsupport::wait_until([&] {
    Json s = Json::parse(core.request("GET", "/api/session-kinds").body);
    return s["vono"]["source"] == "app";
  }));
  // Counted only after the wait, so the background read that the switch started is already among
  // the recorded runs.
  EXPECT_EQ(starts(fakes, "vono-models"), 2u);
  EXPECT_EQ(starts(fakes, "claude-models"), 1u) << "the saved list is fresh";
  EXPECT_EQ(core.stop(), 0);
}

// Four fresh=1 requests arrive while a read is held open by the gate file, and the core must let
// them share that one read: the claude-models count goes from 1 to exactly 2, not to 5.
TEST(SessionKindsCore, ConcurrentFreshRequestsStartOneRead) {
  Core core;
  Fakes fakes(core);
  fakes.apply(core);
  ASSERT_TRUE(core.start()) << core.err();
  ASSERT_EQ(core.request("GET", "/api/session-kinds").status, 200);
  ASSERT_EQ(starts(fakes, "claude-models"), 1u);

  const std::string gate = core.root() / "gate";
  // The gate path is handed to the fake through the scenario; the fake's models read stays blocked
  // until the test writes that file further down.
  fakes.scenario({{"claude", {{"models_gate", gate}}}});
  std::vector<std::thread> clients;
  std::vector<int> status(4, 0);
  for (std::size_t i = 0; i < status.size(); ++i)
    clients.emplace_back([&, i] { status[i] = core.request("GET", "/api/session-kinds?fresh=1").status; });
  // Two runs recorded means the shared fresh read has started and is now waiting on the gate.
  ASSERT_TRUE(fakes.wait_record("claude-models", 2));
  std::this_thread::sleep_for(1s);  // let every request reach its wait (the core shows no count of waiters)
  testsupport::write_file(gate, "");
  for (auto& t : clients) t.join();
  for (int s : status) EXPECT_EQ(s, 200);
  EXPECT_EQ(starts(fakes, "claude-models"), 2u);
  EXPECT_EQ(core.stop(), 0);
}

// Every refused update must leave session-kind.json byte for byte as it was; the file is read once
// a valid default is saved and compared after three refusals.
TEST(SessionKindsCore, RefusalsLeaveTheFileAlone) {
  Core core;
  Fakes fakes(core);
  fakes.apply(core);
  ASSERT_TRUE(core.start()) << core.err();
  ASSERT_EQ(core.request("GET", "/api/session-kinds").status, 200);  // Claude Code's list is saved
  auto r = core.request("PUT", "/api/session-default", R"({"kind":"vono","permission":"auto"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string file = core.state + "/session-kind.json";
  const std::string before = testsupport::read_file(file);

  r = core.request("PUT", "/api/session-default", R"({"permission":"default"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"permission_mode must be one of ask, auto, bypass"})");
  // The model is checked against the saved Claude Code list, which exists only because of the GET
  // at the start of this test.
  r = core.request("PUT", "/api/session-default", R"({"claude":{"model":"sonnet"}})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"Model sonnet isn't in the list Claude Code provides."})");
  r = core.request("POST", "/api/session-kinds", R"({"vono":"yes"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"vono must be true or false"})");
  EXPECT_EQ(testsupport::read_file(file), before);

  r = core.request("GET", "/api/session-default");
  // The stored default still shows vono with auto, confirming that none of the refused requests
  // changed it.
  EXPECT_EQ(r.body, R"({"kind":"vono","permission":"auto","contributor":false,"claude":{"model":"","effort":""},"vono":{"model":"","effort":""}})");
  EXPECT_EQ(core.stop(), 0);
}

// With TEV_VIEW_ONLY set, even a fresh=1 request starts no model read: the source stays "not_read"
// and the fake records zero runs.
TEST(SessionKindsCore, ViewOnlyCoreStartsNoAgent) {
  Core core;
  Fakes fakes(core);
  fakes.apply(core);
  core.env.push_back({"TEV_VIEW_ONLY", "1"});
  ASSERT_TRUE(core.start()) << core.err();
  auto r = core.request("GET", "/api/session-kinds?fresh=1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body)["claude"]["source"], "not_read");
  EXPECT_EQ(starts(fakes, "claude-models"), 0u);
  EXPECT_EQ(core.stop(), 0);
}

}  // namespace
