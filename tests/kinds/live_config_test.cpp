// Settings changes of live records inside the process-wide engine, for the states the real
// agents pass too quickly to catch: sessions still opening, sessions the core does not drive,
// a pending change cleared by a request that changes nothing, a released second-agent host,
// and a second-agent session to reopen on a machine without the command.
#include "engine/sessions.hpp"
#include "kinds/kinds_fixture.hpp"

#include <cstdlib>

namespace {

using kinds_test::Json;
using kinds_test::KindsTest;

// Copies each top-level member of the JSON object into a live::Obj pair, in the order items()
// gives them, so a test can put a hand-written record straight into the engine's list.
live::Obj obj_of(const Json& value) {
  live::Obj o;
  for (const auto& [k, v] : value.items()) o.pairs.emplace_back(k, v);
  return o;
}

// Gives each test a fresh process-wide sessions engine over the fixture's state folder. TearDown
// drops the engine before the base teardown settles the kind store, restores the limits and
// uninstalls the store.
class LiveConfigRecords : public KindsTest {
 protected:
  void SetUp() override {
    KindsTest::SetUp();
    ::unsetenv("ANTHROPIC_MODEL");
    sessions::ENGINE.lock()->emplace(sessions::make_engine(state, state + "/hooks.json"));
  }
  void TearDown() override {
    sessions::ENGINE.lock()->reset();
    KindsTest::TearDown();
  }

  // Appends the record as given, with no launch and no check for a duplicate key, so the record
  // can sit in a state a real launch would pass through too fast to catch.
  void add(const Json& record) { sessions::engine()->live.sessions.push_back(obj_of(record)); }
  // Reads the record back as JSON through its compact text, or null when no live record has that
  // key.
  Json record(const std::string& key) {
    auto e = sessions::engine();
    const live::Obj* o = e->live.get(key);
    return o ? Json::parse(json::compact(o->view())) : Json(nullptr);
  }
};

// Every case shares one engine, so each uses its own key. A case adds its record, calls reconfig
// and checks either the answer's JSON text or the refusal's message and status, then the listed
// members of the record.
TEST_F(LiveConfigRecords, StatesThatTakeNoChangeAndChangesThatClearAPendingOne) {
  write_state({{"vono_on", false}});
  // A scheduled change that differs from the records' settings; the two "same settings" cases send
  // the record's current mode (and effort), so reconfig answers "keep" and clears it.
  const Json pending = {{"mode", "auto"}, {"model", ""}};
  struct Case {
    const char* name;
    Json record;
    Json body;
    std::string reply;  // the answer's JSON text, or the refusal's message
    int status;
    Json after;  // members of the record afterwards
  };
  const std::vector<Case> cases = {
      {"Claude Code still opening",
       {{"key", "c1"}, {"sessionId", "c1"}, {"state", "opening"}, {"mode", "ask"}, {"via", "stream"}},
       {{"mode", "auto"}}, "Claude is still opening; wait for it, then change", 409, {{"state", "opening"}}},
      {"a second agent still opening",
       {{"key", "v1"}, {"sessionId", "v1"}, {"kind", "vono"}, {"state", "opening"}, {"mode", "ask"}, {"via", "stream"}},
       {{"mode", "auto"}}, "Vono is opening; wait until it's ready, then change", 409, {{"state", "opening"}}},
      {"a session followed through its hooks is closed",
       {{"key", "h1"}, {"sessionId", "h1"}, {"state", "running"}, {"mode", "ask"}, {"model", "default"}},
       {{"mode", "auto"}}, "the session's tmux pane is closed", 409, {{"state", "closed"}}},
      {"the same settings clear a pending change",
       {{"key", "c2"}, {"sessionId", "c2"}, {"state", "awaiting_input"}, {"mode", "ask"}, {"model", "default"},
        {"via", "stream"}, {"scheduled", pending}},
       {{"mode", "ask"}}, R"({"how":"keep"})", 200, {{"scheduled", nullptr}, {"state", "awaiting_input"}}},
      {"a second agent's same settings clear a pending change",
       {{"key", "v2"}, {"sessionId", "v2"}, {"kind", "vono"}, {"state", "running"}, {"mode", "ask"},
        {"model", "vono-swift-2"}, {"effort", "low"}, {"via", "stream"}, {"scheduled", pending}},
       {{"mode", "ask"}, {"effort", "low"}}, R"({"how":"keep"})", 200, {{"scheduled", nullptr}}},
      {"a released host takes an effort without a message",
       {{"key", "v3"}, {"sessionId", "v3"}, {"kind", "vono"}, {"state", "awaiting_input"}, {"mode", "ask"},
        {"model", "vono-swift-2"}, {"effort", "low"}, {"via", "stream"}, {"released", true}},
       {{"effort", "medium"}}, R"({"how":"immediate","model":"vono-swift-2"})", 200,
       {{"effort", "medium"}, {"released", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    add(c.record);
    const std::string key = c.record["key"];
    // The body is dumped and read back with json::parse to turn it into the engine's own JSON type
    // before change_of builds the change from it.
    auto result = session_kind::reconfig(state, key, session_kind::change_of(*json::parse(c.body.dump())));
    if (c.status == 200) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(json::compact(*result), c.reply);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, c.reply);
      EXPECT_EQ(result.error().status, c.status);
    }
    const Json now = record(key);
    // The "<missing>" default makes an absent member fail. For example, {"scheduled", nullptr}
    // passes only if "scheduled" is still present and set to null, not if it was removed.
    for (const auto& [k, v] : c.after.items()) EXPECT_EQ(now.value(k, Json("<missing>")), v) << k;
  }
}

TEST_F(LiveConfigRecords, ASecondAgentSessionDoesNotReopenWithoutTheCommand) {
  const std::string repo = root / "repo";
  testsupport::write_file(repo + "/.tev/config.yaml", "id: tv-001\n");
  testsupport::write_file(state + "/repos.json",
                          Json{{"repos", {{{"id", "tv-001"}, {"path", repo}, {"sessionDirs", Json::array()}}}}}.dump());
  const Json rec = {{"sessionId", "v9"}, {"repoId", "tv-001"}, {"dir", repo}, {"mode", "ask"}, {"model", "vono-swift-2"},
                    {"kind", "vono"},    {"transcript", ""},     {"at", 1},    {"by", "owner"}, {"why", "done"}};
  {
    auto e = sessions::engine();
    // Clearing the engine's vono command stands for a machine without it. The braces end this
    // engine handle before resume_plan takes the engine again.
    e->vono.reset();
    e->live.closed.push_back(*json::parse(rec.dump()));
  }
  auto plan = sessions::resume_plan(ctx, "tv-001", "v9");
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message, "This machine doesn't have the vono command.");
  EXPECT_EQ(plan.error().status, 409);
  // The closed record must come back in the error exactly as stored; comparing the text makes
  // member order count as well as values.
  EXPECT_EQ(json::compact(plan.error().closed), rec.dump());
}

}  // namespace
