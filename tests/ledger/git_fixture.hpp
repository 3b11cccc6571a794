// Real git repositories in temporary folders for the ledger commit tests. The machine's
// git settings stay out: HOME and XDG_CONFIG_HOME point at an empty folder, and each
// repository carries its own author.
#pragma once

#include "base/proc.hpp"
#include "ledger/ledger_commit.hpp"
#include "support/tmp.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace gitfix {

// Points HOME at an empty folder once per test program.
inline const std::string& quiet_home() {
  // The folder is allocated once and never freed, so its destructor never runs and the folder HOME
  // names stays for the whole run. Initialising a function-local static happens only once, even
  // when several threads call at the same time.
  static testsupport::TempDir* home = [] {
    auto* d = new testsupport::TempDir();
    ::setenv("HOME", d->path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (d->path() + "/xdg").c_str(), 1);
    return d;
  }();
  return home->path();
}

// The code stays -1 when git could not be run or reported no exit code.
struct Out {
  int code = -1;
  std::string out, err;
};

// git in a folder for the test's own set-up and checks.
inline Out run(const std::string& dir, std::vector<std::string> args, const std::string& input = "") {
  // Calling this first makes sure HOME and XDG_CONFIG_HOME are set before git starts.
  quiet_home();
  std::vector<std::string> argv{"git", "-C", dir};
  argv.insert(argv.end(), args.begin(), args.end());
  proc::RunOptions ro;
  // System-wide git settings are skipped, and the global settings file points into the empty home,
  // so only each repository's own settings apply.
  ro.env.set("GIT_CONFIG_NOSYSTEM", "1");
  ro.env.set("GIT_CONFIG_GLOBAL", quiet_home() + "/.gitconfig");
  // An empty input means no standard input is given to git.
  if (!input.empty()) ro.input = input;
  ro.timeout = std::chrono::seconds(60);
  auto r = proc::run(argv, ro);
  Out o;
  if (!r) return o;
  // An exit code that is missing becomes -1 as well.
  o.code = r->code ? *r->code : -1;
  o.out = r->out;
  o.err = r->err;
  return o;
}

// A non-zero exit is recorded as a test failure without stopping the test. Trailing newlines and
// spaces are trimmed, so "abc\n" comes back as "abc" and results compare with plain strings.
inline std::string ok(const std::string& dir, std::vector<std::string> args) {
  Out o = run(dir, args);
  std::string joined;
  for (auto& a : args) joined += a + " ";
  EXPECT_EQ(o.code, 0) << "git " << joined << ": " << o.err;
  while (!o.out.empty() && (o.out.back() == '\n' || o.out.back() == ' ')) o.out.pop_back();
  return o.out;
}

// Makes every file under `dir` look written an hour ago (fresh files postpone a commit).
inline void age(const std::string& dir) {
  namespace fs = std::filesystem;
  // Both the access time and the modification time are set one hour back. AT_SYMLINK_NOFOLLOW
  // changes a link's own times, not its target's. An iteration error ends the walk, and utimensat
  // failures are ignored.
  timespec old[2];
  old[0].tv_sec = old[1].tv_sec = ::time(nullptr) - 3600;
  old[0].tv_nsec = old[1].tv_nsec = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    ::utimensat(AT_FDCWD, it->path().c_str(), old, AT_SYMLINK_NOFOLLOW);
}

// Waits until `ready` holds, up to a generous deadline.
inline bool eventually(const std::function<bool()>& ready, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  // The condition is polled every 20 ms. It is checked once more after the deadline, so a
  // condition that turns true at the very end still counts.
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ready();
}

// One registered repository with a ledger on its main branch.
struct Repo {
  testsupport::TempDir tmp;
  std::string root, state, id;

