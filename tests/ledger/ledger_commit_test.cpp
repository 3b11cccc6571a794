// The ledger commit against real repositories: in place, in a temporary worktree, the
// refusals with their texts and records, and the owner's work left byte-identical.
#include "ledger/ledger_commit.hpp"

#include "git_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace {

using gitfix::Repo;
using testsupport::read_file;

json::Value attempt(const Repo& r, std::string_view by = "manual", int n = 0,
                    const ledger_commit::Delays& delays = {}) {
  auto rec = ledger_commit::run_now(r.state, r.id, by, n, delays);
  EXPECT_TRUE(rec.has_value()) << (rec ? "" : rec.error());
  return rec ? *rec : json::Value();
}

std::string text(const json::Value& v, const char* key) {
  return v.contains(key) && v[key].is_string() ? v[key].get<std::string>() : std::string("<none>");
}

// Branch "side" and main each change `path` in their own way; main is checked out after.
void diverge(const Repo& r, const std::string& path) {
  r.git({"checkout", "-q", "-b", "side"});
  r.write(path, "side\n");
  r.git({"commit", "-qam", "side"});
  r.git({"checkout", "-q", "main"});
  r.write(path, "main\n");
  // Both branches change the path from one common base, so merging or rebasing side onto main
  // conflicts on it.
  r.git({"commit", "-qam", "main"});
}

std::size_t lines(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

// The title "Fix login" is what the commit body shows after the task id.
const std::string TASK = "---\nid: T-001\ntitle: Fix login\nstatus: ready\n---\nBody\n";

TEST(LedgerCommit, UnchangedLedgerWritesBothRecords) {
  Repo r;
  r.age_ledger();
  auto rec = attempt(r);
  EXPECT_EQ(text(rec, "how"), "unchanged");
  EXPECT_EQ(text(rec, "by"), "manual");
  const std::string at = text(rec, "at");
  // The record file is indented JSON with the keys at, by and how. The log line is compact and
  // starts with the repository id.
  EXPECT_EQ(r.record(), "{\n \"at\": \"" + at + "\",\n \"by\": \"manual\",\n \"how\": \"unchanged\"\n}");
  EXPECT_EQ(r.log(), "{\"repo\":\"demo\",\"at\":\"" + at + "\",\"by\":\"manual\",\"how\":\"unchanged\"}\n");
}

// main is checked out in root, so the commit happens in place and takes only the two ledger files.
// src/staged.txt is staged and src/app.txt is changed but not staged; afterwards both must still
// be exactly so.
TEST(LedgerCommit, InPlaceCommitsOnlyTheLedger) {
  Repo r("demo", {{".tev/tasks/T-001.md", TASK}});
  r.write(".tev/tasks/T-001.md", TASK + "more\n");
  r.write(".tev/reports/T-001/one-pager.html", "<title>x</title>");
  r.write("src/staged.txt", "staged\n");
  r.git({"add", "src/staged.txt"});
  r.write("src/app.txt", "changed, not staged\n");
  r.age_ledger();
  const std::string before = r.head();

  auto rec = attempt(r);
  EXPECT_EQ(text(rec, "how"), "committed");
  EXPECT_EQ(text(rec, "where"), "in_place");
  EXPECT_EQ(text(rec, "sha"), r.git({"rev-parse", "--short=7", "HEAD"}));
  EXPECT_EQ(text(rec, "subject"), "tev: ledger · 1 task");
  EXPECT_EQ(rec["files"], 2);
  EXPECT_EQ(r.git({"log", "-1", "--format=%B", "main"}), "tev: ledger · 1 task\n\n- T-001 Fix login");
  EXPECT_EQ(r.git({"diff", "--name-only", before, "main"}), ".tev/reports/T-001/one-pager.html\n.tev/tasks/T-001.md");
  // The owner's other work stays where it was: staged stays staged, unstaged stays unstaged.
  EXPECT_EQ(r.git({"diff", "--cached", "--name-only"}), "src/staged.txt");
  EXPECT_EQ(r.git({"diff", "--name-only"}), "src/app.txt");
  const std::string keys = R"({"repo":"demo","at":")" + text(rec, "at") +
                           R"(","by":"manual","how":"committed","where":"in_place","sha":")" + text(rec, "sha") +
                           R"(","subject":"tev: ledger · 1 task","files":2})"
                           "\n";
  EXPECT_EQ(r.log(), keys);
}

