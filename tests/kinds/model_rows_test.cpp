// Model rows from both agents' answers, and the checks that launches and the defaults run
// against an agent row.
#include "engine/sessions.hpp"
#include "kinds/session_kind.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

// Turns a refused input into the string "no row", so each table can list refusals next to rows and
// compare both as dumped text.
Json opt(const std::optional<Json>& row) { return row ? *row : Json("no row"); }

// Per these cases, value becomes id and a string displayName becomes name, else the id. Effort
// lists keep only strings and a non-array gives none. A string resolvedModel different from value
// becomes alias. A value equal to resolvedModel makes the row not primary.
TEST(ClaudeRow, Mapping) {
  // The two ids sit on either side of the 60-character limit: 60 gives a row, 61 gives none.
  const std::string id61(61, 'a');
  const std::string id60(60, 'a');
  struct Case {
    Json in;
    Json out;
  } cases[] = {
      {Json::parse(R"({"value":"default","displayName":"Default","supportedEffortLevels":["low","medium","high"]})"),
       Json::parse(R"({"id":"default","name":"Default","efforts":["low","medium","high"],"primary":true,"isDefault":true})")},
      {Json::parse(R"({"value":"opus","displayName":"Opus","resolvedModel":"claude-opus-9","supportedEffortLevels":["low",2,null,"high"]})"),
       Json::parse(R"({"id":"opus","name":"Opus","efforts":["low","high"],"primary":true,"alias":"claude-opus-9"})")},
      {Json::parse(R"({"value":"claude-sonnet-9","resolvedModel":"claude-sonnet-9","displayName":7})"),
       Json::parse(R"({"id":"claude-sonnet-9","name":"claude-sonnet-9","efforts":[],"primary":false})")},
      {Json::parse(R"({"value":"sonnet[1m]","supportedEffortLevels":"high","resolvedModel":5})"),
       Json::parse(R"({"id":"sonnet[1m]","name":"sonnet[1m]","efforts":[],"primary":true})")},
      {Json{{"value", id60}}, Json{{"id", id60}, {"name", id60}, {"efforts", Json::array()}, {"primary", true}}},
      {Json{{"value", id61}}, "no row"},
      {Json::parse(R"({"value":"has space"})"), "no row"},
      {Json::parse(R"({"value":""})"), "no row"},
      {Json::parse(R"({"value":5})"), "no row"},
      {Json::parse(R"({"displayName":"Nameless"})"), "no row"},
      {Json("opus"), "no row"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.dump());
    EXPECT_EQ(opt(session_kind::claude_row(c.in)).dump(), c.out.dump());
  }
}

// modelId becomes id and vono_name gives the name. Variants keep only strings. isDefault appears
// only for a literal true, so "yes" is dropped. A modelId with a space, a non-string modelId or a
// missing modelId gives no row.
TEST(VonoRow, Mapping) {
  struct Case {
    Json in;
    Json out;
  } cases[] = {
      {Json::parse(R"({"modelId":"vono-swift-2","variants":["low","medium","high"],"isDefault":true})"),
       Json::parse(R"({"id":"vono-swift-2","name":"Swift 2","efforts":["low","medium","high"],"primary":true,"isDefault":true})")},
      {Json::parse(R"({"modelId":"vono-deep-1","variants":["medium",3],"isDefault":"yes"})"),
       Json::parse(R"({"id":"vono-deep-1","name":"Deep 1","efforts":["medium"],"primary":true})")},
      {Json::parse(R"({"modelId":"meta-large","isDefault":false})"),
       Json::parse(R"({"id":"meta-large","name":"Meta Large","efforts":[],"primary":true})")},
      {Json::parse(R"({"modelId":"vono bad"})"), "no row"},
      {Json::parse(R"({"modelId":7})"), "no row"},
      {Json::parse(R"({"id":"vono-swift-2"})"), "no row"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.dump());
    EXPECT_EQ(opt(session_kind::vono_row(c.in)).dump(), c.out.dump());
  }
}

// A leading "vono-" is cut, each '-' becomes a space and each word's first letter is upper-cased.
// "a--b" gives "A  B" with two spaces for the empty word. "ß" upper-cases to two letters, giving
// "SSig". A leading digit stays as it is.
TEST(VonoName, Words) {
  struct Case {
    const char* id;
    const char* name;
  } cases[] = {
      {"vono-swift-2", "Swift 2"}, {"vono-", ""},          {"vono", "Vono"},         {"vonoswift", "Vonoswift"},
      {"a--b", "A  B"},            {"vono-éclair-x", "Éclair X"}, {"vono-ßig", "SSig"}, {"vono-1x-Big", "1x Big"},
  };
  for (const auto& c : cases) EXPECT_EQ(session_kind::vono_name(c.id), c.name) << c.id;
}

// Per these cases, a string ending in ']' is cut at the first '[' after the last newline. For
// example, "a[b\n[c]" becomes "a[b\n", and "a[b]c[d]" becomes "a". A string not ending in ']', or
// with no such '[', stays whole.
TEST(WithoutSuffix, BracketedTail) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"opus[1m]", "opus"}, {"opus", "opus"},         {"a[b]c[d]", "a"},      {"a[b]c", "a[b]c"},
      {"[x]", ""},          {"a[b\nc]", "a[b\nc]"},   {"a[b\n[c]", "a[b\n"},  {"a]", "a]"},
  };
  for (const auto& c : cases) EXPECT_EQ(session_kind::without_suffix(c.in), c.out) << c.in;
}

