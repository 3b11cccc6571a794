/*
 * Exercises the index_db queries on JSONL transcripts written under a temporary folder.
 * CLAUDE_CONFIG_DIR points at its account subfolder, and a state subfolder sits beside it. The
 * helpers line and prompt build one record per line, and the fixture's claude and vono put each
 * transcript where the queries look, keyed by project_folder of the working directory. Each test
 * writes its transcripts, calls a query and checks the rows; turn_off needs the shared
 * index_db::DB held locked.
 */
#include "frame/util.hpp"
#include "transcripts/index_db.hpp"

#include "support/tmp.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

using testsupport::TempDir;
using testsupport::write_file;
using transcripts::project_folder;

namespace {

// Builds one JSONL record ending in a newline. rest is spliced in raw after the timestamp, so it
// must be empty or start with a comma; line("user", "T", "") gives
// {"type":"user","timestamp":"T"}.
std::string line(const std::string& type, const std::string& ts, const std::string& rest) {
  return R"({"type":")" + type + R"(","timestamp":")" + ts + "\"" + rest + "}\n";
}

// A user line whose content is a plain string. cwd and sessionId are added only when non-empty, so
// later lines can omit them.
std::string prompt(const std::string& text, const std::string& ts, const std::string& cwd = "",
                   const std::string& sid = "") {
  std::string rest = R"(,"message":{"content":)" + json::quote(text) + "}";
  if (!cwd.empty()) rest += R"(,"cwd":)" + json::quote(cwd);
  if (!sid.empty()) rest += R"(,"sessionId":)" + json::quote(sid);
  return line("user", ts, rest);
}

// ISO timestamp ms milliseconds before now. The sessions test relies on 110 s ago counting as
// running and 130 s ago not.
std::string iso_ago(std::int64_t ms) { return util::iso_from_ms(util::now_ms() - ms); }

// A fake Claude Code account folder and state directory in a temporary folder.
class Queries : public ::testing::Test {
 protected:
  // Transcripts are looked up under CLAUDE_CONFIG_DIR, so it is pointed at t/account before each
  // test and unset again in TearDown.
  void SetUp() override {
    ::setenv("CLAUDE_CONFIG_DIR", (t / "account").c_str(), 1);
    std::filesystem::create_directories(t / "state");
  }
  void TearDown() override { ::unsetenv("CLAUDE_CONFIG_DIR"); }

  // Writes a Claude Code transcript for the working directory `cwd`.
  std::string claude(const std::string& cwd, const std::string& sid, const std::string& text) {
    // The folder under projects comes from project_folder(cwd); for example "/a/b" gives "-a-b".
    std::string path = t / ("account/projects/" + project_folder(cwd) + "/" + sid + ".jsonl");
    write_file(path, text);
    return path;
  }
  std::string vono(const std::string& cwd, const std::string& sid, const std::string& text) {
    std::string path = t / ("state/chat-vono/" + project_folder(cwd) + "/" + sid + ".jsonl");
    write_file(path, text);
    return path;
  }

  TempDir t;
};

}  // namespace

// Expects three rows in the order s1, s2, s6: sessions in repo or below it, plus those whose cwd
// is exactly extra. Left out are s5 (no prompt), the sibling folders repo-d and repoc, s7 below
// extra, and the plain file named like a project folder. The stored name loses its ** marks and
// repeated spaces, and an entry holding only err gives no title.
TEST_F(Queries, SessionsInPicksTheRepositoryFoldersAndTitles) {
  const std::string repo = t / "a/b";
  const std::string extra = t / "x/y";
  const std::string s1 = claude(repo, "s1", prompt("first", iso_ago(110000), repo, "id1"));
  const std::string s2 =
      claude(repo + "/c", "s2",
             prompt("second", iso_ago(130000), repo + "/c", "id2") + R"({"type":"ai-title","aiTitle":"Agent title"})" "\n");
  claude(repo, "s5", line("system", "2025-01-01T00:00:00.000Z", R"(,"cwd":")" + repo + "\""));
  vono(repo + "-d", "s3", prompt("sibling", "2025-01-01T00:00:00.000Z", repo + "-d"));
  claude(repo + "c", "s4", prompt("other repo", "2025-01-01T00:00:00.000Z", repo + "c"));
  const std::string s6 = claude(extra, "s6", prompt("extra", "2025-01-01T00:00:00.000Z", extra, "id6"));
  claude(extra + "/z", "s7", prompt("below extra", "2025-01-01T00:00:00.000Z", extra + "/z"));
  write_file(t / ("account/projects/" + project_folder(repo) + "-file"), "not a folder");
  write_file(t / "state/session-names.json", R"({"id1":{"name":"**Nice   name**","tries":1},"id6":{"err":"x"}})");

  for (int round = 0; round < 2; ++round) {  // the second round takes working directories from the cache
    auto rows = index_db::sessions_in(t / "state", repo, {extra});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].path, s1);
    EXPECT_EQ(rows[0].session, "id1");
    EXPECT_EQ(rows[0].title, "Nice name");
    EXPECT_EQ(rows[0].cwd, repo);
    EXPECT_EQ(rows[0].turns, 1);
    EXPECT_EQ(rows[0].preview, "first");
    EXPECT_TRUE(rows[0].running);
    EXPECT_EQ(rows[1].path, s2);
    EXPECT_EQ(rows[1].title, "Agent title");
    EXPECT_FALSE(rows[1].running);
    EXPECT_EQ(rows[2].path, s6);
    EXPECT_EQ(rows[2].title, "");
    EXPECT_FALSE(rows[2].running);
    // file finds a row's path either by its file name stem (s2) or by its session id (id6).
    EXPECT_EQ(index_db::file(rows, "s2"), s2);
    EXPECT_EQ(index_db::file(rows, "id6"), s6);
  }
  EXPECT_TRUE(index_db::sessions_in(t / "state", t / "nothing/here", {}).empty());
}

