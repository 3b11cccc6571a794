/*
 * Tests the transcript index: opening its SQLite file, updating it incrementally from a JSONL
 * transcript, full-text search and the helpers the update uses. The helpers at the top build
 * transcript lines (prompt, assistant, result, tool_use) and read query results as "|"-joined text
 * with "~" for null. Index gives each test its own in-memory connection. Each update test writes
 * or appends to a transcript, calls index_db::update, then checks the files, turns, edits,
 * touches, runs and fts tables.
 */
#include "transcripts/index_db.hpp"

#include "support/tmp.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

using testsupport::TempDir;
using testsupport::write_file;

namespace {

void append_file(const std::string& path, const std::string& text) {
  // Appends without truncating, so update sees the same leading bytes plus new ones, as with a
  // growing transcript.
  std::ofstream f(path, std::ios::binary | std::ios::app);
  f << text;
}

// Rows of a query as lines of "|"-joined values (null shown as "~").
std::vector<std::string> rows(index_db::Connection& c, const std::string& sql,
                              const std::vector<std::string>& params = {}) {
  auto st = c.prepare(sql);
  // On a bad query the SQLite error message is printed with the SQL.
  EXPECT_TRUE(st) << sql << ": " << sqlite3_errmsg(c.handle());
  // SQLite numbers placeholders from 1, hence i + 1; every value is bound as text.
  for (std::size_t i = 0; i < params.size(); ++i) st.bind(static_cast<int>(i) + 1, params[i]);
  std::vector<std::string> out;
  while (st.row()) {
    std::string line;
    for (int k = 0; k < sqlite3_column_count(st.raw()); ++k) {
      if (k) line += "|";
      line += st.is_null(k) ? "~" : st.text(k);
    }
    out.push_back(line);
  }
  return out;
}

std::string one(index_db::Connection& c, const std::string& sql, const std::vector<std::string>& params = {}) {
  auto r = rows(c, sql, params);
  return r.empty() ? "<none>" : r[0];
}

mode_t mode_of(const std::string& path) {
  struct stat st{};
  // 0 for a missing file, so a mode check fails visibly; only the permission bits are kept, e.g.
  // 0600.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// extra is inserted after the message object, before the outer closing brace, to add top-level
// fields.
std::string prompt(const std::string& text, const std::string& ts, const std::string& extra = "") {
  return R"({"type":"user","timestamp":")" + ts + R"(","message":{"content":)" + json::quote(text) + "}" + extra +
         "}\n";
}

// The default timestamp is one second after the prompt most tests use, so tool calls land at
// 00:00:01.
std::string assistant(const std::string& blocks, const std::string& ts = "2025-01-01T00:00:01.000Z") {
  return R"({"type":"assistant","timestamp":")" + ts + R"(","message":{"content":[)" + blocks + "]}}\n";
}

// tool_use_result, when given, is raw JSON added as the top-level toolUseResult; error adds
// is_error to the result block.
std::string result(const std::string& id, const std::string& content, const std::string& tool_use_result = "",
                   const std::string& ts = "2025-01-01T00:00:02.000Z", bool error = false) {
  std::string line = R"({"type":"user","timestamp":")" + ts +
                     R"(","message":{"content":[{"type":"tool_result","tool_use_id":")" + id + R"(","content":)" +
                     json::quote(content) + (error ? R"(,"is_error":true)" : "") + "}]}";
  if (!tool_use_result.empty()) line += R"(,"toolUseResult":)" + tool_use_result;
  return line + "}\n";
}

std::string tool_use(const std::string& id, const std::string& name, const std::string& input) {
  return R"({"type":"tool_use","id":")" + id + R"(","name":")" + name + R"(","input":)" + input + "}";
}

struct Index {
  // nullopt opens the index in memory, so update tests touch no file.
  std::unique_ptr<index_db::Connection> c = index_db::Connection::open(std::nullopt);
  index_db::Connection& operator*() { return *c; }
};

}  // namespace

// ---- the database ----

TEST(IndexDb, FileDatabaseHasVersionEightWalAndPrivateFiles) {
  TempDir t;
  const std::string path = t / "tev.sqlite.core";
  auto c = index_db::Connection::open(path);
  EXPECT_FALSE(c->in_memory());
  // Version 8 and WAL journaling; the -wal file checked below comes from the latter.
  EXPECT_EQ(one(*c, "pragma user_version"), "8");
  EXPECT_EQ(one(*c, "pragma journal_mode"), "wal");
  // A write first, so the -wal file exists before its mode is checked.
  ASSERT_TRUE(c->exec("insert into dirs values ('n', '/w')"));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path + "-wal"), 0600u);
  // Names starting fts_ are FTS5's own shadow tables, left out so the list shows just the schema's
  // tables.
  EXPECT_EQ(rows(*c, "select name from sqlite_master where type = 'table' and name not like 'fts_%' order by name"),
            (std::vector<std::string>{"dirs", "edits", "files", "fts", "runs", "touches", "turns"}));
}