// The repository is registered through a symbolic link to root. It must still be recognised as
// main's own checkout and committed in place.
TEST(LedgerCommit, InPlaceThroughASymbolicLink) {
  Repo r;
  const std::string link = r.tmp / "link";
  ASSERT_EQ(::symlink(r.root.c_str(), link.c_str()), 0);
  r.register_in(r.state, link);
  r.write(".tev/notes.md", "note\n");
  r.age_ledger();
  auto rec = attempt(r);
  EXPECT_EQ(text(rec, "how"), "committed");
  EXPECT_EQ(text(rec, "where"), "in_place");
}

// feature is checked out, so main is updated through a temporary worktree. The stash, staged,
// unstaged and untracked work, HEAD and the index must all stay byte-identical. An added file, a
// deleted file and a symbolic link in the ledger must all reach main.
TEST(LedgerCommit, TemporaryWorktreeLeavesTheOwnerUntouched) {
  Repo r("demo", {{".tev/tasks/T-001.md", TASK}, {".tev/old.md", "old\n"}, {".tev/keep.md", "keep\n"}});
  r.git({"checkout", "-q", "-b", "feature"});
  r.write("src/app.txt", "for the stash\n");
  r.git({"stash", "-q"});
  r.write("src/staged.txt", "staged\n");
  r.git({"add", "src/staged.txt"});
  r.write("src/app.txt", "unstaged\n");
  r.write("src/untracked.txt", "new\n");
  r.write(".tev/tasks/T-001.md", TASK + "more\n");
  r.write(".tev/new.md", "new ledger file\n");
  std::filesystem::remove(r.file(".tev/old.md"));
  ASSERT_EQ(::symlink("keep.md", r.file(".tev/link.md").c_str()), 0);
  r.age_ledger();
  const std::string old_main = r.head();
  const auto before = gitfix::owner(r);

  auto rec = attempt(r);
  EXPECT_EQ(text(rec, "how"), "committed") << text(rec, "error");
  EXPECT_EQ(text(rec, "where"), "temp_worktree");
  EXPECT_EQ(text(rec, "sha"), r.head().substr(0, 7));
  // Besides the task, link.md, new.md and old.md count as three other files; the deletion is
  // counted too.
  EXPECT_EQ(text(rec, "subject"), "tev: ledger · 1 task, 3 other files");
  EXPECT_EQ(gitfix::owner(r), before);

  // The new commit sits directly on the old main.
  EXPECT_EQ(r.git({"rev-parse", "main~1"}), old_main);
  EXPECT_EQ(r.git({"diff", "--name-status", old_main, "main"}),
            "A\t.tev/link.md\nA\t.tev/new.md\nD\t.tev/old.md\nM\t.tev/tasks/T-001.md");
  // ok trims the trailing newline from the shown file, so it is added back before comparing.
  EXPECT_EQ(r.git({"show", "main:.tev/tasks/T-001.md"}) + "\n", TASK + "more\n");
  // 120000 is git's mode for a symbolic link, so the link is committed as a link and not as the
  // file it points to.
  EXPECT_EQ(r.git({"ls-tree", "main", ".tev/link.md"}).substr(0, 6), "120000");
  EXPECT_EQ(r.git({"log", "-1", "--format=%B", "main"}),
            "tev: ledger · 1 task, 3 other files\n\n- T-001 Fix login\n- link.md\n- new.md\n- old.md");
  // No worktree is left registered or on disk.
  EXPECT_EQ(lines(r.git({"worktree", "list", "--porcelain"}) + "\n"), 3u);
  // Every temporary worktree folder under the state folder is gone.
  EXPECT_TRUE(std::filesystem::is_empty(r.state + "/ledger-commit-wt"));

  // A second attempt finds the branch equal to the ledger.
  EXPECT_EQ(text(attempt(r), "how"), "unchanged");
}

