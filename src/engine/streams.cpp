/*
 * Launches and drives Claude Code or Vono agent processes that talk stream-json through a FIFO,
 * with output appended to per-session files under the state folder's "stream" directory. prepare
 * makes the FIFO and empty output files, stream_script writes a shell script that binds them to
 * the program's stdin, stdout and stderr, and spawn_detached starts it in a new session. A Run
 * then tails the .out file with read_lines, feeds each JSON line to its Agent, and queues outgoing
 * lines that drain writes to the FIFO without blocking. Answered permission requests and the child
 * process tree are stored beside the output, in .answered and .children files, so a restarted core
 * can resume and later kill the children. The rest finds agent processes by parsing ps and lsof
 * output.
 */
#include "engine/streams.hpp"

#include "base/files.hpp"

#include "base/oserror.hpp"
#include "base/proc.hpp"
#include "base/rx.hpp"
#include "base/utf8.hpp"
#include "engine/sessions.hpp"
#include "frame/startup.hpp"
#include "frame/util.hpp"
#include "housekeeping/claude_account.hpp"
#include "kinds/vono.hpp"
#include "ledger/ledger_write.hpp"
#include "terminals/run_group.hpp"
#include "transcripts/transcripts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace streams {

namespace {

// Wall-clock milliseconds, clamped so that a negative reading becomes 0.
std::int64_t clock_ms() { return std::max<std::int64_t>(util::now_ms(), 0); }

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A signed decimal with an optional leading "+" or "-" that fits 32 bits.
std::optional<std::int32_t> parse_i32(std::string_view text) {
  // std::from_chars takes a leading "-" but not a "+", so the "+" is dropped here first.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int32_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be consumed: "12x" or an empty string gives nothing, as does a value
  // outside 32 bits.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

// Nothing when files::read fails; otherwise the whole file content.
std::optional<std::string> read_bytes(const std::string& path) {
  auto bytes = files::read(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

namespace {


// Runs ps with the given arguments and returns its stdout decoded lossily, or an empty string when
// ps cannot be run.
std::string run_ps(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ps"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = proc::run(argv);
  if (!r) return {};
  return utf8::lossy(r->out);
}

// The part after the last "/", e.g. "/usr/bin/claude" gives "claude"; a word without a slash comes
// back whole.
std::string_view base_name(std::string_view word) {
  auto slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

}  // namespace

// ---- Files ----

Paths stream_paths(const std::string& state_dir, std::string_view id) {
  // All three session files share one stem, e.g. id "abc" gives stream/abc.fifo, stream/abc.out
  // and stream/abc.err.
  const std::string base = state_dir + "/stream/" + std::string(id);
  return Paths{base + ".fifo", base + ".out", base + ".err"};
}

std::string child_file(const std::string& out_path) {
  // Swaps the ".out" suffix for ".children", e.g. "s/x.out" gives "s/x.children"; any other path
  // comes back unchanged.
  if (utf8::lossy(out_path).ends_with(".out")) return out_path.substr(0, out_path.size() - 4) + ".children";
  return out_path;
}

std::string answered_file(const std::string& out_path) {
  // Same rule as child_file with ".answered": a path without ".out" is returned as is.
  if (out_path.ends_with(".out")) return out_path.substr(0, out_path.size() - 4) + ".answered";
  return out_path;
}

std::vector<std::string> stream_files(const std::string& state_dir) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  const std::string folder = state_dir + "/stream";
  DIR* dir = ::opendir(folder.c_str());
  // A missing or unreadable stream folder yields an empty list.
  if (!dir) return ids;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = utf8::lossy(e->d_name);
    std::string id;
    // The size checks keep a bare ".fifo" or ".out" from giving an empty id.
    if (name.ends_with(".fifo") && name.size() > 5)
      id = name.substr(0, name.size() - 5);
    else if ((name.ends_with(".out") || name.ends_with(".err")) && name.size() > 4)
      id = name.substr(0, name.size() - 4);
    else
      continue;
    // The set drops the second and third file of the same session.
    if (seen.insert(id).second) ids.push_back(id);
  }
  ::closedir(dir);
  return ids;
}

void cleanup(const Paths& paths) {
  ::unlink(paths.fifo.c_str());
  ::unlink(paths.out.c_str());
  ::unlink(paths.err.c_str());
  // Without the suffix check answered_file would hand back the .out path itself, which was just
  // unlinked.
  if (paths.out.ends_with(".out")) ::unlink(answered_file(paths.out).c_str());
}

// Starts "sh script" as leader of a new session and returns its pid, or an error text naming the
// OS failure.
std::expected<std::uint32_t, std::string> spawn_detached(const std::string& script_path) {
  proc::SpawnOptions so;
  so.new_session = true;
  auto pid = proc::spawn({"sh", script_path}, so);
  if (!pid) return std::unexpected("cannot start the session: " + oserror::text(pid.error()));
  const pid_t child = *pid;
  // A detached thread waits on the child so it is reaped when it exits instead of lingering as a
  // zombie; the caller never blocks on it.
  std::thread([child] {
    try {
      int status = 0;
      // Retried only when a signal interrupts the wait; any other error ends the thread.
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
    } catch (...) {
    }
  }).detach();
  return static_cast<std::uint32_t>(child);
}

// ---- Launch files ----

namespace {

// True only for exactly len characters, each a digit or a lowercase a to f; uppercase hex is
// refused.
bool lower_hex(std::string_view text, std::size_t len) {
  if (text.size() != len) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Accepts the 8-4-4-4-12 layout only: 36 characters, dashes at 8, 13, 18 and 23, lowercase hex
// everywhere else.
bool uuid_text(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !lower_hex(id.substr(i, 1), 1)) return false;
  }
  return true;
}

// Creates and truncates a file with mode 0600 (an existing file keeps its mode).
std::expected<void, std::string> empty_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(oserror::text(errno));
  ::close(fd);
  return {};
}

using files::write_all;

// Shell-quotes text after lossy UTF-8 decoding, for values spliced into the launch script.
std::string sq(std::string_view text) { return startup::shell_quote(utf8::lossy(text)); }

// TEV_CLAUDE_EXTRA_ARGS split at spaces, when the whole value is made of the safe characters.
std::vector<std::string> extra_args() {
  // These pieces go into the launch script without quoting, which is why the whole value is
  // checked against the short character list first.
  const char* raw = std::getenv("TEV_CLAUDE_EXTRA_ARGS");
  if (!raw || !*raw) return {};
  const std::string_view value(raw);
  for (char c : value) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == ',' || c == '.' || c == ' ';
    if (!ok) return {};
  }
  std::vector<std::string> out;
  // Runs of spaces collapse, so "  --a  b " gives "--a" and "b".
  std::size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && value[i] == ' ') ++i;
    std::size_t j = i;
    while (j < value.size() && value[j] != ' ') ++j;
    if (j > i) out.emplace_back(value.substr(i, j - i));
    i = j;
  }
  return out;
}

