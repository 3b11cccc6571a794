// When ledger commits run (settings, turn ends, the period, legacy state) and the three
// ledger routes.
#include "ledger/ledger_commit.hpp"

#include "git_fixture.hpp"
#include "ledger/ledger_write.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>

namespace {

using gitfix::Repo;
using testsupport::read_file;
using testsupport::write_file;
using namespace std::chrono_literals;

// The map is copied into the lambda, so the returned lookup outlives the argument. A name missing
// from the map gives nullopt, as an unset variable would.
ledger_commit::Setting settings(std::map<std::string, std::string> values) {
  return [values](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// The search restarts one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa".
std::size_t count(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// The rows imply an order: TEV_LEDGER is read before TEV_SO, TEV_SO before TEV_AUTO, and TEV_AUTO
// before TEV_TU_DONG. For the first two names only the exact text "true" means on, so "TRUE" and
// "1" mean off. For the last two only the exact text "false" means off, so "no" leaves commits on.
// With nothing set, commits are on.
TEST(CommitSchedule, AutomaticCommitsSetting) {
  struct Case {
    std::map<std::string, std::string> env;
    bool on;
  } cases[] = {
      {{}, true},
      {{{"TEV_LEDGER", "true"}}, true},
      {{{"TEV_LEDGER", "TRUE"}}, false},
      {{{"TEV_LEDGER", "1"}, {"TEV_AUTO", "true"}}, false},
      {{{"TEV_SO", "true"}, {"TEV_AUTO", "false"}}, true},
      {{{"TEV_LEDGER", "false"}, {"TEV_SO", "true"}}, false},
      {{{"TEV_AUTO", "no"}}, true},
      {{{"TEV_AUTO", "false"}}, false},
      {{{"TEV_TU_DONG", "false"}}, false},
      {{{"TEV_AUTO", "true"}, {"TEV_TU_DONG", "false"}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(ledger_commit::automatic(settings(c.env)), c.on);
}

TEST(CommitSchedule, PeriodIsKeptBetweenAMinuteAndADay) {
  struct Case {
    std::map<std::string, std::string> env;
    std::int64_t ms;
  } cases[] = {
      {{}, 1800000},
      {{{"TEV_LEDGER_MINUTES", " 2 "}}, 120000},
      {{{"TEV_LEDGER_MINUTES", "1.5"}}, 90000},
      {{{"TEV_SO_PHUT", "10"}}, 600000},
      {{{"TEV_LEDGER_MINUTES", "abc"}}, 1800000},
      {{{"TEV_LEDGER_MINUTES", "0"}}, 1800000},
      {{{"TEV_LEDGER_MINUTES", "inf"}}, 1800000},
      {{{"TEV_LEDGER_MINUTES", "0.5"}}, 60000},
      {{{"TEV_LEDGER_MINUTES", "-1"}}, 60000},
      {{{"TEV_LEDGER_MINUTES", "0.00001"}}, 60000},
      {{{"TEV_LEDGER_MINUTES", "50000"}}, 86400000},
      {{{"TEV_LEDGER_MINUTES", "1e300"}}, 86400000},
  };
  for (const auto& c : cases) EXPECT_EQ(ledger_commit::period(settings(c.env)).count(), c.ms);
}

TEST(CommitSchedule, StartWithAutomaticCommitsOff) {
  // The flag is cleared first, so a true value left behind by an earlier test cannot make this
  // check pass by accident.
  ledger_commit::TURN_END_BATCH = false;
  auto ctx = std::make_shared<web::Ctx>();
  ctx->state_dir = "/nonexistent";
  ledger_commit::start(ctx, settings({{"TEV_LEDGER", "off"}}));
  EXPECT_FALSE(ledger_commit::TURN_END_BATCH);
}

// The global batch flag decides whether a turn end schedules anything. Each registered repository
// keeps its own pending attempt. Repeated turn ends for one repository must yield a single commit.
TEST(CommitSchedule, TurnEndsAreDebouncedPerRepository) {
  Repo r;
  Repo other("other");
  // This replaces the repos.json that Repo r wrote, so both repositories are registered under
  // r.state. other.state stays unused here.
  write_file(r.state + "/repos.json", "{\"repos\":[{\"id\":\"demo\",\"path\":\"" + r.root + "\"},{\"id\":\"other\",\"path\":\"" + other.root + "\"}]}");
  r.write(".tev/a.md", "a\n");
  other.write(".tev/b.md", "b\n");
  r.age_ledger();
  other.age_ledger();
  // Both delays are kept short so the scheduled attempts run within the test's waits.
  const ledger_commit::Delays quick{300ms, 300ms};

  ledger_commit::TURN_END_BATCH = false;
  // With batching off, a turn end leaves nothing pending.
  ledger_commit::turn_ended(r.state, "demo", quick);
  EXPECT_FALSE(ledger_commit::pending("demo"));

  ledger_commit::TURN_END_BATCH = true;
  // An id that is not in repos.json is never scheduled.
  ledger_commit::turn_ended(r.state, "not-registered", quick);
  EXPECT_FALSE(ledger_commit::pending("not-registered"));
  // Three turn ends 50 ms apart fall inside the 300 ms delays. They are expected to merge into one
  // attempt for demo.
  for (int i = 0; i < 3; ++i) {
    ledger_commit::turn_ended(r.state, "demo", quick);
    std::this_thread::sleep_for(50ms);
  }
  // The pending demo attempt must not absorb other's turn end; each repository gets its own
  // commit.
  ledger_commit::turn_ended(r.state, "other", quick);
  const std::string log = r.state + "/ledger-commit.jsonl";
  ASSERT_TRUE(gitfix::eventually([&] {
    // The log has one line per record, so two lines are expected once both attempts have finished.
    return !ledger_commit::pending("demo") && !ledger_commit::pending("other") && count(read_file(log), "\n") >= 2;
  }));
  std::this_thread::sleep_for(1s);  // room for a wrongly kept second commit to show
  const std::string text = read_file(log);
  // Each repository logs exactly one record, and both come from turn ends and were committed.
  EXPECT_EQ(count(text, "\"repo\":\"demo\",\"at\":"), 1u) << text;
  EXPECT_EQ(count(text, "\"repo\":\"other\",\"at\":"), 1u) << text;
  EXPECT_EQ(count(text, "\"by\":\"turn_end\",\"how\":\"committed\""), 2u) << text;
  // The flag is reset so later tests start with batching off.
  ledger_commit::TURN_END_BATCH = false;
}

TEST(CommitSchedule, PeriodRoundSkipsARepositoryWhoseAttemptStillRuns) {
  Repo r;
  // The commit hook holds the first attempt until the test lets it go.
  const std::string go = r.tmp / "go";
  const std::string hook = r.root + "/.git/hooks/post-commit";
  // The hook polls for the go file every 0.05 s for at most 600 rounds, about 30 s. This keeps the
  // first attempt running after its commit has been made.
  write_file(hook, "#!/bin/sh\ni=0\nwhile [ ! -e '" + go + "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n");
  ::chmod(hook.c_str(), 0755);
  r.write(".tev/a.md", "a\n");
  r.age_ledger();
  // The round reports how many attempts it started.
  EXPECT_EQ(ledger_commit::period_round(r.state), 1u);
  // A post-commit hook runs after the commit exists, so main already shows the ledger commit while
  // the attempt is still held.
  ASSERT_TRUE(gitfix::eventually([&] { return r.git({"log", "-1", "--format=%s"}).starts_with("tev: ledger"); }));
  // A round during the held attempt starts nothing for this repository.
  EXPECT_EQ(ledger_commit::period_round(r.state), 0u);
  write_file(go, "");
  // The log line is written only when the attempt returns, which happens after the hook lets go.
  ASSERT_TRUE(gitfix::eventually([&] { return testsupport::exists(r.state + "/ledger-commit.jsonl"); }));
  EXPECT_NE(r.log().find("\"by\":\"periodic\",\"how\":\"committed\""), std::string::npos);
  // Once the first attempt is over, a round starts one again, and it adds a second log line.
  ASSERT_TRUE(gitfix::eventually([&] { return ledger_commit::period_round(r.state) == 1; }));
  ASSERT_TRUE(gitfix::eventually([&] { return count(r.log(), "\n") == 2; }));
}

// The old per-repository folder "so" is moved to "ledger-commit". The old log so.jsonl is left in
// place, and an existing ledger-commit.jsonl is not overwritten by it.
TEST(CommitSchedule, MoveLegacyState) {
  testsupport::TempDir state;
  write_file(state / "so/demo.json", "{}");
  write_file(state / "so.jsonl", "old\n");
  write_file(state / "ledger-commit.jsonl", "new\n");
  ledger_commit::move_legacy_state(state.path());
  EXPECT_EQ(read_file(state / "ledger-commit/demo.json"), "{}");
  EXPECT_FALSE(testsupport::exists(state / "so"));
  EXPECT_EQ(read_file(state / "so.jsonl"), "old\n");
  EXPECT_EQ(read_file(state / "ledger-commit.jsonl"), "new\n");
}

// ---- Routes ----

struct Route {
  Repo repo;
  web::Ctx ctx;
  store::Store st;
  store::RepoEntry entry;
  // repo_store is looked up twice, once for the store (second) and once for the entry (first).
  // Both results are used directly, which relies on Repo's constructor having registered the
  // repository in repo.state.
  Route() {
    ctx.state_dir = repo.state;
    // This user name is what move_to_ready writes into the progress line checked in MoveToReady.
    ctx.user = "Lan";
    st = store::repo_store(repo.state, repo.id)->second;
    entry = store::repo_store(repo.state, repo.id)->first;
  }
  // The request is built as a POST with the given route params and body; every other field keeps
  // its default.
  web::Req req(std::vector<std::string> params, std::string body = "") const {
    web::Req q;
    q.method = "POST";
    q.params = std::move(params);
    q.body = std::move(body);
    return q;
  }
};

TEST(CommitRoutes, CommitNowAnswersTheRecord) {
  Route t;
  t.repo.write(".tev/a.md", "a\n");
  t.repo.age_ledger();
  // The route answers with the same record a scheduled attempt writes, here marked "manual".
  auto reply = ledger_commit::commit_now(t.ctx, t.req({"demo"}), "demo", t.st, t.entry);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_NE(reply->body.find("\"by\":\"manual\",\"how\":\"committed\",\"where\":\"in_place\""), std::string::npos);
  // A refusal is still a 200 with the record.
  t.repo.write(".tev/b.json", "{");
  t.repo.age_ledger();
  reply = ledger_commit::commit_now(t.ctx, t.req({"demo"}), "demo", t.st, t.entry);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // The unfinished ".tev/b.json" makes the attempt refuse, and the error text is inside the 200
  // answer.
  EXPECT_NE(reply->body.find("\"how\":\"error\",\"error\":\"the ledger has half-written files"), std::string::npos);
}

// Releasing drops the claim line. An in_progress task becomes ready, and its progress line names
// that change. A task in review keeps its status, and its line says only "released lock". A "##
// Progress" section is appended when the body has none.
TEST(CommitRoutes, ReleaseRewritesTheTaskFile) {
  Route t;
  const std::string today = ledger_write::today();
  struct Case {
    std::string before, after;
  } cases[] = {
      {"---\nid: T-001\nstatus: in_progress\nclaim: s-1 · 2026-01-01T00:00:00Z\n---\nBody\n\n## Progress\n- 2026-01-01 · a · x\n",
       "---\nid: T-001\nstatus: ready\n---\nBody\n\n## Progress\n- 2026-01-01 · a · x\n- " + today +
           " · tev · released lock, in_progress → ready: the owner released it on the web\n"},
      {"---\nid: T-001\nstatus: review\nclaim: s-1 · 2026-01-01T00:00:00Z\n---\nBody\n",
       "---\nid: T-001\nstatus: review\n---\nBody\n\n## Progress\n- " + today +
           " · tev · released lock: the owner released it on the web\n"},
  };
  const std::string path = t.repo.file(".tev/tasks/T-001.md");
  for (const auto& c : cases) {
    t.repo.write(".tev/tasks/T-001.md", c.before);
    auto reply = ledger_commit::release(t.ctx, t.req({"demo", "T-001"}), "demo", t.st, t.entry);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "{\"ok\":true}");
    EXPECT_EQ(read_file(path), c.after);
    // No file with ".tmp" in its name may be left in the tasks folder after the rewrite.
    for (const auto& e : std::filesystem::directory_iterator(t.repo.file(".tev/tasks")))
      EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
}

// The rows expect a malformed id such as T-12, or no id at all, to get 404. A well-formed id gets
// 409 when the task has no claim line, and also when no file exists for it (T-003).
TEST(CommitRoutes, ReleaseRefusals) {
  Route t;
  t.repo.write(".tev/tasks/T-002.md", "---\nid: T-002\nstatus: in_progress\n---\n");
  struct Case {
    std::vector<std::string> params;
    int status;
    std::string body;
  } cases[] = {
      {{"demo", "T-12"}, 404, "{\"error\":\"no such route\"}"},
      {{"demo"}, 404, "{\"error\":\"no such route\"}"},
      {{"demo", "T-002"}, 409, "{\"error\":\"this task has no claim\"}"},
      {{"demo", "T-003"}, 409, "{\"error\":\"this task has no claim\"}"},
  };
  for (const auto& c : cases) {
    auto reply = ledger_commit::release(t.ctx, t.req(c.params), "demo", t.st, t.entry);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
  }
}

TEST(CommitRoutes, CleanLedgerWaitsForItsCandidateList) {
  Route t;
  auto reply = ledger_commit::clean_ledger(t.ctx, t.req({"demo"}, "{\"ids\":[]}"), "demo", t.st, t.entry);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 501);
  EXPECT_EQ(reply->body, "{\"error\":\"not built yet\"}");
}

// A task moves only when its id is in both the request and the candidate list. T-001 moves. T-012
// is a candidate but is not requested. T-020 is requested but is not a candidate. The numeric 12
// appears in both lists yet is not reported as moved.
TEST(CommitRoutes, MoveToReady) {
  Route t;
  for (const char* id : {"T-001", "T-012", "T-020"})
    t.repo.write(std::string(".tev/tasks/") + id + ".md",
                 std::string("---\nid: ") + id + "\nstatus: in_progress\n---\nBody\n");
  std::vector<json::Value> candidates;
  // Candidates are passed in directly rather than computed, so the test controls exactly which ids
  // are eligible.
  for (const char* id : {"T-001", "T-012"}) candidates.push_back(json::Value{{"id", id}, {"title", "t"}});
  candidates.push_back(json::Value{{"id", 12}});
  auto reply = ledger_commit::move_to_ready(t.ctx, t.req({"demo"}, R"({"ids": [12, "T-001", "T-020"]})"), t.st, candidates);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "{\"moved\":[\"T-001\"]}");
  EXPECT_EQ(read_file(t.repo.file(".tev/tasks/T-001.md")),
            "---\nid: T-001\nstatus: ready\n---\nBody\n\n## Progress\n- " + ledger_write::today() +
                " · Lan (ledger cleanup: no session touched it for 12 hours) · in_progress → ready\n");
  EXPECT_NE(read_file(t.repo.file(".tev/tasks/T-012.md")).find("status: in_progress"), std::string::npos);
  EXPECT_NE(read_file(t.repo.file(".tev/tasks/T-020.md")).find("status: in_progress"), std::string::npos);

  // A body that is not JSON gives an error value rather than a reply.
  auto bad = ledger_commit::move_to_ready(t.ctx, t.req({"demo"}, "not json"), t.st, candidates);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "request body is not JSON");
  // A candidate whose file is gone stops the loop with the writer's text.
  candidates.insert(candidates.begin(), json::Value{{"id", "T-099"}});
  auto gone = ledger_commit::move_to_ready(t.ctx, t.req({"demo"}, R"({"ids": ["T-099"]})"), t.st, candidates);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "no task T-099");
}

}  // namespace
