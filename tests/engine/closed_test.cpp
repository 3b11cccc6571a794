// Closed-session memory (records, bounds, closed.json), restoring live.json, dropping
// sessions, and the coalescing writer of both files.
#include "engine/live.hpp"

#include "frame/util.hpp"
#include "support/tmp.hpp"

#include <gtest/gtest.h>

namespace {

using json::Value;
using testsupport::TempDir;

// Tests only pass text they wrote themselves; the parse result is dereferenced directly, so the
// text must be valid JSON.
Value parse(const std::string& text) { return *json::parse(text); }

// Copies each top-level key and value of a JSON object into the pairs of a live::Obj.
live::Obj obj_of(const std::string& text) {
  live::Obj o;
  const Value value = parse(text);
  for (const auto& [k, v] : value.items()) o.pairs.emplace_back(k, v);
  return o;
}

// Re-serializes the file compactly so comparisons ignore layout; "<not json>" turns a parse
// failure into a visible mismatch.
std::string saved(const std::string& path) {
  auto v = json::parse(testsupport::read_file(path));
  return v ? json::compact(*v) : "<not json>";
}

TEST(Remember, RecordShape) {
  struct Case {
    const char* name;
    std::string obj;
    Value extra;
    std::string want;
  };
  // In these cases key and state are not copied. contributor becomes a boolean, so "yes" gives
  // true and 0 is left out. Falsy effort, kind, up and via are omitted. sessionId, repoId, dir,
  // mode, model and transcript always appear, null when absent. at, by and why come from the
  // arguments. From extra, only tasksDone and tasksUnfinished are taken, and only when they are
  // non-empty arrays.
  const Case cases[] = {
      {"every key",
       R"({"key":"k","sessionId":"s","repoId":"r","dir":"/d","mode":"auto","model":"m","effort":"high","kind":"claude",)"
       R"("contributor":"yes","up":3,"transcript":"/t.jsonl","via":"stream","state":"running"})",
       Value{{"tasksDone", {"T-001"}}, {"tasksUnfinished", {"T-002"}}, {"other", 1}},
       R"({"sessionId":"s","repoId":"r","dir":"/d","mode":"auto","model":"m","effort":"high","kind":"claude",)"
       R"("contributor":true,"up":3,"transcript":"/t.jsonl","at":77,"by":"owner","why":"because","via":"stream",)"
       R"("tasksDone":["T-001"],"tasksUnfinished":["T-002"]})"},
      {"missing and falsy keys",
       R"({"sessionId":"s","effort":"","kind":null,"contributor":0,"up":false,"via":""})",
       Value{{"tasksDone", Value::array()}, {"tasksUnfinished", "T-1"}},
       R"({"sessionId":"s","repoId":null,"dir":null,"mode":null,"model":null,"transcript":null,"at":77,"by":"owner",)"
       R"("why":"because"})"},
      {"values copied as they are", R"({"sessionId":"s","repoId":5,"model":{"a":1},"dir":null})", Value::object(),
       R"({"sessionId":"s","repoId":5,"dir":null,"mode":null,"model":{"a":1},"transcript":null,"at":77,"by":"owner",)"
       R"("why":"because"})"},
  };
  for (const auto& c : cases) {
    live::Live reg;
    reg.remember(obj_of(c.obj), "owner", "because", 77, c.extra);
    ASSERT_EQ(reg.closed.size(), 1u) << c.name;
    EXPECT_EQ(json::compact(reg.closed[0]), c.want) << c.name;
  }
}

TEST(Remember, SkipsSessionsWithoutIdAndVersionTrials) {
  live::Live reg;
  // No record is made when sessionId is missing, empty or not a string, or when repoId is
  // "__version-trial".
  for (const char* text : {R"({"key":"k"})", R"({"sessionId":""})", R"({"sessionId":5})",
                           R"({"sessionId":"s","repoId":"__version-trial"})"})
    reg.remember(obj_of(text), "owner", "x", 1, Value::object());
  EXPECT_TRUE(reg.closed.empty());
}

TEST(Remember, OneRecordPerSessionBoundedByCountAndAgeAndWritten) {
  TempDir dir;
  live::Live reg(dir / "live.json");
  const std::int64_t now = util::now_ms();
  reg.remember(obj_of(R"({"sessionId":"a","why":1})"), "owner", "first", now, Value::object());
  reg.remember(obj_of(R"({"sessionId":"b"})"), "owner", "b", now, Value::object());
  // A second remember for "a" replaces its earlier record and moves it to the back. by and why
  // come from the arguments, so the object's own "why":1 is ignored.
  reg.remember(obj_of(R"({"sessionId":"a"})"), "tev", "again", now, Value::object());
  ASSERT_EQ(reg.closed.size(), 2u);
  EXPECT_EQ(reg.closed[1]["sessionId"], "a");
  EXPECT_EQ(reg.closed[1]["why"], "again");
  reg.flush();
  EXPECT_EQ(saved(dir / "closed.json"), json::compact(Value(reg.closed)));
  // closed.json is pretty-printed with a one-space indent.
  EXPECT_EQ(testsupport::read_file(dir / "closed.json").substr(0, 4), "[\n {");

  // 300 records of today: one more drops the oldest.
  reg.closed.clear();
  for (int i = 0; i < 300; ++i)
    reg.remember(obj_of(R"({"sessionId":"s)" + std::to_string(i) + "\"}"), "tev", "idle", now, Value::object());
  ASSERT_EQ(reg.closed.size(), 300u);
  // The count is capped at 300, so adding "new" removes s0 from the front.
  reg.remember(obj_of(R"({"sessionId":"new"})"), "tev", "idle", now, Value::object());
  ASSERT_EQ(reg.closed.size(), 300u);
  EXPECT_EQ(reg.closed.front()["sessionId"], "s1");
  reg.flush();
  EXPECT_EQ(parse(testsupport::read_file(dir / "closed.json")).size(), 300u);

