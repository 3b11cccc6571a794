/*
 * Learns which models and effort levels the two agent programs offer. For each one it runs the
 * program as a child that speaks JSON lines over pipes, caches the resulting lists in
 * "session-kind.json" of the state directory, and uses them to check session settings. KindStore
 * owns that file and the per-kind background reads: `ensure` starts a detached `list_reader`,
 * which saves the list, clears the kind from `reading_` and wakes waiters on `read_done_`.
 * `snapshot` joins the file with the read state into one row per kind, which `row_of`,
 * `efforts_of` and the `check_*` helpers query. `reconfig` changes a live session over its control
 * channel, by restarting its agent on the same session id, or by scheduling the change for
 * `apply_pending`.
 */
#include "kinds/session_kind.hpp"

#include "base/proc.hpp"
#include "base/utf8.hpp"
#include "engine/sessions.hpp"
#include "frame/util.hpp"
#include "housekeeping/claude_account.hpp"
#include "ledger/ledger_write.hpp"
#include "monitor/monitor.hpp"
#include "proposals/proposals.hpp"
#include "transcripts/transcripts.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

extern char** environ;

namespace session_kind {

namespace {

using Clock = std::chrono::steady_clock;

// Limits are copied out whole under this mutex, so a reader thread always works with one
// consistent set even if `set_limits` runs meanwhile.
std::mutex LIMITS_MU;
Limits LIMITS;

using transcripts::member;
using transcripts::truthy;

// This is false for a null pointer and for any non-string value, so callers need no separate
// presence check.
bool is_text(const json::Value* v, std::string_view text) {
  return v && v->is_string() && v->get_ref<const std::string&>() == text;
}

bool is_true(const json::Value* v) { return v && v->is_boolean() && v->get<bool>(); }

std::string text_or_empty(const json::Value* v) {
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// A request value as text: absent or null give "", a text stays, others their String().
std::string as_text(const json::Value* v) { return v ? transcripts::js_string(*v) : std::string(); }

// Non-string entries are dropped, while order and duplicates are kept. A missing or non-array
// value gives an empty list.
std::vector<std::string> texts_of(const json::Value* list) {
  std::vector<std::string> out;
  if (!list || !list->is_array()) return out;
  for (const auto& e : *list)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  for (const auto& e : list)
    if (e == s) return true;
  return false;
}

// Any kind other than "vono" is reported as Claude Code.
std::string display_name(std::string_view kind) { return kind == "vono" ? "Vono" : "Claude Code"; }

// Resetting to -1 makes a second call a no-op, which `stop_app` and the move operations rely on.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reaps the child; after the grace its whole process group is killed.
void reap(pid_t pid, const Limits& l) {
  if (pid <= 0) return;
  int status = 0;
  // This polls without blocking up to stop_checks times, sleeping stop_step between polls. The
  // grace period is therefore about their product, for example 20 checks of 100 ms give about 2 s.
  // An error other than EINTR, such as ECHILD after someone else reaped the child, ends the wait
  // early.
  for (int i = 0; i < l.stop_checks; ++i) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    std::this_thread::sleep_for(l.stop_step);
  }
  // The child was started in its own process group, so the whole group is killed, then the pid
  // itself. A blocking wait then collects the exit status.
  proc::kill_group(pid, SIGKILL);
  proc::kill_pid(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Gives the id of the first saved model of this kind that is marked primary. The search stops at
// that first primary one even when its id is not a string. `ensure` passes the result to
// `read_vono` so it can skip its probing child.
std::optional<std::string> reader_hint(const json::Value& file, std::string_view kind) {
  const json::Value* saved = member(file, kind);
  if (!truthy(saved)) return std::nullopt;
  const json::Value* models = member(*saved, "models");
  if (!models || !models->is_array()) return std::nullopt;
  for (const auto& m : *models)
    if (truthy(member(m, "primary"))) {
      const json::Value* id = member(m, "id");
      if (id && id->is_string()) return id->get<std::string>();
      return std::nullopt;
    }
  return std::nullopt;
}

std::int64_t whole_ms_now() { return util::now_ms(); }

std::mutex STORE_MU;
// This is the process-wide store. `store` creates it lazily and `install` can replace it.
std::shared_ptr<KindStore> STORE;

}  // namespace

Limits limits() {
  std::lock_guard lk(LIMITS_MU);
  return LIMITS;
}

void set_limits(const Limits& l) {
  std::lock_guard lk(LIMITS_MU);
  LIMITS = l;
}

// ---------------------------------------------------------------------------------------
// Children

Child::Child(Child&& o) noexcept : pid_(o.pid_), in_(o.in_), out_(o.out_) { o.pid_ = o.in_ = o.out_ = -1; }

// The child this object already holds is stopped first, so it is not leaked when another is moved
// in. Self-assignment is a no-op.
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    stop_app(*this);
    pid_ = o.pid_;
    in_ = o.in_;
    out_ = o.out_;
    o.pid_ = o.in_ = o.out_ = -1;
  }
  return *this;
}

Child::~Child() { stop_app(*this); }

// A newline is appended, and partial writes are continued and EINTR retried. Any other error or a
// zero-byte write drops the rest of the line silently. After `stop_app` closed stdin nothing is
// written.
void Child::write_line(std::string_view line) {
  if (in_ < 0) return;
  std::string text(line);
  text.push_back('\n');
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t w = ::write(in_, text.data() + off, text.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    off += static_cast<std::size_t>(w);
  }
}

std::expected<Child, std::string> spawn_app(const std::string& command, const std::vector<std::string>& args,
                                            const std::string& cwd, const EnvList& env) {
  int in[2], out[2];
  // Both pipes are close-on-exec, so other children spawned meanwhile do not inherit them. The
  // child gets its ends through SpawnOptions.
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(in[0]);
    ::close(in[1]);
    return std::unexpected(std::string(std::strerror(e)));
  }
  // The environment is cleared and only the given pairs are set. A new process group lets
  // `stop_app` and `reap` signal the agent together with anything it started.
  proc::SpawnOptions so;
  so.cwd = cwd;
  so.env.clear = true;
  for (const auto& [name, value] : env) so.env.set(name, value);
  so.stdin_fd = in[0];
  so.stdout_fd = out[1];
  so.stderr_fd = -1;
  so.new_group = true;
  std::vector<std::string> argv{command};
  argv.insert(argv.end(), args.begin(), args.end());
  auto pid = proc::spawn(argv, so);
  ::close(in[0]);
  ::close(out[1]);
  if (!pid) {
    ::close(in[1]);
    ::close(out[0]);
    // A missing program gets a message shaped by whether a path or a bare name was given. For
    // example, "claude" not found gives `Executable not found in $PATH: "claude"`.
    if (pid.error() == ENOENT) {
      if (command.find('/') != std::string::npos)
        return std::unexpected(fmt::format("ENOENT: no such file or directory, posix_spawn '{}'", command));
      return std::unexpected(fmt::format("Executable not found in $PATH: \"{}\"", command));
    }
    return std::unexpected(std::string(std::strerror(pid.error())));
  }
  return Child(*pid, in[1], out[0]);
}

// Closing the channel tells the reader thread to stop: its loop ends as soon as a send returns
// false.
Lines::~Lines() {
  if (ch_) ch_->close();
}

// Queued values are taken first, so lines that already arrived are returned even past the deadline
// or after the channel closed. The loop repeats because a timed wait can return empty early, for
// example when woken by a close. The result is nullopt once the deadline has passed or the channel
// is closed and empty.
std::optional<json::Value> Lines::recv_until(Clock::time_point deadline) {
  if (!ch_) return std::nullopt;
  for (;;) {
    if (auto v = ch_->try_recv()) return v;
    auto now = Clock::now();
    if (now >= deadline || ch_->closed()) return std::nullopt;
    if (auto v = ch_->recv_for(deadline - now)) return v;
  }
}

// A closed channel still counts as open while values wait in it.
bool Lines::closed() const { return !ch_ || (ch_->closed() && ch_->size() == 0); }

