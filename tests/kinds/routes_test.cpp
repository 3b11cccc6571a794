// The session-kind routes run in process against a state folder of their own, the kind
// choice of new sessions and the effective defaults of a repository.
#include "kinds/kinds_fixture.hpp"

#include "engine/sessions.hpp"
#include "frame/util.hpp"

#include <variant>

namespace {

using kinds_test::Json;
using kinds_test::KindsTest;
using kinds_test::saved;
using namespace std::chrono_literals;

// Each helper calls a route handler directly with a request built by the fixture. The handlers
// work through the same ctx and state folder that the fixture's store uses.
class Routes : public KindsTest {
 protected:
  // Both lists saved minutes ago, vono switched on, some machine defaults.
  void both_lists(bool vono_on = true) {
    // The lists are five minutes old, well inside the hour after which the store tests show a
    // saved list being read again.
    const std::int64_t at = util::now_ms() - 5 * 60000;
    write_state(Json{{"vono_on", vono_on},
                     {"defaults", Json::parse(R"({"kind":"claude","permission":"auto","contributor":false,
                                   "claude":{"model":"opus","effort":"high"},"vono":{"model":"vono-swift-2","effort":"low"}})")},
                     {"claude", saved(kinds_test::claude_rows(), at)},
                     {"vono", saved(kinds_test::vono_rows(), at)}});
  }
  // The query string is passed through as it stands, so the route is responsible for parsing and
  // decoding it.
  web::Result get_kinds(const std::string& query = "") { return session_kind::kinds(ctx, request("GET", query)); }
  web::Result put_default(const Json& body) { return session_kind::default_put(ctx, request("PUT", "", body.dump())); }
  web::Result post_switch(const std::string& body) { return session_kind::vono_switch(ctx, request("POST", "", body)); }
};

// With no saved list, the GET starts one claude read and waits for it, then reports source app.
// vono is off, so it is neither enabled nor started, and the second GET finds the saved list fresh
// and starts nothing.
TEST_F(Routes, KindsReadsClaudeOnlyWithoutAList) {
  Json snap = parse(get_kinds());
  EXPECT_EQ(starts("claude-models"), 1u) << "no list: read and waited for";
  EXPECT_EQ(snap["claude"]["source"], "app");
  EXPECT_EQ(snap["claude"]["models"].dump(), kinds_test::claude_rows().dump());
  EXPECT_FALSE(snap["vono"]["enabled"].get<bool>());
  EXPECT_EQ(starts("vono-models"), 0u);

  parse(get_kinds());
  EXPECT_EQ(starts("claude-models"), 1u) << "the saved list is fresh";
}

// Only a value of 1 forces a read, whether given as fresh or moi. fresh=true does not force one,
// fresh=0 wins over moi=1, and %31 is decoded to 1 before the comparison.
TEST_F(Routes, KindsFreshQuery) {
  both_lists(false);
  struct Case {
    const char* query;
    bool reads;
  } cases[] = {{"fresh=true", false}, {"", false}, {"fresh=1", true}, {"moi=1", true}, {"fresh=0&moi=1", false},
               {"fresh=%31", true}};
  std::size_t expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Rewriting both lists for each case keeps them fresh, so any start comes only from the query.
    // isReading is false afterwards because forced reads are waited for.
    both_lists(false);
    Json snap = parse(get_kinds(c.query));
    if (c.reads) ++expected;
    EXPECT_EQ(starts("claude-models"), expected);
    EXPECT_FALSE(snap["claude"]["isReading"].get<bool>());
  }
}

// The saved claude list is current, so claude is not started. vono is on but has no list, so it is
// read in the background: the answer comes back with isReading true, and the reason is filled in
// only after settle.
TEST_F(Routes, KindsReadsVonoInTheBackgroundWhenEnabled) {
  write_state(Json{{"vono_on", true}, {"claude", saved(kinds_test::claude_rows(), util::now_ms())}});
  fakes->scenario({{"vono", {{"models_silent", true}}}});
  short_limits();
  Json snap = parse(get_kinds());
  EXPECT_EQ(starts("claude-models"), 0u);
  EXPECT_TRUE(snap["vono"]["isReading"].get<bool>()) << "answered without waiting for vono";
  settle();
  EXPECT_EQ(st()->snapshot()["vono"]["reason"], "Vono has not returned a full list yet");
}