// Claude Code's configuration file: in the chosen account folder, else in HOME.
std::string claude_json_path() {
  // Any other account kind falls through to HOME; with HOME unset the path is just ".claude.json"
  // relative to the working folder.
  claude_account::ConfigVar v = claude_account::chosen_var();
  if (v.kind == claude_account::ConfigVar::Kind::set) return (std::filesystem::path(v.dir) / ".claude.json").string();
  const char* home = std::getenv("HOME");
  return (std::filesystem::path(home ? home : "") / ".claude.json").string();
}

// True only when projects[dir].hasTrustDialogAccepted is the boolean true; a missing level, a
// non-object or a string "true" all count as untrusted.
bool trusted(const json::Value& doc, const std::string& dir) {
  if (!doc.is_object()) return false;
  auto projects = doc.find("projects");
  if (projects == doc.end() || !projects->is_object()) return false;
  auto entry = projects->find(dir);
  if (entry == projects->end() || !entry->is_object()) return false;
  auto flag = entry->find("hasTrustDialogAccepted");
  return flag != entry->end() && flag->is_boolean() && flag->get<bool>();
}

// The member as an object: appended when missing, replaced in place when not an object.
json::Value& object_member(json::Value& obj, const std::string& key) {
  json::Value& m = obj[key];
  if (!m.is_object()) m = json::Value::object();
  return m;
}

}  // namespace

// The id must be a lowercase UUID because it becomes part of file names under the stream folder.
std::expected<Paths, std::string> prepare(const std::string& state_dir, std::string_view id) {
  if (!uuid_text(id)) return std::unexpected(std::string("invalid session id"));
  const std::string folder = state_dir + "/stream";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(oserror::text(ec));
  ::chmod(folder.c_str(), 0700);
  Paths paths = stream_paths(state_dir, id);
  ::unlink(paths.fifo.c_str());
  // mkfifo is run as a command with mode 600; a failed start and a non-zero exit both end here.
  auto made = proc::run({"mkfifo", "-m", "600", paths.fifo});
  if (!made || !made->ok()) return std::unexpected(std::string("could not create the FIFO for the session"));
  // Truncating .out and .err keeps read_lines from seeing output left over from a previous run of
  // this id.
  if (auto e = empty_file(paths.out); !e) return std::unexpected(e.error());
  if (auto e = empty_file(paths.err); !e) return std::unexpected(e.error());
  return paths;
}

