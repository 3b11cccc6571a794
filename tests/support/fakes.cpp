/*
 * Helpers for the test side of fake agent programs. Fakes links the built fakes into a per-test
 * bin folder and steers them through files under $HOME/.fake-agents: scenario.json, lines appended
 * to inject/<key>.jsonl, and record/<key>/<n>/ folders read back through FakeRecord. StreamProc
 * starts a program through /bin/sh with stdin from a FIFO and output appended to files, so a test
 * writes lines into the FIFO and polls the files. wait_until is the shared poll loop, and teardown
 * kills recorded pids only while their /proc start time still matches.
 */
#include "support/fakes.hpp"

#include "support/core.hpp"
#include "support/tmp.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {

namespace fs = std::filesystem;

namespace {

// Parses without exceptions; text that is not JSON gives nullopt instead of throwing.
std::optional<Json> parse(const std::string& text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// Empty lines are dropped, so a trailing newline adds no entry.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(line);
  return out;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Field 22 of /proc/<pid>/stat, as the fakes record it.
std::string start_time_of(pid_t pid) {
  std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name in field 2 sits in parentheses and may contain spaces or ')'. The scan
  // therefore starts after the last ')': close+2 is the start of field 3, and skipping 19 more
  // spaces lands on field 22. A missing or short file gives "".
  auto close = text.rfind(')');
  if (close == std::string::npos) return "";
  std::size_t pos = close + 2;
  for (int field = 3; field < 22; ++field) {
    pos = text.find(' ', pos);
    if (pos == std::string::npos) return "";
    ++pos;
  }
  auto end = text.find(' ', pos);
  return text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

void kill_if_same(pid_t pid, const std::string& start, bool group) {
  if (pid <= 0 || start.empty()) return;
  // A pid whose current start time differs from the recorded one belongs to some other process
  // now, so it is left alone.
  if (start_time_of(pid) != start) return;
  // A negative pid signals the whole process group led by pid. The leader also gets a direct kill
  // in case it is no longer in that group.
  if (group) ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

void append(const std::string& path, const std::string& text) {
  // Parent folders are made first, so the first line for a new key needs no setup.
  fs::create_directories(fs::path(path).parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write: the fake never sees half of a line.
  [[maybe_unused]] ssize_t w = ::write(fd, text.data(), text.size());
  ::close(fd);
}

}  // namespace

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    // At the deadline the predicate is checked once more, so a condition reached during the last
    // sleep still counts.
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(10ms);
  }
}

std::vector<Json> json_lines(const std::string& text) {
  std::vector<Json> out;
  for (const auto& line : lines_of(text))
    if (auto j = parse(line)) out.push_back(std::move(*j));
  return out;
}

// ---------------------------------------------------------------------------------------
// FakeRecord

Json FakeRecord::argv() const { return parse(read_file(dir + "/argv.json")).value_or(Json::array()); }

std::vector<std::string> FakeRecord::args() const {
  std::vector<std::string> out;
  Json a = argv();
  // Element 0 is argv[0] and is skipped; each later element is read as a string, and
  // get<std::string> throws on any other type.
  for (std::size_t i = 1; i < a.size(); ++i) out.push_back(a[i].get<std::string>());
  return out;
}

std::map<std::string, std::string> FakeRecord::env() const {
  std::map<std::string, std::string> out;
  auto j = parse(read_file(dir + "/env.json"));
  // A missing or non-object env.json gives an empty map.
  if (j && j->is_object())
    for (auto it = j->begin(); it != j->end(); ++it) out[it.key()] = it.value().get<std::string>();
  return out;
}

std::string FakeRecord::cwd() const { return trim(read_file(dir + "/cwd")); }

pid_t FakeRecord::pid() const {
  std::string t = trim(read_file(dir + "/pid"));
  // atol gives 0 for text that is not a number.
  return t.empty() ? -1 : static_cast<pid_t>(std::atol(t.c_str()));
}

std::vector<FakeRecord::InLine> FakeRecord::in() const {
  std::vector<InLine> out;
  for (const auto& rec : json_lines(read_file(dir + "/in.jsonl"))) {
    InLine l;
    // A record without "t" or "line" gets 0 or empty text. value stays nullopt when the stdin line
    // itself is not JSON.
    l.t = rec.value("t", std::int64_t{0});
    l.text = rec.value("line", std::string());
    l.value = parse(l.text);
    out.push_back(std::move(l));
  }
  return out;
}

std::vector<Json> FakeRecord::in_json() const {
  std::vector<Json> out;
  for (auto& l : in())
    if (l.value) out.push_back(std::move(*l.value));
  return out;
}

std::vector<std::string> FakeRecord::signals() const { return lines_of(read_file(dir + "/signals")); }

std::vector<Json> FakeRecord::hooks() const { return json_lines(read_file(dir + "/hooks.jsonl")); }

std::vector<pid_t> FakeRecord::children() const {
  std::vector<pid_t> out;
  // atol stops at the first space, so a "pid start" line yields just the pid.
  for (const auto& line : lines_of(read_file(dir + "/children"))) out.push_back(static_cast<pid_t>(std::atol(line.c_str())));
  return out;
}

// ---------------------------------------------------------------------------------------
// Fakes

Fakes::Fakes(std::string home, std::string bin) : home_(std::move(home)), bin_(std::move(bin)) {
  fs::create_directories(bin_);
  fs::create_directories(root());
  for (const char* name : {"claude", "vono"}) {
    std::error_code ec;
    // Any earlier link or file with this name is removed first, because create_symlink fails on an
    // existing path. A missing one is ignored through ec.
    fs::remove(bin_ + "/" + name, ec);
    fs::create_symlink(std::string(TEV_FAKES_DIR) + "/" + name, bin_ + "/" + name);
  }
}

Fakes::Fakes(const Core& core) : Fakes(core.home, core.root() / "fakebin") {}

Fakes::~Fakes() { kill_all(); }

std::string Fakes::path_env() const {
  const char* p = std::getenv("PATH");
  // An unset or empty PATH falls back to a fixed system list, so FAKEBIN still comes first.
  return bin_ + ":" + (p && *p ? p : "/usr/local/bin:/usr/bin:/bin");
}

std::vector<std::pair<std::string, std::optional<std::string>>> Fakes::core_env() const {
  return {{"PATH", path_env()}, {"TEV_VONO", vono()}};
}

void Fakes::apply(Core& core) const {
  // These changes are appended after any earlier entries in core.env, and base_env applies entries
  // in order, so these win.
  for (auto& change : core_env()) core.env.push_back(change);
}

proc::Env Fakes::fake_env() const {
  proc::Env env;
  env.set("HOME", home_).set("PATH", path_env());
  return env;
}

void Fakes::scenario(const Json& s) const {
  std::string path = root() + "/scenario.json";
  std::string tmp = path + ".tmp";
  // Writing a .tmp file and renaming it over the target means a fake reading scenario.json sees
  // either the old file or the new one whole.
  write_file(tmp, s.dump());
  fs::rename(tmp, path);
}

void Fakes::inject(const std::string& key, const Json& line) const { inject_raw(key, line.dump()); }

void Fakes::inject_raw(const std::string& key, const std::string& text) const {
  append(root() + "/inject/" + key + ".jsonl", text + "\n");
}

std::vector<std::string> Fakes::keys() const {
  std::vector<std::string> out;
  std::error_code ec;
  // A missing record folder sets ec and yields no entries. Names are sorted as text.
  for (const auto& e : fs::directory_iterator(root() + "/record", ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<FakeRecord> Fakes::records(const std::string& key) const {
  std::vector<std::pair<long, std::string>> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root() + "/record/" + key, ec)) {
    // A start folder without its pid file is skipped, so a fake still writing its record is not
    // reported yet.
    if (!exists(e.path().string() + "/pid")) continue;
    // Sorting on the numeric folder name keeps start order past nine: "10" sorts after "9", where
    // a text sort would put it before.
    found.emplace_back(std::atol(e.path().filename().c_str()), e.path().string());
  }
  std::sort(found.begin(), found.end());
  std::vector<FakeRecord> out;
  for (auto& [n, dir] : found) out.push_back(FakeRecord{dir});
  return out;
}

std::optional<FakeRecord> Fakes::wait_record(const std::string& key, std::size_t n, std::chrono::milliseconds limit) const {
  std::optional<FakeRecord> rec;
  wait_until(
      [&] {
        auto all = records(key);
        // n is 1-based, so the n-th start is all[n-1]. rec is set only once at least n starts
        // exist.
        if (all.size() >= n) rec = all[n - 1];
        return rec.has_value();
      },
      limit);
  return rec;
}

void Fakes::kill_all() const {
  for (const auto& key : keys()) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root() + "/record/" + key, ec)) {
      std::string dir = e.path().string();
      // Each children line holds "pid start". The process groups are killed before the fake's own
      // pid, and each kill needs a matching start time.
      for (const auto& line : lines_of(read_file(dir + "/children"))) {
        std::istringstream in(line);
        long pid = 0;
        std::string start;
        in >> pid >> start;
        kill_if_same(static_cast<pid_t>(pid), start, true);
      }
      std::string pid = trim(read_file(dir + "/pid"));
      if (!pid.empty()) kill_if_same(static_cast<pid_t>(std::atol(pid.c_str())), trim(read_file(dir + "/start")), false);
    }
  }
}