// A prompt appended to the transcript must show up on the next call: turns rises to 2 and
// last_prompt becomes the new text.
TEST_F(Queries, SessionsInFollowsTheGrowingTranscript) {
  const std::string repo = t / "r";
  const std::string path = claude(repo, "s", prompt("one", "2025-01-01T00:00:00.000Z", repo));
  ASSERT_EQ(index_db::sessions_in(t / "state", repo, {}).at(0).turns, 1);
  std::ofstream(path, std::ios::app) << prompt("two", "2025-01-02T00:00:00.000Z");
  auto rows = index_db::sessions_in(t / "state", repo, {});
  EXPECT_EQ(rows.at(0).turns, 2);
  EXPECT_EQ(rows.at(0).last_prompt, "two");
}

// The folder name holds % and _, and these must match literally: 50X_done is not taken, while the
// differently cased 50%_DONE is. Only files below the folder count, not the folder itself (f).
// x.ts is written twice, so it gets times 2 and the later time. Rows come newest last write first
// (05, 03, 02).
TEST_F(Queries, WritesEscapesTheFolderPattern) {
  // A user tool_result line whose toolUseResult names the written file; extra can add a create
  // type.
  auto result = [](std::string id, std::string file, std::string ts, std::string extra = "") {
    return line("user", ts,
                R"(,"message":{"content":[{"type":"tool_result","tool_use_id":")" + id +
                    R"(","content":"ok"}]},"toolUseResult":{"filePath":")" + file + R"(","structuredPatch":[])" +
                    extra + "}");
  };
  const std::string path =
      claude("/w", "s",
             prompt("go", "2025-01-01T00:00:00.000Z") + result("a", "/r/50%_done/x.ts", "2025-01-01T00:00:01.000Z") +
                 result("b", "/r/50%_done/x.ts", "2025-01-01T00:00:05.000Z") +
                 result("c", "/r/50%_done/sub/deep.ts", "2025-01-01T00:00:03.000Z", R"(,"type":"create","content":"")") +
                 result("d", "/r/50X_done/y.ts", "2025-01-01T00:00:09.000Z") +
                 result("e", "/r/50%_DONE/z.ts", "2025-01-01T00:00:02.000Z") +
                 result("f", "/r/50%_done", "2025-01-01T00:00:08.000Z"));
  auto rows = index_db::writes({path}, "/r/50%_done");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].file, "/r/50%_done/x.ts");
  EXPECT_EQ(rows[0].times, 2);
  EXPECT_FALSE(rows[0].created);
  EXPECT_EQ(rows[0].last_ts, "2025-01-01T00:00:05.000Z");
  EXPECT_EQ(rows[0].path, path);
  EXPECT_EQ(rows[1].file, "/r/50%_done/sub/deep.ts");
  EXPECT_TRUE(rows[1].created);
  EXPECT_EQ(rows[2].file, "/r/50%_DONE/z.ts");
  EXPECT_TRUE(index_db::writes({}, "/r").empty());
}