// Takes over the child's stdout, setting out_ to -1 so `stop_app` will not close it. A detached
// thread then reads 8 KiB chunks and sends one parsed JSON value per newline-ended line. Lines
// that do not parse are dropped. For example, a chunk `{"a":1}\n{"b"` delivers the first object
// and keeps `{"b"` until the rest arrives. The thread itself closes the descriptor and the
// channel.
Lines json_lines(Child& child) {
  auto ch = chan::make<json::Value>();
  int fd = child.out_;
  child.out_ = -1;
  if (fd < 0) {
    ch->close();
    return Lines(ch);
  }
  auto body = [ch, fd]() mutable {
    try {
      std::string pending;
      char buf[8192];
      bool open = true;
      auto deliver = [&](std::string_view line) {
        if (auto v = json::parse(line)) open = ch->send(std::move(*v));
      };
      while (open) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        pending.append(buf, static_cast<std::size_t>(r));
        std::size_t start = 0;
        for (;;) {
          auto nl = pending.find('\n', start);
          if (nl == std::string::npos || !open) break;
          deliver(std::string_view(pending).substr(start, nl - start));
          start = nl + 1;
        }
        pending.erase(0, start);
      }
      // A last line without a newline is still delivered at end of output.
      if (open && !pending.empty()) deliver(pending);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tev-server: model list output reader: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "tev-server: model list output reader failed\n");
    }
    ::close(fd);
    ch->close();
  };
  try {
    std::thread(body).detach();
  } catch (const std::exception&) {
    ::close(fd);
    ch->close();
  }
  return Lines(ch);
}

// Sends one JSON-RPC request whose id is the incremented counter. It then waits up to
// limits().answer for a message with that same integer id, skipping notifications and replies to
// other ids. It returns that message's "result", or null when no reply came in time or the reply
// had no result.
json::Value ask_vono(std::int32_t& counter, Lines& lines, Child& child, std::string_view method,
                     const json::Value& params) {
  ++counter;
  json::Value req = json::Value::object();
  req["jsonrpc"] = "2.0";
  req["id"] = counter;
  req["method"] = std::string(method);
  req["params"] = params;
  child.write_line(json::compact(req));
  const auto deadline = Clock::now() + limits().answer;
  while (auto v = lines.recv_until(deadline)) {
    const json::Value* id = member(*v, "id");
    if (!id || !id->is_number_integer() || id->get<std::int64_t>() != counter) continue;
    const json::Value* result = member(*v, "result");
    return result ? *result : json::Value(nullptr);
  }
  return nullptr;
}