TEST(IndexDb, VersionCheckDropsOnlyOlderSchemas) {
  // A stored user_version below 8 makes open drop the old data and set 8; 8 or newer keeps the
  // dirs row and the version, so 9 stays 9.
  for (int version : {7, 8, 9}) {
    TempDir t;
    const std::string path = t / "db";
    {
      auto c = index_db::Connection::open(path);
      ASSERT_TRUE(c->exec("insert into dirs values ('n', '/w')"));
      ASSERT_TRUE(c->exec(("pragma user_version = " + std::to_string(version)).c_str()));
    }
    auto c = index_db::Connection::open(path);
    EXPECT_EQ(one(*c, "select count(*) from dirs"), version < 8 ? "0" : "1") << version;
    EXPECT_EQ(one(*c, "pragma user_version"), std::to_string(std::max(version, 8))) << version;
  }
}

TEST(IndexDb, UnopenableFileGivesOneLineAndAnIndexInMemory) {
  TempDir t;
  const std::string path = t / "tev.sqlite.core";
  // A folder at the path makes SQLite fail to open; open prints one stderr line and carries on in
  // memory.
  std::filesystem::create_directory(path);  // a folder where the file should be
  testing::internal::CaptureStderr();
  auto c = index_db::Connection::open(path);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "tev-server: index " + path + ": unable to open database file; kept in memory\n");
  EXPECT_TRUE(c->in_memory());
  EXPECT_TRUE(c->exec("insert into dirs values ('n', '/w')"));
  EXPECT_EQ(one(*c, "pragma user_version"), "8");
  // The recorded path still gets the private mode.
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST(IndexDb, SchemaBatchText) {
  const std::string want =
      "\n"
      "create table if not exists files(path text primary key, session text, cwd text, branch text, size int, "
      "done int,\n"
      "  title text, first_ts text, last_ts text, turns int, preview text, last_prompt text);\n"
      "create table if not exists turns(path text, idx int, off int, ts text, by text, preview text, "
      "primary key(path, idx));\n"
      "create table if not exists edits(path text, idx int, file text, tool text, added int, removed int, ts text);\n"
      "create index if not exists edits_path on edits(path, file);\n"
      "create table if not exists dirs(name text primary key, cwd text);\n"
      "create table if not exists touches(path text, idx int, task text, tool text, ts text);\n"
      "create table if not exists runs(path text, id text primary key, ts text, cmd text, done_ts text, err int, "
      "pass int, fail int);\n"
      "create index if not exists runs_path on runs(path);\n"
      "create virtual table if not exists fts using fts5(path unindexed, idx unindexed, text, "
      "tokenize=\"unicode61 remove_diacritics 2\");\n";
  // Compared byte for byte, so any change to the schema text, spaces and line breaks included,
  // must be made here as well.
  EXPECT_EQ(std::string(index_db::SCHEMA), want);
}

TEST(IndexDb, FileThatRefusesTheSchemaIsMovedAsideAndStartsFresh) {
  TempDir t;
  const std::string path = t / "tev.sqlite.core";
  // A file of one repeated letter is not an SQLite database; open must rename it aside and create
  // a new file at the path.
  const std::string junk(8192, 'j');
  write_file(path, junk);
  testing::internal::CaptureStderr();
  auto c = index_db::Connection::open(path);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(c->in_memory());
  EXPECT_EQ(one(*c, "pragma user_version"), "8");
  EXPECT_TRUE(c->exec("insert into dirs values ('n', '/w')"));

  std::vector<std::string> aside;
  // The broken file is renamed with a "broken-" suffix in the same folder and keeps its bytes.
  for (const auto& e : std::filesystem::directory_iterator(t.path()))
    if (e.path().filename().string().starts_with("tev.sqlite.core.broken-")) aside.push_back(e.path().string());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(testsupport::read_file(aside[0]), junk);
  EXPECT_EQ(err, "tev-server: index " + path + ": file is not a database; moved aside to " + aside[0] + "\n");

  // The next start finds a good file and says nothing.
  c.reset();
  // The first connection was closed just before; reopening must print nothing and still see the
  // row written above.
  testing::internal::CaptureStderr();
  auto again = index_db::Connection::open(path);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(one(*again, "select cwd from dirs"), "/w");
}

