// The live session registry: records, numbering, the ring, subscribers, callbacks,
// live.json and the closed list.
#include "engine/live.hpp"

#include "frame/util.hpp"
#include "support/tmp.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using json::Value;
using live::Fields;

// Dereferences the parse result directly. Every text given here is valid JSON.
Value parse(const std::string& text) { return *json::parse(text); }

// Every text queued in the outbox, without waiting.
std::vector<std::string> drain(ws::Outbox& box) {
  std::vector<std::string> out;
  // Closing first lets the loop end without blocking: once the queued texts are taken, next()
  // yields a non-text item.
  box.close();
  for (;;) {
    auto item = box.next();
    if (item.kind != ws::Outbox::Item::Kind::text) break;
    out.push_back(*item.text);
  }
  return out;
}

// Sets "updated" only when a value is given, so records can be built with no stamp at all.
live::Obj session(const std::string& key, const std::string& sid, std::optional<Value> updated = std::nullopt) {
  live::Obj o;
  o.set("key", key);
  o.set("sessionId", sid);
  if (updated) o.set("updated", *updated);
  return o;
}

TEST(LiveObj, AbsentValuesKeepTheirPlaceButAreNotWritten) {
  live::Obj o;
  o.set("a", Value(1));
  o.set("b", std::nullopt);
  o.set("c", Value("x"));
  // "b" is held in pairs but absent, so the view skips it while "a" and "c" keep their order.
  EXPECT_EQ(json::compact(o.view()), R"({"a":1,"c":"x"})");
  EXPECT_EQ(o.get("b"), nullptr);
  o.set("b", Value(true));
  o.set("a", std::nullopt);
  EXPECT_EQ(json::compact(o.view()), R"({"b":true,"c":"x"})");
  // Setting "a" again fills its old first slot rather than appending. That is why pairs still
  // holds exactly three entries after five sets.
  o.set("a", Value(2));
  EXPECT_EQ(json::compact(o.view()), R"({"a":2,"b":true,"c":"x"})");
  EXPECT_EQ(o.pairs.size(), 3u);
}

TEST(LiveObj, Accessors) {
  live::Obj o;
  o.pairs = {{"key", Value("k")}, {"sessionId", Value(5)}, {"state", std::nullopt}, {"n", Value(2.5)},
             {"s", Value("")}, {"z", Value(0)}, {"neg", Value(-1)}, {"nul", Value(nullptr)},
             {"arr", Value::array()}, {"obj", Value::object()}, {"f", Value(false)}, {"t", Value("no")}};
  EXPECT_EQ(o.key(), "k");
  // sessionId holds the number 5, not text, so sid() gives the empty string. state() does the same
  // for the absent "state".
  EXPECT_EQ(o.sid(), "");
  EXPECT_EQ(o.state(), "");
  EXPECT_EQ(o.num("n"), 2.5);
  // num gives 0 both for a text value and for a key that is not there.
  EXPECT_EQ(o.num("key"), 0);
  EXPECT_EQ(o.num("missing"), 0);
  // The truth table: absent, null, false, zero and the empty string are false. Any non-empty text
  // (even "no"), negative numbers, and empty arrays or objects are true.
  const std::pair<const char*, bool> truth[] = {{"key", true}, {"state", false}, {"n", true}, {"s", false},
                                                {"z", false},  {"neg", true},    {"nul", false}, {"arr", true},
                                                {"obj", true}, {"f", false},     {"t", true},   {"missing", false}};
  for (const auto& [k, want] : truth) EXPECT_EQ(o.truthy(k), want) << k;
}

