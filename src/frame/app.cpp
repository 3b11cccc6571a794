/*
 * Runs the core process, or hands a command line to the CLI when the first argument is not
 * "serve". Settings come from the environment first and then from a `.env` map built once on first
 * use. Serving reads its settings, creates the state folder, binds a loopback listener, opens the
 * stores, builds the shared context and calls serve. serve starts a signal thread, the HTTP
 * server, the ledger committer, the start-up task on the pool, then the monitor and ticks. The
 * first stop signal, or the server returning, goes through stop_sequence to quick_exit, which
 * skips static destructors.
 */
#include "frame/app.hpp"

#include "base/chan.hpp"
#include "base/files.hpp"
#include "base/http_server.hpp"
#include "base/oserror.hpp"
#include "base/pool.hpp"
#include "base/utf8.hpp"
#include "cli/cli.hpp"
#include "cli/tev_cli.hpp"
#include "engine/sessions.hpp"
#include "frame/routes.hpp"
#include "frame/startup.hpp"
#include "frame/util.hpp"
#include "housekeeping/claude_account.hpp"
#include "ledger/ledger_commit.hpp"
#include "metrics/quota.hpp"
#include "monitor/monitor.hpp"
#include "queue/assign.hpp"
#include "terminals/cli_terminal.hpp"
#include "terminals/preview.hpp"
#include "transcripts/backup.hpp"
#include "transcripts/index_db.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <thread>

namespace app {

namespace {

// An unset variable or one that is not valid UTF-8 counts as absent; an empty value is still
// returned, so setting skips it while expand inserts nothing.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !utf8::valid(v)) return std::nullopt;
  return std::string(v);
}

// A name starts with a letter or underscore and goes on with letters, digits or underscores, so
// "$1" stays literal text.
bool name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }

// "$NAME", "${NAME}", "${NAME" and "$NAME}" all stand for NAME (the braces are independent).
std::string expand(std::string_view value, const std::map<std::string, std::string>& sofar) {
  std::string out;
  std::size_t i = 0;
  while (i < value.size()) {
    char c = value[i];
    if (c != '$') {
      out.push_back(c);
      ++i;
      continue;
    }
    // Steps over an optional "{"; a "$" with no name start after it (end of text, a lone "${",
    // "$5") is copied as it is and only the "$" is consumed, so "a$" stays "a$".
    std::size_t j = i + 1;
    if (j < value.size() && value[j] == '{') ++j;
    if (j >= value.size() || !name_start(value[j])) {
      out.push_back('$');
      ++i;
      continue;
    }
    std::size_t k = j;
    while (k < value.size() && name_char(value[k])) ++k;
    std::string name(value.substr(j, k - j));
    if (k < value.size() && value[k] == '}') ++k;
    // The process environment wins over earlier `.env` entries; a name found in neither expands to
    // nothing, so "x$NOPE/y" gives "x/y".
    if (auto env = env_text(name.c_str()))
      out += *env;
    else if (auto it = sofar.find(name); it != sofar.end())
      out += it->second;
    i = k;
  }
  return out;
}