// ---------------------------------------------------------------------------------------
// StreamProc

StreamProc::StreamProc(std::string dir, std::string id)
    : fifo_(dir + "/" + id + ".fifo"), out_(dir + "/" + id + ".out"), err_(dir + "/" + id + ".err") {
  // A leftover FIFO is unlinked so mkfifo can create it again. The .out and .err files are emptied
  // so output from an earlier run with the same id is never read.
  fs::create_directories(dir);
  ::unlink(fifo_.c_str());
  ::mkfifo(fifo_.c_str(), 0600);
  write_file(out_, "");
  write_file(err_, "");
}

StreamProc::~StreamProc() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

bool StreamProc::start(const std::vector<std::string>& argv, const std::string& cwd, const proc::Env& env) {
  // After "sh" as $0, $1 to $3 are the fifo, out and err paths, and shift 3 leaves the program's
  // argv. Opening the FIFO read-write on fd 3 does not block waiting for a writer, and the program
  // never sees end of file when a sender closes its end.
  std::vector<std::string> cmd{"/bin/sh", "-c",
                               "f=$1; o=$2; e=$3; shift 3; exec 3<>\"$f\"; exec \"$@\" <&3 >>\"$o\" 2>>\"$e\"", "sh",
                               fifo_, out_, err_};
  cmd.insert(cmd.end(), argv.begin(), argv.end());
  proc::SpawnOptions so;
  so.cwd = cwd;
  so.env = env;
  auto pid = proc::spawn(cmd, so);
  if (!pid) return false;
  pid_ = *pid;
  return true;
}