// The fake blocks until the gate file exists. Four fresh=1 requests are started and the test waits
// until all four are counted as waiting on the store's claude reader. It then opens the gate and
// expects one start, with every answer seeing the finished list.
TEST_F(Routes, ConcurrentFreshRequestsStartOneRead) {
  both_lists(false);
  const std::string gate = root / "gate";
  fakes->scenario({{"claude", {{"models_gate", gate}}}});
  std::vector<std::thread> clients;
  std::vector<Json> answers(4);
  for (std::size_t i = 0; i < answers.size(); ++i)
    clients.emplace_back([&, i] { answers[i] = parse(get_kinds("fresh=1")); });
  ASSERT_TRUE(fakes->wait_record("claude-models"));
  EXPECT_TRUE(testsupport::wait_until([&] { return st()->waiting("claude") == answers.size(); }));
  testsupport::write_file(gate, "");
  for (auto& t : clients) t.join();
  EXPECT_EQ(starts("claude-models"), 1u);
  for (const auto& a : answers) {
    EXPECT_EQ(a["claude"]["source"], "app");
    EXPECT_FALSE(a["claude"]["isReading"].get<bool>());
  }
}

// Each case restores the file and builds a store with or without the vono command. Refusals must
// leave the file byte for byte as it was. Turning vono off is allowed even without the command,
// but turning it on is not.
TEST_F(Routes, VonoSwitch) {
  both_lists(false);
  const std::string base = testsupport::read_file(file());
  struct Case {
    const char* name;
    bool installed;
    const char* body;
    std::optional<std::string> error;
  } cases[] = {
      {"text", true, R"({"vono":"true"})", "vono must be true or false"},
      {"missing", true, R"({})", "vono must be true or false"},
      {"not an object", true, R"([true])", "vono must be true or false"},
      {"on without the command", false, R"({"vono":true})", "This machine doesn't have the vono command."},
      {"off without the command", false, R"({"vono":false})", std::nullopt},
      {"on", true, R"({"vono":true})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::write_file(file(), base);
    use_store(c.installed ? std::optional(fakes->vono()) : std::nullopt);
    auto r = post_switch(c.body);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
      EXPECT_EQ(testsupport::read_file(file()), base);
      continue;
    }
    Json snap = parse(r);
    Json file = read_state();
    // On success, vono_on follows the body and the snapshot's enabled field matches it. The saved
    // vono list is left untouched by the switch.
    const bool on = Json::parse(c.body)["vono"].get<bool>();
    EXPECT_EQ(file["vono_on"], on);
    EXPECT_EQ(file["vono"].dump(), Json::parse(base)["vono"].dump()) << "the saved vono list stays";
    EXPECT_EQ(snap["vono"]["enabled"], on);
    // settle lets any background work set off by the switch end before the next case rewrites the
    // file.
    settle();
  }
  // Turning vono on started no read because both_lists had saved a fresh vono list.
  EXPECT_EQ(starts("vono-models"), 0u) << "the saved vono list is fresh";
}

// The file uses the older keys vono_bat, loai, quyen, chinh and ten. Writing any default rewrites
// the whole file with vono_on, kind, permission, primary and name in their place. It also fills
// defaults out to the full shape, with empty model and effort fields.
TEST_F(Routes, WritesKeepOnlyTheEnglishNames) {
  testsupport::write_file(file(), R"({"vono_bat":true,"defaults":{"loai":"vono","quyen":"ask"},
    "vono":{"models":[{"id":"vono-swift-2","chinh":true,"ten":"Swift 2","efforts":["low"]}],"at":1}})");
  Json d = parse(put_default({{"contributor", true}}));
  EXPECT_EQ(d["kind"], "vono");
  EXPECT_EQ(d["permission"], "ask");
  // The expected text fixes the key order (defaults, vono, vono_on), the order of fields within a
  // row, the two-space indent and the trailing newline.
  EXPECT_EQ(testsupport::read_file(file()),
            "{\n  \"defaults\": {\n    \"kind\": \"vono\",\n    \"permission\": \"ask\",\n    \"contributor\": true,\n"
            "    \"claude\": {\n      \"model\": \"\",\n      \"effort\": \"\"\n    },\n"
            "    \"vono\": {\n      \"model\": \"\",\n      \"effort\": \"\"\n    }\n  },\n"
            "  \"vono\": {\n    \"models\": [\n      {\n        \"id\": \"vono-swift-2\",\n        \"efforts\": [\n"
            "          \"low\"\n        ],\n        \"primary\": true,\n        \"name\": \"Swift 2\"\n      }\n    ],\n"
            "    \"at\": 1\n  },\n  \"vono_on\": true\n}\n");
}