// Splits on "\n", drops a trailing "\r", trims each line and an "export " prefix. Lines without
// "=" or whose name starts with "#" are skipped. A later assignment of a name replaces an earlier
// one, across files too, since dotenv passes one map.
void parse_dotenv_text(std::string_view text, std::map<std::string, std::string>& map) {
  std::size_t start = 0;
  // Using "<=" lets a last line without a newline be read; the break below ends the loop.
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = utf8::trim(line);
    if (line.starts_with("export ")) line.remove_prefix(7);
    auto eq = line.find('=');
    if (eq != std::string_view::npos) {
      std::string_view name = utf8::trim(line.substr(0, eq));
      std::string_view raw = utf8::trim(line.substr(eq + 1));
      if (!name.empty() && name.front() != '#') {
        std::string value;
        bool literal = false;
        // Quotes count only when both ends hold the same one: 'a b' gives a b, while a lone
        // leading quote stays part of the value.
        if (raw.size() >= 2 && (raw.front() == '\'' || raw.front() == '"') && raw.back() == raw.front()) {
          value = std::string(raw.substr(1, raw.size() - 2));
          // Single quotes mean a literal value, as in the shell.
          literal = raw.front() == '\'';
        } else {
          // An unquoted value loses an inline comment that starts at " #": "A=1 # note" gives "1",
          // but "A=1#x" keeps "1#x".
          auto hash = raw.find(" #");
          value = std::string(utf8::trim(raw.substr(0, hash)));
        }
        // Double-quoted and unquoted values are expanded against the entries parsed so far; one
        // still starting with a single quote (such as an unbalanced 'abc) is left as it is.
        if (!literal && !value.starts_with('\'')) value = expand(value, map);
        map[std::string(name)] = std::move(value);
      }
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

// The function-local static builds the map on the first call only, so later edits to the `.env`
// files are not seen.
const std::map<std::string, std::string>& DOTENV() {
  static const std::map<std::string, std::string> map = dotenv();
  return map;
}

}  // namespace

std::map<std::string, std::string> dotenv() {
  // Only NODE_ENV "test" or "production" change the mode; any other value, or none, means
  // development.
  std::string mode = "development";
  if (const char* ne = std::getenv("NODE_ENV")) {
    if (std::string_view(ne) == "test") mode = "test";
    if (std::string_view(ne) == "production") mode = "production";
  }
  // Files are read in this order, relative to the working folder, each overriding earlier names;
  // unreadable files and files that are not valid UTF-8 are skipped. In test mode .env.local is
  // left out.
  std::vector<std::string> files{".env", fmt::format(".env.{}", mode)};
  if (mode != "test") files.push_back(".env.local");
  files.push_back(fmt::format(".env.{}.local", mode));
  std::map<std::string, std::string> map;
  for (const auto& f : files) {
    auto text = files::read(f);
    if (!text || !utf8::valid(*text)) continue;
    parse_dotenv_text(*text, map);
  }
  return map;
}

std::optional<std::string> setting(std::string_view name) {
  std::string n(name);
  // Empty values fall through: TEV_PORT="" in the environment with TEV_PORT=9000 in `.env` gives
  // "9000".
  if (auto v = env_text(n.c_str()); v && !v->empty()) return v;
  const auto& map = DOTENV();
  if (auto it = map.find(n); it != map.end() && !it->second.empty()) return it->second;
  return std::nullopt;
}

void load_dotenv() {
  // Overwrite flag 0 together with the getenv check keeps any variable that is already set, even
  // an empty one.
  for (const auto& [name, value] : DOTENV())
    if (!std::getenv(name.c_str())) ::setenv(name.c_str(), value.c_str(), 0);
}

void fail_start(std::string_view message) {
  // Standard output is flushed first so its pending text comes before the message; _Exit then
  // skips atexit handlers and static destructors.
  std::fflush(stdout);
  std::fprintf(stderr, "tev-server: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::_Exit(1);
}

std::string state_dir() {
  // Joining onto an empty base (no HOME) leaves a path relative to the working directory.
  auto join = [](std::string base, std::string_view tail) {
    if (!base.empty() && !base.ends_with('/')) base.push_back('/');
    return base.append(tail);
  };
  std::string dir;
  // Order: TEV_STATE_DIR, else XDG_STATE_HOME/tev, else HOME/.local/state/tev.
  if (auto s = setting("TEV_STATE_DIR"))
    dir = *s;
  else if (auto x = setting("XDG_STATE_HOME"))
    dir = join(*x, "tev");
  else
    dir = join(setting("HOME").value_or(""), ".local/state/tev");
  if (!dir.starts_with('/')) {
    // Agent sessions run in other folders and must still find the state files.
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) dir = join(cwd, dir);
  }
  // Create every missing folder, each with mode 0700; existing ones keep their mode.
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      int e = errno;
      struct stat st;
      if (::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      fail_start(fmt::format("cannot create {}: {}", dir, oserror::text(e)));
    }
  }
  // Catches an existing non-folder at the last step, which the loop lets through on EEXIST.
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    fail_start(fmt::format("cannot create {}: {}", dir, oserror::text(ENOTDIR)));
  return dir;
}

// The check after each digit keeps n from overflowing. "0" and leading zeros ("08790" gives 8790)
// are accepted; "+" alone and an empty text are not.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
    if (n > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(n);
}

// TEV_AUTO wins whenever it is set and non-empty. Only the exact text "false" turns the mode off;
// anything else, or no setting, leaves it on.
bool auto_mode() {
  std::optional<std::string> v = setting("TEV_AUTO");
  if (!v) {
    v = setting("TEV_TU_DONG");
    if (v && *v == "bat") v = "true";
    if (v && *v == "tat") v = "false";
  }
  return !(v && *v == "false");
}

void stop_sequence() {
  // The exchange claims the backup pid, so at most one caller sends SIGTERM for it.
  pid_t pid = backup::RUNNING.exchange(0);
  if (pid > 0) ::kill(pid, SIGTERM);
  // Previews and terminals stop in parallel; both are joined before the flush.
  std::thread previews([] { preview::stop_all(); });
  std::thread terminals([] { cli_terminal::stop_all(); });
  previews.join();
  terminals.join();
  // The newest live.json and closed.json snapshots must reach the disk before the exit.
  sessions::flush();
}

