// The launcher's pieces that need no agent: folder paths as clients send them, and the
// live record of a newly started session.
#include "engine/live.hpp"
#include "engine/sessions.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using json::Value;

TEST(Resolve, Table) {
  // Relative inputs, the empty one included, are expected to resolve against the process's working
  // directory, so their wanted values are built from it.
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", cwd},
      {".", cwd},
      {"a/./b//c/", cwd + "/a/b/c"},
      {"/a/./b//c/", "/a/b/c"},
      {"/a/b/../c/..", "/a"},
      {"/../../x", "/x"},
      {"/a/..", "/"},
      {"/", "/"},
      {"//", "/"},
      {"/a/b\xff", "/a/b\xEF\xBF\xBD"},
  };
  // Each failure message carries its input, so a failing row names itself.
  for (const auto& c : cases) EXPECT_EQ(sessions::resolve(c.in), c.want) << c.in;
  // More ".." than folders stop at the root.
  std::string up;
  // One "../" per slash in cwd climbs at least to the root, and the extra "../x" shows that
  // surplus ".." steps stop there. For example, cwd "/home/u" gives "../../", and "../../../x"
  // resolves to "/x".
  for (char ch : cwd)
    if (ch == '/') up += "../";
  EXPECT_EQ(sessions::resolve(up + "../x"), "/x");
}

TEST(LaunchedStream, ReplacesTheRecordOfItsSessionId) {
  live::Live reg;
  live::Obj old;
  old.set("key", Value("k-old"));
  old.set("sessionId", Value("s1"));
  old.set("transcript", Value("/t/s1.jsonl"));
  old.set("version", Value("2.1.0"));
  reg.sessions.push_back(old);
  reg.partial_views["s1"] = Value{{"text", "x"}};
  reg.active_views["s1"] = Value{{"kind", "running"}};

  // The first launch gives empty strings and no transcript, so the new record must take the
  // transcript and version from the record it replaces.
  live::Obj obj =
      reg.launched_stream("s1", 42, "tv-001", "/r", "ask", "", std::string(""), std::nullopt, false, "", std::nullopt);
  ASSERT_EQ(reg.sessions.size(), 1u);
  EXPECT_EQ(reg.events.size(), 1u);  // the new record's event only
  EXPECT_EQ(reg.events.back().value["data"], obj.view());
  // The key becomes the session id "s1", not the old "k-old", while transcript and version carry
  // over.
  EXPECT_EQ(obj.str("key"), "s1");
  EXPECT_EQ(obj.str("transcript"), "/t/s1.jsonl");
  EXPECT_EQ(obj.str("version"), "2.1.0");
  EXPECT_EQ(obj.get("effort"), nullptr);  // empty: left out
  EXPECT_EQ(obj.get("up"), nullptr);
  EXPECT_EQ(obj.get("kind"), nullptr);
  // Launching drops the cached partial and activity views held under that session id.
  EXPECT_FALSE(reg.partial_views.contains("s1"));
  EXPECT_FALSE(reg.active_views.contains("s1"));

  // A given transcript wins; optional keys stand in their places.
  obj = reg.launched_stream("s1", 43, "tv-001", "/r", "auto", "opus", std::string("high"), std::string("vono"), true,
                            "0123456789ab", std::string("/t/new.jsonl"));
  // Collecting the keys of view() in order pins the record's field order. Once every optional
  // value is given, all 24 keys appear.
  std::vector<std::string> keys;
  const Value view = obj.view();
  for (const auto& [k, v] : view.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"key", "sessionId", "repoId", "dir", "cwd", "transcript", "state", "tool",
                                            "since", "updated", "openedAt", "paneId", "target", "panePid", "mode",
                                            "model", "effort", "kind", "contributor", "up", "permission", "via", "pid",
                                            "version"}));
  EXPECT_EQ(obj.str("transcript"), "/t/new.jsonl");
  // The pid 43 shows up twice: as the text "43" under panePid and as a number under pid.
  EXPECT_EQ(obj.str("panePid"), "43");
  EXPECT_EQ(*obj.get("pid"), Value(43));
  // Still one record, so the second launch replaced the first rather than adding beside it.
  EXPECT_EQ(reg.sessions.size(), 1u);
}

}  // namespace