// Builds the launch script for a Claude Code session and writes it to launch/<name>.sh, returning
// the script path.
std::expected<std::string, std::string> stream_script(const std::string& state_dir, std::string_view name,
                                                      const ScriptOpts& opts) {
  // Models named "vono-..." are refused here, before any folder or file is touched.
  if (opts.model && opts.model->starts_with("vono-"))
    return std::unexpected(fmt::format("model {} belongs to Vono and cannot be opened with Claude Code", *opts.model));
  const std::string folder = state_dir + "/launch";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(oserror::text(ec));

  std::vector<std::string> args;
  for (const auto& dir : opts.add_dirs) {
    args.push_back("--add-dir");
    // Every value taken from opts is shell-quoted, since the args are joined with spaces into one
    // script line.
    args.push_back(sq(dir));
  }
  args.push_back("--settings");
  args.push_back(sq(opts.settings));
  // An mcp.json beside the settings file turns on the MCP config and pre-allows its two tools; a
  // missing file, or a directory of that name, adds neither.
  const std::filesystem::path mcp = std::filesystem::path(opts.settings).parent_path() / "mcp.json";
  struct stat st;
  if (::stat(mcp.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    args.push_back("--mcp-config");
    args.push_back(sq(mcp.string()));
    args.push_back("--allowedTools");
    args.push_back(sq("mcp__tev__reserve_id,mcp__tev__create_tasks"));
  }
  // "bypass" and "auto" pick their modes; any other value, empty included, falls back to the
  // default mode, matching perm_mode.
  args.push_back(opts.permission == "bypass" ? "--dangerously-skip-permissions"
                 : opts.permission == "auto" ? "--permission-mode auto"
                                             : "--permission-mode default");
  args.push_back("--allow-dangerously-skip-permissions");
  for (auto& piece : extra_args()) args.push_back(std::move(piece));
  if (opts.model && !opts.model->empty()) {
    args.push_back("--model");
    args.push_back(sq(*opts.model));
  }
  if (opts.effort && sessions::effort_ok(*opts.effort)) {
    args.push_back("--effort");
    args.push_back(sq(*opts.effort));
  }
  // A resumed session reopens the given id; a fresh one is created under it.
  args.push_back(opts.resume ? "--resume" : "--session-id");
  args.push_back(sq(opts.session_id));
  for (const char* a : {"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
                        "--include-partial-messages", "--permission-prompt-tool", "stdio"})
    args.push_back(a);

  // The script clears the API key and every CLAUDE_CODE_* variable it inherits, so the child
  // starts without the calling environment's Claude settings.
  std::vector<std::string> lines{
      "#!/bin/sh",
      "unset CLAUDECODE ANTHROPIC_API_KEY",
      R"(for v in $(env | sed -n 's/^\(CLAUDE_CODE_[A-Za-z0-9_]*\)=.*/\1/p'); do unset "$v"; done)",
  };
  claude_account::ConfigVar account = claude_account::chosen_var();
  // An unset account removes CLAUDE_CONFIG_DIR and a set one exports its folder; any other kind
  // leaves the inherited value in place.
  if (account.kind == claude_account::ConfigVar::Kind::unset) lines.push_back("unset CLAUDE_CONFIG_DIR");
  if (account.kind == claude_account::ConfigVar::Kind::set)
    lines.push_back("export CLAUDE_CONFIG_DIR=" + sq(account.dir));
  // The script stops if the working folder cannot be entered, rather than running the agent
  // elsewhere.
  lines.push_back(fmt::format("cd {} || exit 1", sq(opts.cwd)));
  lines.push_back(fmt::format("export PATH={}:\"$PATH\"", sq(state_dir + "/bin")));
  // Opening the FIFO read-write on fd 3 keeps the shell itself as a writer, so the program's stdin
  // does not hit end-of-file each time an outside writer closes.
  lines.push_back("exec 3<>" + sq(opts.paths.fifo));
  // exec replaces the shell, so the spawned pid becomes the agent's pid; output and errors are
  // appended to the files prepare created.
  lines.push_back(fmt::format("exec {} {} <&3 >>{} 2>>{}", sq(opts.program), fmt::join(args, " "),
                              sq(opts.paths.out), sq(opts.paths.err)));
  return write_script(folder, name, lines);
}

// Writes lines joined with newlines to folder/name.sh, executable by the owner only, and returns
// that path.
std::expected<std::string, std::string> write_script(const std::string& folder, std::string_view name,
                                                     const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  const std::string path = fmt::format("{}/{}.sh", folder, name);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
  if (fd < 0) return std::unexpected(oserror::text(errno));
  const bool ok = write_all(fd, text);
  // errno is saved before close, which could overwrite it, so the error text names the write
  // failure.
  const int err = errno;
  ::close(fd);
  if (!ok) return std::unexpected(oserror::text(err));
  ::chmod(path.c_str(), 0700);
  return path;
}

// Marks dir as trusted in Claude Code's configuration file; true when the entry is there
// afterwards.
bool trust_dir(const std::string& dir) {
  std::string path = claude_json_path();
  // Launches run in parallel: without this they would share the temporary file and one
  // rename could drop the entry another just wrote. A leaf lock, taken after the account's.
  static std::mutex file_lock;
  std::lock_guard hold(file_lock);
  struct stat st;
  // A symlinked config is resolved first so the rename below replaces the real file rather than
  // the link.
  if (::stat(path.c_str(), &st) == 0) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(path, ec);
    if (!ec) path = canonical.string();
  }
  // A missing file starts from an empty object, so the first launch creates the file with only
  // this entry.
  std::string text = "{}";
  if (auto bytes = read_bytes(path)) {
    text = std::move(*bytes);
  } else if (errno != ENOENT) {
    return false;  // present but unreadable: never replaced by a file holding only the entry
  }
  auto doc = json::parse(text);
  if (!doc) return false;
  // Nothing is written when the entry is already set.
  if (trusted(*doc, dir)) return true;
  // A top-level value that is not an object is left as it is, not overwritten.
  if (!doc->is_object()) return false;
  object_member(object_member(*doc, "projects"), dir)["hasTrustDialogAccepted"] = true;

  // The pid suffix keeps processes apart; the mutex above keeps threads of this one apart.
  const std::string tmp = fmt::format("{}.tev-{}", path, ::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = write_all(fd, ledger_write::pretty(*doc, 2));
  ::close(fd);
  // The rename swaps the whole file in at once, so readers see either the old or the new document.
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) return false;
  // Reading back confirms the entry landed rather than trusting the write alone.
  auto again = read_bytes(path);
  auto reread = again ? json::parse(*again) : std::nullopt;
  return reread && trusted(*reread, dir);
}