TEST(Live, EventsAreNumberedWithTheEnvelopeInOrder) {
  live::Live reg;
  auto box = std::make_shared<ws::Outbox>();
  reg.senders.push_back(box);
  reg.emit("gone", Value{{"key", "a"}});
  reg.notice("quota");
  // seq holds the last number handed out. emit and notice share one counter, so the two events are
  // numbered 1 and 2.
  ASSERT_EQ(reg.seq, 2u);
  auto texts = drain(*box);
  ASSERT_EQ(texts.size(), 2u);
  auto first = parse(texts[0]);
  EXPECT_EQ(first["seq"], 1);
  // Rebuilding the expected text around the parsed "at" checks the exact key order seq, at, type,
  // data without knowing the clock.
  EXPECT_EQ(texts[0], R"({"seq":1,"at":)" + std::to_string(first["at"].get<std::int64_t>()) +
                          R"(,"type":"gone","data":{"key":"a"}})");
  EXPECT_GT(first["at"].get<std::int64_t>(), 1600000000000);
  // notice sends its type with data holding an empty "key".
  EXPECT_EQ(parse(texts[1])["data"], (Value{{"key", ""}}));
  EXPECT_EQ(parse(texts[1])["type"], "quota");
  ASSERT_EQ(reg.events.size(), 2u);
  // The ring keeps the very text that was sent to subscribers, alongside the parsed value.
  EXPECT_EQ(*reg.events[1].text, texts[1]);
}

// Trace: after 501 notices the ring holds 500, and event 1 has been dropped. After 199 more, seq
// is 700 and the oldest kept is 700 - 500 + 1 = 201.
TEST(Live, TheRingKeepsTheLast500) {
  live::Live reg;
  for (int i = 0; i < 501; ++i) reg.notice("quota");
  ASSERT_EQ(reg.events.size(), 500u);
  EXPECT_EQ(reg.events.front().value["seq"], 2);
  EXPECT_EQ(reg.events.back().value["seq"], 501);
  for (int i = 0; i < 199; ++i) reg.notice("quota");
  EXPECT_EQ(reg.events.front().value["seq"], 201);
  EXPECT_EQ(reg.seq, 700u);
}

TEST(Live, SubscribersThatAreGoneAreRemovedAtTheNextBroadcast) {
  live::Live reg;
  auto a = std::make_shared<ws::Outbox>(), b = std::make_shared<ws::Outbox>(), c = std::make_shared<ws::Outbox>();
  reg.senders = {a, b, c};
  b->drop();
  // b was dropped before the broadcast, so the broadcast prunes it from senders. The survivors a
  // and c keep their order.
  reg.broadcast(Value{{"seq", 0}, {"type", "writing"}});
  ASSERT_EQ(reg.senders.size(), 2u);
  EXPECT_EQ(reg.senders[0], a);
  EXPECT_EQ(reg.senders[1], c);
  EXPECT_EQ(reg.seq, 0u);  // an unnumbered broadcast is neither counted nor kept
  EXPECT_TRUE(reg.events.empty());
  // A broadcast sends its value as given, without the seq/at/type envelope that emit adds.
  EXPECT_EQ(drain(*a), std::vector<std::string>{R"({"seq":0,"type":"writing"})"});
}

