// The ledger commit and task release routes through the real core.
#include "ledger/git_fixture.hpp"
#include "support/core.hpp"

#include <gtest/gtest.h>

namespace {

TEST(LedgerCommitRoute, CommitsTheLedgerAndLeavesTheOwnersTreeAlone) {
  gitfix::Repo repo("demo", {{".tev/tasks/T-001.md", "---\nid: T-001\ntitle: First\nstatus: ready\n---\n"}});
  // The rewrite leaves the task file changed since its commit, beside an unrelated change in
  // src/app.txt, so the commit must take only the ledger file.
  repo.write(".tev/tasks/T-001.md", "---\nid: T-001\ntitle: First\nstatus: in_progress\n---\n");
  repo.write("src/app.txt", "owner's unsaved work\n");
  repo.age_ledger();
  const auto main_before = repo.head();

  testsupport::Core core;
  core.state = repo.state;
  core.env = {{"TEV_LEDGER", "false"}};
  ASSERT_TRUE(core.start()) << core.err();
  auto r = core.request("POST", "/api/r/demo/ledger-commit", "", {{"origin", "http://127.0.0.1"}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(repo.head(), main_before);
  // rfind with position 0 can match only at the start, so this checks that the commit subject
  // begins with the ledger prefix.
  EXPECT_EQ(repo.git({"log", "-1", "--format=%s"}).rfind("tev: ledger \u00b7 ", 0), 0u);
  // An empty format leaves only the file names, so the new commit on main holds exactly the task
  // file.
  EXPECT_EQ(repo.git({"show", "--name-only", "--format=", "main"}), ".tev/tasks/T-001.md");
  // The owner's own change stays unstaged and untouched.
  EXPECT_EQ(repo.git({"diff", "--name-only"}), "src/app.txt");
  EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "");
  EXPECT_EQ(testsupport::read_file(repo.file("src/app.txt")), "owner's unsaved work\n");

  // An unknown repo id gets 404 and a fixed error body.
  auto missing = core.request("POST", "/api/r/nope/ledger-commit");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"no such repo, or the id in config.yaml has changed"})");
  core.stop();
}

}  // namespace