// Creates uploads/<rid>/<upload_id> with mode 0700 and returns the folder path; upload_id must be
// 12 lowercase hex characters.
std::expected<std::string, std::string> ensure_upload_dir(const std::string& state_dir, std::string_view rid,
                                                          std::string_view upload_id) {
  if (!lower_hex(upload_id, 12)) return std::unexpected(std::string("invalid upload folder id"));
  const std::string folder = fmt::format("{}/uploads/{}/{}", state_dir, rid, upload_id);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(oserror::text(ec));
  ::chmod(folder.c_str(), 0700);
  // Claude Code would read a .claude folder here as project settings of the added folder.
  const std::string dot = folder + "/.claude";
  struct stat st;
  // lstat also catches a symlink named .claude; it is moved aside, not followed.
  if (::lstat(dot.c_str(), &st) == 0) {
    std::string stamp = util::iso_from_ms(util::now_ms());
    // Dots and colons of the time stamp become dashes so the new name holds no ":".
    std::replace(stamp.begin(), stamp.end(), '.', '-');
    std::replace(stamp.begin(), stamp.end(), ':', '-');
    ::rename(dot.c_str(), (folder + "/claude-blocked-" + stamp).c_str());
  }
  return folder;
}

// Maps tev's permission names to Claude Code mode names, with the same default as stream_script's
// flags.
std::string perm_mode(std::string_view permission) {
  if (permission == "bypass") return "bypassPermissions";
  if (permission == "auto") return "auto";
  return "default";
}

// Returns 2n lowercase hex characters, e.g. 16 bytes give 32 characters, taken from /dev/urandom.
std::string random_hex(std::size_t n) {
  std::string bytes(n, '\0');
  bool got = false;
  if (int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC); fd >= 0) {
    std::size_t have = 0;
    while (have < n) {
      ssize_t r = ::read(fd, bytes.data() + have, n - have);
      // Short reads are continued and interrupted reads retried; end of file or any other error
      // stops the loop.
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      have += static_cast<std::size_t>(r);
    }
    got = have == n;
    ::close(fd);
  }
  // When /dev/urandom cannot supply all n bytes, they are derived from the clock and the pid
  // instead.
  if (!got) {
    const std::uint64_t a = static_cast<std::uint64_t>(clock_ms()) ^ (static_cast<std::uint64_t>(::getpid()) << 20);
    for (std::size_t i = 0; i < n; ++i)
      bytes[i] = static_cast<char>((static_cast<std::uint64_t>(i) ^ (a >> ((8 * i) % 64))) & 0xff);
  }
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : bytes) {
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 15]);
  }
  return out;
}

// Lays 32 hex characters out as a UUID: the third group starts with a 4, and the fourth group's
// first digit is 8, 9, a or b.
std::string random_uuid() {
  const std::string h = random_hex(16);
  // The digit h[16] picks that character: e.g. "e" is 14, 14 % 4 = 2, giving "a".
  const int digit = h[16] <= '9' ? h[16] - '0' : h[16] - 'a' + 10;
  return fmt::format("{}-{}-4{}-{}{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(13, 3), "89ab"[digit % 4],
                     h.substr(17, 3), h.substr(20, 12));
}

// "tev-" plus the first 8 hex characters of a fresh UUID, e.g. "tev-1a2b3c4d".
std::string control_id() { return "tev-" + random_uuid().substr(0, 8); }

// ---- Agents and runners ----

Agent::Agent(Kind kind) : kind_(kind) {}
Agent::Agent(Agent&&) noexcept = default;
Agent& Agent::operator=(Agent&&) noexcept = default;
Agent::~Agent() = default;

// A Vono agent owns its session; a Claude agent keeps session_ null and uses its reducer instead.
Agent Agent::vono(std::unique_ptr<vono::VonoSession> session) {
  Agent a(Kind::vono);
  a.session_ = std::move(session);
  return a;
}

// Pending control replies live in the session for Vono agents and in the reducer for Claude
// agents.
std::map<std::string, json::Value>& Agent::replies() { return session_ ? session_->replies : reducer.replies; }

namespace {

// The request id of a "can_use_tool" control request line, else nothing.
std::optional<std::string> permission_request_id(const json::Value& line) {
  auto type = line.find("type");
  if (type == line.end() || *type != "control_request") return std::nullopt;
  auto request = line.find("request");
  if (request == line.end() || !request->is_object()) return std::nullopt;
  auto subtype = request->find("subtype");
  if (subtype == request->end() || *subtype != "can_use_tool") return std::nullopt;
  auto id = line.find("request_id");
  return reducer::s_of(id == line.end() ? nullptr : &*id);
}

}  // namespace

