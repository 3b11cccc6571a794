#include "engine/streams.hpp"

#include "base/oserror.hpp"
#include "base/proc.hpp"
#include "base/rx.hpp"
#include "base/utf8.hpp"
#include "frame/util.hpp"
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
#include <filesystem>
#include <map>
#include <set>
#include <thread>

namespace streams {

namespace {

std::int64_t clock_ms() { return std::max<std::int64_t>(util::now_ms(), 0); }

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A signed decimal with an optional leading "+" or "-" that fits 32 bits.
std::optional<std::int32_t> parse_i32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int32_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

std::optional<std::string> read_bytes(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

// The lines of a text split at "\n", a trailing "\r" removed from each.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string run_ps(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ps"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = proc::run(argv);
  if (!r) return {};
  return utf8::lossy(r->out);
}

std::string_view base_name(std::string_view word) {
  auto slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

}  // namespace

// ---- Files ----

Paths stream_paths(const std::string& state_dir, std::string_view id) {
  const std::string base = state_dir + "/stream/" + std::string(id);
  return Paths{base + ".fifo", base + ".out", base + ".err"};
}

std::string child_file(const std::string& out_path) {
  if (utf8::lossy(out_path).ends_with(".out")) return out_path.substr(0, out_path.size() - 4) + ".children";
  return out_path;
}

std::vector<std::string> stream_files(const std::string& state_dir) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  const std::string folder = state_dir + "/stream";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return ids;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = utf8::lossy(e->d_name);
    std::string id;
    if (name.ends_with(".fifo") && name.size() > 5)
      id = name.substr(0, name.size() - 5);
    else if ((name.ends_with(".out") || name.ends_with(".err")) && name.size() > 4)
      id = name.substr(0, name.size() - 4);
    else
      continue;
    if (seen.insert(id).second) ids.push_back(id);
  }
  ::closedir(dir);
  return ids;
}

void cleanup(const Paths& paths) {
  ::unlink(paths.fifo.c_str());
  ::unlink(paths.out.c_str());
  ::unlink(paths.err.c_str());
}

std::expected<std::uint32_t, std::string> spawn_detached(const std::string& script_path) {
  proc::SpawnOptions so;
  so.new_session = true;
  auto pid = proc::spawn({"sh", script_path}, so);
  if (!pid) return std::unexpected("cannot start the session: " + oserror::text(pid.error()));
  const pid_t child = *pid;
  std::thread([child] {
    try {
      int status = 0;
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
    } catch (...) {
    }
  }).detach();
  return static_cast<std::uint32_t>(child);
}

// ---- Agents and runners ----

std::optional<reducer::Update> Agent::feed(const json::Value& line, std::int64_t now_ms) {
  if (kind_ == Kind::claude) return reducer.feed(line, now_ms);
  return std::nullopt;
}

std::optional<reducer::Update> Agent::take_active(std::int64_t now_ms, std::int64_t& active_at) {
  if (kind_ != Kind::claude) return std::nullopt;
  reducer::Reducer& r = reducer;
  if (!r.dirty || !(now_ms - active_at > 249 || r.urgent)) return std::nullopt;
  r.dirty = false;
  r.urgent = false;
  active_at = now_ms;
  reducer::Update u;
  auto view = reducer::active_view(r.active);
  u.active = view ? reducer::Change<json::Value>::to(std::move(*view)) : reducer::Change<json::Value>::cleared();
  return u;
}

std::optional<json::Value> Agent::user(std::string_view text, std::optional<std::string_view> uuid) const {
  if (kind_ != Kind::claude) return std::nullopt;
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

bool write_line(const std::string& fifo_path, const json::Value& value) {
  int fd = ::open(fifo_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text = json::compact(value);
  text.push_back('\n');
  std::string_view rest = text;
  bool ok = true;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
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
      track_children(track) {}

std::vector<std::string> Run::read_lines() {
  behind = false;
  struct stat st;
  if (::stat(tail.c_str(), &st) != 0) return {};
  const auto size = static_cast<std::uint64_t>(st.st_size);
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
    if (last_nl != std::string::npos) break;
  }
  ::close(fd);
  if (last_nl == std::string::npos) return {};
  offset += last_nl + 1;
  behind = pos < size;
  std::vector<std::string> lines;
  for (std::string_view line : lines_of(std::string_view(buf).substr(0, last_nl))) {
    std::string text = utf8::lossy(line);
    if (utf8::js_trim(text).empty()) continue;
    lines.push_back(std::move(text));
  }
  return lines;
}

std::vector<reducer::Update> Run::pump() {
  while (!queue.empty() && write_line(paths.fifo, queue.front())) queue.pop_front();
  std::vector<reducer::Update> updates;
  // Streaming text is held back and replaced by the next one, so that a pump sends at most
  // one "writing" event for a stretch of text deltas.
  std::optional<reducer::Update> held;
  for (const std::string& line : read_lines()) {
    auto value = json::parse(line);
    if (!value) value = json::parse(transcripts::fix_lone_surrogates(line));
    if (!value) continue;
    auto update = agent.feed(*value, clock_ms());
    flush_agent();
    if (!update) continue;
    if (update->only_streaming_text()) {
      held = std::move(update);
      continue;
    }
    if (held) updates.push_back(*std::move(held));
    held.reset();
    if (update->text) partial = update->text->text;
    updates.push_back(std::move(*update));
  }
  if (held && held->text->text != partial) {
    partial = held->text->text;
    updates.push_back(*std::move(held));
  }
  if (auto active = agent.take_active(clock_ms(), active_at)) updates.push_back(std::move(*active));
  return updates;
}

bool Run::write(const json::Value& value) {
  if (queue.empty() && write_line(paths.fifo, value)) return true;
  queue.push_back(value);
  return proc::alive(pid);
}

void Run::flush_agent() {}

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
      if (row.ppid != parent || !seen.insert(row.pid).second) continue;
      json::Value entry = json::Value::object();
      entry["pid"] = row.pid;
      entry["start"] = row.start;
      list.push_back(std::move(entry));
      stack.push_back(row.pid);
    }
  }
  std::string text = json::compact(list);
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