bool StreamProc::send(const Json& line) const { return send_text(line.dump()); }

bool StreamProc::send_text(const std::string& text) const {
  // Read-write open never blocks on a FIFO; this side never reads from it.
  int fd = ::open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  std::string line = text + "\n";
  // A short write counts as failure.
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return ok;
}

std::string StreamProc::out() const { return read_file(out_); }
std::string StreamProc::err() const { return read_file(err_); }
std::vector<Json> StreamProc::out_json() const { return json_lines(out()); }

std::optional<Json> StreamProc::wait_line(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds limit,
                                          std::size_t from) const {
  std::optional<Json> hit;
  wait_until(
      [&] {
        auto lines = out_json();
        // from counts JSON lines only, since out_json skips lines that do not parse. Each poll
        // rereads the whole file.
        for (std::size_t i = from; i < lines.size(); ++i)
          if (pred(lines[i])) {
            hit = lines[i];
            return true;
          }
        return false;
      },
      limit);
  return hit;
}

std::optional<int> StreamProc::wait_exit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  int st = 0;
  // Polls with WNOHANG. Once reaped, reaped_ stops the destructor and signal() from touching a pid
  // that may be reused.
  bool done = wait_until([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, limit);
  if (!done) return std::nullopt;
  reaped_ = true;
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  // A process ended by SIGKILL gives -9.
  return -WTERMSIG(st);
}

bool StreamProc::signal(int sig) const { return pid_ > 0 && !reaped_ && ::kill(pid_, sig) == 0; }

std::function<bool(const Json&)> type_is(const std::string& type) {
  // A missing "type" compares as an empty string; non-objects never match.
  return [type](const Json& j) { return j.is_object() && j.value("type", std::string()) == type; };
}

std::function<bool(const Json&)> method_is(const std::string& method) {
  return [method](const Json& j) { return j.is_object() && j.value("method", std::string()) == method; };
}

std::function<bool(const Json&)> id_is(const Json& id) {
  // Only objects with an id and no "method" match, so a request carrying the same id is not taken
  // for the reply.
  return [id](const Json& j) { return j.is_object() && j.contains("id") && !j.contains("method") && j["id"] == id; };
}

bool has_pair(const std::vector<std::string>& args, const std::string& flag, const std::string& value) {
  // The bound i + 1 < size keeps a flag in last position from reading past the end.
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == flag && args[i + 1] == value) return true;
  return false;
}

bool has_arg(const std::vector<std::string>& args, const std::string& flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

std::string error_body(const std::string& text) { return Json{{"error", text}}.dump(); }

Json state_row(const Core& core, const std::string& file, const std::string& field, const std::string& value) {
  // A missing or unparsable file gives a discarded value, which is not an array, so the empty
  // object comes back.
  const Json rows = Json::parse(read_file(core.state + "/" + file), nullptr, false);
  if (rows.is_array())
    for (const auto& r : rows)
      if (r.value(field, "") == value) return r;
  return Json::object();
}

}  // namespace testsupport