// ---- the update ----

TEST(IndexUpdate, AppendHalfLineAndUnchangedFile) {
  TempDir t;
  Index ix;
  const std::string path = t / "s.jsonl";
  const std::string first =
      R"({"type":"user","timestamp":"2025-01-01T00:00:00.000Z","sessionId":"s1","cwd":"/w","gitBranch":"main","message":{"content":"Fix the login"}})"
      "\n";
  const std::string second = assistant(R"({"type":"text","text":"On it"})");
  // The last line has no newline, so update leaves it for later.
  write_file(path, first + second + R"({"type":"user","mess)");
  index_db::update(*ix, path);
  // size is the file length, counting the 20 bytes of the unfinished line; done stops at the last
  // newline and is where the next update resumes.
  const std::int64_t size1 = static_cast<std::int64_t>(first.size() + second.size() + 20);
  // title stays empty since no ai-title line was read; preview and last_prompt both come from the
  // only prompt.
  EXPECT_EQ(one(*ix, "select session, cwd, branch, size, done, title, first_ts, last_ts, turns, preview, last_prompt "
                     "from files"),
            "s1|/w|main|" + std::to_string(size1) + "|" + std::to_string(first.size() + second.size()) +
                "||2025-01-01T00:00:00.000Z|2025-01-01T00:00:01.000Z|1|Fix the login|Fix the login");
  // Only the human prompt opens a turn; the assistant reply goes into fts under that turn's index.
  EXPECT_EQ(rows(*ix, "select idx, off, ts, by, preview from turns"),
            (std::vector<std::string>{"0|0|2025-01-01T00:00:00.000Z|human|Fix the login"}));

  // The half line is completed and another session id and branch follow.
  const std::string rest = R"(age":{"content":"Now the logout"},"timestamp":"2025-01-02T00:00:00.000Z","sessionId":"s2","gitBranch":"dev","cwd":"/other"})"
                           "\n";
  // The appended text completes the held-back line, which is parsed whole from done; session and
  // branch take the new values while cwd keeps the first one, /w.
  append_file(path, rest);
  index_db::update(*ix, path);
  const std::string all = testsupport::read_file(path);
  EXPECT_EQ(one(*ix, "select session, cwd, branch, size, done, turns, preview, last_prompt, last_ts from files"),
            "s2|/w|dev|" + std::to_string(all.size()) + "|" + std::to_string(all.size()) +
                "|2|Fix the login|Now the logout|2025-01-02T00:00:00.000Z");
  // The second turn starts where the unfinished line began, the earlier done value.
  EXPECT_EQ(one(*ix, "select off from turns where idx = 1"), std::to_string(first.size() + second.size()));
  EXPECT_EQ(rows(*ix, "select idx, text from fts order by rowid"),
            (std::vector<std::string>{"0|Fix the login", "0|On it", "1|Now the logout"}));

  // Same size, other bytes: not noticed.
  std::string same = all;
  // Only the size is compared, so same length with different bytes counts as unchanged and the new
  // word never reaches fts.
  same.replace(same.find("Now the logout"), 14, "XXXXXXXXXXXXXX");
  write_file(path, same);
  index_db::update(*ix, path);
  EXPECT_EQ(one(*ix, "select count(*) from fts where fts match 'XXXXXXXXXXXXXX'"), "0");

  // A missing file leaves the rows as they are.
  std::filesystem::remove(path);
  // A missing file leaves the existing rows in place.
  index_db::update(*ix, path);
  EXPECT_EQ(one(*ix, "select turns from files"), "2");
}

