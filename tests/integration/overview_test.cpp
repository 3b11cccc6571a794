// GET /api/live through the real core with the fake agents: the exact snapshot of a fresh
// core, a launched session titled from the transcript index, and the second agent's quota
// that appears after the first read and is not read again soon after.
#include "support/core.hpp"
#include "support/fakes.hpp"

#include "base/json.hpp"
#include "frame/util.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using testsupport::Core;
using testsupport::Fakes;
using testsupport::Json;
using namespace std::chrono_literals;

// Each test builds its own core from the state files written in SetUp. A snapshot therefore starts
// at seq 0 with no sessions.
class LiveOverview : public testing::Test {
 protected:
  Core core;
  Fakes fakes{core};
  std::string repo = core.root() / "repo";
  std::string gone = core.root() / "gone";

  // The fakes are applied first. The core starts only after every state file exists, since the
  // snapshot is built from them.
  void SetUp() override {
    fakes.apply(core);
    core.env.emplace_back("CLAUDE_CONFIG_DIR", std::nullopt);
    core.env.emplace_back("TEV_AUTO", "false");
    core.env.emplace_back("TEV_TMUX_SESSION", "work");
    // This config gives name One, mode bypass and model opus, and the snapshot reports the last
    // two with source "repo". tv-002 has no config, so it falls back to its id as name, mode ask
    // and an empty model.
    testsupport::write_file(repo + "/.tev/config.yaml", "id: tv-001\nname: One\npermission_mode: bypass\nmodel: opus\n");
    std::filesystem::create_directories(repo + "/sub");
    // tv-001 lists repo/sub as a session directory, so its dirs are [repo, repo/sub]. tv-002
    // points at a path that is never created, and its dirs hold just that path.
    testsupport::write_file(core.state + "/repos.json",
                            Json{{"repos",
                                  {{{"id", "tv-001"}, {"path", repo}, {"sessionDirs", {repo + "/sub"}}},
                                   {{"id", "tv-002"}, {"path", gone}, {"sessionDirs", Json::array()}}}}}
                                .dump());
    testsupport::write_file(core.state + "/session-kind.json", R"({"vono_on":true})");
    // A failed trial of 2.1.0 at the send step appears in the snapshot as a lock on 2.1.0 that
    // lists "send" as failed.
    testsupport::write_file(core.state + "/version-trial.json",
                            R"([{"version":"2.1.0","ok":false,"steps":[{"step":"send","ok":false}]}])");
    ASSERT_TRUE(core.start()) << core.err();
  }

  // On a non-200 answer this returns a null Json instead of parsing the error body. Lookups by
  // callers then yield nulls and their checks fail, rather than a parse exception being thrown.
  Json live() const {
    auto r = core.request("GET", "/api/live");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? Json::parse(r.body) : Json();
  }
};

TEST_F(LiveOverview, FreshCoreSnapshot) {
  // An unknown query parameter does not change the answer.
  auto r = core.request("GET", "/api/live?ignored=1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");

  const Json no_defaults{{"model", ""}, {"effort", ""}, {"modelSource", ""}, {"effortSource", ""}};
  const Json want{
      {"seq", 0},
      {"tmux", util::find_on_path("tmux").has_value()},
      {"session", "work"},
      {"repos",
       {{{"id", "tv-001"},
         {"name", "One"},
         {"path", repo},
         {"dirs", {repo, repo + "/sub"}},
         {"mode", "bypass"},
         {"kind", "claude"},
         {"model", "opus"},
         {"create",
          {{"kind", "claude"},
           {"kindSource", ""},
           {"mode", "bypass"},
           {"modeSource", "repo"},
           {"contributor", false},
           {"contributorSource", ""},
           {"claude", {{"model", "opus"}, {"effort", ""}, {"modelSource", "repo"}, {"effortSource", ""}}},
           {"vono", no_defaults}}},
         {"sessions", Json::array()},
         {"closed", Json::array()}},
        {{"id", "tv-002"},
         {"name", "tv-002"},
         {"path", gone},
         {"dirs", {gone}},
         {"mode", "ask"},
         {"kind", "claude"},
         {"model", ""},
         {"create",
          {{"kind", "claude"},
           {"kindSource", ""},
           {"mode", "ask"},
           {"modeSource", ""},
           {"contributor", false},
           {"contributorSource", ""},
           {"claude", no_defaults},
           {"vono", no_defaults}}},
         {"sessions", Json::array()},
         {"closed", Json::array()}}}},
      {"versionTrial",
       {{"version", "2.1.0"},
        {"tested", {{"version", "2.1.0"}, {"ok", false}, {"steps", {{{"step", "send"}, {"ok", false}}}}}},
        {"running", nullptr},
        {"lock", {{"version", "2.1.0"}, {"failed", {"send"}}}}}},
      {"quota", {{"usdPer1", nullptr}, {"vono", nullptr}}},
      {"auto", false}};
  // The body is compared as text, so every default value and the key order must match exactly.
  EXPECT_EQ(r.body, json::compact(want));
}

TEST_F(LiveOverview, VonoQuotaAppearsAfterTheFirstReadAndIsNotReadAgain) {
  // The first read finds no quota yet. The usage is read after it, so the test polls until it
  // appears.
  EXPECT_TRUE(live()["quota"]["vono"].is_null());
  Json bar;
  ASSERT_TRUE(testsupport::wait_until([&] {
    bar = live()["quota"]["vono"];
    return !bar.is_null();
  }));
  EXPECT_EQ(bar["week"]["pct"], 42.5);
  EXPECT_EQ(bar["window"]["pct"], 10);
  std::vector<std::string> keys;
  for (const auto& [k, v] : bar.items()) keys.push_back(k);
  // Key order is part of the answer and is checked as well.
  EXPECT_EQ(keys, (std::vector<std::string>{"week", "window", "usdWeek", "tokensWeek", "pctConverted"}));
  // Five more reads return the same bar, and the fake recorded only one usage run. The value is
  // kept between requests and not read again.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(live()["quota"]["vono"], bar);
  auto runs = fakes.records("vono-usage");
  ASSERT_EQ(runs.size(), 1u) << "one usage read within 300 s";
  // The usage run is started with VONO_NO_AUTO_UPDATE set to 1.
  EXPECT_EQ(runs[0].env()["VONO_NO_AUTO_UPDATE"], "1");
}

TEST_F(LiveOverview, LaunchedSessionTitledFromTheIndex) {
  auto r = core.request("POST", "/api/launch", R"({"repo":"tv-001","via":"stream","prompt":"hello overview"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string sid = Json::parse(r.body)["sessionId"];

  Json entry;
  // The session can appear before its title does, so polling continues until the single session
  // carries the prompt's text as its title.
  ASSERT_TRUE(testsupport::wait_until([&] {
    Json s = live()["repos"][0]["sessions"];
    if (s.size() != 1) return false;
    entry = s[0];
    return entry["title"] == "hello overview";
  })) << entry.dump();
  EXPECT_EQ(entry["key"], sid);
  EXPECT_EQ(entry["repoId"], "tv-001");
  EXPECT_EQ(entry["control"], true);
  EXPECT_TRUE(entry["lock"].is_null());
  EXPECT_TRUE(entry.contains("partial"));
  EXPECT_TRUE(entry.contains("active"));
  EXPECT_TRUE(live()["repos"][1]["sessions"].empty());
  // The launch raised the event sequence above the fresh core's 0.
  EXPECT_GT(live()["seq"].get<int>(), 0);
}

}  // namespace
