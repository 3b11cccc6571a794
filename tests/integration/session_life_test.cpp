// Stream sessions over their life through the real core with the fake `claude`: messages and
// their attachments, messages sent during a turn, the effort command, closing (also an agent
// that ignores SIGTERM), an agent that dies, sessions the core does not drive, and restarts
// of the core around running agents.
#include "support/core.hpp"
#include "support/live_socket.hpp"
#include "support/fakes.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <filesystem>
#include <fmt/format.h>
#include <future>
#include <regex>

#include "base/proc.hpp"
#include "frame/ws.hpp"

namespace {

using testsupport::Core;
using testsupport::Fakes;
using testsupport::HttpResponse;
using testsupport::Json;
using namespace std::chrono_literals;

// The live event socket opened on the core.
struct Socket : testsupport::LiveSocket {
  // since=0 asks for events from the start; tests that want only new events skip the first hello
  // seq events with next() before waiting.
  explicit Socket(const Core& core) : LiveSocket(core, "/api/ws?since=0") {}
};

// Builds a predicate for until(): it is true for a "live" event whose data carries this key and
// this state.
std::function<bool(const Json&)> live_state(const std::string& key, const std::string& state) {
  return [=](const Json& e) {
    return e.value("type", "") == "live" && e["data"].value("key", "") == key && e["data"].value("state", "") == state;
  };
}

// Matches a finished "writing" event with exactly this text; an event without "done" counts as
// unfinished.
std::function<bool(const Json&)> done_text(const std::string& text) {
  return [=](const Json& e) {
    return e.value("type", "") == "writing" && e["data"].value("text", "") == text && e["data"].value("done", false);
  };
}

// Keys come out in the order the parsed object keeps them; the closed-record check below expects a
// non-alphabetical order, so this is the order the core wrote.
std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> out;
  for (const auto& [k, v] : obj.items()) out.push_back(k);
  return out;
}

// Each test gets a fresh core with the fakes applied and one registered repo, tv-001, whose config
// id matches its entry in repos.json.
class Life : public testing::Test {
 protected:
  Core core;
  Fakes fakes{core};
  std::string repo = core.root() / "repo";

  void SetUp() override {
    fakes.apply(core);
    // Entries with no value for these two names, so whatever the outer environment holds for them
    // plays no part in the runs.
    core.env.emplace_back("CLAUDE_CONFIG_DIR", std::nullopt);
    core.env.emplace_back("TEV_CLAUDE_EXTRA_ARGS", std::nullopt);
    testsupport::write_file(repo + "/.tev/config.yaml", "id: tv-001\n");
    testsupport::write_file(core.state + "/repos.json",
                            Json{{"repos", {{{"id", "tv-001"}, {"path", repo}, {"sessionDirs", Json::array()}}}}}.dump());
  }

