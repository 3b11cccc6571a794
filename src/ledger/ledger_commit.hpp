// Commits of the ledger folder ".tev/" to the repository's main branch, without touching
// the owner's working tree, index, stash or checked-out branch; the commit message, the
// triggers (by hand, after a turn end, once a period) and the three ledger routes.
#pragma once

#include "base/json.hpp"
#include "frame/web.hpp"
#include "ledger/store.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ledger_commit {

using Setting = std::function<std::optional<std::string>(std::string_view)>;

// ---- git ----

// The outcome of one git run.
struct Git {
  std::string out;  // lossy UTF-8, not trimmed
  std::string err;  // lossy UTF-8, trimmed
  std::int32_t code = 0;  // -1 after a signal (or the time limit), 127 when git could not start
  bool ok() const { return code == 0; }
};

// A hung git must not hold a repository's lock for ever.
inline constexpr std::chrono::seconds GIT_LIMIT{120};

// "git -C dir args…" with every inherited GIT_* variable removed; GIT_INDEX_FILE is set
// to the private index when one is given.
Git git(const std::string& dir, const std::vector<std::string>& args,
        const std::optional<std::string>& index_file = std::nullopt);

// The first non-empty line of err (else out), or "git error {code}".
std::string first_line(const Git& g);

// ---- Changes of the ledger ----

struct LedgerFile {
  std::string path;  // relative to the repository root, begins with ".tev/"
  char status = 'M';  // 'A', 'D' or 'M'
};

// The private index folder of a repository and branch, in the system's temporary folder.
std::string index_dir(const std::string& root, const std::string& branch);

// The changed ledger files against the branch; nothing when the branch cannot be resolved.
std::expected<std::optional<std::vector<LedgerFile>>, std::string> ledger_diff(const std::string& root,
                                                                               const std::string& branch);

// The number of ledger files deleted against the branch once renames are recognised
// (reads the private index that ledger_diff staged).
std::expected<std::size_t, std::string> ledger_lost(const std::string& root, const std::string& branch);

// ---- Commit message ----

// The titles of ledger items for one attempt; proposal and pin lists are read once, when
// first needed.
class ItemNames {
 public:
  explicit ItemNames(store::Store store) : store_(std::move(store)) {}
  // The title of a task, proposal or pin id; nothing when none is found.
  std::optional<std::string> title(std::string_view id);

 private:
  using Pairs = std::vector<std::pair<std::string, std::string>>;  // (title, id)
  const Pairs& list(std::optional<Pairs>& cache, std::string_view sub);
  store::Store store_;
  std::optional<Pairs> proposals_, pins_;
};

ItemNames item_names(const store::Store& store);

struct Message {
  std::string subject;
  std::string body;  // lines joined by "\n", no final line break
};

Message ledger_commit_message(const std::vector<LedgerFile>& files, ItemNames& names);

// ---- Where the commit is made ----

// The worktree that has the branch checked out, or the empty text.
std::string main_at(const std::string& root, const std::string& branch);
// Whether two paths name the same folder (symbolic links resolved when possible).
bool same_dir(const std::string& a, const std::string& b);
// The git operation in progress (MERGE_HEAD, rebase-merge…), or nothing.
std::optional<std::string> busy(const std::string& root);
// A fresh folder "ledger-XXXXXX" inside `parent`.
std::expected<std::string, std::string> temp_dir_in(const std::string& parent);

// ---- Attempts and their triggers ----

// The delays of the triggers; tests shorten them.
struct Delays {
  std::chrono::milliseconds turn_end{20000};
  std::chrono::milliseconds retry{15000};
};

// One commit attempt; `by` is "manual", "turn_end" or "periodic", `attempt` counts earlier
// postponements. The record (stored unless postponed), or the error of an attempt that
// produced none.
std::expected<json::Value, std::string> run_now(const std::string& state_dir, const std::string& repo_id,
                                                std::string_view by, int attempt, const Delays& delays = {});
// run_now for background callers: an error text goes to standard error.
void run_logged(const std::string& state_dir, const std::string& repo_id, std::string_view by, int attempt,
                const Delays& delays = {});

// Automatic commits: TEV_LEDGER exactly "true", or with it unset, TEV_AUTO not "false".
bool automatic(const Setting& setting);
// The period of TEV_LEDGER_MINUTES, kept between 1 minute and 1 day (default 30 minutes).
std::chrono::milliseconds period(const Setting& setting);

// Reads the settings; with automatic commits on, starts the period thread and lets turn
// ends commit.
void start(const web::CtxPtr& ctx, const Setting& setting);

// One periodic round: a periodic attempt for every registered repository whose previous
// periodic attempt has finished, each on a thread of its own. Gives the threads started.
std::size_t period_round(const std::string& state_dir, const Delays& delays = {});

// Turn ends commit only while this is set (by start, when automatic commits are on).
extern std::atomic<bool> TURN_END_BATCH;

// Schedules the "turn_end" commit of a registered repository after the debounce delay.
void turn_ended(const std::string& state_dir, const std::string& repo_id, const Delays& delays = {});

// Runs the attempt after the delay on a thread of its own, unless a later schedule of the
// same repository has replaced it.
void schedule(const std::string& state_dir, const std::string& repo_id, std::string_view by,
              std::chrono::milliseconds delay, int attempt, const Delays& delays = {});

// Whether a scheduled commit of the repository is waiting.
bool pending(const std::string& repo_id);

// Renames the state of an older version ("so", "so.jsonl") to the current names.
void move_legacy_state(const std::string& state_dir);

// ---- Routes (repository-scoped) ----

// POST /api/r/:rid/ledger-commit: 200 with the record of a manual attempt.
web::Result commit_now(const web::Ctx& ctx, const web::Req& req, const std::string& rid, const store::Store& store,
                       const store::RepoEntry& entry);
// POST /api/r/:rid/tasks/:tid/release: removes a task's claim.
web::Result release(const web::Ctx& ctx, const web::Req& req, const std::string& rid, const store::Store& store,
                    const store::RepoEntry& entry);
// POST /api/r/:rid/clean-ledger: moves the chosen stale tasks back to "ready".
web::Result clean_ledger(const web::Ctx& ctx, const web::Req& req, const std::string& rid, const store::Store& store,
                         const store::RepoEntry& entry);
// The work of clean_ledger once the candidate list (task summaries) is known.
web::Result move_to_ready(const web::Ctx& ctx, const web::Req& req, const store::Store& store,
                          const std::vector<json::Value>& candidates);

}  // namespace ledger_commit