  // Only the front is looked at: an old record at the front goes, one behind a new one stays.
  const std::int64_t old = now - live::CLOSED_MAX_AGE_MS - 1;
  reg.closed = {Value{{"sessionId", "old"}, {"at", old}}, Value{{"sessionId", "new"}, {"at", now}},
                Value{{"sessionId", "old2"}, {"at", old}}};
  // Pruning stops at the first record young enough: "old" goes, but "old2" behind "new" stays, and
  // "x" is appended, leaving three.
  reg.remember(obj_of(R"({"sessionId":"x"})"), "tev", "idle", now, Value::object());
  ASSERT_EQ(reg.closed.size(), 3u);
  EXPECT_EQ(reg.closed[0]["sessionId"], "new");
  EXPECT_EQ(reg.closed[1]["sessionId"], "old2");
  // A record without `at` counts as ancient.
  reg.closed = {Value{{"sessionId", "no-at"}}};
  reg.remember(obj_of(R"({"sessionId":"y"})"), "tev", "idle", now, Value::object());
  ASSERT_EQ(reg.closed.size(), 1u);
  EXPECT_EQ(reg.closed[0]["sessionId"], "y");
  // Exactly 14 days old stays.
  reg.closed = {Value{{"sessionId", "edge"}, {"at", now - live::CLOSED_MAX_AGE_MS}}};
  reg.remember(obj_of(R"({"sessionId":"z"})"), "tev", "idle", now, Value::object());
  // A record aged exactly CLOSED_MAX_AGE_MS is kept; only strictly older records are removed.
  EXPECT_EQ(reg.closed.size(), 2u);
}

TEST(Restore, RowsAndFile) {
  TempDir dir;
  // Rows: a waiting for permission, a closed b, c, a row the callback rejects, the bare number 7,
  // and a second row with key "a".
  const std::string rows =
      R"([{"key":"a","sessionId":"sa","state":"awaiting_permission","permission":{"id":"p"},"updated":5},)"
      R"({"key":"b","sessionId":"sb","state":"closed"},)"
      R"({"key":"c","sessionId":"sc","state":"running","model":null},)"
      R"({"key":"drop","sessionId":"sd"},)"
      R"(7,)"
      R"({"key":"a","sessionId":"sa2","state":"awaiting_input","model":"m","updated":9}])";
  testsupport::write_file(dir / "live.json", rows);
  live::Live reg(dir / "live.json");
  std::vector<std::string> asked;
  // restore offers each row that is not closed to the callback and keeps it when the callback
  // returns true. The number 7 is offered as an object with an empty session id.
  auto n = reg.restore([&](const live::Obj& o) {
    asked.push_back(o.sid());
    return o.key() != "drop";
  });
  // Closed rows are never offered; a later row replaces an earlier one with the same key.
  EXPECT_EQ(asked, (std::vector<std::string>{"sa", "sc", "sd", "", "sa2"}));
  // Four rows were accepted, but only three sessions remain because sa2 replaced sa under key "a".
  // The kept 7 shows up as a session holding only an empty model.
  EXPECT_EQ(n, 4u);
  ASSERT_EQ(reg.sessions.size(), 3u);
  // Views add "permission":null, which flush leaves out of live.json; live.json also lists the
  // sessions in a different order from this vector.
  EXPECT_EQ(json::compact(reg.sessions[0].view()),
            R"({"key":"c","sessionId":"sc","state":"running","model":null,"permission":null})");
  EXPECT_EQ(json::compact(reg.sessions[1].view()), R"({"model":"","permission":null})");
  EXPECT_EQ(json::compact(reg.sessions[2].view()),
            R"({"key":"a","sessionId":"sa2","state":"awaiting_input","model":"m","updated":9,"permission":null})");
  reg.flush();
  // live.json holds only what was kept, in display order, without permission.
  EXPECT_EQ(saved(dir / "live.json"),
            R"([{"key":"a","sessionId":"sa2","state":"awaiting_input","model":"m","updated":9},)"
            R"({"key":"c","sessionId":"sc","state":"running","model":null},{"model":""}])");

  // A row waiting for permission comes back running.
  testsupport::write_file(dir / "live.json", R"([{"key":"a","state":"awaiting_permission","permission":{"id":"p"}}])");
  live::Live again(dir / "live.json");
  again.restore([](const live::Obj&) { return true; });
  // The restored row has state running and permission null, so the old request is not offered
  // again.
  EXPECT_EQ(again.sessions[0].state(), "running");
  EXPECT_TRUE(again.sessions[0].get("permission")->is_null());
}

