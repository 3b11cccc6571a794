// Reopening sessions through the real core with the fake `claude`: the plan the panel is
// shown, resuming a closed session with --resume in the same folder and upload folder, taking
// over a session that ran in a terminal, the folder check, attachments of the first message,
// and every refusal.
#include "support/core.hpp"
#include "support/fakes.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fmt/format.h>
#include <regex>

#include "base/proc.hpp"
#include "frame/i18n.hpp"
#include "frame/util.hpp"
#include "transcripts/transcripts.hpp"

namespace {

using testsupport::Core;
using testsupport::Fakes;
using testsupport::HttpResponse;
using testsupport::Json;
using namespace std::chrono_literals;

using testsupport::error_body;
using testsupport::has_pair;
using testsupport::has_arg;

// The value after a flag, or "".
std::string arg_after(const std::vector<std::string>& args, const std::string& flag) {
  // The bound i + 1 < size stops a flag in last place from reading past the end. The first
  // occurrence wins.
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == flag) return args[i + 1];
  return {};
}

// Each test gets a fresh core with the fakes applied and two registered repos: tv-001 at repo
// (with a sub folder) and tv-002 at other.
class Reopen : public testing::Test {
 protected:
  Core core;
  // fakes, repo and other are all built from core, so core must be declared first, since members
  // initialise in declaration order.
  Fakes fakes{core};
  std::string repo = core.root() / "repo";
  std::string other = core.root() / "other";
  std::vector<pid_t> terminals;  // fakes this test started itself

  void SetUp() override {
    fakes.apply(core);
    for (const char* name : {"CLAUDE_CONFIG_DIR", "TEV_CLAUDE_EXTRA_ARGS", "ANTHROPIC_MODEL"})
      core.env.emplace_back(name, std::nullopt);
    testsupport::write_file(repo + "/.tev/config.yaml", "id: tv-001\n");
    testsupport::write_file(other + "/.tev/config.yaml", "id: tv-002\n");
    std::filesystem::create_directories(repo + "/sub");
    // repos.json is written before start(), so the core has both repos when it starts.
    testsupport::write_file(core.state + "/repos.json",
                            Json{{"repos",
                                  {{{"id", "tv-001"}, {"path", repo}, {"sessionDirs", Json::array()}},
                                   {{"id", "tv-002"}, {"path", other}, {"sessionDirs", Json::array()}}}}}
                                .dump());
  }