TEST(IndexUpdate, BytesThatCouldNotBeReadAreReadLater) {
  TempDir t;
  Index ix;
  const std::string path = t / "s.jsonl";
  // A folder where the transcript should be: its metadata reads, its bytes do not.
  std::filesystem::create_directory(path);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const auto folder_size = static_cast<std::size_t>(st.st_size);
  index_db::update(*ix, path);
  // Nothing could be read, so size stays 0 rather than the size stat gave the folder; otherwise a
  // later file of that same length would be taken as unchanged.
  EXPECT_EQ(one(*ix, "select size, done, turns from files"), "0|0|0");

  // The same number of bytes, now readable, is indexed.
  std::filesystem::remove(path);
  std::string text = prompt("hello", "2025-01-01T00:00:00.000Z");
  // Pads with spaces up to the folder's size and ends in a newline; for a 4096-byte folder and a
  // 70-byte prompt line that is 4025 spaces plus the newline.
  text += std::string(folder_size > text.size() + 1 ? folder_size - text.size() - 1 : 0, ' ') + "\n";
  // Holds either way: when the prompt is already longer nothing is added.
  ASSERT_EQ(text.size(), std::max(folder_size, text.size()));
  write_file(path, text);
  index_db::update(*ix, path);
  EXPECT_EQ(one(*ix, "select turns, preview from files"), "1|hello");
}

TEST(IndexUpdate, TruncationRebuildsEverythingButRuns) {
  TempDir t;
  Index ix;
  const std::string path = t / "s.jsonl";
  const std::string text = prompt("one", "2025-01-01T00:00:00.000Z") +
                           assistant(tool_use("b1", "Bash", R"({"command":"make test .tev/tasks/T-001.md"})")) +
                           prompt("two", "2025-01-01T00:00:03.000Z");
  write_file(path, text);
  index_db::update(*ix, path);
  EXPECT_EQ(one(*ix, "select turns from files"), "2");
  // The Bash command names .tev/tasks/T-001.md, which is relative to no cwd here but still gives
  // one touch.
  EXPECT_EQ(one(*ix, "select count(*) from touches"), "1");

  // A smaller file means the indexed start changed, so turns, fts and touches are rebuilt from the
  // new content.
  write_file(path, prompt("three", "2025-01-05T00:00:00.000Z"));
  index_db::update(*ix, path);
  EXPECT_EQ(one(*ix, "select turns, preview, first_ts from files"), "1|three|2025-01-05T00:00:00.000Z");
  EXPECT_EQ(rows(*ix, "select idx, text from fts"), (std::vector<std::string>{"0|three"}));
  EXPECT_EQ(one(*ix, "select count(*) from touches"), "0");
  // runs are not cleared, so the b1 row from the old content remains.
  EXPECT_EQ(one(*ix, "select id, cmd from runs"), "b1|make test .tev/tasks/T-001.md");
}

TEST(IndexUpdate, FirstAssistantLineOpensASystemTurnAndIsNotLookedAt) {
  TempDir t;
  Index ix;
  const std::string path = t / "s.jsonl";
  const std::string queued =
      R"({"type":"attachment","attachment":{"type":"queued_command","humanTurn":true,"prompt":"early <pasted_content>x</pasted_content>"}})"
      "\n";
  const std::string first = assistant(R"({"type":"text","text":"unseen"},)" +
                                      tool_use("b0", "Bash", R"({"command":"ls"})"));
  // The queued command attachment is indexed under turn -1 with its pasted_content tags removed.
  // The first assistant line opens turn 0 as "system" at its own offset without being read, so it
  // adds no text and no run for b0. The later assistant line is indexed.
  write_file(path, queued + first + assistant(R"({"type":"text","text":"seen"})"));
  index_db::update(*ix, path);
  EXPECT_EQ(rows(*ix, "select idx, off, by, preview from turns"),
            (std::vector<std::string>{"0|" + std::to_string(queued.size()) + "|system|"}));
  EXPECT_EQ(rows(*ix, "select idx, text from fts order by rowid"),
            (std::vector<std::string>{"-1|early x", "0|seen"}));
  // With no human prompt the preview is empty, while last_prompt takes the queued command's text.
  EXPECT_EQ(one(*ix, "select preview, last_prompt from files"), "|early x");
  EXPECT_EQ(one(*ix, "select count(*) from runs"), "0");
}