// Feeds one parsed output line to the session or the reducer and returns the update it produced,
// if any.
std::optional<reducer::Update> Agent::feed(const json::Value& line, std::int64_t now_ms) {
  std::optional<reducer::Update> update;
  if (kind_ != Kind::claude) {
    if (!session_) return std::nullopt;
    update = session_->feed(line, now_ms);
  } else {
    // A request answered before a restart is read again from the output: it is not pending.
    if (!answered_.empty() && line.is_object())
      if (auto id = permission_request_id(line); id && answered_.contains(*id)) return std::nullopt;
    update = reducer.feed(line, now_ms);
  }
  // Given-up ids whose reply has now arrived are erased together with that reply; the rest keep
  // waiting.
  if (!given_up_.empty()) std::erase_if(given_up_, [&](const std::string& id) { return replies().erase(id) > 0; });
  return update;
}

// Drops the reply to request_id now if it is already there, else remembers the id so feed drops
// the reply when it arrives.
void Agent::give_up(std::string_view request_id) {
  if (kind_ != Kind::claude && !session_) return;
  if (replies().erase(std::string(request_id)) > 0) return;
  given_up_.emplace_back(request_id);
  // Replies that never come must not grow the list for ever.
  while (given_up_.size() > 64) given_up_.pop_front();
}

// The id set is checked by feed, so a replayed permission request for the id is ignored.
void Agent::answered(std::string request_id) { answered_.insert(std::move(request_id)); }

bool Agent::was_answered(std::string_view request_id) const { return answered_.contains(request_id); }

// Sends the active view at most about every 250 ms unless the change is urgent: with active_at
// 1000, a dirty state at 1200 waits, and at 1250 (250 > 249) it goes out.
std::optional<reducer::Update> Agent::take_active(std::int64_t now_ms, std::int64_t& active_at) {
  bool& dirty = session_ ? session_->dirty : reducer.dirty;
  bool& urgent = session_ ? session_->kind_changed : reducer.urgent;
  if (!dirty || !(now_ms - active_at > 249 || urgent)) return std::nullopt;
  dirty = false;
  urgent = false;
  active_at = now_ms;
  reducer::Update u;
  auto view = session_ ? session_->active_view() : reducer::active_view(reducer.active);
  // An absent view is sent as a clear, so the receiver drops its active state.
  u.active = view ? reducer::Change<json::Value>::to(std::move(*view)) : reducer::Change<json::Value>::cleared();
  return u;
}

// Builds a stream-json user message line for Claude, or asks the Vono session for its own form;
// the uuid is set only when non-empty.
std::optional<json::Value> Agent::user(std::string_view text, std::optional<std::string_view> uuid) {
  if (kind_ != Kind::claude) return session_ ? session_->user(text, uuid) : std::nullopt;
  json::Value line = json::Value::object();
  line["type"] = "user";
  line["message"] = json::Value::object();
  line["message"]["role"] = "user";
  line["message"]["content"] = std::string(text);
  line["parent_tool_use_id"] = nullptr;
  line["session_id"] = "";
  if (uuid && !uuid->empty()) line["uuid"] = std::string(*uuid);
  return line;
}

std::optional<json::Value> Agent::control(std::string_view request_id, const json::Value& request) {
  if (kind_ != Kind::claude) return session_ ? session_->control(request_id, request) : std::nullopt;
  json::Value line = json::Value::object();
  line["type"] = "control_request";
  line["request_id"] = std::string(request_id);
  line["request"] = request;
  return line;
}

// Takes a stored reply out of the map, so each reply is returned once.
std::optional<json::Value> Agent::reply(std::string_view request_id) {
  if (kind_ != Kind::claude && !session_) return std::nullopt;
  auto& replies = session_ ? session_->replies : reducer.replies;
  auto it = replies.find(std::string(request_id));
  if (it == replies.end()) return std::nullopt;
  json::Value out = std::move(it->second);
  replies.erase(it);
  return out;
}

std::optional<json::Value> Agent::respond(std::string_view request_id, bool allow,
                                          const std::optional<std::string>& message,
                                          const std::optional<json::Value>& answers, std::int64_t now_ms) {
  // Vono sessions get no answers argument; it only reaches Claude's updatedInput.
  if (kind_ != Kind::claude) return session_ ? session_->respond(request_id, allow, message, now_ms) : std::nullopt;
  // The pending request stays: the reducer drops it when the next turn line arrives.
  const bool pending = reducer.perm && reducer.perm->id == request_id;
  // Only the matching request in the awaiting state moves the agent on: allowed goes to "running",
  // denied to "thinking".
  if (pending && reducer.active.kind == std::optional<std::string>("awaiting_permission"))
    reducer.set_kind(allow ? "running" : "thinking", now_ms);
  json::Value decision = json::Value::object();
  if (allow) {
    // An allowed request echoes the pending tool input; when the id does not match, an empty
    // object is used.
    json::Value input = pending ? reducer.perm->input_value : json::Value::object();
    if (answers) {
      // Answers are added into an object input, or replace a non-object input with an object
      // holding only them.
      if (input.is_object())
        input["answers"] = *answers;
      else
        input = json::Value{{"answers", *answers}};
    }
    decision["behavior"] = "allow";
    decision["updatedInput"] = std::move(input);
  } else {
    decision["behavior"] = "deny";
    // A missing or empty message gets the stock denial text.
    decision["message"] = message && !message->empty() ? *message : std::string("The user denied this in tev.");
  }
  json::Value response = json::Value::object();
  response["subtype"] = "success";
  response["request_id"] = std::string(request_id);
  response["response"] = std::move(decision);
  json::Value line = json::Value::object();
  line["type"] = "control_response";
  line["response"] = std::move(response);
  return line;
}