TEST(Restore, MissingOrBrokenFile) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::optional<std::string> after;  // live.json afterwards; nothing: no file
  };
  // Only an absent file stays absent. Unparsable, empty or non-array text is overwritten with "[]"
  // on flush, while text that is not valid UTF-8 is left exactly as it was.
  const Case cases[] = {
      {"missing", std::nullopt, std::nullopt},
      {"not text", std::string("[{\"key\":\"\xff\"}]"), std::string("[{\"key\":\"\xff\"}]")},
      {"not JSON", "{broken", "[]"},
      {"not an array", R"({"key":"a"})", "[]"},
      {"empty", "", "[]"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.text) testsupport::write_file(dir / "live.json", *c.text);
    live::Live reg(dir / "live.json");
    EXPECT_EQ(reg.restore([](const live::Obj&) { return true; }), 0u) << c.name;
    EXPECT_TRUE(reg.sessions.empty()) << c.name;
    reg.flush();
    if (c.after)
      EXPECT_EQ(testsupport::read_file(dir / "live.json"), *c.after) << c.name;
    else
      EXPECT_FALSE(testsupport::exists(dir / "live.json")) << c.name;
  }
}

TEST(DropSession, RemembersForgetsAndEmitsGone) {
  live::Live reg;
  reg.sessions.push_back(obj_of(R"({"key":"k1","sessionId":"s1","state":"running"})"));
  reg.sessions.push_back(obj_of(R"({"key":"k2","sessionId":"s2","state":"closed"})"));
  reg.sessions.push_back(obj_of(R"({"key":"k3","sessionId":"s3","state":"running"})"));
  reg.partial_views["s1"] = Value::object();
  reg.active_views["s1"] = Value::object();

  // Dropping by session id records the note's by, why and extra, clears both view maps, and emits
  // a "gone" event whose data is only the key.
  reg.drop_session("s1", live::CloseNote{"owner", "the owner clicked Close", Value{{"tasksUnfinished", {"T-9"}}}});
  ASSERT_EQ(reg.closed.size(), 1u);
  EXPECT_EQ(reg.closed[0]["by"], "owner");
  EXPECT_EQ(reg.closed[0]["why"], "the owner clicked Close");
  EXPECT_EQ(reg.closed[0]["tasksUnfinished"], Value({"T-9"}));
  EXPECT_FALSE(reg.partial_views.contains("s1"));
  EXPECT_FALSE(reg.active_views.contains("s1"));
  EXPECT_TRUE(reg.closed_recently("s1"));
  EXPECT_EQ(json::compact(reg.events.back().value["data"]), R"({"key":"k1"})");
  EXPECT_EQ(reg.events.back().value["type"], "gone");

  // Already closed: removed without a second record; without a note: no record at all.
  reg.drop_session("k2", live::CloseNote{"owner", "again", Value::object()});
  // drop_session also accepts a key, as with k2 and k3.
  reg.drop_session("k3", std::nullopt);
  EXPECT_EQ(reg.closed.size(), 1u);
  EXPECT_TRUE(reg.sessions.empty());
  // seq reaches 3 after three successful drops; an unknown name emits nothing and leaves it
  // unchanged.
  EXPECT_EQ(reg.seq, 3u);
  reg.drop_session("nobody", std::nullopt);
  EXPECT_EQ(reg.seq, 3u);
}

TEST(Writer, TheNewestSnapshotWinsAndFlushWaitsForIt) {
  TempDir dir;
  {
    live::Writer w(dir / "f.json");
    // post only replaces the pending snapshot, so of 200 posts the file holds the last one, and
    // flush returns only once it is on disk.
    for (int i = 0; i < 200; ++i) w.post(Value{{"n", i}});
    w.flush();
    EXPECT_EQ(saved(dir / "f.json"), R"({"n":199})");
    w.post(Value{{"n", "last"}});
  }
  // Destroying the writer writes what was still pending.
  EXPECT_EQ(saved(dir / "f.json"), R"({"n":"last"})");
  {
    live::Writer w(dir / "g.json");
    w.post(Value{{"n", 1}});
    // close writes the pending snapshot before returning.
    w.close();
    EXPECT_EQ(saved(dir / "g.json"), R"({"n":1})");
    // After the close before the exit nothing more is written.
    w.post(Value{{"n", 2}});
  }
  EXPECT_EQ(saved(dir / "g.json"), R"({"n":1})");
}

}  // namespace