  // The body's fields override the defaults repo tv-001 and via stream; the call returns only once
  // the fake has recorded a run under the new session id, so the agent is up.
  Json launch(const Json& body = Json::object()) {
    Json b = {{"repo", "tv-001"}, {"via", "stream"}};
    for (const auto& [k, v] : body.items()) b[k] = v;
    auto r = core.request("POST", "/api/launch", b.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    Json obj = Json::parse(r.body, nullptr, false);
    EXPECT_TRUE(fakes.wait_record(obj.value("sessionId", "")));
    return obj;
  }
  HttpResponse send(const std::string& key, const Json& body) const {
    return core.request("POST", "/api/live/" + key + "/send", body.dump());
  }
  HttpResponse close(const std::string& key) const { return core.request("POST", "/api/live/" + key + "/close"); }

  // The user lines the agent received, parsed.
  std::vector<Json> users(const std::string& sid) const {
    std::vector<Json> out;
    auto recs = fakes.records(sid);
    // Before the agent records anything there are no lines; only the first record, the session's
    // first run, is read.
    if (recs.empty()) return out;
    for (const auto& line : recs[0].in_json())
      if (line.value("type", "") == "user") out.push_back(line);
    return out;
  }
  std::vector<Json> wait_users(const std::string& sid, std::size_t n) const {
    EXPECT_TRUE(testsupport::wait_until([&] { return users(sid).size() >= n; })) << sid;
    return users(sid);
  }

  // A missing or unparsable file reads as an empty array, so polling before the core writes the
  // file simply finds nothing yet.
  Json file(const std::string& name) const {
    Json v = Json::parse(testsupport::read_file(core.state + "/" + name), nullptr, false);
    return v.is_discarded() ? Json::array() : v;
  }
  std::optional<Json> closed_record(const std::string& sid) const {
    for (const auto& rec : file("closed.json"))
      if (rec.value("sessionId", "") == sid) return rec;
    return std::nullopt;
  }
  // A stream session keeps .fifo, .out and .err files under state/stream; this is true only when
  // all three are gone.
  bool stream_files_gone(const std::string& sid) const {
    for (const char* ext : {".fifo", ".out", ".err"})
      if (testsupport::exists(core.state + "/stream/" + sid + ext)) return false;
    return true;
  }
};

TEST_F(Life, MessagesReachTheAgentWithTheirIdAndThoseSentDuringATurnAreQueued) {
  ASSERT_TRUE(core.start()) << core.err();
  Socket s(core);
  ASSERT_TRUE(s.ws);
  const Json obj = launch();
  const std::string sid = obj["sessionId"];

  // The surrounding spaces are trimmed: the agent receives "hello".
  auto r = send(sid, {{"text", "  hello  "}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json answer = Json::parse(r.body);
  EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"ok", "queued", "uuid"}));
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["queued"], false);
  const std::string uuid = answer["uuid"];
  // A version-4 UUID in lowercase hex, whose variant digit is one of 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(uuid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  wait_users(sid, 1);
  // The exact line the agent reads: session_id empty, and the uuid the same one the send answered
  // with.
  EXPECT_EQ(fakes.records(sid)[0].in()[0].text,
            R"({"type":"user","message":{"role":"user","content":"hello"},"parent_tool_use_id":null,"session_id":"","uuid":")" +
                uuid + R"("})");
  // The opening session shows "running" at once, then the agent's turn ends it.
  auto events = s.until(live_state(sid, "awaiting_input"));
  std::vector<Json> lives;
  for (const auto& e : events)
    if (e["type"] == "live") lives.push_back(e["data"]);
  // The opening state comes first, then running with an empty tool name.
  ASSERT_GE(lives.size(), 2u);
  EXPECT_EQ(lives[0]["state"], "opening");
  EXPECT_EQ(lives[1]["state"], "running");
  EXPECT_EQ(lives[1]["tool"], "");

  // A message sent while a turn runs is queued and answered after that turn.
  r = send(sid, {{"text", "@slow 100 first"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body)["queued"], false);
  r = send(sid, {{"text", "second"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // This one comes during that turn, so the answer reports it as queued.
  EXPECT_EQ(Json::parse(r.body)["queued"], true);
  const std::string second = Json::parse(r.body)["uuid"];
  events = s.until(done_text("Echo: second"));
  bool first_done = false;
  for (const auto& e : events) first_done = first_done || done_text("Echo: @slow 100 first")(e);
  EXPECT_TRUE(first_done) << "the queued message was answered before the turn that ran";
  // Three user lines by now: hello, the slow message and the queued one, which carries the uuid
  // its send returned.
  const auto in = wait_users(sid, 3);
  EXPECT_EQ(in[2]["message"]["content"], "second");
  EXPECT_EQ(in[2]["uuid"], second);
  s.until(live_state(sid, "awaiting_input"));
}

TEST_F(Life, AttachmentsComeOnlyFromTheSessionsUploadsFolder) {
  ASSERT_TRUE(core.start()) << core.err();
  const Json obj = launch();
  // up names this session's own uploads folder; other is a sibling folder that belongs to a
  // different session.
  const std::string sid = obj["sessionId"], up = obj["up"];
  const std::string base = core.state + "/uploads/tv-001/" + up;
  const std::string other = core.state + "/uploads/tv-001/0123456789ab";
  testsupport::write_file(base + "/notes.md", std::string(2048, 'n'));
  testsupport::write_file(base + "/shot.png", std::string(10, 'p'));
  testsupport::write_file(other + "/x.txt", "x");
  testsupport::write_file(core.root() / "secret.txt", "s");
  // A link that sits inside the folder but points to a file outside it.
  std::filesystem::create_symlink(core.root() / "secret.txt", base + "/link.txt");

  const std::string outside = "the attachment isn't in this session's uploads folder";
  struct Case {
    const char* name;
    Json body;
    int status;
    std::string error;
  } refusals[] = {
      {"another session's folder", {{"text", "hi"}, {"files", {"../0123456789ab/x.txt"}}}, 400, outside},
      {"a link that leads outside", {{"text", "hi"}, {"files", {"link.txt"}}}, 400, outside},
      {"an absolute path outside", {{"text", "hi"}, {"files", {core.root() / "secret.txt"}}}, 400, outside},
      {"one missing file among good ones", {{"text", "hi"}, {"files", {"notes.md", "missing.txt"}}}, 400, outside},
      {"the folder itself", {{"files", {"."}}}, 400, outside},
      {"white space only", {{"text", " \n\t "}}, 400, "empty message"},
      {"no body", Json::object(), 400, "empty message"},
      {"files that are not a list", {{"files", "notes.md"}}, 400, "empty message"},
  };
  // Each refusal must answer with exactly one error field and nothing else.
  for (const auto& c : refusals) {
    auto r = send(sid, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, Json({{"error", c.error}}).dump()) << c.name;
  }

  // Blank text with attachments; an absolute path inside the folder counts as well.
  auto r = send(sid, {{"text", "  "}, {"files", {"notes.md", base + "/shot.png"}}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Only the first ten names are looked at.
  Json twelve = Json::array();
  for (int i = 0; i < 10; ++i) twelve.push_back("notes.md");
  twelve.push_back("../../../secret.txt");
  // The eleventh and twelfth entries, an escaping path and a null, come after the tenth, so they
  // never cause a refusal.
  twelve.push_back(nullptr);
  r = send(sid, {{"text", "ten"}, {"files", twelve}});
  ASSERT_EQ(r.status, 200) << r.body;
  // A number as text is accepted and reaches the agent as the string "42".
  ASSERT_EQ(send(sid, {{"text", 42}}).status, 200);
  // 25000 characters are accepted; the agent gets the first 20000.
  ASSERT_EQ(send(sid, {{"text", std::string(25000, 'y')}}).status, 200);

  const auto in = wait_users(sid, 4);
  ASSERT_EQ(in.size(), 4u) << "no refused message reached the agent";
  // Blank text becomes "See the attached files."; each listed file follows as "- path · kind,
  // size", so 2048 bytes shows as 2 KB and 10 bytes as 10 B.
  const std::string head = "\n\nAttachments (read with the Read tool):\n";
  EXPECT_EQ(in[0]["message"]["content"], "See the attached files." + head + "- " + base + "/notes.md · text file, 2 KB\n- " +
                                             base + "/shot.png · image, 10 B");
  std::string ten = "ten" + head;
  for (int i = 0; i < 10; ++i) ten += (i ? "\n- " : "- ") + base + "/notes.md · text file, 2 KB";
  EXPECT_EQ(in[1]["message"]["content"], ten);
  EXPECT_EQ(in[2]["message"]["content"], "42");
  EXPECT_EQ(in[3]["message"]["content"], std::string(20000, 'y'));
}

TEST_F(Life, TheEffortCommandChangesTheRecordAndStillReachesTheAgent) {
  ASSERT_TRUE(core.start()) << core.err();
  Socket s(core);
  ASSERT_TRUE(s.ws);
  const Json obj = launch({{"model", "opus"}, {"effort", "high"}});
  ASSERT_EQ(obj["effort"], "high");
  const std::string sid = obj["sessionId"];
  // With a word it matches a live event for this session carrying that effort; with nullopt it
  // matches one where the effort field is absent.
  auto effort_is = [&](std::optional<std::string> want) {
    return [=](const Json& e) {
      if (e.value("type", "") != "live" || e["data"].value("key", "") != sid) return false;
      return want ? e["data"].value("effort", "") == *want : !e["data"].contains("effort");
    };
  };

  ASSERT_EQ(send(sid, {{"text", "/effort low"}}).status, 200);
  s.until(effort_is("low"));
  // A word the model does not offer changes nothing.
  ASSERT_EQ(send(sid, {{"text", " /effort medium "}}).status, 200);
  s.until(done_text("Echo: /effort medium"));
  auto after = s.until(live_state(sid, "awaiting_input"));
  // The last awaiting_input event still carries low, so medium was ignored.
  EXPECT_EQ(after.back()["data"]["effort"], "low");
  // auto removes the effort field from the session record altogether.
  ASSERT_EQ(send(sid, {{"text", "/effort auto"}}).status, 200);
  s.until(effort_is(std::nullopt));

  // All three commands reach the agent, including the ignored one, trimmed of its surrounding
  // spaces.
  const auto in = wait_users(sid, 3);
  EXPECT_EQ(in[0]["message"]["content"], "/effort low");
  EXPECT_EQ(in[1]["message"]["content"], "/effort medium");
  EXPECT_EQ(in[2]["message"]["content"], "/effort auto");
}

TEST_F(Life, CloseStopsAnAgentThatIgnoresSigtermWithoutHoldingUpOtherSessions) {
  // The scenario applies to both launched agents, so neither of them stops on SIGTERM.
  fakes.scenario({{"ignore_sigterm", true}});
  ASSERT_TRUE(core.start()) << core.err();
  const Json a = launch(), b = launch();
  const std::string sa = a["sessionId"], sb = b["sessionId"];
  const pid_t pa = a["pid"], pb = b["pid"];
  Socket s(core);
  ASSERT_TRUE(s.ws);
  // Skips the replayed events, so until() below sees only what happens from here on.
  for (std::uint64_t i = 0; i < s.hello["seq"].get<std::uint64_t>(); ++i) s.next();

  // The close runs on another thread because it blocks until the agent exits.
  auto closing = std::async(std::launch::async, [&] { return close(sa); });
  // A recorded signal means SIGTERM has arrived and the close is now waiting out the agent.
  ASSERT_TRUE(testsupport::wait_until([&] { return !fakes.records(sa)[0].signals().empty(); }));
  // While the close waits for the agent, the engine serves other sessions.
  auto r = send(sb, {{"text", "meanwhile"}});
  EXPECT_EQ(r.status, 200) << r.body;
  // pa still running when the send returns shows the send didn't queue behind the close.
  EXPECT_TRUE(proc::alive(pa)) << "the send waited for the close";

  r = closing.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_TRUE(testsupport::wait_until([&] { return !proc::alive(pa); })) << "SIGKILL follows the ignored SIGTERM";
  // Only SIGTERM appears, because SIGKILL cannot be caught, so the fake has no chance to record
  // it.
  EXPECT_EQ(fakes.records(sa)[0].signals(), (std::vector<std::string>{"SIGTERM"}));
  EXPECT_TRUE(stream_files_gone(sa));
  EXPECT_TRUE(proc::alive(pb));
  EXPECT_TRUE(fakes.records(sb)[0].signals().empty());

  auto events = s.until([&](const Json& e) { return e.value("type", "") == "gone"; });
  EXPECT_EQ(events.back()["data"], (Json{{"key", sa}}));
  EXPECT_TRUE(events.back()["seq"].is_number_unsigned());

  std::optional<Json> rec;
  ASSERT_TRUE(testsupport::wait_until([&] { return (rec = closed_record(sa)).has_value(); }));
  // The closed record holds exactly these fields in this order; mode ask, empty model and empty
  // transcript are what a default launch leaves.
  EXPECT_EQ(keys_of(*rec), (std::vector<std::string>{"sessionId", "repoId", "dir", "mode", "model", "up", "transcript",
                                                     "at", "by", "why", "via"}));
  EXPECT_EQ((*rec)["repoId"], "tv-001");
  EXPECT_EQ((*rec)["dir"], repo);
  EXPECT_EQ((*rec)["mode"], "ask");
  EXPECT_EQ((*rec)["model"], "");
  EXPECT_EQ((*rec)["up"], a["up"]);
  EXPECT_EQ((*rec)["transcript"], "");
  EXPECT_TRUE((*rec)["at"].is_number_integer());
  EXPECT_EQ((*rec)["by"], "owner");
  EXPECT_EQ((*rec)["why"], "the owner clicked Close");
  EXPECT_EQ((*rec)["via"], "stream");

  // The session is no longer live.
  const std::string view_only = R"({"error":"this session wasn't opened by tev in tmux: view only"})";
  // Once closed, the key gets the same 409 and view-only error as a key the core never knew.
  for (auto again : {close(sa), send(sa, {{"text", "hi"}})}) {
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body, view_only);
  }
  // live.json loses the row only after the close, so the test polls for it.
  ASSERT_TRUE(testsupport::wait_until([&] {
    for (const auto& row : file("live.json"))
      if (row.value("sessionId", "") == sa) return false;
    return true;
  }));
}

TEST_F(Life, AnAgentThatDiesShowsClosedWithItsLastErrorLine) {
  ASSERT_TRUE(core.start()) << core.err();
  Socket s(core);
  ASSERT_TRUE(s.ws);
  const std::string sid = launch()["sessionId"];
  // The fake exits during this turn; the closed event then shows no tool and a null permission.
  ASSERT_EQ(send(sid, {{"text", "@crash"}}).status, 200);
  auto events = s.until(live_state(sid, "closed"));
  EXPECT_EQ(events.back()["data"]["tool"], "");
  EXPECT_TRUE(events.back()["data"]["permission"].is_null());

  std::optional<Json> rec;
  ASSERT_TRUE(testsupport::wait_until([&] { return (rec = closed_record(sid)).has_value(); }));
  EXPECT_EQ((*rec)["by"], "claude");
  // The reason is "Claude exited: " followed by the last line the agent wrote to its error output.
  EXPECT_EQ((*rec)["why"], "Claude exited: fake claude: crashed during the turn");
  EXPECT_TRUE(stream_files_gone(sid));

  auto r = send(sid, {{"text", "still there?"}});
  // The session is still listed until it is closed, so it gets a different error from an unknown
  // key.
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, R"({"error":"the session's Claude process has exited"})");
  // Closing it removes it; the agent's own closed record stays.
  r = close(sid);
  EXPECT_EQ(r.status, 200);
  events = s.until([&](const Json& e) { return e.value("type", "") == "gone"; });
  EXPECT_EQ(events.back()["data"]["key"], sid);
  ASSERT_TRUE(testsupport::wait_until([&] { return file("live.json").empty(); }));
  EXPECT_EQ(closed_record(sid).value_or(Json())["by"], "claude");
}

TEST_F(Life, SessionsTheCoreDoesNotDriveHere) {
  const std::string term = "11111111-2222-4333-8444-555555555555", term2 = "11111111-2222-4333-8444-666666666666",
                    rel = "01900000-0000-7000-8000-000000000001";
  // Builds a live.json row from common fields, with the extra fields overriding or adding to them.
  auto row = [&](const std::string& key, const std::string& sid, Json extra) {
    Json r = {{"key", key},     {"sessionId", sid}, {"repoId", "tv-001"}, {"dir", repo},      {"mode", "ask"},
              {"model", ""},    {"via", "stream"},  {"state", "awaiting_input"}, {"pid", 0}, {"updated", 1}};
    for (const auto& [k, v] : extra.items()) r[k] = v;
    return r;
  };
  testsupport::write_file(core.state + "/live.json",
                          Json::array({row("k-term", term, {{"inTerminal", true}}),
                                       row("k-term2", term2, {{"inTerminal", true}}),
                                       row("k-rel", rel, {{"kind", "vono"}, {"released", true}})})
                              .dump());
  ASSERT_TRUE(core.start()) << core.err();
  // The core logs how many rows it kept, which shows the file has been read before any request is
  // sent.
  ASSERT_TRUE(testsupport::wait_until([&] { return core.out().find("  kept 3 sessions from live.json\n") != std::string::npos; }));
  Socket s(core);
  ASSERT_TRUE(s.ws);
  for (std::uint64_t i = 0; i < s.hello["seq"].get<std::uint64_t>(); ++i) s.next();

  // A released second-agent host passes the guards and is started again by the message.
  auto r = send("k-rel", {{"text", "wake up"}});
  EXPECT_EQ(r.status, 200) << r.body;
  auto host = fakes.wait_record(rel);
  ASSERT_TRUE(host);
  // The restarted host receives at least four lines: the third resumes the session and the fourth
  // carries the message text.
  ASSERT_TRUE(testsupport::wait_until([&] { return host->in_json().size() >= 4; }));
  EXPECT_EQ(host->in_json()[2]["method"], "session/resume");
  EXPECT_EQ(host->in_json()[3]["params"]["input"][0]["text"], "wake up");

  // A session in a terminal takes no messages here and shows as closed.
  r = send("k-term2", {{"text", "hi"}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, R"({"error":"the session's tmux pane is closed"})");
  s.until(live_state("k-term2", "closed"));

  // Closing one is remembered as the owner's close; the key may come percent-encoded.
  r = close("k%2Dterm");
  EXPECT_EQ(r.status, 200) << r.body;
  auto events = s.until([&](const Json& e) { return e.value("type", "") == "gone"; });
  EXPECT_EQ(events.back()["data"], (Json{{"key", "k-term"}}));
  std::optional<Json> rec;
  ASSERT_TRUE(testsupport::wait_until([&] { return (rec = closed_record(term)).has_value(); }));
  EXPECT_EQ((*rec)["by"], "owner");
  EXPECT_EQ((*rec)["why"], "the owner clicked Close");

  // A key the core never listed gets the view-only 409.
  r = send("nobody", {{"text", "hi"}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, R"({"error":"this session wasn't opened by tev in tmux: view only"})");
}

TEST_F(Life, RestartsOfTheCoreNeverLoseARunningSession) {
  ASSERT_TRUE(core.start()) << core.err();
  const Json a = launch({{"prompt", "hello"}}), b = launch();
  const std::string sa = a["sessionId"], sb = b["sessionId"];
  const pid_t pa = a["pid"], pb = b["pid"];
  {
    // The socket is scoped so it closes before the core is stopped.
    Socket s(core);
    ASSERT_TRUE(s.ws);
    s.until(live_state(sa, "awaiting_input"));
  }
  // The core stops in the middle of a turn (once the agent has begun to answer it, so that
  // the turn is the one read again).
  ASSERT_EQ(send(sa, {{"text", "@slow 100 long"}}).status, 200);
  // Counts "requesting" statuses in the agent's output file; two means the slow turn has begun
  // after the opening prompt's turn.
  ASSERT_TRUE(testsupport::wait_until([&] {
    const std::string out = testsupport::read_file(core.state + "/stream/" + sa + ".out");
    std::size_t n = 0;
    for (auto at = out.find(R"("status":"requesting")"); at != std::string::npos;
         at = out.find(R"("status":"requesting")", at + 1))
      ++n;
    return n == 2;
  }));
  // A SIGTERM to the core must leave the running agent alive.
  ASSERT_EQ(core.stop(SIGTERM), 0);
  EXPECT_TRUE(proc::alive(pa));
  // B's agent dies while the core is away.
  ASSERT_TRUE(proc::kill_pid(pb, SIGKILL));
  ASSERT_TRUE(testsupport::wait_until([&] { return !proc::alive(pb); }));

  ASSERT_TRUE(core.start()) << core.err();
  // Only A is kept: B's agent died while the core was down.
  ASSERT_TRUE(testsupport::wait_until([&] { return core.out().find("  kept 1 sessions from live.json\n") != std::string::npos; }))
      << core.out();
  // No orphan was stopped, so the core left A's process as it was.
  EXPECT_EQ(core.out().find("stopped orphan"), std::string::npos) << core.out();
  Socket s(core);
  ASSERT_TRUE(s.ws);
  // The turn is read again from its start and ends; the agent keeps its process.
  auto events = s.until(live_state(sa, "awaiting_input"));
  // The same pid and uploads folder show that A was picked up, not launched again.
  EXPECT_EQ(events.back()["data"]["pid"], pa);
  EXPECT_EQ(events.back()["data"]["up"], a["up"]);

  // B disappears without a record and without its files.
  EXPECT_FALSE(closed_record(sb));
  EXPECT_TRUE(stream_files_gone(sb));
  ASSERT_TRUE(testsupport::wait_until([&] {
    const Json live = file("live.json");
    return live.size() == 1 && live[0]["sessionId"] == sa;
  }));

  // A runs on: a message reaches the same process.
  auto r = send(sa, {{"text", "after"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The turn read again has ended, so the new message is not queued.
  EXPECT_EQ(Json::parse(r.body)["queued"], false);
  const auto in = wait_users(sa, 3);
  EXPECT_EQ(in[2]["message"]["content"], "after");
  EXPECT_EQ(in[2]["uuid"], Json::parse(r.body)["uuid"]);
  s.until(done_text("Echo: after"));
  // A single record with no signals means the agent was never restarted or signalled.
  EXPECT_EQ(fakes.records(sa).size(), 1u);
  EXPECT_TRUE(fakes.records(sa)[0].signals().empty());
}

}  // namespace
