/*
 * Answers API requests that match no route and reports the Claude Code version trial. unknown
 * sorts a path into a 405, 426, 403 or 404 answer by its shape and by whether the repo store
 * exists. trial_status gets the installed version from installed_version, which reads the
 * command's link target or else runs `--version` with a cached answer. It then looks that version
 * up in the recorded trial runs and derives a lock from the run's failed steps.
 */
#include "repos/other_api.hpp"

#include "base/proc.hpp"
#include "base/rx.hpp"
#include "base/utf8.hpp"
#include "engine/sessions.hpp"
#include "frame/util.hpp"
#include "housekeeping/claude_account.hpp"
#include "ledger/store.hpp"
#include "transcripts/transcripts.hpp"

#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <system_error>

namespace other_api {

web::Result unknown(const web::CtxPtr& ctx, const web::Req& req) {
  const std::string_view path = req.params.empty() ? std::string_view{} : std::string_view(req.params[0]);
  if (path == "/api/session-default" || path == "/api/session-kinds") return web::fail("not supported", 405);
  if (path == "/api/ws") {
    const std::string_view host = web::header_text(req, "host").value_or("");
    auto origin = web::header_text(req, "origin");
    auto same = [&](std::string_view scheme) {
      return origin && origin->size() == scheme.size() + host.size() && origin->starts_with(scheme) &&
             origin->ends_with(host);
    };
    if (same("http://") || same("https://")) return web::fail("WebSocket required", 426);
    return web::fail("wrong Origin", 403);
  }
  static const rx::Regex REPO_PATH("^/api/r/([A-Za-z0-9_-]+)(/.*)$");
  static const rx::Regex TASK_CLAIM("^/tasks/T-[0-9]{3,}/(assign|release)$");
  auto m = REPO_PATH.find(path);
  if (!m) return web::fail("no such route", 404);
  // A well-formed repo path whose id has no store answers 404 with its own text, before any route
  // is checked.
  if (!store::repo_store(ctx->state_dir, m->group(1)))
    return web::fail("no such repo, or the id in config.yaml has changed", 404);
  const std::string_view rest = m->group(2);
  // Retired routes of the queue and claims say "not found" rather than "no such route".
  if (rest.starts_with("/queue") || rest == "/clean-ledger" || TASK_CLAIM.test(rest)) return web::fail("not found", 404);
  return web::fail("no such route", 404);
}

namespace {

const rx::Regex& version_name() {
  // Matches a whole name such as "2.1.14" or "1.0.0-rc.1". version_text below finds the same shape
  // anywhere in a text.
  static const rx::Regex re("^[0-9]+\\.[0-9]+\\.[0-9]+(?:[-+][A-Za-z0-9_.]+)?$");
  return re;
}

const rx::Regex& version_text() {
  static const rx::Regex re("([0-9]+\\.[0-9]+\\.[0-9]+(?:[-+][A-Za-z0-9_.]+)?)");
  return re;
}

// The installed Claude Code version: the name of the file the command links to when that
// name is a version, else what `--version` prints; "" when neither gives one.
std::string installed_version() {
  std::string command = "claude";
  {
    // The engine lock is held only to copy the command name, and it is let go before any file
    // look-up or child process.
    auto engine = sessions::ENGINE.lock();
    if (*engine) command = (*engine)->claude;
  }
  std::string program = command;
  if (auto found = util::find_on_path(command)) {
    std::error_code ec;
    // canonical follows every link, so a command linked to a file named like "2.1.14" gives that
    // name without running anything. A failed canonical, or any other name, falls back to running
    // the found file.
    const auto canonical = std::filesystem::canonical(*found, ec);
    if (!ec) {
      const std::string name = utf8::lossy(canonical.filename().string());
      if (version_name().test(name)) return name;
    }
    program = *found;
  }
  // The answer of `--version` changes only with the program file: it is asked again only
  // when the file's path, size or modification time changed, not on every overview.
  struct Asked {
    std::string program;
    std::int64_t size = -1, mtime = -1;
    std::string version;
  };
  static std::mutex mu;
  static std::optional<Asked> last;
  struct stat st {};
  // A program that stat cannot see is run every time, and its answer is never cached.
  const bool known = ::stat(program.c_str(), &st) == 0;
  if (known) {
    std::lock_guard lock(mu);
    // The cache holds one program. A hit needs the same path, size and modification time as the
    // stat taken for the cached answer.
    if (last && last->program == program && last->size == st.st_size && last->mtime == util::mtime_ms(st))
      return last->version;
  }
  proc::RunOptions opts;
  claude_account::apply(opts.env);
  opts.timeout = VERSION_LIMIT;
  opts.max_output = 1u << 20;
  auto run = proc::run({program, "--version"}, opts);
  // A run that cannot start gives the empty text, and so does output with no version-shaped part.
  if (!run) return {};
  const std::string out = utf8::lossy(run->out);
  auto m = version_text().find(out);
  std::string version = m ? std::string(m->group(1)) : std::string();
  // Only a run that succeeded is remembered, keyed by the stat taken before it. A failed or
  // timed-out run is therefore asked again next time.
  if (known && run->ok()) {
    std::lock_guard lock(mu);
    last = Asked{program, st.st_size, util::mtime_ms(st), version};
  }
  return version;
}

bool is_text(const json::Value* v, std::string_view text) {
  return v && v->is_string() && v->get_ref<const std::string&>() == text;
}

}  // namespace

json::Value trial_history(const std::string& state_dir) {
  auto text = store::read_text(state_dir + "/version-trial.json");
  auto parsed = text ? json::parse(*text) : std::nullopt;
  if (!parsed || !parsed->is_array()) return json::Value::array();
  return std::move(*parsed);
}

json::Value trial_status(const std::string& state_dir) {
  const std::string version = installed_version();
  const json::Value history = trial_history(state_dir);
  json::Value tested = nullptr;
  // History is walked from its end, so the newest run recorded for the version wins. An unknown
  // version leaves tested null.
  if (!version.empty())
    for (auto it = history.rbegin(); it != history.rend(); ++it)
      if (is_text(transcripts::member(*it, "version"), version)) {
        tested = *it;
        break;
      }
  json::Value lock = nullptr;
  // A lock needs a tested run that is not ok and at least one failed step whose name does not
  // begin with "stream_". For example, steps
  // [{"step":"stream_x","ok":false},{"step":"edit","ok":false}] give failed ["edit"].
  if (!tested.is_null() && !transcripts::truthy(transcripts::member(tested, "ok"))) {
    json::Value failed = json::Value::array();
    if (const json::Value* steps = transcripts::member(tested, "steps"); steps && steps->is_array())
      for (const auto& s : *steps) {
        const json::Value* step = transcripts::member(s, "step");
        if (transcripts::truthy(transcripts::member(s, "ok")) || !step || !step->is_string()) continue;
        const auto& name = step->get_ref<const std::string&>();
        if (!name.starts_with("stream_")) failed.push_back(name);
      }
    if (!failed.empty()) lock = json::Value{{"version", version}, {"failed", std::move(failed)}};
  }
  json::Value out = json::Value::object();
  out["version"] = version;
  out["tested"] = std::move(tested);
  out["running"] = nullptr;
  out["lock"] = std::move(lock);
  return out;
}

}  // namespace other_api