// Claude gets an interrupt control request with id "tev-x-n"; Vono gets a turn/interrupt RPC.
std::optional<json::Value> Agent::interrupt(std::int64_t n) {
  if (kind_ != Kind::claude) {
    if (!session_) return std::nullopt;
    return session_->rpc("turn/interrupt", session_->command(clock_ms()));
  }
  return control(fmt::format("tev-x-{}", n), json::Value{{"subtype", "interrupt"}});
}

namespace {

// Writes what the FIFO takes now (non-blocking); the count of bytes written.
std::size_t write_some(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // The fd is non-blocking: a full pipe ends the loop with a short count instead of stalling.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// With O_NONBLOCK the open fails at once when no process has the FIFO open for reading.
int open_fifo(const std::string& path) { return ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); }

// One compact JSON document followed by a newline, the unit stream-json input is read in.
std::string line_of(const json::Value& value) {
  std::string text = json::compact(value);
  text.push_back('\n');
  return text;
}

}  // namespace

// True only when the whole line fits into the FIFO in one go; no queue is kept here.
bool write_line(const std::string& fifo_path, const json::Value& value) {
  int fd = open_fifo(fifo_path);
  if (fd < 0) return false;
  const std::string text = line_of(value);
  const bool ok = write_some(fd, text) == text.size();
  ::close(fd);
  return ok;
}

Run::Run(std::string sid_, std::int32_t pid_, Paths paths_, std::uint64_t offset_, Agent agent_, bool track)
    : sid(std::move(sid_)),
      paths(std::move(paths_)),
      tail(paths.out),
      offset(offset_),
      agent(std::move(agent_)),
      pid(pid_),
      track_children(track) {
  // Answers this same process got before a restart of the core.
  if (pid <= 0 || agent.kind() != Agent::Kind::claude) return;
  // The trailing space keeps pid 12 from matching the lines of pid 123.
  const std::string prefix = std::to_string(pid) + " ";
  const std::string text = read_bytes(answered_file(paths.out)).value_or("");
  for (std::string_view line : utf8::split_lines(text, true))
    if (line.starts_with(prefix) && line.size() > prefix.size()) agent.answered(std::string(line.substr(prefix.size())));
}

// Records the answer in memory and appends "pid id" to the .answered file so a restarted core
// reads it back in the Run constructor.
void Run::note_answered(const std::string& id) {
  agent.answered(id);
  if (pid <= 0 || !paths.out.ends_with(".out")) return;
  const std::string line = fmt::format("{} {}\n", pid, id);
  int fd = ::open(answered_file(paths.out).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t n;
  do n = ::write(fd, line.data(), line.size());
  while (n < 0 && errno == EINTR);
  ::close(fd);
}

// Returns the complete new lines of the .out file after offset and advances offset past the last
// newline read.
std::vector<std::string> Run::read_lines() {
  behind = false;
  struct stat st;
  if (::stat(tail.c_str(), &st) != 0) return {};
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A file shorter than offset was truncated or replaced, so reading starts over from the
  // beginning.
  if (size < offset) offset = 0;
  if (size == offset) return {};
  int fd = ::open(tail.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  // One chunk, or as many as it takes to end one line that is longer than a chunk.
  std::string buf;
  std::uint64_t pos = offset;
  std::size_t last_nl = std::string::npos;
  while (pos < size) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(READ_CHUNK, size - pos));
    const std::size_t from = buf.size();
    buf.resize(from + want);
    ssize_t n;
    do n = ::pread(fd, buf.data() + from, want, static_cast<off_t>(pos));
    while (n < 0 && errno == EINTR);
    if (n < 0) {
      ::close(fd);
      return {};
    }
    buf.resize(from + static_cast<std::size_t>(n));
    if (n == 0) break;
    pos += static_cast<std::uint64_t>(n);
    last_nl = buf.rfind('\n');
    // Reading stops at the first chunk that holds a newline; bytes after it are read again next
    // time.
    if (last_nl != std::string::npos) break;
  }
  ::close(fd);
  // A partial line with no newline yet is left for a later call, and offset stays put.
  if (last_nl == std::string::npos) return {};
  offset += last_nl + 1;
  // behind tells the caller the file holds more than this call read, e.g. for size 10 with 4 bytes
  // read it is true.
  behind = pos < size;
  std::vector<std::string> lines;
  for (std::string_view line : utf8::split_lines(std::string_view(buf).substr(0, last_nl), true)) {
    std::string text = utf8::lossy(line);
    // Lines that are blank after trimming are dropped, though offset still moves past them.
    if (utf8::js_trim(text).empty()) continue;
    lines.push_back(std::move(text));
  }
  return lines;
}