// The first GET returns valid saved defaults as they are. In the second, every invalid value reads
// as empty or false: kind Vono in that case, permission default, contributor "yes", a model with a
// space, effort x, and a vono entry that is not an object.
TEST_F(Routes, DefaultGet) {
  both_lists();
  Json d = parse(session_kind::default_get(ctx, request("GET")));
  EXPECT_EQ(d.dump(), R"({"kind":"claude","permission":"auto","contributor":false,"claude":{"model":"opus","effort":"high"},"vono":{"model":"vono-swift-2","effort":"low"}})");
  write_state(Json{{"defaults", Json::parse(R"({"kind":"Vono","permission":"default","contributor":"yes",
                                   "claude":{"model":"a b","effort":"x"},"vono":"vono-swift-2"})")}});
  d = parse(session_kind::default_get(ctx, request("GET")));
  EXPECT_EQ(d.dump(), R"({"kind":"","permission":"","contributor":false,"claude":{"model":"","effort":""},"vono":{"model":"","effort":""}})");
}

// Every refused body must leave the file unchanged. A model of null or 5 is named as printed in
// the message, and an empty model shows as default. An effort given alone is checked against the
// saved model, opus.
TEST_F(Routes, DefaultPutRefusalsLeaveTheFileAlone) {
  both_lists();
  const std::string before = testsupport::read_file(file());
  struct Case {
    Json body;
    std::string error;
  } cases[] = {
      {{{"kind", "other"}}, "session_kind must be claude or vono"},
      {{{"kind", nullptr}}, "session_kind must be claude or vono"},
      {{{"permission", "default"}}, "permission_mode must be one of ask, auto, bypass"},
      {{{"kind", "vono"}, {"permission", 1}}, "permission_mode must be one of ask, auto, bypass"},
      {{{"contributor", "true"}}, "contributor must be true or false"},
      {{{"claude", {{"model", nullptr}}}}, "Model null isn't in the list Claude Code provides."},
      {{{"claude", {{"model", "sonnet"}}}}, "Model sonnet isn't in the list Claude Code provides."},
      {{{"claude", {{"effort", "medium"}}}}, "Model opus has no effort medium."},
      {{{"claude", {{"model", ""}, {"effort", "max"}}}}, "Model default has no effort max."},
      {{{"claude", {{"model", 5}}}}, "Model 5 isn't in the list Claude Code provides."},
      {{{"vono", {{"model", "opus"}}}}, "Model opus isn't in the list Vono provides."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto r = put_default(c.body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(testsupport::read_file(file()), before);
  }
  // The saved lists are fresh, so validating these bodies started neither agent.
  EXPECT_EQ(starts("claude-models") + starts("vono-models"), 0u);
}

// Each body is merged into the saved defaults: keys it leaves out stay as they were. Setting only
// the vono model keeps the saved effort low, and an agent value or body that is not an object
// changes nothing.
TEST_F(Routes, DefaultPutChanges) {
  struct Case {
    const char* name;
    Json body;
    const char* defaults;
  } cases[] = {
      {"clear the kind", {{"kind", ""}},
       R"({"kind":"","permission":"auto","contributor":false,"claude":{"model":"opus","effort":"high"},"vono":{"model":"vono-swift-2","effort":"low"}})"},
      {"mode and contributor", {{"permission", "bypass"}, {"contributor", true}},
       R"({"kind":"claude","permission":"bypass","contributor":true,"claude":{"model":"opus","effort":"high"},"vono":{"model":"vono-swift-2","effort":"low"}})"},
      {"vono model keeps the effort", {{"vono", {{"model", "vono-swift-2"}}}},
       R"({"kind":"claude","permission":"auto","contributor":false,"claude":{"model":"opus","effort":"high"},"vono":{"model":"vono-swift-2","effort":"low"}})"},
      {"claude by alias", {{"claude", {{"model", "claude-opus-9"}, {"effort", "low"}}}},
       R"({"kind":"claude","permission":"auto","contributor":false,"claude":{"model":"claude-opus-9","effort":"low"},"vono":{"model":"vono-swift-2","effort":"low"}})"},
      {"claude back to Default", {{"claude", {{"model", ""}, {"effort", ""}}}},
       R"({"kind":"claude","permission":"auto","contributor":false,"claude":{"model":"","effort":""},"vono":{"model":"vono-swift-2","effort":"low"}})"},
      {"an agent value that is not an object keeps both", {{"claude", "opus"}},
       R"({"kind":"claude","permission":"auto","contributor":false,"claude":{"model":"opus","effort":"high"},"vono":{"model":"vono-swift-2","effort":"low"}})"},
      {"body not an object", Json::array({1}),
       R"({"kind":"claude","permission":"auto","contributor":false,"claude":{"model":"opus","effort":"high"},"vono":{"model":"vono-swift-2","effort":"low"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    both_lists();
    Json before = read_state();
    Json d = parse(put_default(c.body));
    EXPECT_EQ(d.dump(), c.defaults);
    Json after = read_state();
    EXPECT_EQ(after["defaults"].dump(), c.defaults);
    // Everything in the file except defaults must survive the PUT unchanged.
    after.erase("defaults");
    before.erase("defaults");
    EXPECT_EQ(after.dump(), before.dump()) << "the rest of the file stays";
  }
}

// With an empty state file there is no claude list to check against, so the PUT starts one read
// and waits for it. It then saves both the new default and the list it read.
TEST_F(Routes, DefaultPutWaitsForTheListItChecksAgainst) {
  write_state(Json::object());
  auto r = put_default({{"claude", {{"model", "haiku"}}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(starts("claude-models"), 1u);
  EXPECT_EQ(read_state()["defaults"]["claude"]["model"], "haiku");
  EXPECT_EQ(read_state()["claude"]["models"].dump(), kinds_test::claude_rows().dump());
}

// out holds either the compact JSON of the choice or the text of a 400 refusal. A kind of "Vono"
// falls back to claude, and a vono model refused in claude gets its own message. vono-swift-2 with
// no effort gets low, while vono-deep-1 gets an empty effort.
TEST_F(Routes, PickSession) {
  struct Case {
    const char* name;
    Json request;
    bool vono_on;
    bool vono_installed;
    std::variant<const char*, std::string> out;  // the choice, or the refusal text
  } cases[] = {
      {"empty request", Json::object(), true, true, R"({"kind":"claude","model":"","effort":"","contributor":false})"},
      {"kind Vono is not vono", {{"kind", "Vono"}, {"contributor", true}}, true, true,
       R"({"kind":"claude","model":"","effort":"","contributor":true})"},
      {"claude by alias", {{"model", "claude-opus-9"}, {"effort", "low"}}, true, true,
       R"({"kind":"claude","model":"claude-opus-9","effort":"low","contributor":false})"},
      {"number model", {{"model", 5}}, true, true, std::string("Model 5 isn't in the list Claude Code provides.")},
      {"vono model in claude", {{"model", "vono-swift-2"}}, true, true,
       std::string("Model vono-swift-2 belongs to Vono and can't open in Claude Code.")},
      {"bare vono in claude", {{"model", "vono"}}, true, true,
       std::string("Model vono isn't in the list Claude Code provides.")},
      {"effort not offered", {{"model", "opus"}, {"effort", "medium"}}, true, true,
       std::string("Model opus has no effort medium.")},
      {"vono default effort", {{"kind", "vono"}, {"model", "vono-swift-2"}, {"contributor", "yes"}}, true, true,
       R"({"kind":"vono","model":"vono-swift-2","effort":"low","contributor":false})"},
      {"vono without low", {{"kind", "vono"}, {"model", "vono-deep-1"}}, true, true,
       R"({"kind":"vono","model":"vono-deep-1","effort":"","contributor":false})"},
      {"vono default model", {{"kind", "vono"}, {"model", nullptr}, {"contributor", true}}, true, true,
       R"({"kind":"vono","model":"","effort":"low","contributor":true})"},
      {"vono off", {{"kind", "vono"}}, false, true,
       std::string("Vono isn't on for this machine: turn it on in Settings, This machine.")},
      {"no vono command", {{"kind", "vono"}}, true, false, std::string("This machine doesn't have the vono command.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    both_lists(c.vono_on);
    use_store(c.vono_installed ? std::optional(fakes->vono()) : std::nullopt);
    // pick_session reads only the saved lists here; the starts check after the loop confirms that
    // no agent was started.
    auto r = session_kind::pick_session(state, c.request);
    if (std::holds_alternative<const char*>(c.out)) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(json::compact(*r), std::get<const char*>(c.out));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, std::get<std::string>(c.out));
      EXPECT_EQ(r.error().status, 400);
    }
  }
  EXPECT_EQ(starts("claude-models") + starts("vono-models"), 0u);
}

// claude is silent and there is no saved list, so picking opus fails with the reader's error
// wrapped in a message that points to Default. An empty request, which picks Default, still
// succeeds.
TEST_F(Routes, PickSessionWithAnUnreadableList) {
  short_limits();
  fakes->scenario({{"claude", {{"models_silent", true}}}});
  auto r = session_kind::pick_session(state, Json{{"model", "opus"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "Couldn't read the model list from Claude Code: Claude Code did not answer initialize. Pick Default and "
            "open again.");
  EXPECT_TRUE(session_kind::pick_session(state, Json::object())) << "Default always opens";
}

// effort_on_open is passed the state, the kind, the requested effort, a fallback effort and the
// model. A requested effort must be offered, otherwise the result is nullopt. With no request the
// fallback is used if offered: low is offered for opus, medium is not. An empty fallback gives
// nullopt.
TEST_F(Routes, EffortOnOpenAndOfSession) {
  both_lists();
  EXPECT_EQ(session_kind::effort_on_open(state, "claude", "xhigh", "low", "opus"), "xhigh");
  EXPECT_EQ(session_kind::effort_on_open(state, "claude", "X", "low", "opus"), std::nullopt);
  EXPECT_EQ(session_kind::effort_on_open(state, "claude", std::nullopt, "low", "opus"), "low");
  EXPECT_EQ(session_kind::effort_on_open(state, "claude", std::nullopt, "medium", "opus"), std::nullopt);
  EXPECT_EQ(session_kind::effort_on_open(state, "vono", std::nullopt, "medium", "vono-deep-1"), "medium");
  EXPECT_EQ(session_kind::effort_on_open(state, "claude", std::nullopt, "", "opus"), std::nullopt);
  // The session model opus[1m] yields the efforts low and high.
  EXPECT_EQ(session_kind::efforts_of_session(state, "opus[1m]"), (std::vector<std::string>{"low", "high"}));
}

// Builds a store::Meta by calling set for each pair in order, so a later duplicate key overwrites
// an earlier one.
store::Meta meta(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  store::Meta m;
  for (const auto& [k, v] : pairs) m.set(k, v);
  return m;
}

// model_<kind> takes precedence. Plain model applies only to the repository's session_kind, which
// is claude when unset. Invalid values are ignored: "a b" falls back to the plain model, and
// "High" gives an empty effort.
TEST_F(Routes, RepoModelAndEffort) {
  struct Case {
    store::Meta config;
    const char* claude_model;
    const char* vono_model;
    const char* claude_effort;
  } cases[] = {
      {meta({}), "", "", ""},
      {meta({{"model", "opus"}}), "opus", "", ""},
      {meta({{"session_kind", "vono"}, {"model", "vono-deep-1"}}), "", "vono-deep-1", ""},
      {meta({{"model_claude", "haiku"}, {"model", "opus"}, {"effort_claude", "high"}}), "haiku", "", "high"},
      {meta({{"model_claude", "a b"}, {"model", "opus"}, {"effort_claude", "High"}}), "opus", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sessions::repo_model(c.config, "claude"), c.claude_model);
    EXPECT_EQ(sessions::repo_model(c.config, "vono"), c.vono_model);
    EXPECT_EQ(sessions::repo_effort(c.config, "claude"), c.claude_effort);
  }
}

// Repository config beats machine defaults, and each field reports where it came from as repo,
// machine or empty. Invalid repo values are skipped (session_kind other, contributor_vono yes,
// permission_mode default). With nothing set, the kind is claude and the mode is ask.
TEST_F(Routes, SessionDefaults) {
  struct Case {
    const char* name;
    Json machine;
    store::Meta repo;
    const char* out;
  } cases[] = {
      {"nothing set", Json::object(), meta({}),
       R"({"kind":"claude","kindSource":"","mode":"ask","modeSource":"","contributor":false,"contributorSource":"","claude":{"model":"","effort":"","modelSource":"","effortSource":""},"vono":{"model":"","effort":"","modelSource":"","effortSource":""}})"},
      {"machine only",
       Json::parse(R"({"kind":"vono","permission":"bypass","contributor":true,"claude":{"model":"opus","effort":"high"}})"),
       meta({{"session_kind", "other"}, {"contributor_vono", "yes"}}),
       R"({"kind":"vono","kindSource":"machine","mode":"bypass","modeSource":"machine","contributor":true,"contributorSource":"machine","claude":{"model":"opus","effort":"high","modelSource":"machine","effortSource":"machine"},"vono":{"model":"","effort":"","modelSource":"","effortSource":""}})"},
      {"repository wins",
       Json::parse(R"({"kind":"vono","permission":"bypass","contributor":true,"vono":{"model":"vono-swift-2","effort":"low"}})"),
       meta({{"session_kind", "claude"}, {"permission_mode", "auto"}, {"contributor_vono", "false"},
             {"model_vono", "vono-deep-1"}, {"effort_claude", "low"}}),
       R"({"kind":"claude","kindSource":"repo","mode":"auto","modeSource":"repo","contributor":false,"contributorSource":"repo","claude":{"model":"","effort":"low","modelSource":"","effortSource":"repo"},"vono":{"model":"vono-deep-1","effort":"low","modelSource":"repo","effortSource":"machine"}})"},
      {"repository flag true without machine", Json::object(), meta({{"contributor_vono", "true"}, {"permission_mode", "default"}}),
       R"({"kind":"claude","kindSource":"","mode":"ask","modeSource":"","contributor":true,"contributorSource":"repo","claude":{"model":"","effort":"","modelSource":"","effortSource":""},"vono":{"model":"","effort":"","modelSource":"","effortSource":""}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_state(Json{{"defaults", c.machine}});
    EXPECT_EQ(json::compact(session_kind::session_defaults(state, c.repo)), c.out);
  }
}

// config_check starts the reads a config edit needs. From an empty list, claude takes one start
// and vono takes two (hint, then list). A plain model key follows current_vono, and names or empty
// models start nothing.
TEST_F(Routes, ConfigCheckReadsTheListsAnEditNeeds) {
  write_state(Json{{"vono_on", true}});
  struct Case {
    const char* name;
    Json edited;
    bool current_vono;
    std::size_t claude_reads, vono_reads;
  } cases[] = {
      {"nothing relevant", {{"name", "x"}, {"model", ""}}, false, 0, 0},
      {"model of a claude repository", {{"model", "opus"}}, false, 1, 0},
      {"kind vono", {{"session_kind", "vono"}}, false, 0, 2},
      {"model of a vono repository", {{"model", "x"}}, true, 0, 2},
      {"per-agent keys", {{"effort_claude", "high"}, {"model_vono", "vono-deep-1"}}, false, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resetting the file for each case removes any list saved by the previous case, so every
    // needed read really starts a child. The counts are compared as differences from before the
    // call.
    write_state(Json{{"vono_on", true}});
    const std::size_t claude_before = starts("claude-models"), vono_before = starts("vono-models");
    session_kind::config_check(state, c.edited, c.current_vono);
    EXPECT_EQ(starts("claude-models") - claude_before, c.claude_reads);
    EXPECT_EQ(starts("vono-models") - vono_before, c.vono_reads);
  }
}

}  // namespace