  // The repository is initialised on branch main, with a local identity and signing turned off so
  // commits do not depend on the machine. The constructor writes .tev/config.yaml with the id,
  // src/app.txt and any given ledger files, commits them all as "init" and registers the
  // repository. Each Repo therefore starts with a clean, committed ledger.
  explicit Repo(std::string repo_id = "demo", std::vector<std::pair<std::string, std::string>> ledger = {})
      : id(std::move(repo_id)) {
    root = tmp / "repo";
    state = tmp / "state";
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(state);
    ok(root, {"init", "-q", "-b", "main"});
    ok(root, {"config", "user.name", "Ledger Test"});
    ok(root, {"config", "user.email", "ledger@test.invalid"});
    ok(root, {"config", "commit.gpgsign", "false"});
    write(".tev/config.yaml", "id: " + id + "\n");
    write("src/app.txt", "app\n");
    for (const auto& [path, text] : ledger) write(path, text);
    ok(root, {"add", "-A"});
    ok(root, {"commit", "-q", "-m", "init"});
    register_in(state);
  }

  ~Repo() {
    std::error_code ec;
    // The private index folder that ledger_commit keeps for this root and branch "main" is removed
    // here. Errors are ignored.
    std::filesystem::remove_all(ledger_commit::index_dir(root, "main"), ec);
  }

  // This overwrites repos.json with a single entry. The path defaults to root and can be replaced,
  // for example with a symbolic link to it.
  void register_in(const std::string& state_dir, const std::string& path = "") const {
    testsupport::write_file(state_dir + "/repos.json", "{\"repos\":[{\"id\":\"" + id + "\",\"path\":\"" +
                                                           (path.empty() ? root : path) + "\"}]}\n");
  }
  std::string file(const std::string& rel) const { return root + "/" + rel; }
  void write(const std::string& rel, const std::string& text) const { testsupport::write_file(file(rel), text); }
  std::string git(std::vector<std::string> args) const { return ok(root, std::move(args)); }
  std::string head(const std::string& ref = "main") const { return git({"rev-parse", ref}); }
  void age_ledger() const { age(root + "/.tev"); }
  // record reads this repository's latest record. log reads the shared JSON-lines log of every
  // attempt in this state folder.
  std::string record() const { return testsupport::read_file(state + "/ledger-commit/" + id + ".json"); }
  std::string log() const { return testsupport::read_file(state + "/ledger-commit.jsonl"); }
};

// What the owner sees of a repository: every part must stay byte-identical.
struct Owner {
  std::string index, status, head, symbolic, stash, files;
  // The defaulted == compares every field, so any byte that changes in the index, status, HEAD,
  // stash or working files makes the compared Owner values unequal.
  bool operator==(const Owner&) const = default;
};

inline std::string tree_text(const std::string& root) {
  namespace fs = std::filesystem;
  std::string out;
  std::vector<std::string> paths;
  // Paths inside .git are skipped, and the rest are sorted so the text does not depend on
  // directory order. Contents are added only for regular files, so a symbolic link shows up by its
  // path alone.
  for (auto& e : fs::recursive_directory_iterator(root)) {
    const std::string p = e.path().string();
    if (p.find("/.git") != std::string::npos) continue;
    paths.push_back(p);
  }
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) {
    out += p + "\n";
    if (fs::is_regular_file(fs::symlink_status(p))) out += testsupport::read_file(p) + "\n";
  }
  return out;
}

inline Owner owner(const Repo& r) {
  Owner o;
  o.index = testsupport::read_file(r.root + "/.git/index");
  // --no-optional-locks keeps status from refreshing and rewriting .git/index. A rewrite would
  // change the index bytes read just above.
  o.status = ok(r.root, {"--no-optional-locks", "status", "--porcelain=v2", "--branch", "--untracked-files=all"});
  o.head = ok(r.root, {"rev-parse", "HEAD"});
  // run is used instead of ok because symbolic-ref -q exits non-zero when HEAD is detached. That
  // must not fail the test; the output is then empty.
  o.symbolic = run(r.root, {"symbolic-ref", "-q", "HEAD"}).out;
  o.stash = ok(r.root, {"stash", "list"});
  o.files = tree_text(r.root);
  return o;
}

}  // namespace gitfix