TEST(LedgerCommit, TemporaryWorktreeKeepsNamesThatAreNotUtf8) {
  Repo r;
  r.git({"checkout", "-q", "-b", "feature"});
  r.write(".tev/notes/caf\xE9.md", "latin-1 name\n");
  r.write(".tev/notes/plain.md", "plain\n");
  r.age_ledger();
  auto rec = attempt(r);
  EXPECT_EQ(text(rec, "how"), "committed") << text(rec, "error");
  auto tree = gitfix::run(r.root, {"ls-tree", "-r", "-z", "--name-only", "main", "--", ".tev/notes"});
  EXPECT_EQ(tree.out, std::string(".tev/notes/caf\xE9.md\0.tev/notes/plain.md\0", 39));
}

// main is checked out in another worktree, so the attempt refuses. The owner's view and main stay
// unchanged, and the refusal is kept in the record file.
TEST(LedgerCommit, MainCheckedOutInAnotherWorktree) {
  Repo r;
  r.git({"checkout", "-q", "-b", "feature"});
  const std::string other = r.tmp / "other";
  r.git({"worktree", "add", "-q", other, "main"});
  r.write(".tev/notes.md", "x\n");
  r.age_ledger();
  const auto before = gitfix::owner(r);
  const std::string main_before = r.head();
  auto rec = attempt(r);
  EXPECT_EQ(text(rec, "how"), "error");
  EXPECT_EQ(text(rec, "error"),
            "branch main is checked out in another worktree (" + other + "); tev does not write there (DX-001)");
  EXPECT_EQ(gitfix::owner(r), before);
  EXPECT_EQ(r.head(), main_before);
  EXPECT_NE(r.record().find("DX-001"), std::string::npos);
}

// Each name gets a fresh Repo. rebase-merge and rebase-apply are created as folders, and the
// others as files holding a commit id. Each must make the attempt refuse and leave the owner's
// view unchanged.
TEST(LedgerCommit, GitOperationInProgressIsLeftAlone) {
  for (const std::string name : {"MERGE_HEAD", "REBASE_HEAD", "CHERRY_PICK_HEAD", "REVERT_HEAD", "rebase-merge",
                                 "rebase-apply"}) {
    Repo r;
    const std::string path = r.root + "/.git/" + name;
    if (name.starts_with("rebase-"))
      std::filesystem::create_directories(path);
    else
      testsupport::write_file(path, r.head() + "\n");
    r.write(".tev/notes.md", "x\n");
    r.age_ledger();
    const auto before = gitfix::owner(r);
    auto rec = attempt(r);
    EXPECT_EQ(text(rec, "error"), "the repo is in the middle of a git operation (" + name +
                                      "); once it finishes, tev commits the ledger")
        << name;
    EXPECT_EQ(gitfix::owner(r), before) << name;
  }
}

TEST(LedgerCommit, RealMergeInProgress) {
  Repo r;
  diverge(r, "src/app.txt");
  // The merge is expected to stop on the conflict, leaving MERGE_HEAD behind.
  EXPECT_NE(gitfix::run(r.root, {"merge", "-q", "side"}).code, 0);
  r.write(".tev/notes.md", "x\n");
  r.age_ledger();
  const auto before = gitfix::owner(r);
  auto rec = attempt(r);
  EXPECT_EQ(text(rec, "error"),
            "the repo is in the middle of a git operation (MERGE_HEAD); once it finishes, tev commits the ledger");
  EXPECT_EQ(gitfix::owner(r), before);
}

TEST(LedgerCommit, RebaseOfTheMainBranchInProgress) {
  // The rebase detaches HEAD, so main shows in no worktree; it must not move under the rebase.
  Repo r;
  diverge(r, "src/app.txt");
  EXPECT_NE(gitfix::run(r.root, {"rebase", "side"}).code, 0);
  // This confirms the test's premise: no worktree shows main as its branch while the rebase runs.
  ASSERT_EQ(r.git({"worktree", "list", "--porcelain"}).find("branch refs/heads/main"), std::string::npos);
  r.write(".tev/notes.md", "x\n");
  r.age_ledger();
  const std::string main_before = r.head();
  const auto before = gitfix::owner(r);
  auto rec = attempt(r);
  EXPECT_EQ(text(rec, "how"), "error");
  EXPECT_TRUE(text(rec, "error").starts_with("the repo is in the middle of a git operation (")) << text(rec, "error");
  EXPECT_EQ(r.head(), main_before);
  EXPECT_EQ(gitfix::owner(r), before);
}