TEST(Live, SetAtStampsUpdatedAndSinceOnlyOnAStateChange) {
  live::Live reg;
  reg.sessions.push_back(session("k", "s1"));
  auto box = std::make_shared<ws::Outbox>();
  reg.senders.push_back(box);

  // The first state on a record with none is a change, so updated and since are both stamped, with
  // the same value.
  ASSERT_TRUE(reg.set_at(0, {{"state", Value("running")}, {"x", Value(1)}}));
  const auto& o = reg.sessions[0];
  ASSERT_TRUE(o.get("updated") && o.get("since"));
  EXPECT_TRUE(o.get("updated")->is_number_integer());
  EXPECT_EQ(*o.get("since"), *o.get("updated"));

  // Planting 1 in since makes any later restamp visible.
  reg.sessions[0].set("since", Value(1));
  ASSERT_TRUE(reg.set_at(0, {{"state", Value("running")}}));  // same state
  EXPECT_EQ(*reg.sessions[0].get("since"), 1);
  // Setting state to nullopt removes it from the record but is not a change of state.
  ASSERT_TRUE(reg.set_at(0, {{"state", std::nullopt}}));  // undefined state
  EXPECT_EQ(reg.sessions[0].get("state"), nullptr);
  EXPECT_EQ(*reg.sessions[0].get("since"), 1);
  ASSERT_TRUE(reg.set_at(0, {}));
  EXPECT_EQ(*reg.sessions[0].get("since"), 1);
  // Going from an undefined state to a defined one counts as a change, so since is restamped.
  ASSERT_TRUE(reg.set_at(0, {{"state", Value("awaiting_input")}}));  // from undefined: a change
  EXPECT_NE(*reg.sessions[0].get("since"), 1);

  auto texts = drain(*box);
  // Five set_at calls produce five live events. Every successful call broadcasts, even one with no
  // fields or with the same state.
  ASSERT_EQ(texts.size(), 5u);
  auto ev = parse(texts[0]);
  EXPECT_EQ(ev["type"], "live");
  // The event's data follows the record's field order: key and sessionId first, then the given
  // fields in their order, then the appended updated and since.
  EXPECT_EQ(json::compact(ev["data"]), json::compact(Value{{"key", "k"},
                                                           {"sessionId", "s1"},
                                                           {"state", "running"},
                                                           {"x", 1},
                                                           {"updated", ev["data"]["updated"]},
                                                           {"since", ev["data"]["since"]}}));
}

TEST(Live, AStalePositionChangesNothing) {
  live::Live reg;
  reg.sessions.push_back(session("k", "s"));
  // Position 1 is past the end, and size_t(-1) is the wrapped maximum. Both return false and emit
  // nothing.
  EXPECT_FALSE(reg.set_at(1, {{"state", Value("running")}}));
  EXPECT_FALSE(reg.set_at(static_cast<std::size_t>(-1), {}));
  EXPECT_EQ(reg.seq, 0u);
  // mark looks a record up by key or session id; an unknown one is ignored without an event.
  reg.mark("nobody", {{"state", Value("running")}});
  EXPECT_EQ(reg.seq, 0u);
  reg.mark("s", {{"state", Value("running")}});  // found through its session id
  EXPECT_EQ(reg.seq, 1u);
  EXPECT_EQ(reg.sessions[0].state(), "running");
}

TEST(Live, TurnEndAndIdleCallbacksFollowTheStateOfEachKey) {
  struct Case {
    std::vector<std::string> states;
    int turn_ends, idles;
  };
  // A turn end fires only when entering awaiting_input from running or awaiting_permission. Idle
  // fires on any entry into awaiting_input from a different, known state; the first state seen and
  // a repeat fire neither.
  const Case cases[] = {
      {{"awaiting_input"}, 0, 0},  // first sight of a key
      {{"running", "awaiting_input"}, 1, 1},
      {{"awaiting_permission", "awaiting_input"}, 1, 1},
      {{"opening", "awaiting_input"}, 0, 1},
      {{"awaiting_input", "awaiting_input"}, 0, 0},
      {{"running", "awaiting_input", "running", "awaiting_input"}, 2, 2},
  };
  for (const auto& c : cases) {
    live::Live reg;
    live::Obj o = session("k", "s");
    o.set("repoId", Value("r1"));
    reg.sessions.push_back(o);
    std::vector<std::string> calls;
    reg.on_turn_end = [&](const std::string& rid) { calls.push_back("turn:" + rid); };
    reg.on_idle = [&](const Value& v) { calls.push_back("idle:" + v["key"].get<std::string>()); };
    for (const auto& st : c.states) reg.set_at(0, {{"state", Value(st)}});
    int t = 0, i = 0;
    // Besides counting, the scan requires every turn end to be followed directly by the idle call
    // for the same key.
    for (std::size_t n = 0; n < calls.size(); ++n) {
      if (calls[n] == "turn:r1") {
        ++t;
        ASSERT_LT(n + 1, calls.size());
        EXPECT_EQ(calls[n + 1], "idle:k");  // the turn end comes first
      } else if (calls[n] == "idle:k") {
        ++i;
      }
    }
    EXPECT_EQ(t, c.turn_ends) << c.states.size();
    EXPECT_EQ(i, c.idles) << c.states.size();
  }
  // A repository id that is not text gives the empty text.
  live::Live reg;
  reg.sessions.push_back(session("k", "s"));
  reg.sessions[0].set("repoId", Value(7));
  // The "unset" sentinel shows the callback actually ran and passed the empty text.
  std::string got = "unset";
  reg.on_turn_end = [&](const std::string& rid) { got = rid; };
  reg.set_at(0, {{"state", Value("running")}});
  reg.set_at(0, {{"state", Value("awaiting_input")}});
  EXPECT_EQ(got, "");
}