TEST(IndexUpdate, RunsAndEditsPairAcrossUpdates) {
  TempDir t;
  Index ix;
  const std::string path = t / "s.jsonl";
  // m1's result arrives in the same update as its call, so its edit knows the tool; b1, e1 and m2
  // stay open.
  write_file(path, prompt("go", "2025-01-01T00:00:00.000Z") +
                       assistant(tool_use("b1", "Bash", R"({"command":"bun test"})") + "," +
                                 tool_use("e1", "Edit", R"({"file_path":"/w/a.ts"})") + "," +
                                 tool_use("m1", "MultiEdit", R"({"file_path":"/w/m.ts"})") + "," +
                                 tool_use("m2", "MultiEdit", R"({"file_path":"/w/m2.ts"})")) +
                       result("m1", "ok", R"({"filePath":"/w/m.ts","structuredPatch":[{"lines":["+x"]}]})"));
  index_db::update(*ix, path);
  // A run is stored at its call with null end, error and counts; "path = ?" checks it belongs to
  // this transcript.
  EXPECT_EQ(one(*ix, "select path = ?, id, ts, cmd, done_ts, err, pass, fail from runs", {path}),
            "1|b1|2025-01-01T00:00:01.000Z|bun test|~|~|~|~");

  // b1's error result carries "12 passed, 1 failed". w2 and r1 have no call in this transcript and
  // add no edit row.
  append_file(path,
              result("b1", "Ran 3 tests.\n 12 passed, 1 failed", R"({"stdout":"more","stderr":"x"})",
                     "2025-01-01T00:00:05.000Z", true) +
                  result("e1", "ok",
                         R"({"filePath":"/w/a.ts","structuredPatch":[{"lines":["+a","+b","-c"]}],"originalFile":"..."})") +
                  result("m2", "ok", R"({"filePath":"/w/m2.ts","structuredPatch":[]})") +
                  assistant(tool_use("w1", "Write", R"({"file_path":"/w/n.ts"})")) +
                  result("w1", "made", R"({"type":"create","filePath":"/w/n.ts","content":"1\n2\n"})") +
                  result("w2", "failed", R"({"filePath":"/w/z.ts","structuredPatch":[]})", "2025-01-01T00:00:09.000Z",
                         true) +
                  result("r1", "read", R"({"type":"text","file":{"filePath":"/w/r.ts"}})"));
  index_db::update(*ix, path);
  // done_ts comes from the result line, err from is_error, pass and fail from the result text.
  EXPECT_EQ(one(*ix, "select done_ts, err, pass, fail from runs"), "2025-01-01T00:00:05.000Z|1|12|1");
  // Edits take the result line's timestamp and appear in result order; e1's patch lines give 2
  // added and 1 removed, and the create gives Create with added taken from its content.
  EXPECT_EQ(rows(*ix, "select idx, file, tool, added, removed, ts from edits order by rowid"),
            (std::vector<std::string>{"0|/w/m.ts|MultiEdit|1|0|2025-01-01T00:00:02.000Z",
                                      "0|/w/a.ts|Edit|2|1|2025-01-01T00:00:02.000Z",
                                      // its call was indexed by the earlier update: the tool is not known
                                      "0|/w/m2.ts|Edit|0|0|2025-01-01T00:00:02.000Z",
                                      "0|/w/n.ts|Create|3|0|2025-01-01T00:00:02.000Z"}));
}

TEST(IndexUpdate, TaskFileTouches) {
  TempDir t;
  Index ix;
  const std::string path = t / "s.jsonl";
  // cwd ends in "/", so absolute paths must match with or without it.
  const std::string first =
      R"({"type":"user","cwd":"/w/repo/","timestamp":"2025-01-01T00:00:00.000Z","message":{"content":"go"}})"
      "\n";
  write_file(path,
             first + assistant(tool_use("a", "Read", R"({"file_path":"./.tev/tasks/T-007.md"})") + "," +
                               tool_use("b", "Bash", R"({"command":"cat .tev/tasks/T-007.md ./././.tev/tasks/T-007.md"})") +
                               "," + tool_use("c", "Grep", R"({"path":"/w/repo/.tev/tasks/T-007.md","x":["T-008"]})") +
                               "," + tool_use("d", "Read", R"({"file_path":"/other/repo/.tev/tasks/T-007.md"})") +
                               "," + tool_use("e", "Edit", R"({"file_path":".tev/tasks/T-009.md"})") + "," +
                               tool_use("f", "Bash", R"x({"command":"x=.tev/tasks/T-010.md; y=(.tev/tasks/T-11.md)"})x") +
                               R"(,{"type":"tool_use","id":"g","input":{"9":".tev/tasks/T-012.md","1":".tev/tasks/T-013.md"}})"
                               R"(,{"type":"tool_use","id":"h","name":"X","input":{"a":".tev/tasks/T-014.md",)"
                               R"("4294967295":".tev/tasks/T-015.md"}})"));
  index_db::update(*ix, path);
  // Expected: paths under cwd count whether relative with any number of "./" or absolute; each
  // task appears once per call even when named twice. Other roots, Edit calls, the two-digit T-11
  // and a bare T-008 give nothing. Keys that are 32-bit numbers are visited first in numeric
  // order, so "1" comes before "9" and "4294967295" before "a". The unnamed call g gives a null
  // tool.
  EXPECT_EQ(rows(*ix, "select idx, task, tool, ts from touches order by rowid"),
            (std::vector<std::string>{
                "0|T-007|Read|2025-01-01T00:00:01.000Z", "0|T-007|Bash|2025-01-01T00:00:01.000Z",
                "0|T-007|Grep|2025-01-01T00:00:01.000Z", "0|T-010|Bash|2025-01-01T00:00:01.000Z",
                "0|T-013|~|2025-01-01T00:00:01.000Z", "0|T-012|~|2025-01-01T00:00:01.000Z",
                "0|T-015|X|2025-01-01T00:00:01.000Z", "0|T-014|X|2025-01-01T00:00:01.000Z"}));
}

