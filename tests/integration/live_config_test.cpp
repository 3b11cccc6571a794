// Settings changes of live sessions through the real core with the fake agents: what reaches
// Claude Code over control requests and the second agent over JSON-RPC, what the route
// answers, what the live record shows afterwards, the fallbacks when Claude Code refuses or
// never answers (a reopen with new flags when idle, a scheduled change applied after the turn
// otherwise), the second agent's restarts for a new mode or contributor flag, and the refusals.
#include "support/core.hpp"
#include "support/fakes.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fmt/format.h>

namespace {

using testsupport::Core;
using testsupport::Fakes;
using testsupport::HttpResponse;
using testsupport::Json;
using namespace std::chrono_literals;

using testsupport::error_body;
using testsupport::has_pair;
using testsupport::has_arg;

class LiveConfig : public testing::Test {
 protected:
  Core core;
  Fakes fakes{core};
  std::string repo = core.root() / "repo";

  void SetUp() override {
    fakes.apply(core);
    for (const char* name : {"CLAUDE_CONFIG_DIR", "TEV_CLAUDE_EXTRA_ARGS", "ANTHROPIC_MODEL"})
      core.env.emplace_back(name, std::nullopt);
    testsupport::write_file(repo + "/.tev/config.yaml", "id: tv-001\n");
    testsupport::write_file(core.state + "/repos.json",
                            Json{{"repos", {{{"id", "tv-001"}, {"path", repo}, {"sessionDirs", Json::array()}}}}}.dump());
  }

  // The live record of a session as live.json shows it; empty when it is not there.
  Json live(const std::string& key) const { return testsupport::state_row(core, "live.json", "key", key); }
  Json wait_live(const std::string& key, const std::function<bool(const Json&)>& pred) const {
    Json last;
    EXPECT_TRUE(testsupport::wait_until([&] {
      last = live(key);
      return !last.empty() && pred(last);
    })) << key << " " << last.dump();
    return last;
  }
  Json wait_state(const std::string& key, const std::string& state) const {
    return wait_live(key, [&](const Json& r) { return r.value("state", "") == state; });
  }