// One letter and thirteen letters both fail as efforts, so the length is bounded on both sides;
// upper case and '/' are refused.
TEST(Patterns, ModelAndEffort) {
  EXPECT_TRUE(sessions::model_id_ok("claude-opus-4.1_x[1m]"));
  EXPECT_FALSE(sessions::model_id_ok(""));
  EXPECT_FALSE(sessions::model_id_ok("a/b"));
  EXPECT_FALSE(sessions::model_id_ok(std::string(61, 'x')));
  EXPECT_TRUE(sessions::effort_ok("xhigh"));
  EXPECT_FALSE(sessions::effort_ok("x"));
  EXPECT_FALSE(sessions::effort_ok("High"));
  EXPECT_FALSE(sessions::effort_ok("abcdefghijklm"));
}

// An agent row with an empty defaultEffort, so no effort falls back to the agent's default.
Json claude_agent(Json models, std::string reason = "") {
  return Json{{"kind", "claude"}, {"models", std::move(models)}, {"reason", std::move(reason)}, {"defaultEffort", ""}};
}

// "noise" is not an object and haiku's efforts is a string, not a list; the lookups below must
// pass over both without failing.
const Json kClaudeModels = Json::parse(R"([
  {"id":"default","name":"Default","efforts":["low","medium","high"],"primary":true,"isDefault":true},
  {"id":"opus","name":"Opus","efforts":["low","high"],"primary":true,"alias":"claude-opus-9"},
  "noise",
  {"id":"haiku","name":"Haiku","efforts":"high","primary":true}
])");

// row_of matches id or alias but not the display name. An empty model resolves to the isDefault
// row. A malformed or unknown row, or an empty list, yields no efforts.
TEST(AgentRow, RowOfAndEfforts) {
  Json row = claude_agent(kClaudeModels);
  ASSERT_NE(session_kind::row_of(row, "claude-opus-9"), nullptr);
  EXPECT_EQ((*session_kind::row_of(row, "claude-opus-9"))["id"], "opus");
  EXPECT_EQ(session_kind::row_of(row, "Opus"), nullptr);
  EXPECT_EQ(session_kind::efforts_of(row, ""), (std::vector<std::string>{"low", "medium", "high"}));
  EXPECT_EQ(session_kind::efforts_of(row, "opus"), (std::vector<std::string>{"low", "high"}));
  EXPECT_TRUE(session_kind::efforts_of(row, "haiku").empty());
  EXPECT_TRUE(session_kind::efforts_of(row, "sonnet").empty());
  EXPECT_TRUE(session_kind::efforts_of(claude_agent(Json::array()), "").empty());
}

// Each check gives nullopt on a pass or the refusal text. An empty model always passes, even
// against an unread list, and its effort is checked against the "default" row. The agent's reason
// is added after a colon only when it is not empty.
TEST(AgentRow, Checks) {
  const Json listed = claude_agent(kClaudeModels);
  const Json unread = claude_agent(Json::array(), "Claude Code did not answer initialize");
  const Json vono_unread = Json{{"kind", "vono"}, {"models", Json::array()}, {"reason", ""}};
  struct Case {
    const char* name;
    const Json& row;
    const char* model;
    const char* effort;
    std::optional<std::string> model_error;
    std::optional<std::string> effort_error;
  } cases[] = {
      {"default passes", listed, "", "", std::nullopt, std::nullopt},
      {"listed by id", listed, "opus", "high", std::nullopt, std::nullopt},
      {"listed by alias", listed, "claude-opus-9", "low", std::nullopt, std::nullopt},
      {"not listed", listed, "sonnet", "", "Model sonnet isn't in the list Claude Code provides.", std::nullopt},
      {"effort not offered", listed, "opus", "medium", std::nullopt, "Model opus has no effort medium."},
      {"effort of the default model", listed, "", "max", std::nullopt, "Model default has no effort max."},
      {"unread with reason", unread, "opus", "",
       "Couldn't read the model list from Claude Code: Claude Code did not answer initialize. Pick Default and open again.",
       std::nullopt},
      {"unread vono without reason", vono_unread, "vono-swift-2", "",
       "Couldn't read the model list from Vono. Pick Default and open again.", std::nullopt},
      {"unread still lets Default open", unread, "", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(session_kind::check_model(c.row, c.model), c.model_error);
    EXPECT_EQ(session_kind::check_effort(c.row, c.model, c.effort), c.effort_error);
  }
}

// The asked effort is kept when the model offers it, otherwise the agent's defaultEffort when the
// model offers that, otherwise "". For example, vono-deep-1 offers only "medium", so the default
// "low" gives "". An empty model uses the isDefault row.
TEST(AgentRow, EffortForModel) {
  Json vono = Json{{"kind", "vono"},
                   {"models", Json::parse(R"([{"id":"vono-swift-2","efforts":["low","high"],"isDefault":true},
                                              {"id":"vono-deep-1","efforts":["medium"]}])")},
                   {"defaultEffort", "low"}};
  EXPECT_EQ(session_kind::effort_for_model(vono, "vono-swift-2", "high"), "high");
  EXPECT_EQ(session_kind::effort_for_model(vono, "vono-swift-2", "medium"), "low");
  EXPECT_EQ(session_kind::effort_for_model(vono, "vono-deep-1", ""), "");
  EXPECT_EQ(session_kind::effort_for_model(vono, "", ""), "low");
  EXPECT_EQ(session_kind::effort_for_model(vono, "vono-other", "low"), "");
}

}  // namespace