TEST(Live, IndexListAndDisplayOrder) {
  live::Live reg;
  reg.sessions.push_back(session("a", "sa", Value(10)));
  reg.sessions.push_back(session("b", "sb", Value(30.9)));
  reg.sessions.push_back(session("c", "sc", Value("99")));  // not a number: 0
  reg.sessions.push_back(session("d", "sd", Value(30)));
  live::Obj nokey;
  nokey.set("sessionId", Value("sx"));
  reg.sessions.push_back(nokey);
  // Order is by numeric updated, newest first: b 30.9, d 30, a 10. Then c, whose text "99" counts
  // as 0, and the keyless record, with no stamp, also 0. The tie keeps insertion order.
  EXPECT_EQ(reg.list(), (std::vector<std::size_t>{1, 3, 0, 2, 4}));
  EXPECT_EQ(reg.index("c"), 2u);
  EXPECT_EQ(reg.index("sd"), 3u);
  // The keyless record's key reads as "", so an empty lookup finds it.
  EXPECT_EQ(reg.index(""), 4u);
  EXPECT_EQ(reg.index("sx"), 4u);
  EXPECT_EQ(reg.index("zz"), std::nullopt);
  ASSERT_NE(reg.get("sb"), nullptr);
  EXPECT_EQ(reg.get("sb")->key(), "b");
  // A session id that equals another session's key: the key wins.
  reg.sessions[0].set("sessionId", Value("b"));
  EXPECT_EQ(reg.index("b"), 1u);
}