// Stdin is closed first so the child sees end of input, then SIGTERM goes to the group and the
// pid. The fields are cleared before any signal, so the destructor or a second call finds nothing
// to stop. Reaping and closing stdout happen on a detached thread, so the caller never waits out
// the grace period.
void stop_app(Child& child) {
  close_fd(child.in_);
  const pid_t pid = child.pid_;
  int out = child.out_;
  child.pid_ = -1;
  child.out_ = -1;
  if (pid <= 0) {
    close_fd(out);
    return;
  }
  proc::kill_group(pid, SIGTERM);
  proc::kill_pid(pid, SIGTERM);
  const Limits l = limits();
  try {
    std::thread([pid, out, l]() mutable {
      reap(pid, l);
      close_fd(out);
    }).detach();
  } catch (const std::exception&) {
    // No thread for the reaper: kill at once rather than leave the child behind.
    proc::kill_group(pid, SIGKILL);
    proc::kill_pid(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close_fd(out);
  }
}

// Entries without '=' are skipped, and the split is at the first '='. For example, "A=b=c" gives
// name "A" and value "b=c".
EnvList process_env() {
  EnvList out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return out;
}

// This is the environment for Claude Code children: this process's own, minus the variables
// removed below, then passed through `claude_account::apply_env`.
EnvList claude_env() {
  EnvList env = process_env();
  // A core started inside an agent session must not pass that session's identity on.
  std::erase_if(env, [](const auto& kv) {
    return kv.first == "CLAUDECODE" || kv.first == "ANTHROPIC_API_KEY" || kv.first.starts_with("CLAUDE_CODE_");
  });
  return claude_account::apply_env(std::move(env));
}

// ---------------------------------------------------------------------------------------
// Model rows

std::optional<json::Value> claude_row(const json::Value& m) {
  const json::Value* value = member(m, "value");
  // Entries whose "value" fails `model_id_ok` are dropped.
  if (!value || !value->is_string() || !sessions::model_id_ok(value->get_ref<const std::string&>())) return std::nullopt;
  const std::string id = value->get<std::string>();
  const json::Value* name = member(m, "displayName");
  json::Value row = json::Value::object();
  row["id"] = id;
  // The display name falls back to the id.
  row["name"] = name && name->is_string() ? name->get<std::string>() : id;
  json::Value efforts = json::Value::array();
  for (auto& e : texts_of(member(m, "supportedEffortLevels"))) efforts.push_back(std::move(e));
  row["efforts"] = std::move(efforts);
  // Short ids count as primary and full ids do not. For example, "sonnet" is primary and
  // "claude-sonnet-4-5" is not.
  row["primary"] = !id.starts_with("claude-");
  if (id == "default") row["isDefault"] = true;
  const json::Value* resolved = member(m, "resolvedModel");
  // "alias" is set only when the app resolves the id to a different model, which lets `row_of`
  // match either name.
  if (resolved && resolved->is_string() && resolved->get_ref<const std::string&>() != id)
    row["alias"] = resolved->get<std::string>();
  return row;
}

// Removes a leading "vono-", splits the rest at '-', upper-cases the first code point of each
// piece in the root locale and joins the pieces with spaces. For example, "vono-fast-mini" gives
// "Fast Mini". An empty piece still adds its space, so "a--b" gives "A  B".
std::string vono_name(std::string_view id) {
  std::string_view rest = id.size() >= 5 && id.starts_with("vono-") ? id.substr(5) : id;
  std::string out;
  std::size_t start = 0;
  for (;;) {
    auto dash = rest.find('-', start);
    std::string_view piece = rest.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    if (start > 0) out.push_back(' ');
    if (!piece.empty()) {
      std::size_t pos = 0;
      char32_t first = utf8::next(piece, pos);
      icu::UnicodeString u;
      u.append(static_cast<UChar32>(first));
      u.toUpper(icu::Locale::getRoot());
      std::string upper;
      u.toUTF8String(upper);
      out += upper;
      out += piece.substr(pos);
    }
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  return out;
}

std::optional<json::Value> vono_row(const json::Value& m) {
  const json::Value* model_id = member(m, "modelId");
  if (!model_id || !model_id->is_string() || !sessions::model_id_ok(model_id->get_ref<const std::string&>()))
    return std::nullopt;
  const std::string id = model_id->get<std::string>();
  json::Value row = json::Value::object();
  row["id"] = id;
  row["name"] = vono_name(id);
  json::Value efforts = json::Value::array();
  for (auto& e : texts_of(member(m, "variants"))) efforts.push_back(std::move(e));
  row["efforts"] = std::move(efforts);
  // Every accepted entry is primary, and isDefault is set only when the app marks it so.
  row["primary"] = true;
  if (is_true(member(m, "isDefault"))) row["isDefault"] = true;
  return row;
}

// ---------------------------------------------------------------------------------------
// The readers

std::expected<json::Value, std::string> read_claude(const std::string& command, const std::string& state_dir) {
  // The child is started in the state directory and answers control requests as stream JSON. Its
  // stderr is not read.
  auto child = spawn_app(command,
                         {"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
                          "--no-session-persistence", "--setting-sources", "project"},
                         state_dir, claude_env());
  if (!child) return std::unexpected(child.error());
  Lines lines = json_lines(*child);
  json::Value req = json::Value::object();
  req["type"] = "control_request";
  req["request_id"] = "tev-model";
  // The initialize answer carries the model list. The fixed request id "tev-model" is what the
  // loop below matches.
  req["request"] = json::Value{{"subtype", "initialize"}};
  child->write_line(json::compact(req));

  std::optional<json::Value> answer;
  const auto deadline = Clock::now() + limits().answer;
  while (auto v = lines.recv_until(deadline)) {
    // Other output lines, such as system messages, are skipped until the matching control_response
    // arrives or the answer limit passes.
    if (!is_text(member(*v, "type"), "control_response")) continue;
    const json::Value* response = member(*v, "response");
    if (!response || !is_text(member(*response, "request_id"), "tev-model")) continue;
    const json::Value* inner = member(*response, "response");
    answer = inner ? *inner : json::Value(nullptr);
    break;
  }
  // The child is stopped before the answer is used, so it is stopped on every path, including
  // timeouts.
  stop_app(*child);

  if (!answer || answer->is_null()) return std::unexpected(std::string("Claude Code did not answer initialize"));
  json::Value rows = json::Value::array();
  const json::Value* models = member(*answer, "models");
  if (models && models->is_array())
    for (const auto& m : *models)
      if (auto row = claude_row(m)) rows.push_back(std::move(*row));
  // An answer whose entries all fail `claude_row` counts as a failure, just like no answer.
  if (rows.empty()) return std::unexpected(std::string("Claude Code returned no model list"));
  return rows;
}

std::expected<std::optional<json::Value>, std::string> read_vono(const std::string& command,
                                                                const std::string& state_dir,
                                                                const std::optional<std::string>& given_hint) {
  // The app's data goes under "vono-doc" in the state directory. XDG_DATA_HOME points there and
  // auto update is turned off, replacing any inherited values.
  const std::string data = state_dir + "/vono-doc";
  std::error_code ec;
  std::filesystem::create_directories(data, ec);
  if (ec) return std::unexpected(ledger_write::io_error(ec, "mkdir", data));

  EnvList env = process_env();
  std::erase_if(env, [](const auto& kv) { return kv.first == "XDG_DATA_HOME" || kv.first == "VONO_NO_AUTO_UPDATE"; });
  env.emplace_back("XDG_DATA_HOME", utf8::lossy(data));
  env.emplace_back("VONO_NO_AUTO_UPDATE", "1");

  const std::vector<std::string> base{"serve", "--provider", "meta", "--contributor-mode", "off", "-c",
                                      fmt::format("managed_hooks_path=\"{}\"", utf8::lossy(data + "/no-hooks.json"))};
  const json::Value init_params = json::Value{{"clientInfo", {{"name", "tev"}, {"version", "0"}}},
                                              {"capabilities", json::Value::object()}};
  // Sends initialize, ignoring its answer, then the "initialized" notification, which has no id
  // and expects no reply.
  auto handshake = [&](Child& child, Lines& lines, std::int32_t& counter) {
    ask_vono(counter, lines, child, "initialize", init_params);
    json::Value note = json::Value::object();
    note["jsonrpc"] = "2.0";
    note["method"] = "initialized";
    note["params"] = json::Value::object();
    child.write_line(json::compact(note));
  };

  std::optional<std::string> hint = given_hint;
  // Without a hint, a first child started without --model is asked "model/list" once, and the
  // first modelId becomes the hint. If it names none, the result is an empty optional rather than
  // an error.
  if (!hint) {
    auto child = spawn_app(command, base, data, env);
    if (!child) return std::unexpected(child.error());
    Lines lines = json_lines(*child);
    std::int32_t counter = 0;
    handshake(*child, lines, counter);
    json::Value result = ask_vono(counter, lines, *child, "model/list", json::Value::object());
    const json::Value* models = member(result, "models");
    if (models && models->is_array() && !models->empty()) {
      const json::Value* first = member((*models)[0], "modelId");
      if (first && first->is_string()) hint = first->get<std::string>();
    }
    stop_app(*child);
    if (!hint) return std::optional<json::Value>();
  }

  std::vector<std::string> args = base;
  args.push_back("--model");
  args.push_back(*hint);
  // The second child runs with --model set to the hint. The list is asked again until it comes
  // from "providerCatalog".
  auto child = spawn_app(command, args, data, env);
  if (!child) return std::unexpected(child.error());
  Lines lines = json_lines(*child);
  std::int32_t counter = 0;
  handshake(*child, lines, counter);
  const Limits l = limits();
  const auto deadline = Clock::now() + l.catalog;
  std::optional<json::Value> outcome;
  for (;;) {
    json::Value result = ask_vono(counter, lines, *child, "model/list", json::Value::object());
    const json::Value* models = member(result, "models");
    // A list from another source, or one whose entries all fail `vono_row`, triggers another ask
    // after l.retry. This continues until the catalog deadline passes.
    if (models && models->is_array() && !models->empty() && is_text(member(result, "source"), "providerCatalog")) {
      json::Value rows = json::Value::array();
      for (const auto& m : *models)
        if (auto row = vono_row(m)) rows.push_back(std::move(*row));
      if (!rows.empty()) {
        outcome = std::move(rows);
        break;
      }
    }
    // A child whose output ended never answers again.
    if (Clock::now() >= deadline || lines.closed()) break;
    std::this_thread::sleep_for(l.retry);
  }
  stop_app(*child);
  // An empty outcome means no full catalog arrived. `list_reader` turns that into a "has not
  // returned a full list yet" reason.
  return outcome;
}

// ---------------------------------------------------------------------------------------
// The store

KindStore::KindStore(std::string state_dir) : dir(std::move(state_dir)), path(dir + "/session-kind.json") {}

std::shared_ptr<KindStore> KindStore::make(std::string state_dir) {
  std::string claude = "claude";
  // When claude is not found on PATH, the bare name is kept for the spawn to search.
  if (auto found = util::find_on_path("claude")) claude = utf8::lossy(*found);
  std::optional<std::string> vono;
  const char* env = std::getenv("TEV_VONO");
  // A non-empty, valid UTF-8 TEV_VONO wins over PATH. With neither, vono stays unset, and rows
  // report it as not installed.
  if (env && *env && utf8::valid(env))
    vono = std::string(env);
  else if (auto found = util::find_on_path("vono"))
    vono = utf8::lossy(*found);
  return make(std::move(state_dir), std::move(claude), std::move(vono));
}

std::shared_ptr<KindStore> KindStore::make(std::string state_dir, std::string claude, std::optional<std::string> vono) {
  auto s = std::make_shared<KindStore>(std::move(state_dir));
  s->claude = std::move(claude);
  s->vono = std::move(vono);
  return s;
}

// Each call reads and parses the file again, and a missing or broken file gives an empty object.
// `list_reader` and the route writers hold reads_ around their read, change and `write`, so their
// updates do not overwrite each other.
json::Value KindStore::data() const {
  auto text = store::read_text(path);
  if (!text) return json::Value::object();
  auto v = json::parse(*text);
  if (!v || !v->is_object()) return json::Value::object();
  json::Value obj = std::move(*v);
  // Older files carry Vietnamese names; the next write keeps only the English ones.
  proposals::move_key(obj, "vono_bat", "vono_on");
  for (const char* kind : {"claude", "vono"}) {
    auto it = obj.find(kind);
    if (it == obj.end() || !it->is_object()) continue;
    auto models = it->find("models");
    if (models == it->end() || !models->is_array()) continue;
    for (auto& m : *models) {
      if (!m.is_object()) continue;
      proposals::move_key(m, "chinh", "primary");
      proposals::move_key(m, "macDinh", "isDefault");
      proposals::move_key(m, "ten", "name");
    }
  }
  if (auto it = obj.find("defaults"); it != obj.end() && it->is_object()) {
    proposals::move_key(*it, "loai", "kind");
    proposals::move_key(*it, "quyen", "permission");
  }
  return obj;
}

std::expected<void, std::string> KindStore::write(const json::Value& object) const {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ledger_write::io_error(ec, "mkdir", dir));
  // The text goes to a temporary file named with this process id and is then renamed over the
  // store. Readers therefore see either the old file or the new one.
  const std::string tmp = fmt::format("{}.tmp-{}", path, ::getpid());
  const std::string text = ledger_write::pretty(object, 2) + "\n";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(ledger_write::io_error(errno, "open", tmp));
  // A temporary file left by an earlier run may carry another mode.
  ::fchmod(fd, 0600);
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A write that returns zero bytes without an errno is reported as EIO.
      int e = w < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(ledger_write::io_error(e, "open", tmp));
    }
    off += static_cast<std::size_t>(w);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(ledger_write::io_error(errno, "rename", tmp));
  return {};
}