namespace {

[[noreturn]] void quick_exit(int status) {
  // Static destructors must not run under live threads.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

void startup_task(const web::CtxPtr& ctx, const std::string& hooks_path, bool auto_on) {
  // sessions::start must run first: the engine is locked just below and an empty one throws. AUTO
  // is stored before the assignment thread starts.
  sessions::start(ctx, hooks_path);
  assign::AUTO.store(auto_on, std::memory_order_release);
  auto channel = chan::make<assign::Event>();
  // When set_tx returns false, neither the idle hook nor the assignment thread is installed.
  if (assign::set_tx(channel)) {
    {
      auto engine = sessions::ENGINE.lock();
      if (!*engine) throw std::runtime_error("sessions::start ran");
      (*engine)->live.on_idle = [](const json::Value& live) { assign::turn_ended(live); };
    }
    std::thread([channel, ctx, auto_on] { assign::run(channel, ctx, auto_on); }).detach();
  }
  // Backups are scheduled only in automatic mode.
  if (auto_on) backup::schedule(ctx->state_dir);
}

void serve(int listener, std::uint16_t port, bool auto_on, const std::string& hooks_path, const web::CtxPtr& ctx,
           const sigset_t& signals) {
  // Signal task: the first SIGTERM or SIGINT stops the core; later ones are not acted upon.
  std::thread([signals] {
    int sig = 0;
    // sigwait is retried until it succeeds; the stop sequence runs on the pool, its exceptions are
    // swallowed, and the exit status is 0 whatever happened.
    while (sigwait(&signals, &sig) != 0) {
    }
    auto done = pool::submit([] { stop_sequence(); });
    try {
      done.get();
    } catch (...) {
    }
    quick_exit(0);
  }).detach();

  http_server::Server server(listener, [ctx](http_server::Request& req) { return routes::handle(ctx, req); });

  std::printf("tev-server \u00b7 listening on 127.0.0.1:%u\n", static_cast<unsigned>(port));
  std::fflush(stdout);

  // The ledger committer starts before the start-up task and reads settings through this module's
  // setting lookup.
  ledger_commit::start(ctx, [](std::string_view name) { return setting(name); });
  try {
    // get() blocks until the start-up task ends, so the monitor and ticks start after the sessions
    // exist; a failure is only reported and serving goes on.
    pool::submit([&] { startup_task(ctx, hooks_path, auto_on); }).get();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tev-server: start-up task failed: %s\n", e.what());
  } catch (...) {
  }
  monitor::start(ctx);
  preview::start_tick();
  cli_terminal::start_tick();

  // When run returns, main goes on with stop_sequence.
  server.run(2);
}

// Listens on loopback only with a backlog of 1024; SO_REUSEADDR lets a restarted core bind while
// old connections linger. Any failure ends the process through fail_start.
int bind_listener(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail_start(fmt::format("cannot listen on 127.0.0.1:{}: {}", port, oserror::text(errno)));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1024) != 0) {
    int e = errno;
    ::close(fd);
    fail_start(fmt::format("cannot listen on 127.0.0.1:{}: {}", port, oserror::text(e)));
  }
  // Port 0 asks the system for a free port: everything after this uses the real one.
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Drops the program name; argc 0 gives an empty list, which serves.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!args.empty() && args[0] != "serve") {
    int status = tev_cli::run(args);
    quick_exit(status);
  }

  // Block the stop signals before any thread exists, so only the signal task receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // The default port is 8790; TEV_PORT=0 lets bind_listener pick a free one.
  auto port = parse_port(setting("TEV_PORT").value_or("8790"));
  if (!port) fail_start("TEV_PORT is not a port number");
  const std::string state = state_dir();
  const std::string web_dist = setting("TEV_WEB_DIST").value_or(util::data_path("web/dist"));
  // Binding comes before startup::write, so the hooks receive the real port even when the system
  // chose it.
  int listener = bind_listener(*port);
  const bool auto_on = auto_mode();
  claude_account::open(state);
  preview::load(state);
  cli_terminal::load(state);

  auto token = cli::load_token(state);
  if (!token) fail_start(token.error());
  // An empty token is allowed but warned about.
  if (token->empty())
    std::fprintf(stderr, "tev-server: the token file %s/token is empty: every request will be refused\n",
                 state.c_str());

  auto exe = util::exe_path();
  if (!exe) fail_start(fmt::format("cannot find the tev-server binary: {}", oserror::text(errno)));

  auto hooks_path = startup::write(state, *port, *token, *exe);
  if (!hooks_path) fail_start(hooks_path.error());

  std::shared_ptr<web::RouteLog> route_log;
  // Taken from the process environment only, never from `.env`; the 0666 mode is still reduced by
  // the umask.
  if (auto path = env_text("TEV_SERVER_ROUTE_LOG"); path && !path->empty()) {
    int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) fail_start(fmt::format("cannot open {}: {}", *path, oserror::text(errno)));
    route_log = std::make_shared<web::RouteLog>();
    route_log->fd = fd;
  }

  index_db::open(state);
  quota::open(state);

  auto ctx = std::make_shared<web::Ctx>();
  ctx->state_dir = state;
  ctx->token = *token;
  ctx->web_dist = web_dist;
  ctx->hosts = web::allowed_hosts();
  ctx->route_log = std::move(route_log);
  ctx->user = setting("TEV_USER").value_or("user");
  web::CtxPtr shared = std::move(ctx);

  serve(listener, *port, auto_on, *hooks_path, shared, signals);
  stop_sequence();
  quick_exit(0);
}

}  // namespace app
