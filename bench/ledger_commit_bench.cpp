// One ledger commit attempt on a repository whose ledger holds 2,000 files, one of them
// changed: in place (main checked out) and in a temporary worktree (another branch out).
#include "base/proc.hpp"
#include "ledger/ledger_commit.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Runs git -C dir with args. If git cannot start or reports failure, the program prints the
// subcommand and its error, then aborts, because no fixture can be built without it.
void sh_git(const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> argv{"git", "-C", dir};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = proc::run(argv);
  if (!r || !r->ok()) {
    fmt::print(stderr, "git {} failed: {}\n", args[0], r ? r->err : std::string("cannot start"));
    std::abort();
  }
}

// Writes text, creating parent folders as needed, then sets the file's access time and
// modification time back by seconds_ago (one hour by default).
void put(const std::string& path, const std::string& text, long seconds_ago = 3600) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  // Old: a fresh file would postpone the attempt.
  timespec old[2];
  // For utimensat, old[0] is the access time and old[1] is the modification time. Both get the
  // same whole-second value.
  old[0].tv_sec = old[1].tv_sec = ::time(nullptr) - seconds_ago;
  old[0].tv_nsec = old[1].tv_nsec = 0;
  ::utimensat(AT_FDCWD, path.c_str(), old, 0);
}

struct Fixture {
  std::string base, root, state;
  explicit Fixture(bool other_branch) {
    char tmpl[] = "/tmp/tev-commit-bench-XXXXXX";
    base = ::mkdtemp(tmpl);
    ::setenv("HOME", base.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", base.c_str(), 1);
    root = base + "/repo";
    state = base + "/state";
    fs::create_directories(root);
    fs::create_directories(state);
    // The branch is named main, which is the name the destructor passes to index_dir.
    sh_git(root, {"init", "-q", "-b", "main"});
    sh_git(root, {"config", "user.name", "Bench"});
    sh_git(root, {"config", "user.email", "bench@test.invalid"});
    put(root + "/.tev/config.yaml", "id: bench\n");
    // i runs from 1 to 1999, so the 1999 task files plus config.yaml make 2000 ledger files.
    for (int i = 1; i < 2000; ++i)
      put(fmt::format("{}/.tev/tasks/T-{:04}.md", root, i),
          fmt::format("---\nid: T-{:04}\ntitle: Task {}\nstatus: ready\n---\n## Progress\n- 2026-01-01 · a · made\n", i, i));
    sh_git(root, {"add", "-A"});
    sh_git(root, {"commit", "-q", "-m", "init"});
    // With other_branch set, feature is checked out and main is not. The timed attempt is then
    // expected to report temp_worktree instead of in_place.
    if (other_branch) sh_git(root, {"checkout", "-q", "-b", "feature"});
    // Registers the repository under id bench at root. That is the id the benchmark passes to
    // run_now with this state folder.
    std::ofstream(state + "/repos.json") << "{\"repos\":[{\"id\":\"bench\",\"path\":\"" << root << "\"}]}";
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(base, ec);
    // Besides base, the index folder for main is removed too. Passing ec means a failed removal is
    // ignored instead of throwing.
    fs::remove_all(ledger_commit::index_dir(root, "main"), ec);
  }
};

void run(benchmark::State& s, bool other_branch, const char* where) {
  Fixture fx(other_branch);
  // This first, untimed attempt warms the private index, so the timed rounds do not include
  // building it.
  ledger_commit::run_now(fx.state, "bench", "manual", 0);  // warms the private index
  int n = 0;
  for (auto _ : s) {
    // Rewriting the file is paused, so only run_now is timed.
    s.PauseTiming();
    ++n;
    // Each round writes new text to T-0042 and sets its time to 7200 - n % 3000 seconds ago. Round
    // 1 gets 7199 s and round 2 gets 7198 s, so every round has a different time and content.
    put(fx.root + "/.tev/tasks/T-0042.md", fmt::format("---\nid: T-0042\ntitle: Task 42\nstatus: ready\n---\nround {}\n", n),
        // A distinct time each round, as real edits have; same size and time would look unchanged to git.
        7200 - n % 3000);
    s.ResumeTiming();
    auto rec = ledger_commit::run_now(fx.state, "bench", "manual", 0);
    // Each round must commit, in the expected place. Otherwise the program prints the record or
    // the error and stops the benchmark.
    if (!rec || (*rec)["how"] != "committed" || (*rec)["where"] != where) {
      fmt::print(stderr, "{}\n", rec ? json::compact(*rec) : rec.error());
      s.SkipWithError("the attempt did not commit");
      break;
    }
  }
}

void BM_RunNowInPlace(benchmark::State& s) { run(s, false, "in_place"); }
void BM_RunNowTempWorktree(benchmark::State& s) { run(s, true, "temp_worktree"); }

// MinTime(2.0) runs at least two seconds of rounds, since each commit attempt takes milliseconds.
BENCHMARK(BM_RunNowInPlace)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RunNowTempWorktree)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