// A rebase of main that stopped in another worktree also blocks the ledger. The error names the
// state folder the rebase left.
TEST(LedgerCommit, RebaseOfTheMainBranchInAnotherWorktree) {
  Repo r;
  diverge(r, "src/app.txt");
  r.git({"checkout", "-q", "-b", "feature"});
  const std::string other = r.tmp / "other";
  r.git({"worktree", "add", "-q", other, "main"});
  EXPECT_NE(gitfix::run(other, {"rebase", "side"}).code, 0);
  r.write(".tev/notes.md", "x\n");
  r.age_ledger();
  const std::string main_before = r.head();
  const auto before = gitfix::owner(r);
  auto rec = attempt(r);
  EXPECT_EQ(text(rec, "error"),
            "the repo is in the middle of a git operation (rebase-merge); once it finishes, tev commits the ledger");
  EXPECT_EQ(r.head(), main_before);
  EXPECT_EQ(gitfix::owner(r), before);

  // A rebase of another branch there does not hold the ledger back.
  gitfix::ok(other, {"rebase", "--abort"});
  gitfix::ok(other, {"checkout", "-q", "-b", "topic", "side"});
  EXPECT_NE(gitfix::run(other, {"rebase", "main"}).code, 0);
  // The rebase of topic is still stopped in the other worktree, yet the ledger of main is
  // committed.
  EXPECT_EQ(text(attempt(r), "how"), "committed");
}

// The merge leaves .tev/a.md in conflict in the index. Only unresolved paths are listed.
TEST(LedgerCommit, UnresolvedConflictsInTheLedger) {
  Repo r("demo", {{".tev/a.md", "base\n"}});
  diverge(r, ".tev/a.md");
  EXPECT_NE(gitfix::run(r.root, {"merge", "-q", "side"}).code, 0);
  r.age_ledger();
  auto rec = attempt(r);
  EXPECT_EQ(text(rec, "error"), "the ledger has unresolved git conflicts: .tev/a.md");
}

struct Refusal {
  std::string path, content, error;  // error empty: the file is committed
};