TEST(Live, SaveWritesTheSessionsInDisplayOrderWithoutPermission) {
  testsupport::TempDir dir;
  live::Live reg(dir / "live.json");
  // The closed list lives beside live.json in the same folder.
  EXPECT_EQ(reg.closed_path, dir / "closed.json");
  reg.sessions.push_back(session("a", "sa", Value(1)));
  reg.sessions.push_back(session("b", "sb", Value(2)));
  reg.sessions[0].set("permission", Value{{"tool", "Bash"}});
  reg.sessions[0].set("gone", std::nullopt);
  reg.notice("quota");
  reg.flush();
  auto saved = json::parse(testsupport::read_file(dir / "live.json"));
  ASSERT_TRUE(saved);
  // The file holds the display order (b, then a by updated), leaves out the permission, and omits
  // the absent "gone" field.
  EXPECT_EQ(json::compact(*saved), R"([{"key":"b","sessionId":"sb","updated":2},{"key":"a","sessionId":"sa","updated":1}])");
  // Pretty printed with a one-space indent; the file is created readable and writable by its owner
  // only (0600).
  EXPECT_EQ(testsupport::read_file(dir / "live.json").substr(0, 4), "[\n {");
  struct stat st;
  ASSERT_EQ(::stat((dir / "live.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The live event still carries the pending permission.
  reg.set_at(0, {});
  reg.flush();
  EXPECT_TRUE(reg.events.back().value["data"].contains("permission"));
  EXPECT_FALSE(testsupport::read_file(dir / "live.json").contains("permission"));
}

TEST(Live, AFailedWriteIsReportedAndChangesNothing) {
  testsupport::TempDir dir;
  live::Live reg(dir / "missing/live.json");
  testing::internal::CaptureStderr();
  reg.notice("quota");
  reg.flush();
  std::string err = testing::internal::GetCapturedStderr();
  // The error names the path and the OS error text with its number. The counter still reached 1:
  // the event was numbered even though the file was not written.
  EXPECT_EQ(err, "tev-server: cannot write " + (dir / "missing/live.json") +
                     ": No such file or directory (os error 2)\n");
  EXPECT_EQ(reg.seq, 1u);
}

// Loading closed.json skips entries without a non-empty sessionId and entries that are not
// objects. A repeated id keeps only its last entry, at that last place, so s2 now comes before s1.
TEST(Live, ClosedRecordsLoadOncePerSessionAtTheirLastPlace) {
  testsupport::TempDir dir;
  testsupport::write_file(dir / "closed.json",
                          R"([{"sessionId":"s1","at":1},{"sessionId":""},{"x":1},{"sessionId":"s2","at":2},)"
                          R"({"sessionId":"s1","at":3,"repoId":"r"},5])");
  live::Live reg(dir / "live.json");
  ASSERT_EQ(reg.closed.size(), 2u);
  EXPECT_EQ(reg.closed[0]["sessionId"], "s2");
  EXPECT_EQ(reg.closed[1]["at"], 3);
  EXPECT_EQ((*reg.closed_info("s1"))["at"], 3);
  EXPECT_EQ(reg.closed_info("s3"), std::nullopt);

  // Text that is not JSON, an object instead of an array, and an empty file all give an empty
  // closed list.
  for (const char* bad : {"not json", "{}", ""}) {
    testsupport::write_file(dir / "closed.json", bad);
    EXPECT_TRUE(live::Live(dir / "live.json").closed.empty()) << bad;
  }
  // A bare file name with no folder gives no closed path and no list.
  EXPECT_TRUE(live::Live("live.json").closed.empty());
  EXPECT_EQ(live::Live("live.json").closed_path, std::nullopt);
}

TEST(Live, ClosedListLeavesOutSessionsThatAreLiveAgain) {
  live::Live reg;
  reg.closed = {parse(R"({"sessionId":"s1","at":5,"repoId":"r"})"), parse(R"({"sessionId":"s2","at":9,"repoId":"q"})"),
                parse(R"({"sessionId":"s3","at":5,"repoId":"r"})"), parse(R"({"sessionId":"s4","repoId":"r"})")};
  reg.sessions.push_back(session("k1", "s1"));
  live::Obj closed_again = session("k3", "s3");
  closed_again.set("state", Value("closed"));
  reg.sessions.push_back(closed_again);
  auto ids = [](const std::vector<Value>& v) {
    std::vector<std::string> out;
    for (const auto& r : v) out.push_back(r["sessionId"].get<std::string>());
    return out;
  };
  // s1 is live again and left out. s3 is live but its state is "closed", so it stays listed.
  EXPECT_EQ(ids(reg.closed_list(std::nullopt)), (std::vector<std::string>{"s2", "s3", "s4"}));
  // Filtering by repository id "r" drops s2, whose repoId is "q".
  EXPECT_EQ(ids(reg.closed_list(std::string("r"))), (std::vector<std::string>{"s3", "s4"}));
}

TEST(Live, ClosedRecently) {
  live::Live reg;
  const auto now = static_cast<std::uint64_t>(util::now_ms());
  // dropped maps a key to the time in ms it was dropped. 1000 ms ago is inside the window, 300001
  // ms ago is outside it, and an unknown key is false.
  reg.dropped["new"] = now - 1000;
  reg.dropped["old"] = now - 300001;
  EXPECT_TRUE(reg.closed_recently("new"));
  EXPECT_FALSE(reg.closed_recently("old"));
  EXPECT_FALSE(reg.closed_recently("never"));
}

}  // namespace