TEST(IndexUpdate, SidechainLinesTitlesAndPromptCleanUp) {
  TempDir t;
  Index ix;
  const std::string path = t / "s.jsonl";
  // A bracketed tag line, a blank line, 350 letters and an attachments footer: cleanup removes the
  // tag and footer so fts holds only the letters.
  const std::string long_prompt = "[tev \xC2\xB7 T-1] note\n\n" + std::string(350, 'p') +
                                  "\nAttachments (read with the Read tool):\n/tmp/x.png";
  write_file(path, prompt(long_prompt, "2025-01-01T00:00:00.000Z") +
                       R"({"type":"ai-title","aiTitle":"Login fix","sessionId":"s9"})"
                       "\n" +
                       R"({"type":"assistant","isSidechain":true,"timestamp":"2030-01-01T00:00:00.000Z","sessionId":"side","message":{"content":[{"type":"text","text":"side"}]}})"
                       "\n" +
                       R"({"type":"ai-title","aiTitle":""})"
                       "\n");
  // The ai-title line sets title and session; the sidechain line is skipped, so its later
  // timestamp and session are not taken, and the empty ai-title does not clear the title.
  index_db::update(*ix, path);
  // Previews are cut to 300 characters in files.
  EXPECT_EQ(one(*ix, "select session, title, last_ts, length(preview), length(last_prompt) from files"),
            "s9|Login fix|2025-01-01T00:00:00.000Z|300|300");
  // and to 200 in turns.
  EXPECT_EQ(one(*ix, "select length(preview) from turns"), "200");
  EXPECT_EQ(one(*ix, "select text from fts"), std::string(350, 'p'));
}

TEST(IndexUpdate, LinesTheFastReaderRefusesStillCount) {
  TempDir t;
  Index ix;
  const std::string path = t / "s.jsonl";
  // A lone surrogate escape, an invalid byte and a number too large for 64 bits still get indexed,
  // the bad character replaced; the line that is not JSON is skipped.
  write_file(path,
             R"({"type":"user","timestamp":"t","message":{"content":"lone \ud800 here"}})"
             "\n"
             "{\"type\":\"user\",\"timestamp\":\"t\",\"message\":{\"content\":\"bad \xFF byte\"}}\n"
             R"({"type":"user","timestamp":"t","n":123456789012345678901234567890,"message":{"content":"big number"}})"
             "\n"
             "not json at all\n");
  index_db::update(*ix, path);
  EXPECT_EQ(rows(*ix, "select text from fts order by rowid"),
            (std::vector<std::string>{"lone \xEF\xBF\xBD here", "bad \xEF\xBF\xBD byte", "big number"}));
}