  // Kills and reaps each terminal fake still listed, so a failing test leaves none running.
  // end_terminal has already removed the ones a test stopped itself.
  void TearDown() override {
    for (pid_t pid : terminals) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  static std::int64_t now_ms() { return util::now_ms(); }
  // Formats milliseconds since the epoch as UTC ISO 8601 with milliseconds. For example, 1500
  // gives secs 1 and a remainder of 500: 1970-01-01T00:00:01.500Z.
  static std::string iso(std::int64_t ms) {
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  }

  // A Claude Code transcript of a session in `cwd` whose last line is `last_ms` old.
  std::string transcript(const std::string& sid, const std::string& cwd, std::int64_t last_ms,
                         const std::string& model = "claude-opus-4", bool core_hooks = false) const {
    // The transcript lives under the fake home, in the project folder transcripts::project_folder
    // derives from cwd, named after the session id.
    const std::string path =
        core.home + "/.claude/projects/" + transcripts::project_folder(cwd) + "/" + sid + ".jsonl";
    // With core_hooks, the user prompt carries a hook URL of the core. The takeover test shows
    // this marks the session as the core's own.
    const std::string prompt = core_hooks ? "SessionStart hook posted to http://127.0.0.1/api/hook?ev=SessionStart" : "hello";
    // The user line is one second older than the assistant line. The assistant line carries the
    // model and sets when the session was last active.
    Json user = {{"type", "user"},        {"sessionId", sid},
                 {"cwd", cwd},            {"message", {{"role", "user"}, {"content", prompt}}},
                 {"uuid", "u-" + sid},    {"timestamp", iso(last_ms - 1000)}};
    Json assistant = {{"type", "assistant"},
                      {"sessionId", sid},
                      {"cwd", cwd},
                      {"uuid", "a-" + sid},
                      {"parentUuid", "u-" + sid},
                      {"message",
                       {{"role", "assistant"},
                        {"model", model},
                        {"content", Json::array({{{"type", "text"}, {"text", "hi"}}})},
                        {"usage", {{"input_tokens", 10}, {"output_tokens", 2}}}}},
                      {"timestamp", iso(last_ms)}};
    testsupport::write_file(path, user.dump() + "\n" + assistant.dump() + "\n");
    return path;
  }

  // Closed records written before the core starts.
  void closed_file(const Json& records) const { testsupport::write_file(core.state + "/closed.json", records.dump()); }
  Json closed_record(const std::string& sid, const Json& extra) const {
    // This is the base record: repo tv-001, folder repo, closed ten minutes (600000 ms) ago. Keys
    // in `extra` overwrite or add.
    Json rec = {{"sessionId", sid}, {"repoId", "tv-001"}, {"dir", repo}, {"mode", "ask"},        {"model", ""},
                {"transcript", ""}, {"at", now_ms() - 600000}, {"by", "owner"}, {"why", "done"}, {"via", "stream"}};
    for (const auto& [k, v] : extra.items()) rec[k] = v;
    return rec;
  }

  std::string launch(const Json& extra = Json::object()) {
    // Launches through the stream path in tv-001 with prompt "hi", merging `extra` into the body.
    Json b = {{"repo", "tv-001"}, {"via", "stream"}, {"prompt", "hi"}};
    for (const auto& [k, v] : extra.items()) b[k] = v;
    auto r = core.request("POST", "/api/launch", b.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    // A body without sessionId gives "", and the waits below then fail the test.
    const std::string sid = Json::parse(r.body, nullptr, false).value("sessionId", "");
    EXPECT_TRUE(fakes.wait_record(sid));
    // Returns only once the session is idle, so callers can close or read its live row at once.
    wait_state(sid, "awaiting_input");
    return sid;
  }

  // Returns the live.json row whose "key" matches, or an empty Json when there is none.
  Json live(const std::string& key) const { return testsupport::state_row(core, "live.json", "key", key); }
  void wait_state(const std::string& key, const std::string& state) const {
    EXPECT_TRUE(testsupport::wait_until([&] { return live(key).value("state", "") == state; })) << key << " " << state;
  }
  // The closed record; null when there is none, as the reopen plan shows it.
  Json closed_of(const std::string& sid) const {
    Json row = testsupport::state_row(core, "closed.json", "sessionId", sid);
    return row.empty() ? Json() : row;
  }
  void close(const std::string& sid) const {
    auto r = core.request("POST", "/api/live/" + sid + "/close");
    EXPECT_EQ(r.status, 200) << r.body;
    // A close counts as done only when the record is in closed.json and the row has left
    // live.json.
    EXPECT_TRUE(testsupport::wait_until([&] { return closed_of(sid).is_object() && live(sid).empty(); }));
  }

  HttpResponse plan(const std::string& rid, const std::string& sid,
                    std::vector<std::pair<std::string, std::string>> headers = {}) const {
    // The plan is a GET and the reopen a POST on the same path.
    return core.request("GET", fmt::format("/api/r/{}/sessions/{}/reopen", rid, sid), "", std::move(headers));
  }
  HttpResponse reopen(const std::string& rid, const std::string& sid, const Json& body = Json::object()) const {
    return core.request("POST", fmt::format("/api/r/{}/sessions/{}/reopen", rid, sid), body.dump());
  }

  // Returns the user texts that the n-th start (counting from 1) of the fake for sid received on
  // its input. It is empty while fewer than n starts exist, so callers can poll it.
  std::vector<std::string> users(const std::string& sid, std::size_t n) const {
    std::vector<std::string> out;
    auto recs = fakes.records(sid);
    if (recs.size() < n) return out;
    for (const auto& line : recs[n - 1].in_json())
      if (line.value("type", "") == "user") out.push_back(line["message"].value("content", ""));
    return out;
  }

  // A Claude Code process in a terminal in `cwd`, on session `sid`; waits for its session file.
  pid_t terminal_claude(const std::string& cwd, const std::string& sid) {
    // Starts the fake directly, outside the core, with --resume in cwd, as a terminal session
    // would run. Its pid is kept for TearDown.
    proc::SpawnOptions so;
    so.cwd = cwd;
    so.env = fakes.fake_env();
    auto pid = proc::spawn({fakes.claude(), "--resume", sid}, so);
    EXPECT_TRUE(pid);
    if (!pid) return -1;
    terminals.push_back(*pid);
    // The fake writes a session file named by its pid under the home folder. Waiting for it means
    // the process is up before the test asks the core.
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return testsupport::exists(fmt::format("{}/.claude/sessions/{}.json", core.home, *pid)); }));
    return *pid;
  }
  void end_terminal(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Removing the pid keeps TearDown from killing and waiting on it a second time.
    std::erase(terminals, pid);
  }
};