// Sends queued input first, then turns new output lines into updates, ending with any throttled
// active-state update.
std::vector<reducer::Update> Run::pump() {
  drain();
  std::vector<reducer::Update> updates;
  // Streaming text is held back and replaced by the next one, so that a pump sends at most
  // one "writing" event for a stretch of text deltas.
  std::optional<reducer::Update> held;
  for (const std::string& line : read_lines()) {
    auto value = json::parse(line);
    // A line that fails to parse is tried once more after repairing lone surrogate escapes; if
    // that fails too it is skipped.
    if (!value) value = json::parse(transcripts::fix_lone_surrogates(line));
    if (!value) continue;
    auto update = agent.feed(*value, clock_ms());
    // Called after every line, so lines the Vono session queued while feeding are sent in order.
    flush_agent();
    if (!update) continue;
    if (update->only_streaming_text()) {
      held = std::move(update);
      continue;
    }
    // A held text update is sent before the next other update, keeping the order of events.
    if (held) updates.push_back(*std::move(held));
    held.reset();
    if (update->text) partial = update->text->text;
    updates.push_back(std::move(*update));
  }
  // The last held text goes out only when it differs from the last text already sent.
  if (held && held->text->text != partial) {
    partial = held->text->text;
    updates.push_back(*std::move(held));
  }
  if (auto active = agent.take_active(clock_ms(), active_at)) updates.push_back(std::move(*active));
  return updates;
}

// Writes queued lines to the FIFO in order until the queue empties or the pipe fills; no reader
// means nothing is written.
void Run::drain() {
  if (queue.empty()) return;
  int fd = open_fifo(paths.fifo);
  if (fd < 0) return;
  while (!queue.empty()) {
    std::string& head = queue.front();
    const std::size_t n = write_some(fd, head);
    if (n < head.size()) {
      // The pipe is full: the reader gets the rest, and only the rest, later.
      head.erase(0, n);
      break;
    }
    queue.pop_front();
  }
  ::close(fd);
}

// Queues the line; when the queue was empty it is written at once, and true means it all went out.
bool Run::write(const json::Value& value) {
  const bool first = queue.empty();
  queue.push_back(line_of(value));
  if (first) {
    drain();
    if (queue.empty()) return true;
  }
  // With lines still queued the result is whether the agent process is alive, so a full pipe is
  // not a failure while it runs.
  return proc::alive(pid);
}

// Swapping the outbox out first leaves it empty before any line is written.
void Run::flush_agent() {
  vono::VonoSession* s = agent.session();
  if (!s || s->outbox.empty()) return;
  std::vector<json::Value> lines;
  lines.swap(s->outbox);
  for (const auto& line : lines) write(line);
}

// Walks the ps rows from pid down through all descendants and stores each one's pid and start time
// in the .children file.
void Run::snapshot_children(std::string_view ps_text) {
  if (!proc::alive(pid)) return;
  const auto rows = parse_tree(ps_text);
  json::Value list = json::Value::array();
  std::vector<std::int64_t> stack{pid};
  std::set<std::int64_t> seen{pid};
  while (!stack.empty()) {
    const std::int64_t parent = stack.back();
    stack.pop_back();
    for (const auto& row : rows) {
      // The seen set stops a pid from being listed twice, even if the rows contain a loop.
      if (row.ppid != parent || !seen.insert(row.pid).second) continue;
      json::Value entry = json::Value::object();
      entry["pid"] = row.pid;
      entry["start"] = row.start;
      list.push_back(std::move(entry));
      stack.push_back(row.pid);
    }
  }
  std::string text = json::compact(list);
  // The file is rewritten only when the list differs from the last one written.
  if (text == children) return;
  const std::string path = child_file(paths.out);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    std::string_view rest = text;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
  children = std::move(text);
}

// ---- Process discovery ----

std::string ps_tree() { return run_ps({"-axo", "pid=,ppid=,lstart="}); }

// Each row is pid, parent pid and the rest of the line as the start time; a number that does not
// parse, for instance one too large, becomes -1.
std::vector<TreeRow> parse_tree(std::string_view ps_text) {
  static const rx::Regex row_rx(R"(^\s*([0-9]+)\s+([0-9]+)\s+(.+?)\s*$)");
  auto number = [](std::string_view digits) {
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    return ec == std::errc() && end == digits.data() + digits.size() ? n : -1;
  };
  std::vector<TreeRow> rows;
  for (std::string_view line : utf8::split_lines(ps_text))
    if (auto m = row_rx.find(line))
      rows.push_back(TreeRow{number(m->group(1)), number(m->group(2)), std::string(m->group(3))});
  return rows;
}

// Kills with SIGKILL the processes listed in a .children file that still run with the same start
// time, removes the file and returns how many were killed.
std::size_t kill_children(const std::string& children_path, const std::optional<std::string>& ps_text) {
  std::string path = children_path;
  struct stat st;
  // When no .children file exists the same stem with ".con" is read instead.
  if (::lstat(path.c_str(), &st) != 0 && path.ends_with(".children"))
    path = path.substr(0, path.size() - 9) + ".con";
  auto text = read_bytes(path);
  if (!text) return 0;
  auto list = json::parse(*text);
  if (!list || !list->is_array()) return 0;
  std::map<std::int64_t, std::string> starts;
  for (auto& row : parse_tree(ps_text ? *ps_text : ps_tree())) starts.emplace(row.pid, std::move(row.start));
  std::size_t killed = 0;
  for (const auto& entry : *list) {
    if (!entry.is_object()) continue;
    auto pid = entry.find("pid");
    auto start = entry.find("start");
    if (pid == entry.end() || !pid->is_number_integer() || start == entry.end() || !start->is_string()) continue;
    // Unsigned values are clamped to INT64_MAX before the range check, so a huge number is skipped
    // rather than wrapped.
    const std::int64_t n = pid->is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                           pid->get<std::uint64_t>(), INT64_MAX))
                                                     : pid->get<std::int64_t>();
    // Only pids from 1 to INT32_MAX pass, which keeps 0 and negatives, process groups to kill(),
    // out.
    if (n < 1 || n > INT32_MAX) continue;
    // A pid taken over by another process since the snapshot has another start time.
    auto it = starts.find(n);
    if (it == starts.end() || it->second != start->get_ref<const std::string&>()) continue;
    // A kill that fails is not counted.
    if (proc::kill_pid(static_cast<pid_t>(n), SIGKILL)) ++killed;
  }
  ::unlink(path.c_str());
  return killed;
}

