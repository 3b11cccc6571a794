/*
 * Maps each HTTP request to a handler and runs it. `handle` splits the target, then `classify`
 * tries, in order, kit pages, the live socket and two targets answered with 501, the first and
 * second route lists, static files, answer-route preflights, and finally the GET-only or write
 * list, ending at the unknown-route row. The lists are function-local statics whose templates
 * `compile` splits once, so a request path is split once and compared only with rows of equal
 * piece count. `serve_row` logs the template and calls `answer`, which checks access or a page
 * token, reads the body, takes the write lock when required and resolves the repository.
 */
#include "frame/routes.hpp"

#include "base/rx.hpp"
#include "base/utf8.hpp"
#include "engine/sessions.hpp"
#include "frame/util.hpp"
#include "frame/ws.hpp"
#include "kinds/session_kind.hpp"
#include "ledger/ledger_commit.hpp"
#include "monitor/monitor.hpp"
#include "repos/other_api.hpp"

#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <unordered_set>

namespace routes {

namespace {

// The Row's scoped flag: a scoped row gets a repository resolved from its first path parameter
// before its handler runs, a global row's handler gets only the context and request.
constexpr bool SCOPED = true;
constexpr bool GLOBAL = false;

[[maybe_unused]] Row row(std::string_view method, std::string_view tmpl, Handler h, std::string_view name) {
  return Row{method, tmpl, GLOBAL, std::move(h), {}, name, true};
}

// Builds a scoped row whose handler receives the resolved Repo after `answer` has looked up the
// store.
Row scoped(std::string_view method, std::string_view tmpl, ScopedHandler h, std::string_view name) {
  return Row{method, tmpl, SCOPED, {}, std::move(h), name, true};
}

// A handler that takes the repository's parts one by one.
using PartsHandler = web::Result (*)(const web::Ctx&, const web::Req&, const std::string&, const store::Store&,
                                     const store::RepoEntry&);
// Adapts a PartsHandler to the ScopedHandler shape by unpacking the Repo into its id, store and
// entry; the function pointer is captured by value, so the returned callable stands on its own.
ScopedHandler by_parts(PartsHandler h) {
  return [h](const web::CtxPtr& ctx, const web::Req& req, const Repo& repo) {
    return h(*ctx, req, repo.rid, repo.store, repo.entry);
  };
}

// A row whose handler (named by `name`) belongs to a subsystem not built yet.
Row todo(std::string_view method, std::string_view tmpl, bool is_scoped, std::string_view name) {
  // Both handler slots start empty and only the one matching `is_scoped` is filled, since `answer`
  // calls `repo` for scoped rows and `plain` for global ones.
  Row r{method, tmpl, is_scoped, {}, {}, name, false};
  if (is_scoped)
    r.repo = [](const web::CtxPtr& ctx, const web::Req& req, const Repo&) { return not_built(ctx, req); };
  else
    r.plain = not_built;
  return r;
}

}  // namespace

// Answers every request with status 501 and the text "not built yet", whatever the context or
// request.
web::Result not_built(const web::CtxPtr&, const web::Req&) { return web::fail("not built yet", 501); }

// Builds a JSON array with one object per item in the store's "pins" folder, in the order
// `folder_items` returns them.
json::Value pin_list(const store::Store& store) {
  json::Value rows = json::Value::array();
  for (auto& item : store.folder_items("pins")) {
    json::Value row = json::Value::object();
    const auto title = item.meta.get("title");
    const auto sha = item.meta.get("sha256");
    row["id"] = item.id;
    // The title falls back to the item id when the meta has no title or an empty one.
    row["title"] = title && !title->empty() ? std::string(*title) : item.id;
    row["from"] = item.meta.str("from");
    row["pinned"] = item.meta.str("pinned");
    row["summary"] = std::move(item.summary);
    // A pin that names its page's digest says whether the page is still the one pinned.
    row["intact"] = !sha || sha->empty() || *sha == util::sha256_hex(item.page);
    // The file reference is the item's store-relative path with "/README.md" appended.
    row["file"] = store.rel(item.path) + "/README.md";
    rows.push_back(std::move(row));
  }
  return rows;
}

// Scoped handler returning `pin_list` of the resolved repository as a JSON reply; it never fails.
web::Result pins(const web::CtxPtr&, const web::Req&, const Repo& repo) { return web::json(pin_list(repo.store)); }

// The tables. Each row names its handler; rows still answering through `not_built` are
// replaced one by one as their subsystems land.

const List& first_list() {
  // Built once on first call; its address stays fixed, which `compiled` uses to pick this list's
  // split templates. Within a list the first matching row wins, and this list is searched before
  // all others for every method.
  static const List list{
      {"sessions",
       {
           row("POST", "/api/launch", sessions::launch, "sessions::launch"),
           row("GET", "/api/live", sessions::overview, "sessions::overview"),
           row("POST", "/api/hook", sessions::hook, "sessions::hook"),
           row("POST", "/api/live/:key/send", sessions::send, "sessions::send"),
           row("POST", "/api/live/:key/interrupt", sessions::interrupt, "sessions::interrupt"),
           row("POST", "/api/live/:key/close", sessions::close, "sessions::close"),
           row("POST", "/api/live/:key/permission", sessions::permission, "sessions::permission"),
           row("POST", "/api/live/:key/task", sessions::task, "sessions::task"),
           row("POST", "/api/live/:key/withdraw", sessions::withdraw, "sessions::withdraw"),
           row("POST", "/api/live/:key/terminal", sessions::terminal, "sessions::terminal"),
           todo("POST", "/api/live/:key/config", GLOBAL, "session_kind::config"),
           todo("GET", "/api/r/:rid/sessions/:sid/reopen", GLOBAL, "sessions::reopen_plan"),
           todo("POST", "/api/r/:rid/sessions/:sid/reopen", GLOBAL, "sessions::reopen"),
       }},
      {"work queue",
       {
           todo("GET", "/api/r/:rid/queue", SCOPED, "queue::view_route"),
           todo("POST", "/api/r/:rid/queue/take", SCOPED, "queue::take_route"),
           todo("POST", "/api/r/:rid/tasks/:tid/assign", SCOPED, "queue::assign_route"),
       }},
      {"session kinds",
       {
           row("GET", "/api/session-kinds", session_kind::kinds, "session_kind::kinds"),
           row("POST", "/api/session-kinds", session_kind::vono_switch, "session_kind::vono_switch"),
           row("GET", "/api/session-default", session_kind::default_get, "session_kind::default_get"),
           row("PUT", "/api/session-default", session_kind::default_put, "session_kind::default_put"),
       }},
      {"evidence re-runs",
       {
           todo("POST", "/api/r/:rid/tasks/:tid/check", SCOPED, "recheck::check"),
           todo("GET", "/api/r/:rid/tasks/:tid/check/log", SCOPED, "recheck::check_log"),
       }},
      {"transcript viewer",
       {
           todo("GET", "/api/r/:rid/sessions", SCOPED, "transcript_api::list"),
           todo("GET", "/api/r/:rid/sessions/:sid", SCOPED, "transcript_api::detail"),
           todo("GET", "/api/r/:rid/sessions/:sid/turns", SCOPED, "transcript_api::turns"),
           todo("GET", "/api/r/:rid/sessions/:sid/search", SCOPED, "transcript_api::search"),
           todo("GET", "/api/r/:rid/sessions/:sid/edits", SCOPED, "transcript_api::edits"),
           todo("GET", "/api/r/:rid/sessions/:sid/diff", SCOPED, "transcript_api::diff"),
           todo("GET", "/api/r/:rid/sessions/:sid/agents", SCOPED, "transcript_api::agents"),
           todo("GET", "/api/r/:rid/sessions/:sid/agents/:aid", SCOPED, "transcript_api::agent"),
       }},
      {"session timing",
       {
           todo("GET", "/api/r/:rid/sessions/:sid/timing", SCOPED, "timing::session_timing"),
           todo("GET", "/api/r/:rid/sessions/:sid/sequence", SCOPED, "timing::session_sequence"),
       }},
      {"cost and status line",
       {
           todo("GET", "/api/cost", GLOBAL, "cost_api::cost"),
           todo("POST", "/api/statusline", GLOBAL, "cost_api::statusline"),
       }},
      {"turn images",
       {
           todo("GET", "/api/r/:rid/sessions/:sid/image", SCOPED, "images::image"),
       }},
      {"session lists",
       {
           todo("GET", "/api/r/:rid/pinned-sessions", SCOPED, "session_lists::pinned_get"),
           todo("PUT", "/api/r/:rid/pinned-sessions", SCOPED, "session_lists::pinned_put"),
           todo("GET", "/api/r/:rid/archived-sessions", SCOPED, "session_lists::archived_get"),
           todo("PUT", "/api/r/:rid/archived-sessions", SCOPED, "session_lists::archived_put"),
           todo("GET", "/api/r/:rid/long-lived-sessions", SCOPED, "session_lists::long_lived_get"),
           todo("PUT", "/api/r/:rid/long-lived-sessions", SCOPED, "session_lists::long_lived_put"),
           todo("GET", "/api/r/:rid/p/:pid/write", SCOPED, "session_lists::page_writer"),
       }},
      {"process monitor",
       {
           todo("GET", "/api/monitor", GLOBAL, "monitor::current_route"),
           todo("GET", "/api/monitor/history", GLOBAL, "monitor::history_route"),
           todo("GET", "/api/monitor/scan", GLOBAL, "monitor::scan_route"),
       }},
  };
  return list;
}

// Searched right after `first_list` for every method, so a row here is reached only when no row of
// the first list matches the same method and path.
const List& second_list() {
  static const List list{
      {"repository files",
       {
           todo("GET", "/api/r/:rid/code-files", SCOPED, "files::code_files"),
           todo("GET", "/api/r/:rid/doc", SCOPED, "files::doc"),
           todo("GET", "/api/r/:rid/file", SCOPED, "files::file"),
           todo("GET", "/api/r/:rid/files", SCOPED, "files::files"),
           todo("GET", "/api/r/:rid/log", SCOPED, "files::log"),
           todo("GET", "/api/r/:rid/ls", SCOPED, "files::ls"),
           todo("GET", "/api/r/:rid/skills", SCOPED, "files::skills"),
           todo("GET", "/api/r/:rid/tasks/:tid/one-page", SCOPED, "files::one_page"),
       }},
      {"file editor",
       {
           todo("GET", "/api/r/:rid/edit", SCOPED, "file_edit::get_edit"),
           todo("PUT", "/api/r/:rid/edit", SCOPED, "file_edit::put_edit"),
           todo("GET", "/api/r/:rid/edit/history", SCOPED, "file_edit::history"),
           todo("GET", "/api/r/:rid/edit/history/:id", SCOPED, "file_edit::history_entry"),
           todo("POST", "/api/r/:rid/edit/undo", SCOPED, "file_edit::undo"),
           todo("GET", "/api/r/:rid/tasks/:tid/source", SCOPED, "file_edit::task_source"),
           todo("PUT", "/api/r/:rid/tasks/:tid/source", SCOPED, "file_edit::put_task_source"),
       }},
      {"result pick",
       {
           todo("PUT", "/api/r/:rid/result-pick", SCOPED, "result_cards::result_pick"),
       }},
      {"uploads",
       {
           todo("POST", "/api/uploads", GLOBAL, "uploads::post"),
       }},
      {"small global routes",
       {
           todo("GET", "/api/backup", GLOBAL, "other_api::backup"),
           todo("GET", "/api/meta", GLOBAL, "other_api::meta"),
           todo("GET", "/api/experiments", GLOBAL, "other_api::experiments"),
           todo("PUT", "/api/experiments/:id", GLOBAL, "other_api::put_experiment"),
           todo("GET", "/api/project/root", GLOBAL, "other_api::project_root"),
           todo("PUT", "/api/project/root", GLOBAL, "other_api::put_project_root"),
           todo("POST", "/api/project/view", GLOBAL, "other_api::project_view"),
           todo("GET", "/api/version-trial", GLOBAL, "other_api::version_trial"),
           todo("POST", "/api/version-trial", GLOBAL, "other_api::post_version_trial"),
       }},
      {"claude accounts",
       {
           todo("GET", "/api/claude-accounts", GLOBAL, "claude_account::get"),
           todo("POST", "/api/claude-accounts", GLOBAL, "claude_account::post"),
       }},
      {"ids",
       {
           todo("POST", "/api/r/:rid/ids", SCOPED, "ids::post_ids"),
       }},
      {"report grouping",
       {
           todo("GET", "/api/r/:rid/report-organize", SCOPED, "report_organize::get"),
           todo("POST", "/api/r/:rid/report-organize", SCOPED, "report_organize::post"),
       }},
      {"themes",
       {
           todo("GET", "/api/themes", GLOBAL, "theme::list_route"),
           todo("PUT", "/api/themes/:id", GLOBAL, "theme::put_route"),
           todo("DELETE", "/api/themes/:id", GLOBAL, "theme::delete_route"),
           todo("PUT", "/api/theme-choice", GLOBAL, "theme::choice_route"),
       }},
      {"previews",
       {
           todo("GET", "/api/r/:rid/view", SCOPED, "preview::list_route"),
           todo("GET", "/api/r/:rid/view/:ep/log", SCOPED, "preview::log_route"),
           todo("POST", "/api/r/:rid/view/:ep/run", SCOPED, "preview::run_route"),
           todo("POST", "/api/r/:rid/view/:ep/stop", SCOPED, "preview::stop_route"),
           todo("POST", "/api/r/:rid/view/:ep/ticket", SCOPED, "preview::ticket_route"),
       }},
      {"terminals",
       {
           todo("GET", "/api/r/:rid/cli", SCOPED, "cli_terminal::list_route"),
           todo("POST", "/api/r/:rid/cli/:ep/run", SCOPED, "cli_terminal::run_route"),
           todo("POST", "/api/r/:rid/cli/:ep/stop", SCOPED, "cli_terminal::stop_route"),
       }},
      {"environment values",
       {
           todo("GET", "/api/r/:rid/env-vars", SCOPED, "env_api::view_route"),
           todo("POST", "/api/r/:rid/env-vars/value", SCOPED, "env_api::post value"),
           todo("POST", "/api/r/:rid/env-vars/remove", SCOPED, "env_api::post remove"),
           todo("POST", "/api/r/:rid/env-vars/apply", SCOPED, "env_api::post apply"),
           todo("POST", "/api/r/:rid/env-vars/bulk", SCOPED, "env_api::post bulk"),
           todo("POST", "/api/r/:rid/env-vars/declare", SCOPED, "env_api::post declare"),
           todo("POST", "/api/r/:rid/env-vars/set", SCOPED, "env_api::post set"),
           todo("POST", "/api/r/:rid/env-vars/attach", SCOPED, "env_api::post attach"),
           todo("POST", "/api/r/:rid/env-vars/command", SCOPED, "env_api::post command"),
           todo("POST", "/api/r/:rid/env-vars/grant", SCOPED, "env_api::post grant"),
           todo("POST", "/api/r/:rid/env-vars/deny", SCOPED, "env_api::post deny"),
           todo("POST", "/api/r/:rid/env-vars/revoke", SCOPED, "env_api::post revoke"),
       }},
      {"environment runs",
       {
           todo("GET", "/api/r/:rid/env-ls", SCOPED, "env_run::env_ls"),
           todo("GET", "/api/r/:rid/env-run/ask/:id", SCOPED, "env_run::ask_state"),
       }},
  };
  return list;
}

// Rows here have an empty method, which `search` treats as matching any method; `other_row`
// searches this list only for GET, so in practice they answer GET alone. The same template may
// appear in `write_list` for another method, as "/api/r/:rid/clean-ledger" does.
const List& get_only() {
  static const List list{
      {"pins",
       {
           scoped("", "/api/r/:rid/pins", pins, "routes::pins"),
       }},
      {"tasks",
       {
           todo("", "/api/r/:rid/clean-ledger", SCOPED, "tasks::clean_ledger"),
           todo("", "/api/r/:rid/tasks", SCOPED, "tasks::list"),
           todo("", "/api/r/:rid/tasks/:tid", SCOPED, "tasks::one"),
           todo("", "/api/r/:rid/reports", SCOPED, "tasks::reports"),
       }},
      {"proposals",
       {
           todo("", "/api/r/:rid/p/:pid/answer", SCOPED, "proposals::answer"),
           todo("", "/api/r/:rid/p/:pid/decisions", SCOPED, "proposals::decision_file"),
           todo("", "/api/r/:rid/recheck", SCOPED, "proposals::recheck"),
       }},
      {"decisions",
       {
           todo("", "/api/r/:rid/autonomy", SCOPED, "decisions::autonomy"),
           todo("", "/api/r/:rid/decisions", SCOPED, "decisions::list"),
           todo("", "/api/r/:rid/decisions/:id", SCOPED, "decisions::one"),
           todo("", "/api/r/:rid/p/:pid/result", SCOPED, "decisions::result"),
           todo("", "/api/r/:rid/proposals", SCOPED, "decisions::proposal_list"),
       }},
      {"overview",
       {
           todo("", "/api/repos", GLOBAL, "overview::repos"),
           todo("", "/api/needs-you", GLOBAL, "overview::needs_you"),
           todo("", "/api/home", GLOBAL, "overview::home"),
           todo("", "/api/r/:rid/dispatch", SCOPED, "overview::dispatch"),
       }},
      {"ledger documents",
       {
           todo("", "/api/r/:rid/config", SCOPED, "docs::config"),
           todo("", "/api/r/:rid/deploy", SCOPED, "docs::deploy"),
           todo("", "/api/r/:rid/goals", SCOPED, "docs::goals"),
           todo("", "/api/r/:rid/jobs", SCOPED, "docs::jobs"),
           todo("", "/api/r/:rid/knowledge", SCOPED, "docs::knowledge"),
           todo("", "/api/r/:rid/labs", SCOPED, "docs::labs"),
           todo("", "/api/r/:rid/ledger-commit", SCOPED, "docs::ledger_commit"),
           todo("", "/api/r/:rid/mentions/:code", SCOPED, "docs::mentions"),
           todo("", "/api/r/:rid/product", SCOPED, "docs::product"),
       }},
  };
  return list;
}

// Searched only for methods other than GET that matched neither earlier list; each row must match
// the method too, so PUT on ".../p/ABC-001/answer" picks the draft row here while GET on that path
// goes to `get_only`.
const List& write_list() {
  static const List list{
      {"task and goal writes",
       {
           todo("POST", "/api/r/:rid/tasks", SCOPED, "write_tasks::new_task"),
           todo("PATCH", "/api/r/:rid/tasks/:tid", SCOPED, "write_tasks::patch_task"),
           todo("POST", "/api/r/:rid/tasks/:tid/note", SCOPED, "write_tasks::note"),
           todo("POST", "/api/r/:rid/tasks/:tid/review", SCOPED, "write_tasks::review"),
           todo("POST", "/api/r/:rid/tasks/:tid/compare/reply", SCOPED, "write_tasks::compare_reply"),
           todo("POST", "/api/r/:rid/goals", SCOPED, "write_tasks::new_goal"),
           todo("POST", "/api/r/:rid/goals/order", SCOPED, "write_tasks::goal_order"),
           todo("PATCH", "/api/r/:rid/goals/:mid", SCOPED, "write_tasks::patch_goal"),
       }},
      {"proposal answer writes",
       {
           todo("PUT", "/api/r/:rid/p/:pid/answer", SCOPED, "write_proposals::draft"),
           todo("POST", "/api/r/:rid/p/:pid/answer/submit", SCOPED, "write_proposals::submit"),
           todo("POST", "/api/r/:rid/p/:pid/answer/chat", SCOPED, "write_proposals::chat"),
           todo("POST", "/api/r/:rid/p/:pid/change-back", SCOPED, "write_proposals::change_back"),
           todo("POST", "/api/r/:rid/p/:pid/keep", SCOPED, "write_proposals::keep"),
           todo("POST", "/api/r/:rid/p/:pid/note", SCOPED, "write_proposals::note"),
       }},
      {"repository writes",
       {
           todo("PUT", "/api/r/:rid/mode", SCOPED, "write_repo::put_mode"),
           todo("PUT", "/api/r/:rid/config", SCOPED, "write_repo::put_config"),
           todo("POST", "/api/r/:rid/labs/:lid/place", SCOPED, "write_repo::post_lab_place"),
           todo("POST", "/api/r/:rid/drop", SCOPED, "write_repo::post_drop"),
           todo("POST", "/api/r/:rid/drop/reopen", SCOPED, "write_repo::post_reopen"),
           todo("POST", "/api/project", GLOBAL, "write_repo::post_project"),
           todo("DELETE", "/api/project/:rid", GLOBAL, "write_repo::delete_project"),
           todo("PUT", "/api/repos/:rid/pin", GLOBAL, "write_repo::pin_repo"),
           todo("PUT", "/api/repos/order", GLOBAL, "write_repo::order_repos"),
           todo("DELETE", "/api/repos/:rid", GLOBAL, "write_repo::delete_repo"),
       }},
      {"ledger commit",
       {
           scoped("POST", "/api/r/:rid/tasks/:tid/release", by_parts(ledger_commit::release), "ledger_commit::release"),
           todo("POST", "/api/r/:rid/clean-ledger", SCOPED, "ledger_commit::clean_ledger"),
           scoped("POST", "/api/r/:rid/ledger-commit", by_parts(ledger_commit::commit_now), "ledger_commit::commit_now"),
       }},
  };
  return list;
}

const List& unlocked() {
  // Copies, by value, the groups of the first and then the second list whose name is in the set
  // below; these groups' templates are exempt from the write lock in `takes_write_lock`.
  static const List list = [] {
    List l;
    const std::unordered_set<std::string_view> names{"sessions",        "session kinds", "cost and status line",
                                                     "uploads",         "report grouping", "previews",
                                                     "terminals"};
    for (const List* from : {&first_list(), &second_list()})
      for (const auto& g : *from)
        if (names.contains(g.name)) l.push_back(g);
    return l;
  }();
  return list;
}

// Not part of any list: `other_row` returns it for GET paths matching the upload pattern, with the
// repository id and the rest of the path, slashes included, as its two parameters.
const Row& upload_file_row() {
  static const Row r = todo("GET", "/api/uploads/:rid/:file", GLOBAL, "uploads::get_file");
  return r;
}

// The row for any request no other step claims; `api_fallback` pairs it with the whole path as its
// sole parameter.
const Row& unknown_row() { return other_api::UNKNOWN; }

// Decides by method and template only: GET never locks, and any other method locks unless its
// template is in the exempt set. Example: POST "/api/r/:rid/ledger-commit" is exempt, POST
// "/api/r/:rid/tasks" locks. An exempt template is exempt for all its methods.
bool takes_write_lock(std::string_view method, std::string_view tmpl) {
  static const std::unordered_set<std::string_view> free = [] {
    // The set holds views into the static rows, which live for the whole program, so the views
    // stay valid.
    std::unordered_set<std::string_view> s{"/api/r/:rid/ledger-commit"};
    for (const auto& g : unlocked())
      for (const auto& r : g.rows) s.insert(r.tmpl);
    return s;
  }();
  return method != "GET" && !free.contains(tmpl);
}

namespace {

// The most `:` pieces one template may capture; a template needing more never matches.
constexpr std::size_t MAX_PARAMS = 8;

// Matches without allocating; the captured pieces point into `path`.
bool fits(std::string_view tmpl, std::string_view path, std::array<std::string_view, MAX_PARAMS>& caps,
          std::size_t& n) {
  // Walks template and path one "/"-separated piece at a time in step. Example: "/api/r/:rid/pins"
  // against "/api/r/abc/pins" compares "", "api", "r", then captures "abc", then compares "pins",
  // giving one capture.
  n = 0;
  std::size_t ti = 0, pi = 0;
  for (;;) {
    const auto te = tmpl.find('/', ti);
    const auto pe = path.find('/', pi);
    const std::string_view tp = tmpl.substr(ti, te == std::string_view::npos ? std::string_view::npos : te - ti);
    const std::string_view pp = path.substr(pi, pe == std::string_view::npos ? std::string_view::npos : pe - pi);
    // A `:` piece accepts any non-empty path piece, so "/api/r//pins" fails at the empty piece.
    if (tp.starts_with(':')) {
      if (pp.empty() || n == MAX_PARAMS) return false;
      caps[n++] = pp;
    } else if (tp != pp) {
      return false;
    }
    // Succeeds only when both strings end on the same piece; if one still has a "/" left the piece
    // counts differ and the match fails, so a trailing slash on the path rejects it.
    if (te == std::string_view::npos || pe == std::string_view::npos) return te == pe;
    ti = te + 1;
    pi = pe + 1;
  }
}

// A path or template split at every "/"; more pieces than any template has never fits.
constexpr std::size_t MAX_PIECES = 16;
// The views point into the split string, which must outlive the Pieces; `too_many` marks a string
// of more than MAX_PIECES pieces, whose `at` is then incomplete.
struct Pieces {
  std::array<std::string_view, MAX_PIECES> at;
  std::size_t n = 0;
  bool too_many = false;
};

// Example: "/api/live" splits into "", "api", "live" (n = 3); an empty string gives one empty
// piece, and a trailing "/" adds an empty last piece.
Pieces split(std::string_view s) {
  Pieces p;
  std::size_t start = 0;
  for (;;) {
    const auto slash = s.find('/', start);
    // Reached with 16 pieces stored only when another "/" was found, so `too_many` means more than
    // 16 pieces, not exactly 16.
    if (p.n == MAX_PIECES) {
      p.too_many = true;
      return p;
    }
    p.at[p.n++] = s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (slash == std::string_view::npos) return p;
    start = slash + 1;
  }
}

// The rows of one list with their templates split once, so a request splits its path once
// and compares only rows with as many pieces.
struct Compiled {
  // Points into one of the static lists, so it stays valid for the life of the program.
  const Row* row;
  Pieces pieces;
};

// Flattens the groups in order, so the compiled table keeps the list's search order.
std::vector<Compiled> compile(const List& list) {
  std::vector<Compiled> out;
  for (const auto& g : list)
    for (const auto& r : g.rows) out.push_back({&r, split(r.tmpl)});
  return out;
}

// All four tables are built together on the first call. The list is recognised by address, and any
// list other than the first three gets the write table, so only the four static lists may be
// passed here.
const std::vector<Compiled>& compiled(const List& list) {
  static const std::vector<Compiled> first = compile(first_list()), second = compile(second_list()),
                                     get = compile(get_only()), write = compile(write_list());
  if (&list == &first_list()) return first;
  if (&list == &second_list()) return second;
  if (&list == &get_only()) return get;
  return write;
}

// Returns the first row in list order whose piece count equals the path's, whose method is empty
// or equal, whose literal pieces are equal and whose `:` pieces face non-empty path pieces.
// Example: GET "/api/live/k1/send" skips the POST send row on method alone.
std::optional<RowMatch> search(const List& list, std::string_view method, const Pieces& path) {
  // A path with more pieces than MAX_PIECES cannot match any template, so no row is compared.
  if (path.too_many) return std::nullopt;
  for (const auto& c : compiled(list)) {
    const Row& r = *c.row;
    if (c.pieces.n != path.n || (!r.method.empty() && r.method != method)) continue;
    std::array<std::string_view, MAX_PARAMS> caps;
    std::size_t n = 0;
    bool ok = true;
    for (std::size_t i = 0; i < path.n && ok; ++i) {
      const std::string_view tp = c.pieces.at[i];
      if (tp.starts_with(':')) {
        ok = !path.at[i].empty() && n < MAX_PARAMS;
        if (ok) caps[n++] = path.at[i];
      } else {
        ok = tp == path.at[i];
      }
    }
    // Captures are copied into owned strings because they point into the request path, which does
    // not outlive the request.
    if (ok) return RowMatch{&r, std::vector<std::string>(caps.begin(), caps.begin() + static_cast<std::ptrdiff_t>(n))};
  }
  return std::nullopt;
}

// True only for a non-empty run of ASCII letters, digits, "_" and "-", the same set as the
// repository-id part of the page patterns. Example: "my-repo_2" passes, "a/b", "a.b" and "" fail.
bool id_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

// "^[A-Z]+-[0-9]{3,}$"
bool item_id(std::string_view s) {
  // Example: "ABC-001" stops at i = 3 on "-", leaves 3 digits and passes; "ABC-01" has 2 digits,
  // "-001" has no capitals, "abc-001" stops at i = 0.
  std::size_t i = 0;
  while (i < s.size() && s[i] >= 'A' && s[i] <= 'Z') ++i;
  if (i == 0 || i >= s.size() || s[i] != '-') return false;
  const std::size_t digits = s.size() - i - 1;
  if (digits < 3) return false;
  for (std::size_t j = i + 1; j < s.size(); ++j)
    if (s[j] < '0' || s[j] > '9') return false;
  return true;
}

// Compared with a row's template in `answer` to allow the page token, and reported by `preflight`
// as the template of an OPTIONS request.
constexpr std::string_view ANSWER = "/api/r/:rid/p/:pid/answer";
constexpr std::string_view ANSWER_SUBMIT = "/api/r/:rid/p/:pid/answer/submit";

// Lets any origin send the content-type, kit and language headers with GET, PUT or POST, and lets
// the browser reuse the preflight result for 600 seconds; the values match those sent by
// `preflight`.
web::Reply with_cors(web::Reply r) {
  r.set("access-control-allow-origin", "*");
  r.set("access-control-allow-headers", "content-type, x-tev-kit, x-tev-lang");
  r.set("access-control-allow-methods", "GET, PUT, POST");
  r.set("access-control-max-age", "600");
  return r;
}

// A handler's error text becomes a 400 reply.
web::Reply error_reply(std::string_view text) { return web::fail(text, 400); }

// A fixed 500 body, so no exception text reaches the client.
web::Reply internal_error() {
  return web::Reply::make(500, web::JSON_TYPE, "{\"error\":\"internal error in tev-server\"}");
}

}  // namespace

// Allocating wrapper around `fits`: nullopt on mismatch, else the captures in order. Example:
// "/api/r/:rid/env-run" against "/api/r/x/env-run" gives {"x"}.
std::optional<std::vector<std::string>> match_template(std::string_view tmpl, std::string_view path) {
  std::array<std::string_view, MAX_PARAMS> caps;
  std::size_t n = 0;
  if (!fits(tmpl, path, caps, n)) return std::nullopt;
  return std::vector<std::string>(caps.begin(), caps.begin() + static_cast<std::ptrdiff_t>(n));
}

// The whole path becomes the sole parameter of the unknown-route row.
RowMatch api_fallback(std::string_view path) { return RowMatch{&unknown_row(), {std::string(path)}}; }

web::Reply answer(const web::CtxPtr& ctx, const Row& row, std::string_view tmpl, web::Req& req,
                  const BodyReader& read_body) {
  // Decided from the row's template, not the concrete path, so every path of one template locks
  // alike.
  const bool lock = takes_write_lock(req.method, tmpl);
  // Only the "/api/uploads" template gets the upload body limit; every other route gets
  // BODY_LIMIT.
  const std::size_t limit = tmpl == "/api/uploads" ? UPLOAD_LIMIT : BODY_LIMIT;
  // Reading is deferred until the request has passed its token or access check, so a refused
  // request never has its body read; a missing reader or an empty result leaves the body empty.
  auto read = [&] { req.body = read_body ? read_body(limit).value_or(std::string()) : std::string(); };

  // The answer routes of a proposal page accept the page's own token instead of the
  // access token, so the page can answer across origins for that one item.
  if ((tmpl == ANSWER || tmpl == ANSWER_SUBMIT) && row.scoped) {
    auto kit = web::header_text(req, "x-tev-kit");
    // The repository and item ids are taken by position from the matched parameters; a missing one
    // becomes an empty view, which the id checks below reject.
    const std::string_view rid = req.params.size() > 0 ? std::string_view(req.params[0]) : std::string_view{};
    const std::string_view pid = req.params.size() > 1 ? std::string_view(req.params[1]) : std::string_view{};
    // Only a non-empty kit header with well-formed ids takes this path; any other request,
    // including one with malformed ids, falls through to the normal access check.
    if (kit && !kit->empty() && id_chars(rid) && item_id(pid)) {
      auto found = store::repo_store(ctx->state_dir, rid);
      const std::string_view host = web::header_text(req, "host").value_or("");
      // Refuses with 401 when the repository is unknown, the Host header is not one of the
      // configured hosts, or the kit differs from the token derived from the server token,
      // repository id, "p" and item id.
      if (!found || !web::host_in(ctx->hosts, host) ||
          !web::secret_equals(*kit, ctx->token.empty() ? std::string() : web::kit_token(ctx->token, rid, "p", pid)))
        return web::localize(with_cors(web::fail("wrong page token", 401)), req);
      read();
      // The lock is taken after the body is read, so reading a slow body does not hold the write
      // lock.
      std::unique_lock guard(WRITE_LOCK, std::defer_lock);
      if (lock) guard.lock();
      Repo repo{std::string(rid), std::move(found->second), std::move(found->first)};
      web::Result result = row.repo(ctx, req, repo);
      // Successful replies carry CORS headers so the cross-origin page can read them; a handler
      // error becomes a plain 400 without them.
      web::Reply reply = result ? with_cors(std::move(*result)) : error_reply(result.error());
      return web::localize(std::move(reply), req);
    }
  }

  // The normal path: any refusal from the access check is returned, localized, before the body is
  // read.
  if (auto refused = web::check(*ctx, req)) return web::localize(std::move(*refused), req);
  read();

  std::unique_lock guard(WRITE_LOCK, std::defer_lock);
  if (lock) guard.lock();
  web::Result result;
  if (row.scoped) {
    // For scoped rows the first parameter is the repository id; a malformed one answers 404 "no
    // such route" before the store is touched.
    const std::string rid = req.params.empty() ? std::string() : req.params[0];
    if (!id_chars(rid)) return web::localize(web::fail("no such route", 404), req);
    auto found = store::repo_store(ctx->state_dir, rid);
    // A well-formed id with no store behind it answers a separate 404.
    if (!found) return web::localize(web::fail("no such repo, or the id in config.yaml has changed", 404), req);
    Repo repo{rid, std::move(found->second), std::move(found->first)};
    result = row.repo(ctx, req, repo);
  } else {
    result = row.plain(ctx, req);
  }
  // Every reply from this point, success or 400, is localized for the request.
  web::Reply reply = result ? std::move(*result) : error_reply(result.error());
  return web::localize(std::move(reply), req);
}

// Appends one JSON line per call with the method and the route template, so concrete ids never
// appear in the log. Nothing is written when there is no log or its descriptor is negative; the
// mutex keeps lines from concurrent requests from interleaving.
void log_route(const std::shared_ptr<web::RouteLog>& log, std::string_view method, std::string_view route) {
  if (!log) return;
  std::string line = "{\"method\":";
  json::write_string(line, method);
  line += ",\"route\":";
  json::write_string(line, route);
  line += ",\"by\":\"tev-server\"}\n";
  std::lock_guard guard(log->mu);
  if (log->fd >= 0) {
    ssize_t n = ::write(log->fd, line.data(), line.size());
    (void)n;
  }
}

namespace {

// Kit pages and the sign-in: POST /api/session, a sign-in link (?t=) outside the API, the
// kit assets under /_/, and the agent-written item pages.
bool kit_claims(std::string_view method, std::string_view path, std::string_view query) {
  // Matches "/r/<repo>/p/<ITEM>" or "/r/<repo>/pin/<ITEM>", optionally followed by "/k/" and 32
  // lowercase hex digits, then any tail. Example: "/r/demo/p/ABC-123/x" matches,
  // "/r/demo/x/ABC-123" does not.
  static const rx::Regex PAGE("^/r/([A-Za-z0-9_-]+)/(p|pin)/([A-Z]+-[0-9]{3,})(?:/k/([0-9a-f]{32}))?(/.*)?$");
  if (method == "POST" && path == "/api/session") return true;
  // A GET outside "/api/" with a non-empty `t` query value is claimed, e.g. "/?t=abc";
  // "/api/x?t=abc" is not.
  if (method == "GET" && !path.starts_with("/api/") && !query.empty()) {
    auto t = util::query_get(query, "t");
    if (t && !t->empty()) return true;
  }
  // Paths under "/_/" are claimed for every method.
  return path.starts_with("/_/") || (path.starts_with("/r/") && PAGE.test(path));
}

http_server::Response not_built_response() { return web::fail("not built yet", 501).into_response(); }

}  // namespace

// Logs the row's template, then builds a web::Req from the request: headers are moved out of
// `request`, so it has none afterwards, and the matched parameters are copied.
http_server::Response serve_row(const web::CtxPtr& ctx, http_server::Request& request, const RowMatch& m,
                                std::string_view query) {
  const Row& r = *m.row;
  log_route(ctx->route_log, request.method, r.tmpl);
  web::Req req;
  req.method = request.method;
  req.query = std::string(query);
  req.headers = std::move(request.headers);
  req.params = m.params;
  try {
    return answer(ctx, r, r.tmpl, req, request.read_body).into_response();
  } catch (const std::exception& e) {
    // A handler exception is logged to standard error with the template and its message, then
    // answered with the fixed 500 reply.
    std::fprintf(stderr, "tev-server: %.*s panicked: %s\n", static_cast<int>(r.tmpl.size()), r.tmpl.data(), e.what());
  } catch (...) {
    std::fprintf(stderr, "tev-server: %.*s panicked: unknown failure\n", static_cast<int>(r.tmpl.size()),
                 r.tmpl.data());
  }
  return internal_error().into_response();
}

namespace {

http_server::Response run_static(const web::CtxPtr& ctx, const http_server::Request& request, std::string_view path) {
  std::optional<std::pair<web::Reply, std::string_view>> got;
  try {
    got = web::static_file(*ctx, path);
  } catch (...) {
    got.reset();
  }
  if (!got) got.emplace(web::html("<p>Error: URI error</p>", 500), "/*");
  log_route(ctx->route_log, request.method, got->second);
  return std::move(got->first).into_response();
}

// Answers 204 with no body and the same CORS headers as `with_cors`, logging the answer template
// chosen by `classify`.
http_server::Response preflight(const web::CtxPtr& ctx, const http_server::Request& request, std::string_view tmpl) {
  log_route(ctx->route_log, request.method, tmpl);
  http_server::Response res;
  res.status = 204;
  res.headers = {{"access-control-allow-origin", "*"},
                 {"access-control-allow-headers", "content-type, x-tev-kit, x-tev-lang"},
                 {"access-control-allow-methods", "GET, PUT, POST"},
                 {"access-control-max-age", "600"}};
  return res;
}

// Targets whose subsystems are not built yet answer 501 after their route log line.
http_server::Response pending(const web::CtxPtr& ctx, std::string_view method, std::string_view route) {
  // Writes the route line first so these targets show in the log like served ones.
  log_route(ctx->route_log, method, route);
  return not_built_response();
}

// The first and second lists, searched for every method.
std::optional<RowMatch> search_both(std::string_view method, const Pieces& path) {
  // The first list wins when both lists have a row for the same method and path.
  if (auto m = search(first_list(), method, path)) return m;
  return search(second_list(), method, path);
}

// After the two lists: the uploaded-file row and the GET-only table for GET, the write
// list for other methods, else the unknown-route row.
RowMatch other_row(std::string_view method, std::string_view path, const Pieces& pieces) {
  // For GET the upload pattern is tried before the GET-only table; for example
  // "/api/uploads/demo/a/b.png" gives the parameters "demo" and "a/b.png".
  if (method == "GET") {
    static const rx::Regex UPLOAD("^/api/uploads/([A-Za-z0-9_-]+)/(.+)$");
    if (auto u = UPLOAD.find(path))
      return RowMatch{&upload_file_row(), {std::string(u->group(1)), std::string(u->group(2))}};
    if (auto m = search(get_only(), method, pieces)) return std::move(*m);
  } else if (auto m = search(write_list(), method, pieces)) {
    return std::move(*m);
  }
  // Anything unmatched, GET or not, lands on the unknown-route row.
  return api_fallback(path);
}

http_server::Response classify(const web::CtxPtr& ctx, http_server::Request& request, std::string_view path,
                               std::string_view query) {
  const std::string_view method = request.method;
  // Kit and sign-in requests are claimed before any route list, so a list row can never shadow
  // them.
  if (kit_claims(method, path, query)) return pending(ctx, method, "/r/:rid/:kind/:id");
  if (method == "GET" && path == "/api/ws") {
    log_route(ctx->route_log, "GET", "/api/ws");
    return live_socket(ctx, method, query, request);
  }
  if (method == "GET" && match_template("/api/r/:rid/cli/:ep/ws", path))
    return pending(ctx, "GET", "/api/r/:rid/cli/:ep/ws");
  if (method == "POST" && match_template("/api/r/:rid/env-run", path))
    return pending(ctx, "POST", "/api/r/:rid/env-run");

  const Pieces pieces = split(path);
  if (auto m = search_both(method, pieces)) return serve_row(ctx, request, *m, query);
  // A GET that matched no row and is not under "/api/" is served as a static file.
  if (method == "GET" && (path.size() < 5 || !path.starts_with("/api/"))) return run_static(ctx, request, path);
  // OPTIONS is answered only for proposal answer paths; any other OPTIONS goes on below, to the
  // static files outside "/api/" or, inside it, to the write list, where every row names a method,
  // and so to the unknown-route row.
  if (method == "OPTIONS") {
    static const rx::Regex ANSWER_PATH("^/api/r/[A-Za-z0-9_-]+/p/[A-Z]+-[0-9]{3,}/answer(/submit)?$");
    // Group 1 is the "/submit" suffix, which picks the template reported in the preflight log
    // line.
    if (auto a = ANSWER_PATH.find(path)) return preflight(ctx, request, a->has(1) ? ANSWER_SUBMIT : ANSWER);
  }
  // Other methods outside "/api/" also go to the static files.
  if (method != "GET" && !path.starts_with("/api/")) return run_static(ctx, request, path);
  return serve_row(ctx, request, other_row(method, path, pieces), query);
}

}  // namespace

// The row lookup of `classify` without its kit, socket, 501, static-file and preflight steps: both
// lists, then the uploaded-file row, the GET-only table or the write list, then the unknown row.
RowMatch route_row(std::string_view method, std::string_view path) {
  const Pieces pieces = split(path);
  if (auto m = search_both(method, pieces)) return std::move(*m);
  return other_row(method, path, pieces);
}

http_server::Response handle(const web::CtxPtr& ctx, http_server::Request& request) {
  const auto start = std::chrono::steady_clock::now();
  // The path and query are views into this local copy, so they stay valid while `request` is
  // passed on for change.
  const std::string target = request.target;
  const auto q = target.find('?');
  std::string_view path = std::string_view(target).substr(0, q);
  const std::string_view query = q == std::string::npos ? std::string_view{} : std::string_view(target).substr(q + 1);
  // A target with no path, such as "?x=1", is handled as "/".
  if (path.empty()) path = "/";
  http_server::Response res;
  try {
    res = classify(ctx, request, path, query);
  } catch (...) {
    res = internal_error().into_response();
  }
  // Recorded for every request, failures included, under the raw path, with the time measured on
  // the steady clock.
  monitor::record_route(path, std::chrono::steady_clock::now() - start);
  return res;
}

// ---- Live event socket -------------------------------------------------------------------

namespace {

// A header value as visible ASCII text, else the empty text.
std::string_view text_header(const http_server::Headers& headers, std::string_view name) {
  // The view points into `headers`, so it is valid only while they live; a missing header or one
  // with other bytes gives the empty text.
  const std::string* v = http_server::header(headers, name);
  return v && utf8::visible_ascii(*v) ? std::string_view(*v) : std::string_view();
}

// The client's `since`: a decimal number, white space trimmed; anything else counts as 0.
double parse_since(std::string_view query) {
  auto raw = util::query_get(query, "since");
  if (!raw) return 0;
  std::string_view text = utf8::trim(*raw);
  // `std::from_chars` rejects a leading "+", so one is stripped here; a second sign after it, as
  // in "+-5", gives 0.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-') || text.starts_with('+')) return 0;
  }
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  // Parse errors, trailing characters, empty text and NaN all give 0. Examples: " 12.5 " gives
  // 12.5, "+5" gives 5, "-3" gives -3, "5s" gives 0.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || std::isnan(d)) return 0;
  return d;
}

}  // namespace