  // Launches a session with a first message and waits for the end of that turn.
  std::string launch(const Json& extra = Json::object()) {
    Json b = {{"repo", "tv-001"}, {"via", "stream"}, {"prompt", "hi"}};
    for (const auto& [k, v] : extra.items()) b[k] = v;
    auto r = core.request("POST", "/api/launch", b.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string sid = Json::parse(r.body, nullptr, false).value("sessionId", "");
    EXPECT_TRUE(fakes.wait_record(sid));
    wait_state(sid, "awaiting_input");
    return sid;
  }

  HttpResponse config(const std::string& key, const Json& body) const {
    return core.request("POST", "/api/live/" + key + "/config", body.dump());
  }

  // The "request" members of the control requests that start `n` of the agent received.
  std::vector<Json> requests(const std::string& sid, std::size_t n = 1) const {
    std::vector<Json> out;
    auto recs = fakes.records(sid);
    if (recs.size() < n) return out;
    for (const auto& line : recs[n - 1].in_json())
      if (line.value("type", "") == "control_request") out.push_back(line["request"]);
    return out;
  }

  // The user texts that start `n` of the agent received.
  std::vector<std::string> users(const std::string& sid, std::size_t n) const {
    std::vector<std::string> out;
    auto recs = fakes.records(sid);
    if (recs.size() < n) return out;
    for (const auto& line : recs[n - 1].in_json())
      if (line.value("type", "") == "user") out.push_back(line["message"].value("content", ""));
    return out;
  }
};

const Json kAbsent = "<absent>";

TEST_F(LiveConfig, ChangesOfAnIdleClaudeSession) {
  ASSERT_TRUE(core.start()) << core.err();
  struct Case {
    const char* name;
    Json launch;    // extra launch body
    Json scenario;  // the fake's control switches
    Json body;
    Json reply;
    std::vector<Json> sent;  // control requests, in order
    Json after;              // members of the live record afterwards (kAbsent: not there)
    std::vector<std::pair<std::string, std::string>> reopened;  // flags of a second start
  };
  const Json none = Json::object();
  const std::vector<Case> cases = {
      {"a new mode is set, then the model in force",
       none,
       none,
       {{"mode", "auto"}},
       {{"ok", true}, {"how", "immediate"}, {"model", "default"}},
       {{{"subtype", "set_permission_mode"}, {"mode", "auto"}}, {{"subtype", "set_model"}, {"model", "default"}}},
       {{"mode", "auto"}, {"model", "default"}, {"scheduled", nullptr}},
       {}},
      {"bypass goes by Claude Code's name and the same model is not sent",
       {{"model", "opus"}},
       none,
       {{"mode", "bypass"}, {"model", "opus"}},
       {{"ok", true}, {"how", "immediate"}, {"model", "opus"}},
       {{{"subtype", "set_permission_mode"}, {"mode", "bypassPermissions"}}},
       {{"mode", "bypass"}, {"model", "opus"}},
       {}},
      {"the session's own settings are kept",
       none,
       none,
       {{"mode", "ask"}, {"contributor", true}},
       {{"ok", true}, {"how", "keep"}},
       {},
       {{"mode", "ask"}, {"model", ""}},
       {}},
      {"an effort alone is one apply_flag_settings",
       none,
       none,
       {{"effort", "high"}},
       {{"ok", true}, {"how", "immediate"}, {"model", "default"}},
       {{{"subtype", "apply_flag_settings"}, {"settings", {{"effortLevel", "high"}}}}},
       {{"effort", "high"}, {"model", "default"}},
       {}},
      {"an empty effort clears it",
       {{"effort", "high"}},
       none,
       {{"effort", ""}},
       {{"ok", true}, {"how", "immediate"}, {"model", "default"}},
       {{{"subtype", "apply_flag_settings"}, {"settings", {{"effortLevel", nullptr}}}}},
       {{"effort", kAbsent}},
       {}},
      {"a new model keeps an effort it offers",
       {{"effort", "high"}},
       none,
       {{"model", "opus"}},
       {{"ok", true}, {"how", "immediate"}, {"model", "opus"}},
       {{{"subtype", "set_model"}, {"model", "opus"}}},
       {{"model", "opus"}, {"effort", "high"}},
       {}},
      {"a new model without the current effort clears it",
       {{"effort", "medium"}},
       none,
       {{"model", "opus"}},
       {{"ok", true}, {"how", "immediate"}, {"model", "opus"}},
       {{{"subtype", "set_model"}, {"model", "opus"}},
        {{"subtype", "apply_flag_settings"}, {"settings", {{"effortLevel", nullptr}}}}},
       {{"model", "opus"}, {"effort", kAbsent}},
       {}},
      {"a refused mode change stops there and reopens the idle session",
       none,
       {{"set_permission_mode", "error"}},
       {{"mode", "auto"}, {"effort", "low"}},
       {{"ok", true}, {"how", "reopen"}, {"model", "default"}},
       {{{"subtype", "set_permission_mode"}, {"mode", "auto"}}},
       {{"mode", "auto"}, {"model", "default"}, {"effort", "low"}, {"state", "opening"}},
       {{"--permission-mode", "auto"}, {"--model", "default"}, {"--effort", "low"}}},
      {"a control request never answered reopens the idle session",
       {{"model", "opus"}},
       {{"set_model", "never"}},
       {{"model", "default"}},
       {{"ok", true}, {"how", "reopen"}, {"model", "default"}},
       {{{"subtype", "set_model"}, {"model", "default"}}},
       {{"model", "default"}, {"mode", "ask"}},
       {{"--permission-mode", "default"}, {"--model", "default"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.scenario(Json::object());
    const std::string sid = launch(c.launch);
    const Json before = live(sid);
    fakes.scenario({{"control", c.scenario}});
    auto r = config(sid, c.body);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, c.reply.dump());
    EXPECT_EQ(requests(sid), c.sent);

    if (!c.reopened.empty()) {
      auto second = fakes.wait_record(sid, 2);
      ASSERT_TRUE(second);
      const auto args = second->args();
      EXPECT_TRUE(has_pair(args, "--resume", sid));
      EXPECT_FALSE(has_arg(args, "--session-id"));
      for (const auto& [flag, value] : c.reopened) EXPECT_TRUE(has_pair(args, flag, value)) << flag << " " << value;
      EXPECT_EQ(second->cwd(), repo);
      // The first agent was stopped; the new one keeps the upload folder.
      EXPECT_EQ(fakes.records(sid)[0].signals(), std::vector<std::string>{"SIGTERM"});
      EXPECT_TRUE(has_pair(args, "--add-dir", core.state + "/uploads/tv-001/" + before.value("up", "")));
      const std::string reason = c.scenario.contains("set_model") ? "Claude did not answer the control command" : "nope";
      EXPECT_NE(core.err().find(fmt::format(
                    "changing settings of session {} over control failed ({}); reopening the session with new flags\n",
                    sid.substr(0, 8), reason)),
                std::string::npos);
    } else {
      EXPECT_EQ(fakes.records(sid).size(), 1u);
    }
    const Json after = wait_live(sid, [&](const Json& row) {
      for (const auto& [k, v] : c.after.items())
        if (v == kAbsent ? row.contains(k) : row.value(k, Json("<missing>")) != v) return false;
      return true;
    });
    EXPECT_EQ(after.value("up", ""), before.value("up", ""));

    if (!c.reopened.empty()) {
      // The reopened agent takes the next message.
      auto s = core.request("POST", "/api/live/" + sid + "/send", Json{{"text", "again"}}.dump());
      EXPECT_EQ(s.status, 200) << s.body;
      EXPECT_TRUE(testsupport::wait_until([&] { return users(sid, 2) == std::vector<std::string>{"again"}; }));
      wait_state(sid, "awaiting_input");
    }
  }
}

TEST_F(LiveConfig, ARefusalDuringATurnIsScheduledAndAppliedOnceRightAfterIt) {
  ASSERT_TRUE(core.start()) << core.err();
  // An agent that outlives SIGTERM makes the reopen take seconds, while every tick sees the
  // idle session with its change.
  fakes.scenario({{"ignore_sigterm", true}});
  const std::string sid = launch();
  fakes.scenario({{"control", {{"set_permission_mode", "error"}}}});
  // The turn waits for a permission answer, so it is surely running while the change comes.
  auto s = core.request("POST", "/api/live/" + sid + "/send", Json{{"text", "@ask"}}.dump());
  ASSERT_EQ(s.status, 200) << s.body;
  wait_state(sid, "awaiting_permission");

  auto r = config(sid, {{"mode", "auto"}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true,"how":"scheduled"})");
  EXPECT_EQ(requests(sid), (std::vector<Json>{{{"subtype", "set_permission_mode"}, {"mode", "auto"}}}));
  wait_live(sid, [](const Json& row) { return row.value("scheduled", Json()) == Json{{"mode", "auto"}, {"model", ""}}; });

  // With a change pending, the next one tries no control request and replaces it.
  fakes.scenario(Json::object());
  r = config(sid, {{"mode", "auto"}, {"effort", "low"}});
  EXPECT_EQ(r.body, R"({"ok":true,"how":"scheduled"})");
  EXPECT_EQ(requests(sid).size(), 1u);
  wait_live(sid, [](const Json& row) {
    return row.value("scheduled", Json()) == Json{{"mode", "auto"}, {"model", ""}, {"effort", "low"}};
  });
  EXPECT_EQ(fakes.records(sid).size(), 1u);

  // The turn ends: the next tick reopens the session with the scheduled flags.
  std::string perm_id;
  ASSERT_TRUE(testsupport::wait_until([&] {
    for (const auto& line : testsupport::json_lines(testsupport::read_file(core.state + "/stream/" + sid + ".out")))
      if (line.value("type", "") == "control_request" && line["request"].value("subtype", "") == "can_use_tool")
        perm_id = line.value("request_id", "");
    return !perm_id.empty();
  }));
  auto a = core.request("POST", "/api/live/" + sid + "/permission", Json{{"id", perm_id}, {"allow", true}}.dump());
  ASSERT_EQ(a.status, 200) << a.body;
  auto second = fakes.wait_record(sid, 2);
  ASSERT_TRUE(second);
  const auto args = second->args();
  EXPECT_TRUE(has_pair(args, "--resume", sid));
  EXPECT_TRUE(has_pair(args, "--permission-mode", "auto"));
  EXPECT_TRUE(has_pair(args, "--model", "default"));
  EXPECT_TRUE(has_pair(args, "--effort", "low"));
  // The new record carries no scheduled change.
  Json row = wait_live(sid, [](const Json& row) { return row.value("state", "") == "opening"; });
  EXPECT_FALSE(row.contains("scheduled"));
  EXPECT_EQ(row.value("mode", ""), "auto");
  EXPECT_EQ(row.value("effort", ""), "low");

  // Only one of those ticks applied the change.
  s = core.request("POST", "/api/live/" + sid + "/send", Json{{"text", "after"}}.dump());
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_TRUE(testsupport::wait_until([&] { return users(sid, 2) == std::vector<std::string>{"after"}; }));
  wait_state(sid, "awaiting_input");
  EXPECT_EQ(fakes.records(sid).size(), 2u);
  EXPECT_EQ(core.err().find("scheduled settings change for"), std::string::npos) << core.err();
}

TEST_F(LiveConfig, Refusals) {
  // A model with a bracketed suffix takes the effort levels of the model without it.
  fakes.scenario({{"models", Json::parse(R"([
    {"value":"default","displayName":"Default","supportedEffortLevels":["low","medium","high"]},
    {"value":"opus","displayName":"Opus","supportedEffortLevels":["low","high"]},
    {"value":"opus[1m]","displayName":"Opus 1M"}])")}});
  const std::string tsid = "5e1f7a20-3b4c-4d5e-8f60-718293a4b5c6";
  testsupport::write_file(core.state + "/live.json",
                          Json::array({{{"key", "pane-1"}, {"sessionId", tsid}, {"repoId", "tv-001"}, {"dir", repo},
                                        {"state", "awaiting_input"}, {"mode", "ask"}, {"model", ""}, {"updated", 1},
                                        {"via", "stream"}, {"inTerminal", true}}})
                              .dump());
  ASSERT_TRUE(core.start()) << core.err();
  const std::string sid = launch();

  struct Case {
    const char* name;
    std::string key;
    Json body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no such session", "nobody", {{"mode", "auto"}}, 409, "this session wasn't opened by tev in tmux: view only"},
      {"an effort in capitals", sid, {{"effort", "HIGH"}}, 400, "invalid effort level"},
      {"an effort of one letter", sid, {{"effort", "x"}}, 400, "invalid effort level"},
      {"an effort that is not a text counts as none", sid, {{"effort", 5}}, 200, ""},
      {"a model with a space", sid, {{"model", "bad model"}}, 400, "invalid model name"},
      {"a model outside the list", sid, {{"model", "nosuch"}}, 400,
       "Model nosuch isn't in the list Claude Code provides."},
      {"an effort the model lacks", sid, {{"model", "opus"}, {"effort", "medium"}}, 400,
       "Model opus has no effort medium."},
      {"the bracketed model's levels are those without the suffix", sid, {{"model", "opus[1m]"}, {"effort", "medium"}},
       400, "Model opus[1m] has no effort medium."},
      {"a session shown in a terminal", "pane-1", {{"mode", "auto"}}, 409, "the session's tmux pane is closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = config(c.key, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.body, error_body(c.error));
    }
  }
  EXPECT_TRUE(requests(sid).empty());
  // The terminal session is marked closed and refused from then on.
  wait_state("pane-1", "closed");
  EXPECT_EQ(config("pane-1", {{"mode", "ask"}}).body, error_body("the session's tmux pane is closed"));

  // An agent that died leaves its record closed.
  const pid_t pid = fakes.records(sid)[0].pid();
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  wait_state(sid, "closed");
  auto r = config(sid, {{"mode", "auto"}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, error_body("the session's tmux pane is closed"));
}

// ---- The second agent ----

class VonoConfig : public LiveConfig {
 protected:
  void start() {
    ASSERT_TRUE(core.start()) << core.err();
    auto r = core.request("POST", "/api/session-kinds", R"({"vono":true})");
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // Launches a second-agent session with a first message and waits for the end of that turn.
  std::string launch_vono(const Json& extra = Json::object()) {
    Json b = {{"repo", "tv-001"}, {"via", "stream"}, {"kind", "vono"}, {"prompt", "hi"}};
    for (const auto& [k, v] : extra.items()) b[k] = v;
    auto r = core.request("POST", "/api/launch", b.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string sid = Json::parse(r.body, nullptr, false).value("sessionId", "");
    EXPECT_TRUE(fakes.wait_record(sid));
    wait_live(sid, [](const Json& row) {
      return row.value("state", "") == "awaiting_input" && row.value("model", "") == "vono-swift-2";
    });
    return sid;
  }

  // The effort requests that start `n` of the host received as control requests ("tev-" ids;
  // the host also gets one with a number id when it becomes ready).
  std::vector<Json> effort_controls(const std::string& sid, std::size_t n = 1) const {
    std::vector<Json> out;
    for (const Json& line : rpc(sid, "session/setReasoningEffort", n))
      if (line["id"].is_string() && line["id"].get<std::string>().starts_with("tev-")) out.push_back(line);
    return out;
  }

  // The JSON-RPC requests of one method that start `n` of the host received.
  std::vector<Json> rpc(const std::string& sid, const std::string& method, std::size_t n = 1) const {
    std::vector<Json> out;
    auto recs = fakes.records(sid);
    if (recs.size() < n) return out;
    for (const auto& line : recs[n - 1].in_json())
      if (line.value("method", "") == method) out.push_back(line);
    return out;
  }
};

TEST_F(VonoConfig, ChangesOfAnIdleSecondAgentSession) {
  start();
  struct Case {
    const char* name;
    Json launch;
    Json scenario;
    Json body;
    int status;
    Json reply;                  // the whole body
    std::string effort_sent;     // reasoningEffort of a setReasoningEffort request, "" for none
    Json after;                  // members of the live record afterwards
    std::vector<std::pair<std::string, std::string>> reopened;  // arguments of a second start
    std::string profile;         // permissionProfile of the second start's session/resume
  };
  const Json none = Json::object();
  const std::vector<Case> cases = {
      {"an effort of another level goes over JSON-RPC", none, none, {{"effort", "high"}}, 200,
       {{"ok", true}, {"how", "immediate"}, {"model", "vono-swift-2"}}, "high", {{"effort", "high"}}, {}, ""},
      {"an effort the host refuses", none, {{"errors", {{"session/setReasoningEffort", "not now"}}}},
       {{"effort", "high"}}, 409, {{"error", "not now"}}, "high", {{"effort", "low"}}, {}, ""},
      {"the same mode and effort keep", none, none, {{"effort", "low"}, {"model", "vono-swift-2"}}, 200,
       {{"ok", true}, {"how", "keep"}}, "", {{"effort", "low"}, {"mode", "ask"}}, {}, ""},
      {"another model", none, none, {{"model", "vono-deep-1"}}, 409,
       {{"error", "A Vono session can't change model midway."}}, "", {{"model", "vono-swift-2"}}, {}, ""},
      {"an empty effort", none, none, {{"effort", ""}}, 400, {{"error", "A Vono session always has an effort level."}},
       "", {{"effort", "low"}}, {}, ""},
      {"an effort the model lacks", none, none, {{"effort", "ultra"}}, 400,
       {{"error", "Model vono-swift-2 has no effort ultra."}}, "", {{"effort", "low"}}, {}, ""},
      {"a new mode restarts the idle host on its session", none, none, {{"mode", "auto"}, {"effort", "high"}}, 200,
       {{"ok", true}, {"how", "reopen"}, {"model", "vono-swift-2"}}, "high", {{"mode", "auto"}, {"effort", "high"}},
       {{"--model", "vono-swift-2"}, {"--contributor-mode", "off"}}, ":auto-review"},
      {"the contributor flag restarts the idle host", none, none, {{"contributor", true}}, 200,
       {{"ok", true}, {"how", "reopen"}, {"model", "vono-swift-2"}}, "", {{"mode", "ask"}, {"contributor", true}},
       {{"--contributor-mode", "on"}}, ":ask-me"},
      {"the contributor flag it has keeps", {{"contributor", true}}, none, {{"contributor", true}}, 200,
       {{"ok", true}, {"how", "keep"}}, "", {{"contributor", true}}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.scenario(Json::object());
    const std::string sid = launch_vono(c.launch);
    ASSERT_EQ(live(sid).value("effort", ""), "low");
    fakes.scenario(c.scenario);
    auto r = config(sid, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body, c.reply.dump());
    const auto efforts = effort_controls(sid);
    // An effort is set on the running host first, also when a restart follows.
    if (c.effort_sent.empty()) {
      EXPECT_TRUE(efforts.empty());
    } else {
      ASSERT_EQ(efforts.size(), 1u);
      EXPECT_EQ(efforts[0]["params"]["reasoningEffort"], c.effort_sent);
    }
    if (!c.reopened.empty()) {
      auto second = fakes.wait_record(sid, 2);
      ASSERT_TRUE(second);
      for (const auto& [flag, value] : c.reopened) EXPECT_TRUE(has_pair(second->args(), flag, value)) << flag;
      EXPECT_EQ(second->cwd(), repo);
      std::vector<Json> resumed;
      ASSERT_TRUE(testsupport::wait_until([&] { return !(resumed = rpc(sid, "session/resume", 2)).empty(); }));
      EXPECT_EQ(resumed[0]["params"]["permissionProfile"], c.profile);
      EXPECT_TRUE(rpc(sid, "session/start", 2).empty());
      // The effort the session runs with is given to the new host once it is ready.
      if (!c.effort_sent.empty()) {
        EXPECT_TRUE(testsupport::wait_until([&] {
          auto sent = rpc(sid, "session/setReasoningEffort", 2);
          return !sent.empty() && sent.back()["params"]["reasoningEffort"] == c.effort_sent;
        }));
      }
    } else {
      EXPECT_EQ(fakes.records(sid).size(), 1u);
    }
    wait_live(sid, [&](const Json& row) {
      for (const auto& [k, v] : c.after.items())
        if (row.value(k, Json("<missing>")) != v) return false;
      return true;
    });
  }

  // A host that died leaves its record closed.
  const std::string sid = launch_vono();
  ::kill(fakes.records(sid)[0].pid(), SIGKILL);
  wait_state(sid, "closed");
  auto r = config(sid, {{"mode", "auto"}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, error_body("the session is closed"));
}

TEST_F(VonoConfig, ANewModeDuringATurnIsScheduledWithThePendingContributorFlag) {
  start();
  struct Case {
    const char* name;
    bool contributor;          // of the launch
    Json first, second;        // two changes during the turn
    Json scheduled;            // what the record shows afterwards
    std::string flag, profile;  // of the restarted host
  };
  const std::vector<Case> cases = {
      {"a pending contributor false is carried into the next change", true, {{"contributor", false}}, {{"mode", "auto"}},
       {{"mode", "auto"}, {"model", "vono-swift-2"}, {"contributor", false}}, "off", ":auto-review"},
      {"a pending contributor true is not", false, {{"contributor", true}}, {{"mode", "bypass"}},
       {{"mode", "bypass"}, {"model", "vono-swift-2"}}, "off", ":unrestricted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sid = launch_vono({{"contributor", c.contributor}});
    // The turn waits for an approval, so it surely runs while the changes come.
    auto s = core.request("POST", "/api/live/" + sid + "/send", Json{{"text", "@ask"}}.dump());
    ASSERT_EQ(s.status, 200) << s.body;
    wait_state(sid, "awaiting_permission");
    for (const Json& body : {c.first, c.second}) {
      auto r = config(sid, body);
      EXPECT_EQ(r.body, R"({"ok":true,"how":"scheduled"})");
    }
    wait_live(sid, [&](const Json& row) { return row.value("scheduled", Json()) == c.scheduled; });
    EXPECT_EQ(fakes.records(sid).size(), 1u);

    // The turn ends: the host is restarted with the scheduled mode and flag.
    auto i = core.request("POST", "/api/live/" + sid + "/interrupt");
    ASSERT_EQ(i.status, 200) << i.body;
    auto second = fakes.wait_record(sid, 2);
    ASSERT_TRUE(second);
    EXPECT_TRUE(has_pair(second->args(), "--contributor-mode", c.flag));
    std::vector<Json> resumed;
    ASSERT_TRUE(testsupport::wait_until([&] { return !(resumed = rpc(sid, "session/resume", 2)).empty(); }));
    EXPECT_EQ(resumed[0]["params"]["permissionProfile"], c.profile);
    const Json row = wait_live(sid, [&](const Json& r) { return r.value("mode", "") == c.scheduled["mode"]; });
    EXPECT_FALSE(row.contains("scheduled"));
    EXPECT_FALSE(row.contains("contributor"));
  }
}

TEST_F(VonoConfig, AReleasedHostTakesANewEffortWhenItIsStartedAgain) {
  core.env.emplace_back("TEV_VONO_IDLE_MINUTES", "0.0005");
  start();
  const std::string sid = launch_vono();
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return live(sid).value("released", false); }, 20s));
  auto r = config(sid, {{"effort", "high"}});
  EXPECT_EQ(r.body, R"({"ok":true,"how":"immediate","model":"vono-swift-2"})");
  wait_live(sid, [](const Json& row) { return row.value("effort", "") == "high"; });
  EXPECT_EQ(fakes.records(sid).size(), 1u);
  EXPECT_TRUE(effort_controls(sid).empty());

  // The next message starts the host again, which is given the new effort.
  auto s = core.request("POST", "/api/live/" + sid + "/send", Json{{"text", "again"}}.dump());
  ASSERT_EQ(s.status, 200) << s.body;
  ASSERT_TRUE(fakes.wait_record(sid, 2));
  EXPECT_TRUE(testsupport::wait_until([&] {
    auto sent = rpc(sid, "session/setReasoningEffort", 2);
    return !sent.empty() && sent.back()["params"]["reasoningEffort"] == "high";
  }));
}

}  // namespace