TEST_F(Reopen, AClosedSessionResumesWithItsFolderSettingsAndUploadFolder) {
  ASSERT_TRUE(core.start()) << core.err();
  const std::string sid = launch({{"mode", "auto"}, {"effort", "high"}, {"dir", repo}});
  // The upload folder id must be read before close(), since the live row disappears then.
  const std::string up = live(sid).value("up", "");
  close(sid);
  const Json record = closed_of(sid);

  auto r = plan("tv-001", sid);
  EXPECT_EQ(r.status, 200);
  // A plainly closed session is not a takeover, and the plan offers its old upload folder.
  EXPECT_EQ(r.body, Json({{"ok", true}, {"closed", record}, {"up", up}, {"takeover", false}}).dump());

  // The surrounding spaces are trimmed, so the fake receives "again".
  r = reopen("tv-001", sid, {{"text", "  again  "}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, Json({{"ok", true}, {"key", sid}, {"paneId", ""}}).dump());
  // This waits for the second start recorded under the same session id.
  auto second = fakes.wait_record(sid, 2);
  ASSERT_TRUE(second);
  const auto args = second->args();
  EXPECT_TRUE(has_pair(args, "--resume", sid));
  EXPECT_FALSE(has_arg(args, "--session-id"));
  EXPECT_TRUE(has_pair(args, "--permission-mode", "auto"));
  EXPECT_TRUE(has_pair(args, "--effort", "high"));
  // No model was chosen at launch, so none is passed on resume.
  EXPECT_FALSE(has_arg(args, "--model"));
  // The old upload folder is reused, passed as state/uploads/<repo>/<up>.
  EXPECT_TRUE(has_pair(args, "--add-dir", core.state + "/uploads/tv-001/" + up));
  EXPECT_EQ(second->cwd(), repo);
  EXPECT_TRUE(testsupport::wait_until([&] { return users(sid, 2) == std::vector<std::string>{"again"}; }));
  wait_state(sid, "awaiting_input");
  const Json row = live(sid);
  EXPECT_EQ(row.value("up", ""), up);
  EXPECT_EQ(row.value("mode", ""), "auto");
  EXPECT_EQ(row.value("effort", ""), "high");

  // Open again: both routes refuse, and the closed record is still shown.
  r = plan("tv-001", sid);
  EXPECT_EQ(r.body, Json({{"ok", false}, {"why", "this session is already open"}, {"closed", record}}).dump());
  r = reopen("tv-001", sid, {{"text", "more"}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, error_body("this session is already open"));
  // The refused reopen started nothing: there are still exactly two starts.
  EXPECT_EQ(fakes.records(sid).size(), 2u);
}

TEST_F(Reopen, Refusals) {
  const std::string gone_repo = "6b1c0000-0000-4000-8000-000000000001";
  const std::string elsewhere = "6b1c0000-0000-4000-8000-000000000002";
  const std::string quiet = "6b1c0000-0000-4000-8000-000000000003";
  const std::string of_other = "6b1c0000-0000-4000-8000-000000000004";
  const std::string orphan_no_row = "6b1c0000-0000-4000-8000-000000000005";
  // One minute ago. The records of elsewhere and quiet use it as their close time.
  const std::int64_t at = now_ms() - 60000;
  closed_file(Json::array({
      closed_record(gone_repo, {{"repoId", "tv-gone"}}),
      closed_record(orphan_no_row, {{"repoId", "tv-gone"}}),
      closed_record(of_other, {{"repoId", "tv-002"}}),
      // Active 40 s after it was closed: something else runs it.
      closed_record(elsewhere, {{"at", at}}),
      // Active 20 s after: within the margin.
      closed_record(quiet, {{"at", at}}),
  }));
  // gone_repo's transcript sits in repo's project folder, which makes it reopenable from tv-001
  // even though its record names a removed repo. orphan_no_row has no transcript at all.
  transcript(gone_repo, repo, now_ms() - 600000);
  // elsewhere was active 40 s after closing and quiet 20 s after, so the margin lies between 20 s
  // and 40 s.
  transcript(elsewhere, repo, at + 40000);
  transcript(quiet, repo, at + 20000);
  ASSERT_TRUE(core.start()) << core.err();
  // This session stays open for the whole table.
  const std::string running = launch();

  struct Case {
    const char* name;
    std::string rid, sid;
    int status;  // of the POST; 0 when the plan is made
    std::string why;
  };
  // The plan always answers 200. A refused row gives ok false, its reason and the closed record
  // (null when none), while the POST gives the listed status.
  const std::vector<Case> cases = {
      {"an unknown repository", "tv-404", quiet, 404, "no such repo"},
      {"an unknown session", "tv-001", "6b1c0000-0000-4000-8000-0000000000ff", 404, "no such session"},
      {"a session still open", "tv-001", running, 409, "this session is already open"},
      {"a session of another registered repository", "tv-001", of_other, 404,
       "this session doesn't belong to this repo"},
      {"a session of a removed repository that this one's index lacks", "tv-001", orphan_no_row, 404,
       "this session doesn't belong to this repo"},
      {"active after it was closed", "tv-001", elsewhere, 409, "this session is running elsewhere"},
      {"a session of a removed repository that this one's index holds", "tv-001", gone_repo, 0, ""},
      {"active within the margin after it was closed", "tv-001", quiet, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json record = closed_of(c.sid);
    auto r = plan(c.rid, c.sid);
    EXPECT_EQ(r.status, 200);
    const Json body = Json::parse(r.body, nullptr, false);
    // Rows with status 0 are accepted. Only their plan is checked here, and none of them is
    // reopened in this loop.
    if (c.status == 0) {
      EXPECT_EQ(body.value("ok", false), true) << r.body;
      continue;
    }
    EXPECT_EQ(r.body, Json({{"ok", false}, {"why", c.why}, {"closed", record}}).dump());
    // The Vietnamese text of the refusal when the panel asks for it.
    r = plan(c.rid, c.sid, {{"x-tev-lang", "vi"}});
    // The Vietnamese reason must be what i18n::vi_message gives for the English one.
    EXPECT_EQ(Json::parse(r.body, nullptr, false).value("why", ""), i18n::vi_message(c.why));
    r = reopen(c.rid, c.sid, {{"text", "x"}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, error_body(c.why));
    // A refused reopen starts nothing. Only `running` has its single launch record.
    EXPECT_EQ(fakes.records(c.sid).size(), c.sid == running ? 1u : 0u);
  }
  // If vi_message returned the English unchanged, the Vietnamese check above would pass trivially.
  EXPECT_NE(i18n::vi_message("this session is running elsewhere"), "this session is running elsewhere");

  // Claude Code's settings file cannot take the folder's trust entry: nothing starts.
  testsupport::write_file(core.home + "/.claude.json", "not json");
  // quiet passed its plan above. It is refused here only because the settings file is not JSON,
  // and nothing starts.
  auto r = reopen("tv-001", quiet);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, error_body("couldn't record folder trust in ~/.claude.json"));
  EXPECT_TRUE(fakes.records(quiet).empty());
}

TEST_F(Reopen, TheFolderIsNormalisedBeforeItIsCompared) {
  const std::string worktree = core.root() / "wt-x";
  std::filesystem::create_directories(worktree);
  struct Case {
    std::string sid, dir, want;
  };
  // Each closed dir is normalised before it is checked against the repo. A path that leaves repo,
  // lies outside it or merely shares its prefix ("repox") falls back to repo. Paths inside it are
  // kept, without "." segments or a trailing slash.
  const std::vector<Case> cases = {
      {"7a000000-0000-4000-8000-000000000001", repo + "/../etc", repo},
      {"7a000000-0000-4000-8000-000000000002", repo + "/sub/../../etc", repo},
      {"7a000000-0000-4000-8000-000000000003", "/etc", repo},
      {"7a000000-0000-4000-8000-000000000004", repo + "/sub", repo + "/sub"},
      {"7a000000-0000-4000-8000-000000000005", repo + "/./sub/", repo + "/sub"},
      {"7a000000-0000-4000-8000-000000000006", repo + "x", repo},
      // A session folder registered with a trailing slash still admits its folder.
      {"7a000000-0000-4000-8000-000000000007", worktree, worktree},
      {"7a000000-0000-4000-8000-000000000008", worktree + "/", worktree},
  };
  // worktree is registered as a session folder with a trailing slash.
  testsupport::write_file(core.state + "/repos.json",
                          Json{{"repos",
                                {{{"id", "tv-001"}, {"path", repo}, {"sessionDirs", Json::array({worktree + "/"})}},
                                 {{"id", "tv-002"}, {"path", other}, {"sessionDirs", Json::array()}}}}}
                              .dump());
  Json records = Json::array();
  for (const auto& c : cases) records.push_back(closed_record(c.sid, {{"dir", c.dir}}));
  closed_file(records);
  ASSERT_TRUE(core.start()) << core.err();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    auto r = reopen("tv-001", c.sid);
    ASSERT_EQ(r.status, 200) << r.body;
    auto started = fakes.wait_record(c.sid);
    ASSERT_TRUE(started);
    // The fake starts in the normalised folder, and the live row records that same folder.
    EXPECT_EQ(started->cwd(), c.want);
    EXPECT_TRUE(testsupport::wait_until([&] { return live(c.sid).value("dir", "") == c.want; }))
        << live(c.sid).dump();
  }
}

TEST_F(Reopen, ASessionThatRanInATerminalIsTakenOverOnceItIsIdle) {
  // The repo config gives model haiku and mode auto for sessions the core did not start.
  testsupport::write_file(repo + "/.tev/config.yaml", "id: tv-001\nmodel_claude: haiku\npermission_mode: auto\n");
  const std::string busy = "8c000000-0000-4000-8000-000000000001";
  const std::string idle = "8c000000-0000-4000-8000-000000000002";
  const std::string ours = "8c000000-0000-4000-8000-000000000003";
  const std::string vono_model = "8c000000-0000-4000-8000-000000000004";
  // busy was last active 30 s ago and the others 3 minutes ago, against the 2-minute idle limit
  // the refusal names. idle ran in repo/sub.
  transcript(busy, repo, now_ms() - 30000);
  transcript(idle, repo + "/sub", now_ms() - 180000);
  transcript(ours, repo, now_ms() - 180000, "claude-opus-4", true);
  transcript(vono_model, repo, now_ms() - 180000, "vono-swift-2");
  ASSERT_TRUE(core.start()) << core.err();

  auto r = plan("tv-001", busy);
  // None of these has a closed record, so "closed" is null.
  EXPECT_EQ(r.body, Json({{"ok", false},
                          {"why", "this session is running in a terminal: message it there, or wait until it has "
                                  "been idle for 2 minutes"},
                          {"closed", nullptr}})
                        .dump());
  // A transcript that shows the core's hooks is not a takeover.
  r = plan("tv-001", ours);
  // Not a takeover and no closed record, so there is no upload folder: "up" is null.
  EXPECT_EQ(r.body, Json({{"ok", true}, {"closed", nullptr}, {"up", nullptr}, {"takeover", false}}).dump());
  r = plan("tv-001", idle);
  EXPECT_EQ(r.body, Json({{"ok", true}, {"closed", nullptr}, {"up", nullptr}, {"takeover", true}}).dump());

  // A Claude in a terminal in the session's folder may still hold it; one on another session
  // is harmless.
  const pid_t holder = terminal_claude(repo + "/sub", idle);
  r = plan("tv-001", idle);
  EXPECT_EQ(r.body, Json({{"ok", false},
                          {"why", "a Claude is still open in a terminal in this folder: close it there first"},
                          {"closed", nullptr}})
                        .dump());
  r = reopen("tv-001", idle);
  EXPECT_EQ(r.status, 409);
  end_terminal(holder);
  // A terminal fake on another session in the same folder does not block idle.
  terminal_claude(repo + "/sub", busy);
  r = plan("tv-001", idle);
  EXPECT_EQ(Json::parse(r.body, nullptr, false).value("takeover", false), true) << r.body;

  r = reopen("tv-001", idle, {{"text", "take over"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The first start recorded under the session id is the terminal Claude's.
  auto started = fakes.wait_record(idle, 2);
  ASSERT_TRUE(started);
  const auto args = started->args();
  EXPECT_TRUE(has_pair(args, "--resume", idle));
  // The folder, mode and model come from the transcript's folder, the repository and the
  // transcript's model.
  EXPECT_EQ(started->cwd(), repo + "/sub");
  EXPECT_TRUE(has_pair(args, "--permission-mode", "auto"));
  // The model comes from the transcript, although the repo config says haiku.
  EXPECT_TRUE(has_pair(args, "--model", "claude-opus-4"));
  EXPECT_TRUE(testsupport::wait_until([&] { return users(idle, 2) == std::vector<std::string>{"take over"}; }));

  // A transcript model of the second agent gives the repository's Claude Code model.
  r = reopen("tv-001", vono_model);
  ASSERT_EQ(r.status, 200) << r.body;
  started = fakes.wait_record(vono_model);
  ASSERT_TRUE(started);
  // A transcript model of the second agent is replaced by the repo's configured model.
  EXPECT_TRUE(has_pair(started->args(), "--model", "haiku"));
}

TEST_F(Reopen, TheFirstMessageAttachmentsAndTheUploadFolder) {
  const std::string bare = "9d000000-0000-4000-8000-000000000001";
  const std::string bare2 = "9d000000-0000-4000-8000-000000000002";
  const std::string bare3 = "9d000000-0000-4000-8000-000000000003";
  closed_file(Json::array({closed_record(bare, {}), closed_record(bare2, {}), closed_record(bare3, {})}));
  ASSERT_TRUE(core.start()) << core.err();
  const std::string sid = launch();
  const std::string up = live(sid).value("up", "");
  const std::string folder = core.state + "/uploads/tv-001/" + up;
  // notes.md is 2 bytes and shot.png 2048 bytes, listed below as "2 B" and "2 KB".
  testsupport::write_file(folder + "/notes.md", "12");
  testsupport::write_file(folder + "/shot.png", std::string(2048, 'p'));
  // This file sits one level above the upload folder, reachable as "../outside.txt".
  testsupport::write_file(core.state + "/uploads/tv-001/outside.txt", "x");
  close(sid);

  // A name outside the upload folder starts nothing.
  auto r = reopen("tv-001", sid, {{"text", "look"}, {"files", {"notes.md", "../outside.txt"}}});
  // One bad name refuses the whole reopen with 400. Nothing starts: still one record and no live
  // row.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, error_body("the attachment isn't in this session's uploads folder"));
  EXPECT_EQ(fakes.records(sid).size(), 1u);
  EXPECT_TRUE(live(sid).empty());

  // Only the first 10 names are looked at; a text of spaces gives the fixed text.
  Json files = Json::array();
  // Ten valid names, five given as bare names and five by full path. The escaping name and the
  // missing file after them are never examined.
  for (int i = 0; i < 5; ++i) {
    files.push_back("notes.md");
    files.push_back(folder + "/shot.png");
  }
  files.push_back("../outside.txt");
  files.push_back("missing.txt");
  // A text of only spaces becomes "See the attached files.", followed by each of the ten
  // attachments by full path with its kind and size.
  r = reopen("tv-001", sid, {{"text", "   "}, {"files", files}});
  ASSERT_EQ(r.status, 200) << r.body;
  std::string block = "\n\nAttachments (read with the Read tool):";
  for (int i = 0; i < 5; ++i)
    block += fmt::format("\n- {}/notes.md · text file, 2 B\n- {}/shot.png · image, 2 KB", folder, folder);
  EXPECT_TRUE(
      testsupport::wait_until([&] { return users(sid, 2) == std::vector<std::string>{"See the attached files." + block}; }))
      << (users(sid, 2).empty() ? "" : users(sid, 2)[0]);

  // Without a plan's upload folder: a proposal that is no id, or another open session's,
  // gives a fresh one; a free one is used. Without text nothing is written.
  struct Case {
    std::string sid;
    Json up;
    std::string want;  // "" for a fresh id
  };
  // For bare, "zz" is not an id. For bare2, `up` now belongs to the reopened, open session sid.
  // For bare3, a free 12-hex-digit id is used as given.
  const std::vector<Case> cases = {
      {bare, "zz", ""},
      {bare2, up, ""},
      {bare3, "0123456789ab", "0123456789ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sid);
    // The body has no text, so no user message is sent, as users(c.sid, 1) confirms below.
    r = reopen("tv-001", c.sid, {{"up", c.up}});
    ASSERT_EQ(r.status, 200) << r.body;
    auto started = fakes.wait_record(c.sid);
    ASSERT_TRUE(started);
    const std::string dir = arg_after(started->args(), "--add-dir");
    // The upload id is the last path segment of --add-dir.
    const std::string id = dir.substr(dir.rfind('/') + 1);
    EXPECT_EQ(dir, core.state + "/uploads/tv-001/" + id);
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}"))) << id;
    if (c.want.empty()) {
      // A fresh id must differ from the open session's folder.
      EXPECT_NE(id, up);
    } else {
      EXPECT_EQ(id, c.want);
    }
    EXPECT_TRUE(testsupport::wait_until([&] { return live(c.sid).value("up", "") == id; })) << live(c.sid).dump();
    EXPECT_TRUE(users(c.sid, 1).empty());
  }
}

TEST_F(Reopen, ASecondAgentSessionResumesWithItsKindModeContributorFlagAndUploadFolder) {
  ASSERT_TRUE(core.start()) << core.err();
  // Turns on the vono kind so the launch below may use it.
  auto r = core.request("POST", "/api/session-kinds", R"({"vono":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  r = core.request("POST", "/api/launch",
                   Json{{"repo", "tv-001"}, {"via", "stream"}, {"kind", "vono"}, {"mode", "auto"},
                        {"contributor", true}, {"prompt", "hi"}}
                       .dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const Json obj = Json::parse(r.body);
  // The launch answer gives the session id, its upload folder and its transcript path.
  const std::string sid = obj["sessionId"], up = obj["up"], transcript = obj["transcript"];
  ASSERT_TRUE(fakes.wait_record(sid));
  // Close only once the host has taken "hi": a message it never took is held and sent
  // again on resume, which is not what this test is about.
  ASSERT_TRUE(testsupport::wait_until([&] {
    // Done when the fake's input shows a turn/start line and no .tin file for the session remains
    // under state/stream.
    const auto in = fakes.records(sid)[0].in_json();
    const bool sent =
        std::any_of(in.begin(), in.end(), [](const Json& l) { return l.value("method", "") == "turn/start"; });
    return sent && !std::filesystem::exists(core.state + "/stream/" + sid + ".tin");
  }));
  wait_state(sid, "awaiting_input");
  close(sid);
  EXPECT_EQ(closed_of(sid).value("kind", ""), "vono");

  r = plan("tv-001", sid);
  EXPECT_EQ(r.body, Json({{"ok", true}, {"closed", closed_of(sid)}, {"up", up}, {"takeover", false}}).dump());
  r = reopen("tv-001", sid, {{"text", "again"}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto second = fakes.wait_record(sid, 2);
  ASSERT_TRUE(second);
  // The contributor flag returns as --contributor-mode on, and the model as vono-swift-2, though
  // the launch named no model.
  EXPECT_TRUE(has_pair(second->args(), "--contributor-mode", "on"));
  EXPECT_TRUE(has_pair(second->args(), "--model", "vono-swift-2"));
  EXPECT_EQ(second->cwd(), repo);
  // The host resumes the session, then takes the message.
  std::vector<Json> in;
  ASSERT_TRUE(testsupport::wait_until([&] {
    in = fakes.records(sid)[1].in_json();
    return std::any_of(in.begin(), in.end(), [](const Json& l) { return l.value("method", "") == "turn/start"; });
  }));
  // The second start must resume, never start afresh, with the auto-review profile, and then send
  // the new text.
  bool resumed = false;
  for (const auto& l : in) {
    EXPECT_NE(l.value("method", ""), "session/start");
    if (l.value("method", "") == "session/resume") {
      resumed = true;
      // Mode auto is carried as the ":auto-review" permission profile in the host's messages.
      EXPECT_EQ(l["params"]["permissionProfile"], ":auto-review");
    }
    if (l.value("method", "") == "turn/start") {
      EXPECT_EQ(l["params"]["input"][0]["text"], "again");
    }
  }
  EXPECT_TRUE(resumed);
  wait_state(sid, "awaiting_input");
  // After reopening, the live row keeps the kind, upload folder, mode, contributor flag and
  // transcript path it had before the close.
  const Json row = live(sid);
  EXPECT_EQ(row.value("kind", ""), "vono");
  EXPECT_EQ(row.value("up", ""), up);
  EXPECT_EQ(row.value("mode", ""), "auto");
  EXPECT_EQ(row.value("contributor", false), true);
  EXPECT_EQ(row.value("transcript", ""), transcript);
}

}  // namespace