// The rows imply these rules. A conflict marker is seven characters followed by a space or a line
// end, where CR also ends a line; both an opening and a closing marker are needed. JSON must
// parse, so an empty file or invalid UTF-8 is refused, while surrounding white space is fine. A
// front-matter closer may carry trailing spaces but no other text and no fourth hyphen. Names
// ending in .tmp-N, ~ or .crdownload, or starting with .#, count as temp files.
TEST(LedgerCommit, BrokenLedgerFilesAreRefused) {
  const Refusal cases[] = {
      {".tev/a.md", "x\n<<<<<<< HEAD\na\n=======\nb\n>>>>>>> side\n",
       "the ledger has conflict markers (<<<<<<< >>>>>>>) in .tev/a.md"},
      {".tev/b.md", "<<<<<<<\r>>>>>>>\r", "the ledger has conflict markers (<<<<<<< >>>>>>>) in .tev/b.md"},
      {".tev/c.md", "<<<<<<<x\n>>>>>>>y\n", ""},
      {".tev/d.md", "<<<<<<< only the opening\n", ""},
      {".tev/e.json", "{\"a\": ", "the ledger has half-written files: .tev/e.json (broken JSON)"},
      {".tev/f.json", "", "the ledger has half-written files: .tev/f.json (broken JSON)"},
      {".tev/g.json", "\"caf\xE9\"", "the ledger has half-written files: .tev/g.json (broken JSON)"},
      {".tev/h.json", " {\"ok\": [1, 2]}\n", ""},
      {".tev/i.md", "---\ntitle: x\n--- word\n", "the ledger has half-written files: .tev/i.md (front matter not closed)"},
      {".tev/j.md", "---\n---", ""},
      {".tev/k.md", "---\r\ntitle: x\r\n---  \r\nbody\n", ""},
      {".tev/l.md", "---\ntitle: x\n----\nbody\n", "the ledger has half-written files: .tev/l.md (front matter not closed)"},
      {".tev/m.md.tmp-1234", "x", "the ledger has half-written files: .tev/m.md.tmp-1234 (temp file)"},
      {".tev/n.md~", "x", "the ledger has half-written files: .tev/n.md~ (temp file)"},
      {".tev/.#o.md", "x", "the ledger has half-written files: .tev/.#o.md (temp file)"},
      {".tev/p.crdownload", "x", "the ledger has half-written files: .tev/p.crdownload (temp file)"},
  };
  Repo r;
  // The rows share one Repo and run in order. Accepted files get committed and stay; refused files
  // are removed at the end of their row, so each row meets only its own fault.
  for (const auto& c : cases) {
    r.write(c.path, c.content);
    r.age_ledger();
    const std::string before = r.head();
    const auto owner_before = gitfix::owner(r);
    auto rec = attempt(r);
    if (c.error.empty()) {
      EXPECT_EQ(text(rec, "how"), "committed") << c.path << ": " << text(rec, "error");
    } else {
      EXPECT_EQ(text(rec, "error"), c.error) << c.path;
      EXPECT_EQ(r.head(), before) << c.path;
      EXPECT_EQ(gitfix::owner(r), owner_before) << c.path;
      EXPECT_NE(r.record().find("\"how\": \"error\""), std::string::npos) << c.path;
      std::filesystem::remove(r.file(c.path));
    }
  }
  // Five entries at most, in list order.
  for (int i = 1; i <= 7; ++i) r.write(".tev/z" + std::to_string(i) + ".json", "{");
  r.age_ledger();
  EXPECT_EQ(text(attempt(r), "error"),
            "the ledger has half-written files: .tev/z1.json (broken JSON), .tev/z2.json (broken JSON), .tev/z3.json "
            "(broken JSON), .tev/z4.json (broken JSON), .tev/z5.json (broken JSON)");
}

// With both kinds of fault present, the conflict markers are reported and the half-written file is
// not.
TEST(LedgerCommit, ConflictMarkersWinOverHalfWrittenFiles) {
  Repo r;
  r.write(".tev/a.json", "{");
  r.write(".tev/b.md", "<<<<<<< a\n>>>>>>> b\n");
  r.age_ledger();
  EXPECT_EQ(text(attempt(r), "error"), "the ledger has conflict markers (<<<<<<< >>>>>>>) in .tev/b.md");
}

// The rows imply that a deletion is refused when 4 of 6 files are lost, while 3 of 6 is accepted.
// With fewer than six files, everything except the settings may be deleted.
TEST(LedgerCommit, MassDeletion) {
  // The branch's ledger: config.yaml and five notes, six files.
  std::vector<std::pair<std::string, std::string>> notes;
  for (int i = 1; i <= 5; ++i) notes.emplace_back(".tev/n" + std::to_string(i) + ".md", "note number " + std::to_string(i) + " with enough text to be recognised\n");
  {
    Repo r("demo", notes);
    // This removes four of the six files on main.
    for (int i = 1; i <= 4; ++i) std::filesystem::remove(r.file(".tev/n" + std::to_string(i) + ".md"));
    r.age_ledger();
    const std::string before = r.head();
    EXPECT_EQ(text(attempt(r), "error"),
              "the local ledger is missing 4/6 files compared with main; tev does not commit mass deletions, please "
              "review");
    EXPECT_EQ(r.head(), before);
    // Moving one of them elsewhere is a rename, not a loss: three lost of six is allowed.
    r.write(".tev/moved/n1.md", "note number 1 with enough text to be recognised\n");
    r.age_ledger();
    EXPECT_EQ(text(attempt(r), "how"), "committed");
  }
  {
    Repo r("demo", notes);
    // Three lost of six is within the limit.
    for (int i = 1; i <= 3; ++i) std::filesystem::remove(r.file(".tev/n" + std::to_string(i) + ".md"));
    r.age_ledger();
    EXPECT_EQ(text(attempt(r), "how"), "committed");
  }
  {
    // Fewer than six files: everything but the settings may go.
    Repo r("demo", {notes[0], notes[1], notes[2], notes[3]});
    for (int i = 1; i <= 4; ++i) std::filesystem::remove(r.file(".tev/n" + std::to_string(i) + ".md"));
    r.age_ledger();
    EXPECT_EQ(text(attempt(r), "how"), "committed");
  }
}

