// Sending and closing inside the engine: the attachment size texts and list, the checked
// upload paths, the blocking and idle rules, the route guards, the delayed send of a message
// that must arrive, and stopping an agent with its files kept.
#include "engine/sessions.hpp"

#include "base/proc.hpp"
#include "support/fakes.hpp"
#include "support/tmp.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fmt/format.h>

namespace {

using json::Value;
using testsupport::Json;
using testsupport::TempDir;
using namespace std::chrono_literals;

// Copies each key and value of a JSON object, in its iteration order, into a live::Obj, so the
// tables below can be written as JSON literals and still be fed to the functions that take
// live::Obj.
live::Obj obj_of(const Json& value) {
  live::Obj o;
  for (const auto& [k, v] : value.items()) o.pairs.emplace_back(k, v);
  return o;
}

// Units are powers of 1024. Anything under 1024 is shown as whole bytes. The switch to MB comes
// only at exactly 1048576, so 1048575 still reads "1024 KB". MB always keeps one decimal, even at
// 10.0, and there is no larger unit: 1 GiB reads "1024.0 MB".
TEST(SizeText, Table) {
  struct Case {
    std::uint64_t bytes;
    const char* want;
  };
  const Case cases[] = {
      {0, "0 B"},
      {10, "10 B"},
      {1023, "1023 B"},
      {1024, "1 KB"},
      {1535, "1 KB"},
      {1536, "2 KB"},  // halves away from zero
      {2048, "2 KB"},
      {2560, "3 KB"},
      {1048575, "1024 KB"},
      {1048576, "1.0 MB"},
      {1258291, "1.2 MB"},
      {1310720, "1.2 MB"},  // exactly 1.25: the tie goes to the even digit
      {1572864, "1.5 MB"},
      {1835008, "1.8 MB"},  // exactly 1.75
      {1205862, "1.1 MB"},  // 1.1499998…, below the half
      {10485760, "10.0 MB"},
      {1073741824, "1024.0 MB"},
  };
  for (const auto& c : cases) EXPECT_EQ(sessions::size_text(c.bytes), c.want) << c.bytes;
}

// An empty list gives an empty string. Otherwise the block opens with two newlines, has one line
// per path and no newline after the last. The kind comes from the extension regardless of case, so
// Notes.MD is a text file. A name with no extension, or an unknown one, is "file" with the
// can't-open note. A missing file stays listed at 0 B, still typed by its extension. The sizes go
// through size_text, so the 1536-byte PDF shows as 2 KB.
TEST(AttachBlock, KindsSizesAndTheNoteOfFilesClaudeCannotOpen) {
  TempDir tmp;
  const std::string md = tmp / "Notes.MD", pdf = tmp / "spec.pdf", bin = tmp / "blob.bin", png = tmp / "shot.png",
                    bare = tmp / "Makefile", gone = tmp / "gone.txt";
  testsupport::write_file(md, std::string(2048, 'm'));
  testsupport::write_file(pdf, std::string(1536, 'p'));
  testsupport::write_file(bin, std::string(10, 'b'));
  testsupport::write_file(png, std::string(1572864, 'i'));
  testsupport::write_file(bare, "all:\n");
  EXPECT_EQ(sessions::attach_block({}), "");
  EXPECT_EQ(sessions::attach_block({md, pdf, bin, png, bare, gone}),
            "\n\nAttachments (read with the Read tool):\n"
            "- " + md + " · text file, 2 KB\n"
            "- " + pdf + " · PDF, 2 KB\n"
            "- " + bin + " · file, 10 B (Claude can't open this kind; path only)\n"
            "- " + png + " · image, 1.5 MB\n"
            "- " + bare + " · file, 5 B (Claude can't open this kind; path only)\n"
            "- " + gone + " · text file, 0 B");
}

// With an upload id the allowed folder is state/uploads/<repo>/<upload>, and without one it is
// state/uploads/<repo>. The answer is the normalized path, not a link's target. It is refused when
// the path, after following links, leaves that folder or is not an existing regular file.
TEST(UploadPath, OnlyRegularFilesInsideTheSessionsFolder) {
  TempDir tmp;
  const std::string state = tmp / "state";
  const std::string up = "0123456789ab", other = "ba9876543210";
  const std::string base = state + "/uploads/tv-001/" + up;
  testsupport::write_file(base + "/a.txt", "a");
  testsupport::write_file(base + "/sub/b.txt", "b");
  testsupport::write_file(state + "/uploads/tv-001/" + other + "/c.txt", "c");
  testsupport::write_file(state + "/uploads/tv-001/top.txt", "t");
  testsupport::write_file(tmp / "secret.txt", "s");
  std::filesystem::create_symlink(tmp / "secret.txt", base + "/out-link.txt");
  std::filesystem::create_symlink(base + "/a.txt", base + "/in-link.txt");
  std::filesystem::create_symlink(tmp.path(), base + "/dir-link");

  struct Case {
    const char* name;
    std::string file;
    std::optional<std::string> upload;
    std::optional<std::string> want;
    // A default repository id, so most rows name only file, upload id and expected answer.
    std::string repo = "tv-001";
    // Left empty, the loop below uses the plain state path; rows that test how the state folder is
    // written set it.
    std::string state_dir = "";
  };
  const Case cases[] = {
      {"a plain name", "a.txt", up, base + "/a.txt"},
      {"a name in a subfolder", "sub/b.txt", up, base + "/sub/b.txt"},
      {"dots that stay inside", "sub/../a.txt", up, base + "/a.txt"},
      {"an absolute path inside", base + "/./a.txt", up, base + "/a.txt"},
      {"a link to a file inside gives the link's path", "in-link.txt", up, base + "/in-link.txt"},
      {"dots into another session's folder", "../" + other + "/c.txt", up, std::nullopt},
      {"dots out of the state folder", "../../../../secret.txt", up, std::nullopt},
      {"an absolute path outside", tmp / "secret.txt", up, std::nullopt},
      {"a link to a file outside", "out-link.txt", up, std::nullopt},
      {"a path through a link to a folder outside", "dir-link/secret.txt", up, std::nullopt},
      {"the folder itself", "", up, std::nullopt},
      {"the folder itself as .", ".", up, std::nullopt},
      {"a folder", "sub", up, std::nullopt},
      {"a missing file", "nothing.txt", up, std::nullopt},
      {"a NUL cuts nothing short", std::string("a.txt\0/x", 8), up, std::nullopt},
      {"an upload id that is not 12 hex digits", "a.txt", "0123456789AB", std::nullopt},
      {"a climbing upload id", "c.txt", "../" + other, std::nullopt},
      {"without an upload id the repository's folder", other + "/c.txt", std::nullopt,
       state + "/uploads/tv-001/" + other + "/c.txt"},
      {"without an upload id a file beside the folders", "top.txt", std::nullopt, state + "/uploads/tv-001/top.txt"},
      {"a repository id that climbs", "tv-001/top.txt", std::nullopt, std::nullopt, ".."},
      {"a repository id with a slash", "c.txt", other, std::nullopt, "tv-001/x"},
      {"no repository id", "tv-001/top.txt", std::nullopt, std::nullopt, ""},
      {"a state folder written with a trailing slash", "a.txt", up, base + "/a.txt", "tv-001", state + "/"},
      {"a state folder written with dots", "a.txt", up, base + "/a.txt", "tv-001", state + "/../state/."},
  };
  for (const auto& c : cases) {
    // Only the last two cases pass their own spelling of the state folder; the answers show it is
    // normalized before the check.
    const std::string dir = c.state_dir.empty() ? state : c.state_dir;
    EXPECT_EQ(sessions::upload_path(dir, c.repo, c.file, c.upload), c.want) << c.name;
  }
}

// A reason string means the send is refused, nullopt means it may go ahead. A missing or "hook"
// via, or a truthy inTerminal, gives the tmux reason; inTerminal 0 counts as false. The closed,
// opening and awaiting_permission states are refused, while running and awaiting_input pass. A
// non-null scheduled value blocks with its own reason, and a null one does not.
TEST(SendBlocked, Table) {
  struct Case {
    Json obj;
    std::optional<std::string> want;
  };
  const std::string no_tmux = "the core has no tmux", closed = "the session is not accepting messages";
  const Case cases[] = {
      {{{"state", "awaiting_input"}}, no_tmux},
      {{{"via", "hook"}, {"state", "awaiting_input"}}, no_tmux},
      {{{"via", "stream"}, {"inTerminal", true}, {"state", "awaiting_input"}}, no_tmux},
      {{{"via", "stream"}, {"inTerminal", 0}, {"state", "awaiting_input"}}, std::nullopt},
      {{{"via", "stream"}, {"state", "closed"}}, closed},
      {{{"via", "stream"}, {"state", "opening"}}, closed},
      {{{"via", "stream"}, {"state", "awaiting_permission"}}, closed},
      {{{"via", "stream"}, {"state", "running"}, {"scheduled", {{"model", "opus"}}}},
       "the session is about to reopen to change settings (T-052)"},
      {{{"via", "stream"}, {"state", "running"}, {"scheduled", nullptr}}, std::nullopt},
      {{{"via", "stream"}, {"state", "awaiting_input"}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sessions::send_blocked(obj_of(c.obj)), c.want) << c.obj.dump();
}

// Due means now - since is at least minutes × 60000 ms. So 900000 ms is exactly 15 minutes and
// counts, 899999 does not, and 0.5 minutes is 30000 ms. A since that is not a number is read as 0,
// which makes any limit already past. Every other row turns off exactly one of the needed
// conditions: a runner, kind vono, not released, state awaiting_input, a nonzero pid and via
// stream.
TEST(IdleDue, Table) {
  const std::int64_t now = 10'000'000;
  const Json host = {{"kind", "vono"}, {"via", "stream"}, {"state", "awaiting_input"}, {"pid", 42},
                     {"since", now - 900000}};
  // Returns a copy of host with the given keys overwritten, so each row differs from the due case
  // in one field only.
  auto with = [&](const Json& changes) {
    Json o = host;
    for (const auto& [k, v] : changes.items()) o[k] = v;
    return o;
  };
  struct Case {
    const char* name;
    Json obj;
    bool runner;
    double minutes;
    bool want;
  };
  const Case cases[] = {
      {"idle exactly the limit", host, true, 15, true},
      {"a millisecond less", with({{"since", now - 899999}}), true, 15, false},
      {"half a minute", with({{"since", now - 30000}}), true, 0.5, true},
      {"no since counts from 0", with({{"since", "x"}}), true, 15, true},
      {"no runner", host, false, 15, false},
      {"Claude Code", with({{"kind", "claude"}}), true, 15, false},
      {"already released", with({{"released", true}}), true, 15, false},
      {"running", with({{"state", "running"}}), true, 15, false},
      {"no process", with({{"pid", 0}}), true, 15, false},
      {"in a terminal's hands", with({{"via", "hook"}}), true, 15, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sessions::idle_due(obj_of(c.obj), c.runner, now, c.minutes), c.want) << c.name;
}

// The process-wide engine, with one fake claude attached as a launch would attach it.
class GlobalEngine : public testing::Test {
 protected:
  TempDir tmp;
  std::string home = tmp / "home";
  std::string state = tmp / "state";
  std::string hooks = state + "/hooks.json";
  // Each fake claude run leaves records for its session id, and users() reads what the fake took
  // in from them.
  testsupport::Fakes fakes{home, tmp / "fakebin"};
  std::string sid = "0b7c3f1e-5d2a-4c8b-9e6f-1a2b3c4d5e6f";
  std::unique_ptr<testsupport::StreamProc> agent;

  // Starts the fake claude with the stream-json flags a launch uses. It then waits for the fake's
  // record of sid, so later reads of records(sid)[0] find it. Only after that does it put a fresh
  // engine into the global ENGINE under its lock, register the session as launched and attach the
  // runner to its stream paths.
  void SetUp() override {
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(state + "/stream");
    agent = std::make_unique<testsupport::StreamProc>(state + "/stream", sid);
    ASSERT_TRUE(agent->start({"claude", "--settings", hooks, "--session-id", sid, "-p", "--input-format",
                              "stream-json", "--output-format", "stream-json"},
                             home, fakes.fake_env()));
    ASSERT_TRUE(fakes.wait_record(sid));
    auto e = sessions::ENGINE.lock();
    e->emplace(sessions::make_engine(state, hooks));
    (*e)->live.launched_stream(sid, agent->pid(), "r1", home, "ask", "", std::nullopt, std::nullopt, false, "", "");
    (*e)->attach(sid, agent->pid(), streams::stream_paths(state, sid), 0, streams::Agent::claude(), false);
  }
  // Drops the global engine so the next test starts from none.
  void TearDown() override { sessions::ENGINE.lock()->reset(); }

  // Dereferences the lookup and copies the record, so it assumes the session is still registered.
  live::Obj record() { return *sessions::engine()->live.get(sid); }
  void set_state(const std::string& state_text) {
    // Changes only the state field of the live record.
    sessions::engine()->live.mark(sid, {{"state", Value(state_text)}});
  }
  // Keeps the lines of type user from what the fake received, one per message the engine sent.
  std::vector<Json> users() {
    std::vector<Json> out;
    for (const auto& line : fakes.records(sid)[0].in_json())
      if (line.value("type", "") == "user") out.push_back(line);
    return out;
  }
};

TEST_F(GlobalEngine, SendStopTriesABlockedSessionAgainUntilItTakesTheMessage) {
  EXPECT_EQ(record().state(), "opening");
  // While the session is opening, the call returns the refusal at once. The message is still sent
  // later, retried at the given interval, once the state allows it.
  const Value first = sessions::send_stop(record(), "stop now", 1000, 20ms);
  EXPECT_EQ(first, (Value{{"why", "the session is not accepting messages"}}));
  EXPECT_TRUE(users().empty());
  set_state("awaiting_input");
  ASSERT_TRUE(testsupport::wait_until([&] { return users().size() == 1; }));
  EXPECT_EQ(users()[0]["message"]["content"], "stop now");
  // The delivered user line carries no uuid field, and the send moves the state to running.
  EXPECT_FALSE(users()[0].contains("uuid"));
  EXPECT_EQ(record().state(), "running");

  // A session that takes messages gets it at once; its session id is where it went.
  ASSERT_TRUE(testsupport::wait_until([&] {
    // Each tick lets the engine read the fake's reply, which brings the state back to
    // awaiting_input.
    sessions::engine()->tick();
    return record().state() == "awaiting_input";
  }));
  EXPECT_EQ(sessions::send_stop(record(), "again", 0, 20ms), (Value{{"to", sid}}));
  ASSERT_TRUE(testsupport::wait_until([&] { return users().size() == 2; }));

  // A closed session is not tried again.
  set_state("closed");
  EXPECT_EQ(sessions::send_stop(record(), "late", 3, 20ms), (Value{{"why", "the session is not accepting messages"}}));
}

TEST_F(GlobalEngine, GuardsOfTheSessionRoutes) {
  // Reduces the optional reply to status and body so the expectations can compare plain pairs.
  auto gone = [](const Json& o, const char* action) -> std::optional<std::pair<int, std::string>> {
    auto r = sessions::gone(obj_of(o), action);
    if (!r) return std::nullopt;
    return std::pair<int, std::string>(r->status, r->body);
  };
  using Answer = std::optional<std::pair<int, std::string>>;
  const Json released = {{"key", "k-rel"}, {"sessionId", "s-rel"}, {"kind", "vono"}, {"released", true}};
  // A released vono session lets send through, answers interrupt with a plain ok and refuses
  // permission with 409.
  EXPECT_EQ(gone(released, "send"), Answer());
  EXPECT_EQ(gone(released, "interrupt"), Answer({200, R"({"ok":true})"}));
  EXPECT_EQ(gone(released, "permission"), Answer({409, R"({"error":"the session is idle; there's nothing to control yet"})"}));
  EXPECT_EQ(gone(record().view(), "send"), Answer());

  // Without a runner the session shows as closed.
  EXPECT_EQ(gone({{"key", sid}, {"sessionId", "elsewhere"}, {"kind", "vono"}}, "task"),
            Answer({409, R"({"error":"the session's Vono process has exited"})"}));
  EXPECT_EQ(record().state(), "closed");
  set_state("awaiting_input");

  // Besides the 409 reply, pane_closed marks the record closed, which is why the state was set
  // back just before.
  const web::Reply pane = sessions::pane_closed(record());
  EXPECT_EQ(pane.status, 409);
  EXPECT_EQ(pane.body, R"({"error":"the session's tmux pane is closed"})");
  EXPECT_EQ(record().state(), "closed");

  web::Req req;
  // The key is taken from the first route parameter after percent-decoding. An unknown key gets
  // the view-only 409.
  req.params = {"no%20such"};
  auto missing = sessions::session_of(req);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 409);
  EXPECT_EQ(missing.error().body, R"({"error":"this session wasn't opened by tev in tmux: view only"})");
  // %2D decodes to '-', the character at index 8 of sid, so the decoded key matches the registered
  // session.
  req.params = {sid.substr(0, 8) + "%2D" + sid.substr(9)};
  auto found = sessions::session_of(req);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->key(), sid);
}

TEST_F(GlobalEngine, StoppingForIdleReleaseKeepsTheStreamFiles) {
  const auto paths = streams::stream_paths(state, sid);
  // With true, the runner is removed and the fake gets a single SIGTERM, then exits with 0. The
  // fifo, out and err files stay in place.
  sessions::stop_with(sid, true);
  EXPECT_TRUE(sessions::engine()->runs.empty());
  EXPECT_EQ(agent->wait_exit(), 0);
  EXPECT_EQ(fakes.records(sid)[0].signals(), (std::vector<std::string>{"SIGTERM"}));
  for (const auto& p : {paths.fifo, paths.out, paths.err}) EXPECT_TRUE(testsupport::exists(p)) << p;
  // The record is the caller's business.
  EXPECT_EQ(record().state(), "opening");
  // A session without a runner is left alone.
  sessions::stop_with(sid, false);
  EXPECT_TRUE(testsupport::exists(paths.out));
}

}  // namespace