TEST(IndexUpdate, LongLinesAcrossReadChunks) {
  TempDir t;
  Index ix;
  const std::string path = t / "s.jsonl";
  // A 9 MiB tool result spans many read chunks; the prompt after it must still be found.
  std::string text = prompt("first", "2025-01-01T00:00:00.000Z") +
                     assistant(tool_use("b1", "Bash", R"({"command":"cat big"})")) +
                     result("b1", std::string(9u << 20, 'x') + "\n7 passed") + prompt("second", "2025-01-01T00:00:09.000Z");
  // A line far longer than one read chunk must be joined whole: done and size reach the end, pass
  // comes from its last line and the prompt after it is found.
  write_file(path, text);
  index_db::update(*ix, path);
  EXPECT_EQ(one(*ix, "select turns, done, size from files"),
            "2|" + std::to_string(text.size()) + "|" + std::to_string(text.size()));
  EXPECT_EQ(one(*ix, "select pass from runs"), "7");
  EXPECT_EQ(one(*ix, "select preview from turns where idx = 1"), "second");
}

TEST(IndexSearch, FullTextWithAndWithoutDiacritics) {
  TempDir t;
  Index ix;
  const std::string path = t / "s.jsonl";
  write_file(path, prompt("Sửa lỗi đăng nhập ở trang chủ", "2025-01-01T00:00:00.000Z") +
                       prompt("the café menu is broken", "2025-01-01T00:00:01.000Z") +
                       prompt("unrelated words", "2025-01-01T00:00:02.000Z"));
  index_db::update(*ix, path);
  // snippet works on column 2 (text), brackets matches, and keeps up to 12 tokens; the limit is
  // bound as the text "50".
  auto search = [&](const std::string& q) {
    return rows(*ix,
                "select idx, snippet(fts, 2, '[', ']', '\xE2\x80\xA6', 12) as snippet from fts where path = ? and "
                "fts match ? order by rank limit ?",
                {path, q, "50"});
  };
  // The unicode61 tokenizer with remove_diacritics 2 lets unaccented, differently accented and
  // upper-case queries match accented words.
  EXPECT_EQ(search("\"loi\" \"nhap\""), (std::vector<std::string>{"0|Sửa [lỗi] đăng [nhập] ở trang chủ"}));
  EXPECT_EQ(search("\"lối\""), (std::vector<std::string>{"0|Sửa [lỗi] đăng nhập ở trang chủ"}));
  EXPECT_EQ(search("\"cafe\""), (std::vector<std::string>{"1|the [café] menu is broken"}));
  EXPECT_EQ(search("\"CAFÉ\""), (std::vector<std::string>{"1|the [café] menu is broken"}));
  EXPECT_TRUE(search("\"nothing\"").empty());
}

// ---- helpers ----

TEST(IndexHelpers, TestCounts) {
  struct Case {
    std::string text;
    std::optional<double> pass, fail;
  };
  // Expected: the first count of each kind wins, as "1 pass\n2 pass 4 fail" gives 1 and 4; words
  // that only begin like pass, such as "passengers" or "passed_x", give nothing.
  const std::vector<Case> cases = {
      {"12 passed, 1 failed", 12, 1},
      {"3 failures", std::nullopt, 3},
      {"Tests: 2 Passing", 2, std::nullopt},
      {"5 passengers", std::nullopt, std::nullopt},
      {"1 pass\n2 pass 4 fail 5 failing", 1, 4},
      {"7\n\tpassed_x", std::nullopt, std::nullopt},
      {"8 FAILURE", std::nullopt, 8},
      {"9 pa\xC5\xBF\xC5\xBF", 9, std::nullopt},  // caseless matching knows the long s
  };
  for (const auto& c : cases) {
    auto got = index_db::test_counts(c.text);
    EXPECT_EQ(got.pass, c.pass) << c.text;
    EXPECT_EQ(got.fail, c.fail) << c.text;
  }
}

TEST(IndexHelpers, TaskMentions) {
  struct Case {
    std::string input, cwd;
    std::vector<std::string> ids;
  };
  // Expected: repeats are kept once, trailing slashes on cwd are ignored, and an empty cwd lets no
  // absolute path count. A path right after "x/" does not count, but one after "(" or a newline
  // does.
  const std::vector<Case> cases = {
      {R"({"a":"./.tev/tasks/T-007.md","b":".tev/tasks/T-007.md"})", "/w", {"T-007"}},
      {R"(["/w/.tev/tasks/T-001.md","/other/.tev/tasks/T-002.md"])", "/w//", {"T-001"}},
      {R"(["/w/.tev/tasks/T-001.md"])", "", {}},
      {R"x({"z":"see .tev/tasks/T-1234.md and 'x/.tev/tasks/T-003.md'","1":["(.tev/tasks/T-004.md)"]})x", "/w",
       {"T-004", "T-1234"}},
      {R"({"c":"a\n.tev/tasks/T-005.md"})", "/w", {"T-005"}},
      {R"({"n":5,"t":true})", "/w", {}},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.input);
    ASSERT_TRUE(v) << c.input;
    EXPECT_EQ(index_db::task_mentions(*v, c.cwd), c.ids) << c.input;
  }
}