TEST_F(Queries, FirstAfterAndLastRun) {
  const std::string t1 = "2025-01-01T00:00:01.000Z", t2 = "2025-01-01T00:00:02.000Z",
                    t3 = "2025-01-01T00:00:03.000Z";
  // An assistant line calling the Bash tool with the given command.
  auto bash = [](std::string id, std::string cmd, std::string ts) {
    return line("assistant", ts,
                R"(,"message":{"content":[{"type":"tool_use","id":")" + id + R"(","name":"Bash","input":{"command":)" +
                    json::quote(cmd) + "}}]}");
  };
  // A tool result, optionally flagged is_error, whose toolUseResult always records an edit of
  // /w/a_b.ts.
  auto done = [](std::string id, std::string out, std::string ts, bool error) {
    return line("user", ts,
                R"(,"message":{"content":[{"type":"tool_result","tool_use_id":")" + id + R"(","content":)" +
                    json::quote(out) + (error ? R"(,"is_error":true)" : "") +
                    R"(}]},"toolUseResult":{"filePath":"/w/a_b.ts","structuredPatch":[]})");
  };
  const std::string path = claude("/w", "s",
                                  prompt("go", "2025-01-01T00:00:00.000Z") + bash("r1", "bun test a_b", t2) +
                                      done("r1", "4 pass\n1 fail", t2, true) + done("e1", "ok", t2, false) +
                                      bash("r2", "bun test all", t3) +
                                      bash("r3", "bun test later", "2025-01-01T00:00:09.000Z"));
  // The result e1 records an edit of /w/a_b.ts at t2 (the failed r1 records none).
  auto both = index_db::first_after({path}, t1, "a_b", "bun test");
  ASSERT_TRUE(both);
  // The run r1 and the edit from e1 both fall at t2, and the edit is the one expected.
  EXPECT_EQ(both->kind, "edit");
  EXPECT_EQ(both->ts, t2);
  EXPECT_EQ(both->path, path);

  // With no file pattern, only runs are searched, and "a_b" is matched against the command text.
  auto runs_only = index_db::first_after({path}, t1, std::nullopt, "a_b");
  ASSERT_TRUE(runs_only);
  EXPECT_EQ(runs_only->kind, "run");
  // Events at exactly t2 are not returned; the next match is the run r2 at t3.
  auto later = index_db::first_after({path}, t2, "", "bun test");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->ts, t3);
  EXPECT_FALSE(index_db::first_after({path}, t1, std::nullopt, "a%b"));  // the percent sign is literal
  EXPECT_FALSE(index_db::first_after({}, t1, "a", "b"));

  // The latest run with a result is r1. pass and fail come from "4 pass" and "1 fail" in its
  // output, and err comes from is_error.
  auto run = index_db::last_run({path}, "bun test");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->ts, t2);  // r2 and r3 have no result
  EXPECT_EQ(run->err, 1);
  EXPECT_EQ(run->pass, 4);
  EXPECT_EQ(run->fail, 1);
  // A blank command finds nothing, and "later" matches only r3, which has no result.
  EXPECT_FALSE(index_db::last_run({path}, "   "));
  EXPECT_FALSE(index_db::last_run({path}, "later"));
}

// The turns here are 0 (zero, a0), 1 (one) and 2 (two, a2); the last line has no closing newline
// and is not read.
TEST_F(Queries, TurnLinesAndTurns) {
  const std::string path =
      claude("/w", "s",
             prompt("zero", "2025-01-01T00:00:00.000Z") +
                 line("assistant", "2025-01-01T00:00:01.000Z", R"(,"message":{"content":[{"type":"text","text":"a0"}]})") +
                 prompt("one", "2025-01-01T00:00:02.000Z") + prompt("two", "2025-01-01T00:00:03.000Z") +
                 line("assistant", "2025-01-01T00:00:04.000Z", R"(,"message":{"content":[{"type":"text","text":"a2"}]})") +
                 R"({"type":"user","message":{"content":"half)");
  // Asks for one turn from turn 2, which holds two lines. Asking from 0 with count 2 gives three
  // lines, and a fractional index gives none.
  auto last = index_db::turn_lines(path, 2, 1);
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[1]["message"]["content"][0]["text"], "a2");
  EXPECT_EQ(index_db::turn_lines(path, 0, 2).size(), 3u);
  EXPECT_TRUE(index_db::turn_lines(path, 3, 1).empty());
  EXPECT_TRUE(index_db::turn_lines(path, 2.5, 1).empty());

  // Two turns from 1; turn 2 has a user item and a text item.
  auto turns = index_db::turns(path, 1, 2);
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0].idx, 1u);
  EXPECT_EQ(turns[1].idx, 2u);
  EXPECT_EQ(turns[1].items.size(), 2u);
  EXPECT_TRUE(index_db::turns(path, 7, 1).empty());

  auto db = index_db::DB.lock();
  // turn_off gives the byte offset of turn 1's first line, which is the summed length of the two
  // lines before it.
  EXPECT_EQ(index_db::turn_off(*db, path, 1), 
            static_cast<std::int64_t>(prompt("zero", "2025-01-01T00:00:00.000Z").size() +
                                      line("assistant", "2025-01-01T00:00:01.000Z",
                                           R"(,"message":{"content":[{"type":"text","text":"a0"}]})")
                                          .size()));
  EXPECT_FALSE(index_db::turn_off(*db, path, 1.5));
}