// The full command line of pid as ps shows it, trimmed; an empty string when ps gives nothing.
std::string cmd_of(std::int32_t pid) {
  std::string out = run_ps({"-o", "command=", "-p", std::to_string(pid)});
  return std::string(utf8::js_trim(out));
}

// True only for a live pid whose command line holds both the session id and "stream-json".
bool is_ours(std::int32_t pid, std::string_view session_id) {
  if (!proc::alive(pid)) return false;
  const std::string cmd = cmd_of(pid);
  return cmd.find(session_id) != std::string::npos && cmd.find("stream-json") != std::string::npos;
}

// Keeps lines of "pid command" whose command has "--input-format stream-json" and the marker, and
// pairs each pid with the word after --session-id or --resume, or an empty string when neither
// appears.
std::vector<std::pair<std::int32_t, std::string>> own_procs_in(std::string_view ps_text, std::string_view marker) {
  static const rx::Regex sid_rx(R"(--(?:session-id|resume) (\S+))");
  std::vector<std::pair<std::int32_t, std::string>> out;
  for (std::string_view line : utf8::split_lines(ps_text, true)) {
    std::size_t i = 0;
    while (i < line.size() && ascii_space(line[i])) ++i;
    std::size_t j = i;
    while (j < line.size() && !ascii_space(line[j])) ++j;
    auto pid = parse_i32(line.substr(i, j - i));
    if (!pid) continue;
    std::string_view cmd = line.substr(j);
    if (cmd.find("--input-format stream-json") == std::string_view::npos || cmd.find(marker) == std::string_view::npos)
      continue;
    auto m = sid_rx.find(cmd);
    out.emplace_back(*pid, m ? std::string(m->group(1)) : std::string());
  }
  return out;
}

std::vector<std::pair<std::int32_t, std::string>> own_procs(std::string_view marker) {
  return own_procs_in(run_ps({"-axo", "pid=,command="}), marker);
}

// Lists pids whose program is named claude, or node running a script named claude; lines holding
// the marker, the agents launched here, are left out.
std::vector<std::int32_t> terminal_candidates(std::string_view ps_text, std::string_view marker) {
  std::vector<std::int32_t> out;
  for (std::string_view line : utf8::split_lines(ps_text, true)) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    // Only the first three words are split out: pid, program and first argument.
    while (words.size() < 3) {
      while (i < line.size() && ascii_space(line[i])) ++i;
      if (i >= line.size()) break;
      std::size_t j = i;
      while (j < line.size() && !ascii_space(line[j])) ++j;
      words.push_back(line.substr(i, j - i));
      i = j;
    }
    if (words.empty()) continue;
    auto pid = parse_i32(words[0]);
    if (!pid) continue;
    const std::string_view program = words.size() > 1 ? base_name(words[1]) : std::string_view();
    const std::string_view arg = words.size() > 2 ? base_name(words[2]) : std::string_view();
    if (program != "claude" && !(program == "node" && arg == "claude")) continue;
    // An empty marker excludes nothing.
    if (!marker.empty() && line.find(marker) != std::string_view::npos) continue;
    out.push_back(*pid);
  }
  return out;
}

// Narrows terminal_candidates to processes whose working folder is dir, asking lsof for each
// candidate's cwd.
std::vector<std::int32_t> terminal_claude_in(const std::string& dir, std::string_view marker) {
  const auto candidates = terminal_candidates(run_ps({"-axo", "pid=,command="}), marker);
  if (candidates.empty()) return {};
  std::string pids;
  for (auto p : candidates) {
    if (!pids.empty()) pids.push_back(',');
    pids += std::to_string(p);
  }
  const std::string listing = run_group::lsof({"-a", "-d", "cwd", "-p", pids, "-Fpn"});
  // A path that cannot be resolved is compared as given.
  auto canonical = [](const std::string& p) {
    std::error_code ec;
    auto c = std::filesystem::canonical(p, ec);
    return ec ? std::filesystem::path(p) : c;
  };
  const std::filesystem::path want = canonical(dir);
  std::vector<std::int32_t> out;
  std::int32_t current = 0;
  for (std::string_view line : utf8::split_lines(listing, true)) {
    // In lsof's -F output a "p" line starts a process and the following "n" line names its folder.
    if (line.starts_with('p')) {
      current = parse_i32(line.substr(1)).value_or(0);
    } else if (line.starts_with('n') && current != 0) {
      if (canonical(std::string(line.substr(1))) == want) out.push_back(current);
    }
  }
  return out;
}

}  // namespace streams