// With the 100 ms and 300 ms delays, a file just written postpones the attempt. The postponed
// attempt writes no log line and leaves a retry pending. Once the files are aged, the retry
// commits and is logged as "manual".
TEST(LedgerCommit, FreshFilesPostponeAndRetry) {
  Repo r;
  r.write(".tev/notes.md", "just written\n");
  const ledger_commit::Delays quick{std::chrono::milliseconds(100), std::chrono::milliseconds(300)};
  auto rec = attempt(r, "manual", 0, quick);
  EXPECT_EQ(text(rec, "how"), "postponed");
  EXPECT_FALSE(testsupport::exists(r.state + "/ledger-commit.jsonl"));
  EXPECT_TRUE(ledger_commit::pending(r.id));
  r.age_ledger();
  ASSERT_TRUE(gitfix::eventually([&] { return testsupport::exists(r.state + "/ledger-commit.jsonl"); }));
  EXPECT_NE(r.log().find("\"by\":\"manual\",\"how\":\"committed\""), std::string::npos) << r.log();
  EXPECT_FALSE(ledger_commit::pending(r.id));

  // The fifth postponement is the last: nothing is scheduled after it.
  r.write(".tev/notes.md", "written again\n");
  EXPECT_EQ(text(attempt(r, "manual", 4, quick), "how"), "postponed");
  EXPECT_FALSE(ledger_commit::pending(r.id));
}

// The record file name turns the space and the slash of "my repo/x" into underscores, while the
// log line keeps the id as given.
TEST(LedgerCommit, RecordsOfUnknownRepositories) {
  testsupport::TempDir state;
  auto rec = ledger_commit::run_now(state.path(), "my repo/x", "manual", 0);
  ASSERT_TRUE(rec);
  EXPECT_EQ(text(*rec, "error"), "no such repo");
  EXPECT_TRUE(testsupport::exists(state / "ledger-commit/my_repo_x.json"));
  EXPECT_NE(read_file(state / "ledger-commit.jsonl").find("{\"repo\":\"my repo/x\",\"at\":"), std::string::npos);
}

// A plain file sits where the records folder must go. The attempt then returns an error naming the
// failed mkdir instead of a record.
TEST(LedgerCommit, StoringTheRecordFailsWithoutARecord) {
  Repo r;
  r.age_ledger();
  testsupport::write_file(r.state + "/ledger-commit", "a file where the folder should be");
  auto rec = ledger_commit::run_now(r.state, r.id, "manual", 0);
  ASSERT_FALSE(rec);
  EXPECT_NE(rec.error().find("mkdir '" + r.state + "/ledger-commit'"), std::string::npos) << rec.error();
}

// The "main" key in config.yaml picks the branch. A missing trunk is refused. Once trunk exists it
// is not checked out, so the commit goes through a temporary worktree. The expected text lacks the
// final newline because ok trims it.
TEST(LedgerCommit, BranchFromTheSettings) {
  Repo r;
  r.write(".tev/config.yaml", "id: demo\nmain: trunk\n");
  r.age_ledger();
  EXPECT_EQ(text(attempt(r), "error"), "the repo has no branch trunk (or the branch has no commit)");
  r.git({"branch", "trunk"});
  auto rec = attempt(r);
  EXPECT_EQ(text(rec, "how"), "committed") << text(rec, "error");
  EXPECT_EQ(text(rec, "where"), "temp_worktree");
  EXPECT_EQ(r.git({"show", "trunk:.tev/config.yaml"}), "id: demo\nmain: trunk");
}