// A model or effort that fails its check becomes "", so callers only ever see valid values or
// nothing.
json::Value read_machine(const json::Value& stored) {
  std::string model = text_or_empty(member(stored, "model"));
  std::string effort = text_or_empty(member(stored, "effort"));
  json::Value out = json::Value::object();
  out["model"] = sessions::model_id_ok(model) ? model : std::string();
  out["effort"] = sessions::effort_ok(effort) ? effort : std::string();
  return out;
}

// Normalises the saved defaults. The kind must be "claude" or "vono" and the permission "bypass",
// "auto" or "ask", otherwise "". The contributor flag is false unless it is stored as a boolean.
json::Value KindStore::machine_defaults() const {
  json::Value file = data();
  const json::Value* d = member(file, "defaults");
  const json::Value empty = json::Value::object();
  const json::Value& def = d && d->is_object() ? *d : empty;
  std::string kind = text_or_empty(member(def, "kind"));
  std::string permission = text_or_empty(member(def, "permission"));
  const json::Value* contributor = member(def, "contributor");
  json::Value out = json::Value::object();
  out["kind"] = kind == "vono" || kind == "claude" ? kind : std::string();
  out["permission"] = permission == "bypass" || permission == "auto" || permission == "ask" ? permission : std::string();
  out["contributor"] = contributor && contributor->is_boolean() ? contributor->get<bool>() : false;
  const json::Value* c = member(def, "claude");
  const json::Value* v = member(def, "vono");
  out["claude"] = read_machine(c ? *c : empty);
  out["vono"] = read_machine(v ? *v : empty);
  return out;
}

std::unique_lock<std::mutex> KindStore::lock_reads() { return std::unique_lock(reads_); }

// View-only mode never reads. Vono is read only when installed and switched on. Unless force is
// set, a saved list younger than FRESH_MS is kept: for example, one saved 1000 ms ago is reused
// when FRESH_MS is larger.
void KindStore::ensure(std::string_view kind_view, bool force, bool wait) {
  if (monitor::view_only()) return;
  const std::string kind(kind_view);
  json::Value file = data();
  if (kind == "vono" && (!vono || !is_true(member(file, "vono_on")))) return;
  const json::Value* saved = member(file, kind);
  if (truthy(saved) && !force) {
    const json::Value* at = member(*saved, "at");
    if (at && at->is_number() && static_cast<double>(whole_ms_now()) - at->get<double>() < FRESH_MS) return;
  }
  std::unique_lock lk(reads_);
  // At most one reader runs per kind. A second caller finds the kind in reading_ and only joins
  // the wait.
  if (!reading_.contains(kind)) {
    reading_.insert(kind);
    std::optional<std::string> hint = reader_hint(file, kind);
    try {
      std::thread([self = shared_from_this(), kind, hint] { self->list_reader(kind, hint); }).detach();
    } catch (const std::exception& e) {
      // A failed thread start is recorded as the kind's reason, and waiters are woken so none
      // waits on a read that never began.
      reading_.erase(kind);
      errors_[kind] = e.what();
      read_done_.notify_all();
    }
  }
  if (wait && reading_.contains(kind)) {
    // waiting_ counts the callers blocked here, which `waiting` reports. The wait ends when
    // `list_reader` removes the kind from reading_.
    ++waiting_[kind];
    read_done_.wait(lk, [&] { return !reading_.contains(kind); });
    --waiting_[kind];
  }
}

std::size_t KindStore::waiting(std::string_view kind) {
  std::lock_guard lk(reads_);
  auto it = waiting_.find(std::string(kind));
  return it == waiting_.end() ? 0 : it->second;
}