http_server::Response live_socket(const web::CtxPtr& ctx, std::string_view method, std::string_view query,
                                  http_server::Request& request) {
  web::Req req;
  req.method = std::string(method);
  req.query = std::string(query);
  // Headers are copied, not moved, because `ws::take_upgrade` below still reads the request.
  req.headers = request.headers;
  // Never translated: the live socket answers in English only.
  if (auto refusal = web::check(*ctx, req)) return std::move(*refusal).into_response();

  // Always checked, also for GET: a page of another origin must not read live events.
  const std::string_view host = text_header(request.headers, "host");
  const std::string_view origin = text_header(request.headers, "origin");
  const std::string http = "http://" + std::string(host), https = "https://" + std::string(host);
  if (origin != http && origin != https) return web::fail("wrong Origin", 403).into_response();

  const double since = parse_since(query);
  // No upgrade key means the request is not a WebSocket handshake, answered 426.
  auto key = ws::take_upgrade(request);
  if (!key) return web::fail("WebSocket required", 426).into_response();

  auto outbox = std::make_shared<ws::Outbox>();
  std::vector<ws::Text> first;
  {
    // The subscription happens while holding the engine lock, which is released before the
    // response is built; an empty engine slot answers 500.
    auto engine = sessions::ENGINE.lock();
    if (!*engine) return web::fail("internal error in tev-server", 500).into_response();
    first = (*engine)->live.subscribe(since, outbox);
  }

  auto res = ws::switching(*key);
  // The upgrade carries the texts returned by the subscription and the outbox registered with the
  // engine.
  res.upgrade = ws::upgrade(std::move(first), std::move(outbox));
  return res;
}

}  // namespace routes