// A tag also named main points one commit back. The result is "unchanged" only if the branch,
// which already holds notes.md, is compared rather than the tag.
TEST(LedgerCommit, ATagNamedLikeTheBranchIsNotTheBranch) {
  Repo r;
  r.write(".tev/notes.md", "x\n");
  r.git({"add", "-A"});
  r.git({"commit", "-qm", "notes"});
  r.git({"tag", "main", "HEAD~1"});
  r.age_ledger();
  EXPECT_EQ(text(attempt(r), "how"), "unchanged");
}

// The hook runs after the temporary worktree's commit. It creates a commit on main's tree with
// main as its parent and points main at it. The attempt must notice that main moved, leave the
// hook's commit in place and still clear its temporary folders.
TEST(LedgerCommit, BranchMovedDuringTheAttempt) {
  Repo r;
  r.git({"checkout", "-q", "-b", "feature"});
  // The hook runs after the temporary worktree's commit and moves main under it.
  const std::string hook = r.root + "/.git/hooks/post-commit";
  testsupport::write_file(hook,
                          "#!/bin/sh\n"
                          "t=$(git rev-parse 'refs/heads/main^{tree}')\n"
                          "c=$(echo moved | git commit-tree \"$t\" -p refs/heads/main)\n"
                          "git update-ref refs/heads/main \"$c\"\n");
  ::chmod(hook.c_str(), 0755);
  r.write(".tev/notes.md", "x\n");
  r.age_ledger();
  auto rec = attempt(r);
  EXPECT_TRUE(text(rec, "error").starts_with("branch main just changed elsewhere; tev will retry next time (")) << text(rec, "error");
  EXPECT_EQ(r.git({"log", "-1", "--format=%s", "main"}), "moved");
  EXPECT_TRUE(std::filesystem::is_empty(r.state + "/ledger-commit-wt"));
}

// Six threads run, three per repository, and each repository has its own state folder. Exactly one
// attempt per repository commits and the rest find the ledger unchanged. Each log gets three
// lines, and each main ends with two commits: init and the ledger commit.
TEST(LedgerCommit, ConcurrentAttemptsOnOneRepository) {
  Repo r;
  Repo other("other");
  for (int i = 0; i < 20; ++i) {
    r.write(".tev/n" + std::to_string(i) + ".md", "x\n");
    other.write(".tev/n" + std::to_string(i) + ".md", "y\n");
  }
  r.age_ledger();
  other.age_ledger();
  std::vector<std::thread> threads;
  std::vector<json::Value> recs(6);
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&, i] {
      const Repo& which = i % 2 ? other : r;
      auto rec = ledger_commit::run_now(which.state, which.id, "manual", 0);
      if (rec) recs[static_cast<std::size_t>(i)] = *rec;
    });
  for (auto& t : threads) t.join();
  int committed = 0, unchanged = 0;
  for (const auto& rec : recs) {
    committed += text(rec, "how") == "committed";
    unchanged += text(rec, "how") == "unchanged";
  }
  EXPECT_EQ(committed, 2);
  EXPECT_EQ(unchanged, 4);
  EXPECT_EQ(lines(r.log()), 3u);
  EXPECT_EQ(r.git({"rev-list", "--count", "main"}), "2");
  EXPECT_EQ(other.git({"rev-list", "--count", "main"}), "2");
  EXPECT_EQ(lines(other.log()), 3u);
}

// The added notes.md must be reported with status 'A'. The index folder name is the 22-character
// prefix plus 16 more characters, and its mode is 0700. Overwriting the index with garbage must
// still give the same diff. An unknown branch gives a success holding nothing.
TEST(LedgerCommit, PrivateIndexIsRebuiltWhenDamaged) {
  Repo r;
  r.write(".tev/notes.md", "x\n");
  auto diff = ledger_commit::ledger_diff(r.root, "main");
  ASSERT_TRUE(diff && *diff);
  ASSERT_EQ((*diff)->size(), 1u);
  EXPECT_EQ((**diff)[0].path, ".tev/notes.md");
  EXPECT_EQ((**diff)[0].status, 'A');
  const std::string dir = ledger_commit::index_dir(r.root, "main");
  EXPECT_TRUE(dir.find("/tev-server-ledger-idx-") != std::string::npos);
  EXPECT_EQ(std::filesystem::path(dir).filename().string().size(), 22u + 16u);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  testsupport::write_file(dir + "/index", "not an index");
  diff = ledger_commit::ledger_diff(r.root, "main");
  ASSERT_TRUE(diff && *diff) << (diff ? "" : diff.error());
  EXPECT_EQ((*diff)->size(), 1u);
  // An unknown branch gives nothing, not an error.
  diff = ledger_commit::ledger_diff(r.root, "nope");
  ASSERT_TRUE(diff);
  EXPECT_FALSE(*diff);
}