void KindStore::list_reader(const std::string& kind, const std::optional<std::string>& hint) {
  // The read runs without reads_ held. An exception leaves the empty outcome, which is reported as
  // "has not returned a full list yet".
  std::expected<std::optional<json::Value>, std::string> outcome = std::optional<json::Value>();
  try {
    if (kind == "vono") {
      if (vono) outcome = read_vono(*vono, dir, hint);
    } else {
      auto r = read_claude(claude, dir);
      if (r)
        outcome = std::optional<json::Value>(std::move(*r));
      else
        outcome = std::unexpected(r.error());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tev-server: model list of %s: %s\n", kind.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "tev-server: model list of %s failed\n", kind.c_str());
  }
  std::lock_guard lk(reads_);
  try {
    if (!outcome) {
      errors_[kind] = outcome.error();
    } else if (*outcome && outcome->value().is_array() && !outcome->value().empty()) {
      json::Value file = data();
      json::Value saved = json::Value::object();
      saved["models"] = std::move(outcome->value());
      saved["at"] = whole_ms_now();
      file[kind] = std::move(saved);
      errors_.erase(kind);
      if (auto w = write(file); !w) errors_[kind] = w.error();
    } else {
      errors_[kind] = fmt::format("{} has not returned a full list yet", display_name(kind));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tev-server: model list of %s: %s\n", kind.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "tev-server: model list of %s failed\n", kind.c_str());
  }
  // This always runs, after errors and exceptions too, so waiters in `ensure` never block forever.
  reading_.erase(kind);
  read_done_.notify_all();
}

// Must run with reads_ held, as `snapshot` does, because it reads errors_ and reading_. Claude
// Code is always installed and enabled, and vono needs both the command and vono_on.
json::Value KindStore::row(const json::Value& file, std::string_view kind) const {
  const bool is_vono = kind == "vono";
  const bool installed = !is_vono || vono.has_value();
  const bool enabled = !is_vono || (vono.has_value() && is_true(member(file, "vono_on")));
  const json::Value* saved = member(file, kind);
  const bool has_saved = truthy(saved);
  auto err = errors_.find(std::string(kind));
  const std::string reason = err == errors_.end() ? std::string() : err->second;
  const json::Value* models = has_saved ? member(*saved, "models") : nullptr;
  const json::Value* at = has_saved ? member(*saved, "at") : nullptr;
  std::string source;
  // Source tells whether a saved list exists and whether the last read failed. A saved list gives
  // "app" with no error and "cached" with one. No saved list gives "not_read" with no error and
  // "unreadable" with one.
  if (has_saved)
    source = reason.empty() ? "app" : "cached";
  else
    source = reason.empty() ? "not_read" : "unreadable";
  json::Value r = json::Value::object();
  r["kind"] = std::string(kind);
  r["installed"] = installed;
  r["enabled"] = enabled;
  r["canRun"] = enabled;
  r["models"] = models && !models->is_null() ? *models : json::Value::array();
  r["source"] = source;
  r["reason"] = reason;
  r["at"] = at && !at->is_null() ? *at : json::Value(0);
  r["isReading"] = reading_.contains(std::string(kind));
  // Only vono rows have a default effort, used by `effort_for_model`.
  r["defaultEffort"] = is_vono ? "low" : "";
  return r;
}

json::Value KindStore::snapshot() {
  json::Value file = data();
  std::lock_guard lk(reads_);
  json::Value out = json::Value::object();
  out["claude"] = row(file, "claude");
  out["vono"] = row(file, "vono");
  return out;
}

std::shared_ptr<KindStore> store(const std::string& state_dir) {
  std::lock_guard lk(STORE_MU);
  // The first call's state_dir decides. Later calls get the same store whatever directory they
  // pass.
  if (!STORE) STORE = KindStore::make(state_dir);
  return STORE;
}

void install(std::shared_ptr<KindStore> s) {
  std::lock_guard lk(STORE_MU);
  STORE = std::move(s);
}

// ---------------------------------------------------------------------------------------
// Rows of the snapshot

const json::Value* row_of(const json::Value& row, std::string_view model) {
  const json::Value* models = member(row, "models");
  if (!models || !models->is_array()) return nullptr;
  for (const auto& m : *models)
    if (is_text(member(m, "id"), model) || is_text(member(m, "alias"), model)) return &m;
  return nullptr;
}

// An empty model means the entry marked isDefault. An unknown model, or a row without one, gives
// an empty list.
std::vector<std::string> efforts_of(const json::Value& row, std::string_view model) {
  const json::Value* found = nullptr;
  if (!model.empty()) {
    found = row_of(row, model);
  } else if (const json::Value* models = member(row, "models"); models && models->is_array()) {
    for (const auto& m : *models)
      if (truthy(member(m, "isDefault"))) {
        found = &m;
        break;
      }
  }
  return found ? texts_of(member(*found, "efforts")) : std::vector<std::string>{};
}

// An empty model always passes, since it means Default. With a list present, the model must be in
// it. Without one, the message carries the row's reason. For example: "Couldn't read the model
// list from Claude Code: no answer. Pick Default and open again."
std::optional<std::string> check_model(const json::Value& row, std::string_view model) {
  if (model.empty()) return std::nullopt;
  const std::string name = is_text(member(row, "kind"), "vono") ? "Vono" : "Claude Code";
  const json::Value* models = member(row, "models");
  if (models && models->is_array() && !models->empty()) {
    if (row_of(row, model)) return std::nullopt;
    return fmt::format("Model {} isn't in the list {} provides.", model, name);
  }
  const std::string reason = text_or_empty(member(row, "reason"));
  return fmt::format("Couldn't read the model list from {}{}. Pick Default and open again.", name,
                     reason.empty() ? std::string() : ": " + reason);
}

std::optional<std::string> check_effort(const json::Value& row, std::string_view model, std::string_view effort) {
  // An empty effort always passes. Otherwise the effort must be listed, so a model with no listed
  // efforts refuses every non-empty effort.
  if (effort.empty() || contains(efforts_of(row, model), effort)) return std::nullopt;
  return fmt::format("Model {} has no effort {}.", model.empty() ? std::string_view("default") : model, effort);
}

// Gives wanted when listed, else the row's default effort when listed, else "". For example, with
// efforts ["low","high"] and wanted "medium", a vono row gives "low" and a Claude Code row gives
// "".
std::string effort_for_model(const json::Value& row, std::string_view model, std::string_view wanted) {
  auto efforts = efforts_of(row, model);
  if (contains(efforts, wanted)) return std::string(wanted);
  const json::Value* def = member(row, "defaultEffort");
  if (def && def->is_string() && contains(efforts, def->get_ref<const std::string&>())) return def->get<std::string>();
  return {};
}

std::optional<std::string> effort_on_open(const std::string& state_dir, std::string_view kind,
                                          const std::optional<std::string>& requested, std::string_view configured,
                                          std::string_view model) {
  // A requested effort is used when valid. An invalid one gives none rather than falling back to
  // the configured effort.
  if (requested) return sessions::effort_ok(*requested) ? requested : std::nullopt;
  json::Value snap = store(state_dir)->snapshot();
  const json::Value* row = member(snap, kind);
  // The configured effort is kept only when the model's entry in the cached list offers it.
  if (row && contains(efforts_of(*row, model), configured)) return std::string(configured);
  return std::nullopt;
}

std::string without_suffix(std::string_view model) {
  // "\[.*\]$": the first "[" from which the rest, free of line terminators, ends with "]".
  if (!model.ends_with(']')) return std::string(model);
  for (std::size_t p = model.find('['); p != std::string_view::npos; p = model.find('[', p + 1)) {
    std::string_view rest = model.substr(p);
    bool clean = true;
    std::size_t pos = 0;
    while (pos < rest.size()) {
      char32_t c = utf8::next(rest, pos);
      if (c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029) {
        clean = false;
        break;
      }
    }
    if (clean && rest.size() >= 2) return std::string(model.substr(0, p));
  }
  return std::string(model);
}

std::vector<std::string> efforts_of_session(const std::string& state_dir, std::string_view model) {
  json::Value snap = store(state_dir)->snapshot();
  // Only the Claude Code row is consulted, with any bracket suffix removed from the model.
  return efforts_of(snap["claude"], without_suffix(model));
}

void config_check(const std::string& state_dir, const json::Value& edited, bool current_is_vono) {
  auto st = store(state_dir);
  const json::Value* kind = member(edited, "session_kind");
  // An edit of model or session_kind waits for the list of the kind it affects: vono when
  // session_kind says so or the session already is vono, otherwise Claude Code. Then each agent
  // with an edited model_ or effort_ key is read too.
  if (truthy(member(edited, "model")) || truthy(kind))
    st->ensure(is_text(kind, "vono") || current_is_vono ? "vono" : "claude", false, true);
  for (const char* agent : {"claude", "vono"})
    if (truthy(member(edited, fmt::format("model_{}", agent))) || truthy(member(edited, fmt::format("effort_{}", agent))))
      st->ensure(agent, false, true);
}

json::Value session_defaults_of(const store::Meta& settings, const json::Value& machine, std::string_view kind) {
  const std::string repo_model = sessions::repo_model(settings, kind);
  const std::string repo_effort = sessions::repo_effort(settings, kind);
  const json::Value* m = member(machine, kind);
  const std::string machine_model = m ? text_or_empty(member(*m, "model")) : std::string();
  const std::string machine_effort = m ? text_or_empty(member(*m, "effort")) : std::string();
  // A repository value wins over the machine's. The source is "repo", "machine" or "" when neither
  // is set.
  auto source = [](const std::string& repo, const std::string& mach) {
    return !repo.empty() ? "repo" : !mach.empty() ? "machine" : "";
  };
  json::Value out = json::Value::object();
  out["model"] = !repo_model.empty() ? repo_model : machine_model;
  out["effort"] = !repo_effort.empty() ? repo_effort : machine_effort;
  out["modelSource"] = source(repo_model, machine_model);
  out["effortSource"] = source(repo_effort, machine_effort);
  return out;
}

json::Value session_defaults(const std::string& state_dir, const store::Meta& settings) {
  const json::Value machine = store(state_dir)->machine_defaults();
  const std::string repo_kind = [&] {
    std::string k = settings.str("session_kind");
    return k == "vono" || k == "claude" ? k : std::string();
  }();
  const std::string repo_mode = [&] {
    std::string m = settings.str("permission_mode");
    return m == "bypass" || m == "auto" || m == "ask" ? m : std::string();
  }();
  // The repository decides the contributor flag only when its value is exactly "true" or "false".
  const std::optional<bool> repo_contributor = [&]() -> std::optional<bool> {
    auto c = settings.get("contributor_vono");
    if (c == "true") return true;
    if (c == "false") return false;
    return std::nullopt;
  }();
  const std::string machine_kind = text_or_empty(member(machine, "kind"));
  const std::string machine_mode = text_or_empty(member(machine, "permission"));
  const bool machine_contributor = is_true(member(machine, "contributor"));

  json::Value out = json::Value::object();
  out["kind"] = !repo_kind.empty() ? repo_kind : !machine_kind.empty() ? machine_kind : std::string("claude");
  out["kindSource"] = !repo_kind.empty() ? "repo" : !machine_kind.empty() ? "machine" : "";
  out["mode"] = !repo_mode.empty() ? repo_mode : !machine_mode.empty() ? machine_mode : std::string("ask");
  out["modeSource"] = !repo_mode.empty() ? "repo" : !machine_mode.empty() ? "machine" : "";
  out["contributor"] = repo_contributor ? *repo_contributor : machine_contributor;
  // When the repository is silent and the machine's flag is false, the source is "", as if nothing
  // were set.
  out["contributorSource"] = repo_contributor ? "repo" : machine_contributor ? "machine" : "";
  out["claude"] = session_defaults_of(settings, machine, "claude");
  out["vono"] = session_defaults_of(settings, machine, "vono");
  return out;
}

std::expected<json::Value, Refusal> pick_session(const std::string& state_dir, const json::Value& request) {
  // Anything but the exact text "vono" opens Claude Code. The list is waited for, so the checks
  // below use a fresh or cached list.
  const std::string kind = is_text(member(request, "kind"), "vono") ? "vono" : "claude";
  auto st = store(state_dir);
  st->ensure(kind, false, true);
  json::Value snap = st->snapshot();
  const json::Value& row = snap[kind];
  const std::string model = as_text(member(request, "model"));
  std::string effort = as_text(member(request, "effort"));
  const bool contributor = is_true(member(request, "contributor"));
  if (kind == "vono") {
    // A vono session without an effort gets the default model's row default, for example "low"
    // when that model lists it.
    if (effort.empty()) effort = effort_for_model(row, model, "");
    if (!is_true(member(row, "installed"))) return std::unexpected(Refusal{"This machine doesn't have the vono command.", 400});
    if (!is_true(member(row, "enabled")))
      return std::unexpected(Refusal{"Vono isn't on for this machine: turn it on in Settings, This machine.", 400});
  } else if (model.size() > 4 && model.starts_with("vono-")) {
    return std::unexpected(Refusal{fmt::format("Model {} belongs to Vono and can't open in Claude Code.", model), 400});
  }
  if (auto e = check_model(row, model)) return std::unexpected(Refusal{*e, 400});
  if (auto e = check_effort(row, model, effort)) return std::unexpected(Refusal{*e, 400});
  json::Value out = json::Value::object();
  out["kind"] = kind;
  out["model"] = model;
  out["effort"] = effort;
  out["contributor"] = contributor;
  return out;
}

// ---------------------------------------------------------------------------------------
// Routes

web::Result kinds(const web::CtxPtr& ctx, const web::Req& req) {
  auto st = store(ctx->state_dir);
  // "fresh=1" (or "moi=1") forces a new read and waits for it. Otherwise the call waits only while
  // no Claude Code models are cached, and a fresh enough cache returns at once.
  auto fresh_q = util::query_get(req.query, "fresh");
  if (!fresh_q) fresh_q = util::query_get(req.query, "moi");
  const bool fresh = fresh_q == "1";
  if (fresh) {
    st->ensure("claude", true, true);
  } else {
    json::Value snap = st->snapshot();
    const json::Value& models = snap["claude"]["models"];
    st->ensure("claude", false, !(models.is_array() && !models.empty()));
  }
  json::Value snap = st->snapshot();
  // Vono is read only when enabled, and never waited for. Its row shows isReading meanwhile.
  if (is_true(member(snap["vono"], "enabled"))) st->ensure("vono", fresh, false);
  return web::json(st->snapshot());
}

web::Result vono_switch(const web::CtxPtr& ctx, const web::Req& req) {
  auto st = store(ctx->state_dir);
  const json::Value body = sessions::body(req);
  const json::Value* on = member(body, "vono");
  // Only a boolean is accepted. Turning vono on also needs the command on this machine, while
  // turning it off does not.
  if (!on || !on->is_boolean()) return std::unexpected(std::string("vono must be true or false"));
  const bool value = on->get<bool>();
  if (value && !is_true(member(st->snapshot()["vono"], "installed")))
    return std::unexpected(std::string("This machine doesn't have the vono command."));
  {
    // The read, change and write of the file happen under reads_ so a finishing `list_reader`
    // cannot overwrite vono_on.
    auto lk = st->lock_reads();
    json::Value file = st->data();
    file["vono_on"] = value;
    if (auto w = st->write(file); !w) return std::unexpected(w.error());
  }
  if (value) st->ensure("vono", false, false);
  return web::json(st->snapshot());
}

web::Result default_get(const web::CtxPtr& ctx, const web::Req&) {
  return web::json(store(ctx->state_dir)->machine_defaults());
}

web::Result default_put(const web::CtxPtr& ctx, const web::Req& req) {
  auto st = store(ctx->state_dir);
  const json::Value body = sessions::body(req);
  // The waits and the snapshot come before lock_reads. `ensure` and `snapshot` take reads_
  // themselves, and that mutex is not recursive.
  if (body.contains("claude")) st->ensure("claude", false, true);
  if (body.contains("vono")) st->ensure("vono", false, true);
  json::Value snap = st->snapshot();

  auto lk = st->lock_reads();
  json::Value d = st->machine_defaults();
  if (const json::Value* kind = member(body, "kind")) {
    // An empty kind or permission is accepted and clears that default. The first invalid field
    // returns before anything is written, so the file stays unchanged.
    if (!(is_text(kind, "") || is_text(kind, "claude") || is_text(kind, "vono")))
      return std::unexpected(std::string("session_kind must be claude or vono"));
    d["kind"] = *kind;
  }
  if (const json::Value* perm = member(body, "permission")) {
    if (!(is_text(perm, "") || is_text(perm, "bypass") || is_text(perm, "auto") || is_text(perm, "ask")))
      return std::unexpected(std::string("permission_mode must be one of ask, auto, bypass"));
    d["permission"] = *perm;
  }
  if (const json::Value* contributor = member(body, "contributor")) {
    if (!contributor->is_boolean()) return std::unexpected(std::string("contributor must be true or false"));
    d["contributor"] = *contributor;
  }
  for (const char* agent : {"claude", "vono"}) {
    const json::Value* given = member(body, agent);
    if (!given) continue;
    // A value that is not an object has no members: both texts keep their current values.
    const json::Value* model_v = member(*given, "model");
    const json::Value* effort_v = member(*given, "effort");
    // A missing model or effort keeps the current machine value. For example,
    // {"claude":{"effort":"high"}} keeps the saved model and checks "high" against it.
    const std::string model = model_v ? proposals::js_string(*model_v) : text_or_empty(member(d[agent], "model"));
    const std::string effort = effort_v ? proposals::js_string(*effort_v) : text_or_empty(member(d[agent], "effort"));
    if (auto e = check_model(snap[agent], model)) return std::unexpected(*e);
    if (auto e = check_effort(snap[agent], model, effort)) return std::unexpected(*e);
    d[agent] = json::Value{{"model", model}, {"effort", effort}};
  }
  json::Value file = st->data();
  file["defaults"] = d;
  if (auto w = st->write(file); !w) return std::unexpected(w.error());
  return web::json(d);
}

// ---------------------------------------------------------------------------------------
// Changing the settings of live sessions

namespace {

Refusal refusal(std::string message, std::uint16_t status) { return Refusal{std::move(message), status}; }

// A copy of the live session `key`, taken under the engine lock.
std::optional<live::Obj> live_copy(const std::string& key) {
  auto e = sessions::engine();
  if (auto p = e->live.index(key)) return e->live.sessions[*p];
  return std::nullopt;
}

// After a wait: the working copy becomes the session as it is now, when it still exists.
void refresh(live::Obj& obj, const std::string& key) {
  if (auto now = live_copy(key)) obj = std::move(*now);
}

// Sets fields on the live session with this key through the engine.
void mark(const std::string& key, const live::Fields& fields) {
  auto e = sessions::engine();
  e->live.mark(key, fields);
}

bool ok_reply(const json::Value& reply) { return is_true(member(reply, "ok")); }

// A member of the session's pending scheduled change as text; "" without one.
std::string scheduled_text(const live::Obj& obj, std::string_view key) {
  if (!obj.truthy("scheduled")) return {};
  return text_or_empty(member(*obj.get("scheduled"), key));
}

// The model a Claude Code session runs with when none is asked for: the repository's, else
// ANTHROPIC_MODEL, else the first settings file that names one, else "default".
std::string default_claude_model(const std::string& state_dir, const live::Obj& obj) {
  if (auto found = store::repo_store(state_dir, obj.str("repoId"))) {
    std::string model = sessions::repo_model(found->second.config(), "claude");
    if (!model.empty()) return model;
  }
  if (const char* env = std::getenv("ANTHROPIC_MODEL"); env && sessions::model_id_ok(env)) return env;
  const std::string dir = obj.str("dir");
  // The session folder's local settings are tried first, then its project settings, then the
  // account folder's settings. Unreadable files and invalid or non-string models are skipped.
  for (const std::string& file :
       {dir + "/.claude/settings.local.json", dir + "/.claude/settings.json", claude_account::config_dir() + "/settings.json"}) {
    auto text = store::read_text(file);
    auto value = text ? json::parse(*text) : std::nullopt;
    const json::Value* model = value ? member(*value, "model") : nullptr;
    if (model && model->is_string() && sessions::model_id_ok(model->get_ref<const std::string&>()))
      return model->get<std::string>();
  }
  return "default";
}

// Stops the session's agent and starts it again on the same session id with the flags
// `make` gives for the session as it is after the stop. `busy` answers a session whose
// agent another request is restarting right now.
std::expected<void, Refusal> restart(const std::string& key, const std::string& sid, std::string_view busy,
                                     const std::function<sessions::StreamPlan(const live::Obj&)>& make,
                                     live::Obj& obj) {
  sessions::ReopenHold hold;
  {
    auto e = sessions::engine();
    // Only one restart per session id may hold the claim. Another one gets 409 with the busy text.
    if (!hold.claim(*e, sid)) return std::unexpected(refusal(std::string(busy), 409));
  }
  sessions::stop_with(sid, false);
  // The plan is made from the session as it is after the stop, not from the caller's older copy.
  refresh(obj, key);
  sessions::StreamPlan plan = make(obj);
  plan.sid = sid;
  plan.resume = true;
  const std::string up = obj.str("up");
  // The upload id of the session is kept when it has one, otherwise a new random one is made.
  plan.upload_id = up.empty() ? streams::random_hex(6) : up;
  const sessions::Programs programs = sessions::engine()->programs();
  auto started = sessions::start_stream(programs, plan);
  if (!started) return std::unexpected(refusal(started.error(), 500));
  auto e = sessions::engine();
  hold.done(*e);
  sessions::open_stream(*e, plan, *started);
  return {};
}

// The reply body: {"how": kind}, plus "model" when given.
json::Value how(std::string_view kind, std::optional<std::string> model = std::nullopt) {
  json::Value out = json::Value::object();
  out["how"] = std::string(kind);
  if (model) out["model"] = std::move(*model);
  return out;
}

std::expected<json::Value, Refusal> reconfig_claude(const std::string& state_dir, const std::string& key,
                                                    const Change& change, live::Obj obj) {
  auto st = store(state_dir);
  if (!change.model.empty() && !sessions::model_id_ok(change.model)) return std::unexpected(refusal("invalid model name", 400));
  // The list is consulted only when the model really changes, that is when it differs from both
  // the running and the scheduled model. The copy is refreshed after the wait, since the session
  // may have changed meanwhile.
  if (!change.model.empty() && change.model != obj.str("model") && change.model != scheduled_text(obj, "model")) {
    st->ensure("claude", false, true);
    const json::Value snap = st->snapshot();
    if (auto e = check_model(snap["claude"], change.model)) return std::unexpected(refusal(*e, 400));
    refresh(obj, key);
  }
  if (obj.state() == "closed") return std::unexpected(refusal("the session's tmux pane is closed", 409));
  if (obj.state() == "opening") return std::unexpected(refusal("Claude is still opening; wait for it, then change", 409));

  // With no model asked for, the default the session would run with is used instead, for example
  // "default".
  const std::string model = !change.model.empty() ? change.model : default_claude_model(state_dir, obj);
  // The model counts as unchanged when either the asked model or its resolved default equals the
  // running one. For example, an empty request on a session whose model is also empty counts as
  // the same.
  const bool model_same = change.model == obj.str("model") || model == obj.str("model");
  const bool mode_same = change.mode == obj.str("mode");
  const std::string current_effort = obj.str("effort");

  std::string effort;
  if (!change.effort) {
    effort = current_effort;
    // With no effort asked for and a new model, the current effort is kept only if the new model
    // offers it. For example, "max" on a model offering ["low","high"] becomes "".
    if (!current_effort.empty() && !model_same) {
      const json::Value snap = st->snapshot();
      effort = effort_for_model(snap["claude"], without_suffix(model), current_effort);
    }
  } else {
    effort = *change.effort;
    // A given effort is checked only when the model lists efforts, and an empty effort clears the
    // level.
    if (!effort.empty()) {
      st->ensure("claude", false, true);
      const json::Value snap = st->snapshot();
      const auto levels = efforts_of(snap["claude"], without_suffix(model));
      if (!levels.empty() && !contains(levels, effort))
        return std::unexpected(refusal(fmt::format("Model {} has no effort {}.", model, effort), 400));
      refresh(obj, key);
    }
  }

  // Nothing changes: any pending scheduled change is dropped, so it will not be applied later.
  if (mode_same && model_same && effort == current_effort) {
    if (obj.truthy("scheduled")) mark(key, {{"scheduled", json::Value(nullptr)}});
    return how("keep");
  }

  json::Value scheduled = json::Value::object();
  scheduled["mode"] = change.mode;
  scheduled["model"] = change.model;
  if (effort != current_effort) scheduled["effort"] = effort;

  // Only stream sessions outside a terminal can be changed. Any other session is marked closed and
  // refused.
  if (obj.str("via") != "stream" || obj.truthy("inTerminal")) {
    mark(key, {{"state", json::Value("closed")}});
    return std::unexpected(refusal("the session's tmux pane is closed", 409));
  }

  const std::string sid = obj.sid();
  // With no change already pending, the changes are sent live in the order mode, model, effort.
  // The first failed step stops the sequence and falls through to reopening or scheduling.
  if (!obj.truthy("scheduled")) {
    std::vector<json::Value> steps;
    if (change.mode != obj.str("mode"))
      steps.push_back(json::Value{{"subtype", "set_permission_mode"}, {"mode", streams::perm_mode(change.mode)}});
    if (!(mode_same && model_same) && model != obj.str("model"))
      steps.push_back(json::Value{{"subtype", "set_model"}, {"model", model}});
    if (effort != current_effort) {
      json::Value settings = json::Value::object();
      // A null effortLevel clears the level when the new effort is empty.
      settings["effortLevel"] = effort.empty() ? json::Value(nullptr) : json::Value(effort);
      steps.push_back(json::Value{{"subtype", "apply_flag_settings"}, {"settings", std::move(settings)}});
    }
    std::optional<json::Value> failed;
    for (const json::Value& request : steps) {
      json::Value reply = sessions::control(sid, request);
      if (!ok_reply(reply)) {
        failed = std::move(reply);
        break;
      }
    }
    if (!failed) {
      mark(key, {{"mode", json::Value(change.mode)},
                 {"model", json::Value(model)},
                 {"effort", effort.empty() ? std::nullopt : std::optional<json::Value>(effort)},
                 {"scheduled", json::Value(nullptr)}});
      return how("immediate", model);
    }
    const json::Value* error = member(*failed, "error");
    // The log line shows the first 8 characters of the session id and the error text, or
    // "undefined" when there is none.
    const std::string line =
        fmt::format("changing settings of session {} over control failed ({}); reopening the session with new flags\n",
                    ledger_write::js_slice(sid, 8), error && error->is_string() ? error->get<std::string>() : "undefined");
    std::fwrite(line.data(), 1, line.size(), stderr);
    refresh(obj, key);
  }

  // A busy session gets the change scheduled, and `apply_pending` applies it once the session
  // awaits input. An idle session is restarted at once with the new flags.
  if (obj.state() != "awaiting_input") {
    mark(key, {{"scheduled", std::move(scheduled)}});
    return how("scheduled");
  }
  auto done = restart(
      key, sid, "Claude is still opening; wait for it, then change",
      [&](const live::Obj& now) {
        sessions::StreamPlan plan;
        plan.repo_id = now.str("repoId");
        plan.cwd = now.str("dir");
        plan.mode = change.mode;
        plan.model = model;
        if (!effort.empty()) plan.effort = effort;
        plan.transcript = now.str("transcript");
        return plan;
      },
      obj);
  if (!done) return std::unexpected(done.error());
  return how("reopen", model);
}

std::expected<json::Value, Refusal> reconfig_vono(const std::string& state_dir, const std::string& key,
                                                  const Change& change, live::Obj obj) {
  // A vono session keeps its model: any different model is refused.
  if (!change.model.empty() && change.model != obj.str("model"))
    return std::unexpected(refusal("A Vono session can't change model midway.", 409));
  if (obj.state() == "closed") return std::unexpected(refusal("the session is closed", 409));
  if (obj.state() == "opening") return std::unexpected(refusal("Vono is opening; wait until it's ready, then change", 409));

  bool effort_changed = false;
  if (change.effort && *change.effort != obj.str("effort")) {
    const std::string& effort = *change.effort;
    if (effort.empty()) return std::unexpected(refusal("A Vono session always has an effort level.", 400));
    auto st = store(state_dir);
    st->ensure("vono", false, true);
    refresh(obj, key);
    const json::Value snap = st->snapshot();
    const auto levels = efforts_of(snap["vono"], obj.str("model"));
    if (!levels.empty() && !contains(levels, effort))
      return std::unexpected(refusal(fmt::format("Model {} has no effort {}.", obj.str("model"), effort), 400));
    // A live, unreleased session takes the effort over its control channel. A refusal there is
    // returned as 409 with the app's error text.
    const bool attached = !obj.truthy("released") && sessions::engine()->has(obj.sid());
    if (attached) {
      const json::Value reply = sessions::control(obj.sid(), json::Value{{"subtype", "set_effort"}, {"effort", effort}});
      if (!ok_reply(reply)) {
        const json::Value* error = member(reply, "error");
        return std::unexpected(
            refusal(error && error->is_string() ? error->get<std::string>() : "Vono couldn't change the effort", 409));
      }
      refresh(obj, key);
    }
    // A released host or one without a runner takes the effort when it next starts.
    mark(key, {{"effort", json::Value(effort)}});
    refresh(obj, key);
    effort_changed = true;
  }

  const bool current = is_true(obj.get("contributor"));
  std::optional<bool> wanted = change.contributor;
  // Without a contributor in the request, a pending scheduled false is carried forward. A pending
  // true is not.
  if (!wanted && obj.truthy("scheduled")) {
    const json::Value* pending = member(*obj.get("scheduled"), "contributor");
    if (pending && pending->is_boolean() && !pending->get<bool>()) wanted = false;
  }
  const bool flips = wanted && *wanted != current;

  // A mode change or a contributor flip needs a restart when the session is idle, and is scheduled
  // otherwise. The model is captured from the plan for the reply.
  if (change.mode != obj.str("mode") || flips) {
    if (obj.state() == "awaiting_input") {
      std::string model;
      auto done = restart(
          key, obj.sid(), "Vono is opening; wait until it's ready, then change",
          [&](const live::Obj& now) {
            sessions::StreamPlan plan;
            plan.repo_id = now.str("repoId");
            plan.cwd = now.str("dir");
            plan.mode = change.mode;
            model = now.str("model");
            if (!model.empty()) plan.model = model;
            if (const std::string e = now.str("effort"); !e.empty()) plan.effort = e;
            plan.transcript = now.str("transcript");
            plan.kind = "vono";
            plan.contributor = flips ? *wanted : current;
            return plan;
          },
          obj);
      if (!done) return std::unexpected(done.error());
      return how("reopen", model);
    }
    json::Value scheduled = json::Value::object();
    scheduled["mode"] = change.mode;
    scheduled["model"] = obj.str("model");
    if (flips) scheduled["contributor"] = *wanted;
    mark(key, {{"scheduled", std::move(scheduled)}});
    return how("scheduled");
  }

  // Nothing needs a restart, so any pending schedule is dropped. The reply is "immediate" when the
  // effort changed and "keep" otherwise.
  if (obj.truthy("scheduled")) mark(key, {{"scheduled", json::Value(nullptr)}});
  if (effort_changed) return how("immediate", obj.str("model"));
  return how("keep");
}

// The applying thread of one session's scheduled change.
void apply_scheduled(const std::string& state_dir, const std::string& key, const json::Value& scheduled) {
  std::optional<std::string> error;
  try {
    // The stored schedule is run as an ordinary change through `reconfig`.
    auto result = reconfig(state_dir, key, change_of(scheduled));
    if (!result) error = result.error().message;
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "internal error";
  }
  if (error) {
    try {
      // On failure the schedule is cleared. Otherwise `apply_pending` would pick the session up
      // again on every pass.
      mark(key, {{"scheduled", json::Value(nullptr)}});
    } catch (...) {
    }
    const std::string line = fmt::format("scheduled settings change for {}: {}\n", key, *error);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  // Removing the key lets a later schedule of this session run.
  APPLYING.lock()->erase(key);
}

}  // namespace

Change change_of(const json::Value& body) {
  Change c;
  const json::Value* mode = member(body, "mode");
  // Any mode other than "bypass" or "auto" becomes "ask", so a body without a mode asks for "ask".
  // Effort and contributor are set only when they have the right type.
  c.mode = is_text(mode, "bypass") ? "bypass" : is_text(mode, "auto") ? "auto" : "ask";
  c.model = as_text(member(body, "model"));
  if (const json::Value* e = member(body, "effort"); e && e->is_string()) c.effort = e->get<std::string>();
  if (const json::Value* k = member(body, "contributor"); k && k->is_boolean()) c.contributor = k->get<bool>();
  return c;
}

std::expected<json::Value, Refusal> reconfig(const std::string& state_dir, const std::string& key,
                                             const Change& change) {
  // Sessions absent from the live list were not opened here and cannot be changed. An effort is
  // checked once, before the request is dispatched on the session's kind.
  std::optional<live::Obj> obj = live_copy(key);
  if (!obj) return std::unexpected(refusal("this session wasn't opened by tev in tmux: view only", 409));
  if (change.effort && !change.effort->empty() && !sessions::effort_ok(*change.effort))
    return std::unexpected(refusal("invalid effort level", 400));
  if (obj->str("kind") == "vono") return reconfig_vono(state_dir, key, change, std::move(*obj));
  return reconfig_claude(state_dir, key, change, std::move(*obj));
}

web::Result config(const web::CtxPtr& ctx, const web::Req& req) {
  const std::string raw = req.params.empty() ? std::string() : req.params[0];
  // The key is the first path parameter, URI-decoded, or taken raw when decoding fails. The reply
  // is {"ok":true} merged with the fields from `how`.
  const std::string key = util::decode_uri_component(raw).value_or(raw);
  auto result = reconfig(ctx->state_dir, key, change_of(sessions::body(req)));
  if (!result) return web::fail(result.error().message, result.error().status);
  json::Value out = json::Value::object();
  out["ok"] = true;
  for (auto it = result->begin(); it != result->end(); ++it) out[it.key()] = it.value();
  return web::json(out);
}

void apply_pending(sessions::Engine& engine) {
  for (std::size_t p : engine.live.list()) {
    const live::Obj& obj = engine.live.sessions[p];
    // Only sessions waiting for input with a pending change are handled. APPLYING makes sure at
    // most one thread applies a given session's change.
    if (obj.state() != "awaiting_input" || !obj.truthy("scheduled")) continue;
    const std::string key = obj.key();
    if (!APPLYING.lock()->insert(key).second) continue;
    try {
      // The schedule is copied into the thread, because the live entry may change before it runs.
      std::thread([state_dir = engine.state_dir, key, scheduled = *obj.get("scheduled")] {
        apply_scheduled(state_dir, key, scheduled);
      }).detach();
    } catch (...) {
      // If the thread cannot start, the key is released again so a later pass can retry, and the
      // error is rethrown.
      APPLYING.lock()->erase(key);
      throw;
    }
  }
}

}  // namespace session_kind