TEST(IndexHelpers, CleanName) {
  // Expected: leading blank lines, labels like "Title:" or "Session name:" (but not "Titled:"),
  // quotes, markdown marks and trailing punctuation go. Runs of spaces collapse, only the first
  // non-blank line is kept, and the result is cut to 80 characters.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\n\n  Title: \xE2\x80\x9C" "Fix the login bug\xE2\x80\x9D.\nsecond line", "Fix the login bug"},
      {"**Deploy   fix**", "Deploy fix"},
      {"#1 bug", "1 bug"},
      {"Session name: `Quick win`", "Quick win"},
      {"T\xC3\x8An phi\xC3\xAAn: S\xE1\xBB\xAD" "a l\xE1\xBB\x97i", "S\xE1\xBB\xAD" "a l\xE1\xBB\x97i"},
      {"Titled: keep", "Titled: keep"},
      {"\xC2\xAB" "Done\xC2\xBB\xE3\x80\x82", "Done"},
      {"  \n \n", ""},
      {std::string(100, 'n'), std::string(80, 'n')},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(index_db::clean_name(in), want) << in;
}

TEST(IndexHelpers, SqlValueMarksStringsLikeEscapeFile) {
  Index ix;
  auto value = [&](const std::string& expr) {
    auto st = (*ix).prepare("select " + expr);
    EXPECT_TRUE(st.row());
    return json::compact(index_db::sql_value(st.raw(), 0));
  };
  // Whole-valued floats print as integers, blobs as arrays of byte values, and text with an
  // invalid byte has that byte replaced.
  EXPECT_EQ(value("3.0"), "3");
  EXPECT_EQ(value("2.5"), "2.5");
  EXPECT_EQ(value("1e16"), "1e16");
  EXPECT_EQ(value("null"), "null");
  EXPECT_EQ(value("42"), "42");
  EXPECT_EQ(value("x'00ff'"), "[0,255]");
  EXPECT_EQ(value("cast(x'61ff' as text)"), "\"a\xEF\xBF\xBD\"");

  // n question marks joined by commas; 1 gives a single "?".
  EXPECT_EQ(index_db::marks(1), "?");
  EXPECT_EQ(index_db::marks(3), "?,?,?");

  std::vector<std::string> out;
  // strings collects every string depth-first, skipping numbers, booleans and null; numeric keys
  // go in numeric order, so "2" (w) precedes "10" (y, z), and then the rest follow in document
  // order.
  index_db::strings(*json::parse(R"({"b":"x","10":["y",1,null,{"k":"z"}],"2":"w","a":true})"), out);
  EXPECT_EQ(out, (std::vector<std::string>{"w", "y", "z", "x"}));
  // Every 32-bit number comes first, 4294967295 included; 4294967296 and "01" keep their place.
  out.clear();
  index_db::strings(*json::parse(R"({"b":"x","4294967296":"v","4294967295":"y","01":"u","7":"w"})"), out);
  EXPECT_EQ(out, (std::vector<std::string>{"w", "y", "x", "v", "u"}));

  // Backslash, percent and underscore each get a backslash in front, so with backslash as the LIKE
  // escape they match literally.
  EXPECT_EQ(index_db::like_escape("50%_done\\x"), "50\\%\\_done\\\\x");

  std::vector<index_db::SessionRow> listed(3);
  listed[0].path = "/p/zzz.jsonl";
  listed[0].session = "other";
  listed[1].path = "/p/abc.jsonl";
  listed[1].session = "";
  listed[2].path = "/p/q.jsonl";
  listed[2].session = "abc";
  // A name is matched against the file stem or the session id; "abc" fits the second row by stem
  // and the third by session, and the second row's path is returned.
  EXPECT_EQ(index_db::file(listed, "abc"), "/p/abc.jsonl");
  EXPECT_EQ(index_db::file(listed, "zzz"), "/p/zzz.jsonl");
  EXPECT_EQ(index_db::file(listed, "none"), std::nullopt);
}