// GIT_DIR and GIT_WORK_TREE point nowhere during the call. The helper must ignore them and answer
// for root. They are removed right after the call so later tests are unaffected.
TEST(LedgerCommit, GitRunsWithoutTheCallersGitVariables) {
  Repo r;
  ::setenv("GIT_DIR", "/nonexistent", 1);
  ::setenv("GIT_WORK_TREE", "/nonexistent", 1);
  auto g = ledger_commit::git(r.root, {"rev-parse", "--show-toplevel"});
  ::unsetenv("GIT_DIR");
  ::unsetenv("GIT_WORK_TREE");
  EXPECT_EQ(g.code, 0) << g.err;
  EXPECT_EQ(g.out, std::filesystem::canonical(r.root).string() + "\n");

  // A git that cannot be started gives 127 and the system's text.
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (r.tmp / "empty").c_str(), 1);
  auto missing = ledger_commit::git(r.root, {"status"});
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(missing.code, 127);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(ledger_commit::first_line(missing), "No such file or directory (os error 2)");

  // An unknown revision makes git exit with 128, and the first line of its error text is reported.
  auto bad = ledger_commit::git(r.root, {"rev-parse", "--verify", "nope"});
  EXPECT_EQ(bad.code, 128);
  EXPECT_EQ(ledger_commit::first_line(bad), "fatal: Needed a single revision");
}

TEST(LedgerCommit, FirstLine) {
  // The rows imply this order: the first non-empty line of the error output, then the first
  // non-empty line of the standard output, else "git error" with the code.
  struct Case {
    ledger_commit::Git g;
    std::string want;
  } cases[] = {
      {{"out\n", "\n\nsecond\nthird", 1}, "second"},
      {{"\n\nfrom out\nmore", "", 1}, "from out"},
      {{"", "", 3}, "git error 3"},
      {{"\n\n", "", -1}, "git error -1"},
  };
  for (const auto& c : cases) EXPECT_EQ(ledger_commit::first_line(c.g), c.want);
}

// The rows expect same_dir to ignore trailing slashes, "." and "..", and to compare paths that do
// not exist as text. main_at gives the folder where the branch is checked out, or an empty text
// when there is none. temp_dir_in makes a new folder, and on failure its text starts with the
// errno name.
TEST(LedgerCommit, WhereHelpers) {
  Repo r;
  EXPECT_TRUE(ledger_commit::same_dir(r.root, r.root + "/"));
  EXPECT_TRUE(ledger_commit::same_dir(r.root + "/./.tev/..", r.root));
  EXPECT_FALSE(ledger_commit::same_dir(r.root, r.state));
  EXPECT_TRUE(ledger_commit::same_dir("/no/such//dir/", "/no/such/dir"));
  EXPECT_TRUE(ledger_commit::same_dir(ledger_commit::main_at(r.root, "main"), r.root));
  EXPECT_EQ(ledger_commit::main_at(r.root, "nope"), "");
  EXPECT_FALSE(ledger_commit::busy(r.root));
  auto made = ledger_commit::temp_dir_in(r.state);
  ASSERT_TRUE(made);
  EXPECT_TRUE(std::filesystem::is_directory(*made));
  EXPECT_EQ(std::filesystem::path(*made).filename().string().size(), 13u);
  EXPECT_EQ(ledger_commit::temp_dir_in(r.state + "/missing/x").error().substr(0, 7), "ENOENT:");
}

}  // namespace