std::vector<TreeRow> parse_tree(std::string_view ps_text) {
  static const rx::Regex row_rx(R"(^\s*([0-9]+)\s+([0-9]+)\s+(.+?)\s*$)");
  auto number = [](std::string_view digits) {
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    return ec == std::errc() && end == digits.data() + digits.size() ? n : -1;
  };
  std::vector<TreeRow> rows;
  std::size_t start = 0;
  while (start <= ps_text.size()) {
    auto nl = ps_text.find('\n', start);
    std::string_view line = ps_text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (auto m = row_rx.find(line))
      rows.push_back(TreeRow{number(m->group(1)), number(m->group(2)), std::string(m->group(3))});
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return rows;
}

std::size_t kill_children(const std::string& children_path, const std::optional<std::string>& ps_text) {
  std::string path = children_path;
  struct stat st;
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
    const std::int64_t n = pid->is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                           pid->get<std::uint64_t>(), INT64_MAX))
                                                     : pid->get<std::int64_t>();
    if (n < 1 || n > INT32_MAX) continue;
    // A pid taken over by another process since the snapshot has another start time.
    auto it = starts.find(n);
    if (it == starts.end() || it->second != start->get_ref<const std::string&>()) continue;
    if (proc::kill_pid(static_cast<pid_t>(n), SIGKILL)) ++killed;
  }
  ::unlink(path.c_str());
  return killed;
}

std::string cmd_of(std::int32_t pid) {
  std::string out = run_ps({"-o", "command=", "-p", std::to_string(pid)});
  return std::string(utf8::js_trim(out));
}

bool is_ours(std::int32_t pid, std::string_view session_id) {
  if (!proc::alive(pid)) return false;
  const std::string cmd = cmd_of(pid);
  return cmd.find(session_id) != std::string::npos && cmd.find("stream-json") != std::string::npos;
}

std::vector<std::pair<std::int32_t, std::string>> own_procs_in(std::string_view ps_text, std::string_view marker) {
  static const rx::Regex sid_rx(R"(--(?:session-id|resume) (\S+))");
  std::vector<std::pair<std::int32_t, std::string>> out;
  for (std::string_view line : lines_of(ps_text)) {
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

std::vector<std::int32_t> terminal_candidates(std::string_view ps_text, std::string_view marker) {
  std::vector<std::int32_t> out;
  for (std::string_view line : lines_of(ps_text)) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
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
    if (!marker.empty() && line.find(marker) != std::string_view::npos) continue;
    out.push_back(*pid);
  }
  return out;
}

std::vector<std::int32_t> terminal_claude_in(const std::string& dir, std::string_view marker) {
  const auto candidates = terminal_candidates(run_ps({"-axo", "pid=,command="}), marker);
  if (candidates.empty()) return {};
  std::string pids;
  for (auto p : candidates) {
    if (!pids.empty()) pids.push_back(',');
    pids += std::to_string(p);
  }
  const std::string listing = run_group::lsof({"-a", "-d", "cwd", "-p", pids, "-Fpn"});
  auto canonical = [](const std::string& p) {
    std::error_code ec;
    auto c = std::filesystem::canonical(p, ec);
    return ec ? std::filesystem::path(p) : c;
  };
  const std::filesystem::path want = canonical(dir);
  std::vector<std::int32_t> out;
  std::int32_t current = 0;
  for (std::string_view line : lines_of(listing)) {
    if (line.starts_with('p')) {
      current = parse_i32(line.substr(1)).value_or(0);
    } else if (line.starts_with('n') && current != 0) {
      if (canonical(std::string(line.substr(1))) == want) out.push_back(current);
    }
  }
  return out;
}

}  // namespace streams
