// Machinery shared by the fake agent programs (claude.cpp, vono.cpp): records under
// $HOME/.fake-agents, scenario switches, injection polling, meta directives, output lines,
// child processes and SIGTERM handling. Header only: each fake stays one executable.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fake {

using json = nlohmann::ordered_json;

inline std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

inline std::string iso_ms(std::int64_t ms) {
  std::time_t s = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&s, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

inline void sleep_ms(std::int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Compact JSON; bytes that are not UTF-8 become U+FFFD instead of throwing.
inline std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

inline std::optional<json> parse(const std::string& text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

inline std::string env_or(const char* name, const std::string& def) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : def;
}

inline std::string home_dir() {
  const char* h = std::getenv("HOME");
  return h && *h ? std::string(h) : std::string(".");
}

inline std::string root_dir() { return home_dir() + "/.fake-agents"; }

inline void mkdirs(const std::string& path) {
  std::string cur;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || (path[i] == '/' && i > 0)) {
      cur = path.substr(0, i);
      ::mkdir(cur.c_str(), 0755);
    }
  }
}

inline std::string dirname_of(const std::string& path) {
  auto p = path.rfind('/');
  if (p == std::string::npos) return ".";
  return p == 0 ? "/" : path.substr(0, p);
}

// Loops only on a short write; a line normally leaves in one write(2).
inline bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

inline bool write_all(int fd, const std::string& s) { return write_all(fd, s.data(), s.size()); }

inline void append_file(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  write_all(fd, text);
  ::close(fd);
}

// Through a temporary file and a rename, so a reader never sees a file half written.
inline void write_file(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  write_all(fd, text);
  ::close(fd);
  ::rename(tmp.c_str(), path.c_str());
}

inline std::optional<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  ::close(fd);
  return out;
}

inline std::string random_uuid() {
  static std::mutex m;
  static std::mt19937_64 rng{std::random_device{}() ^ static_cast<std::uint64_t>(now_ms()) ^
                             (static_cast<std::uint64_t>(::getpid()) << 32)};
  std::lock_guard<std::mutex> lock(m);
  std::uint64_t a = rng(), b = rng();
  a = (a & 0xffffffffffff0fffULL) | 0x4000ULL;
  b = (b & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08llx-%04llx-%04llx-%04llx-%012llx", static_cast<unsigned long long>(a >> 32),
                static_cast<unsigned long long>((a >> 16) & 0xffff), static_cast<unsigned long long>(a & 0xffff),
                static_cast<unsigned long long>(b >> 48), static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return buf;
}

// Start time of a process in clock ticks (field 22 of /proc/<pid>/stat): with the pid it
// names one process, so teardown never signals a recycled pid.
inline std::string start_time_of(pid_t pid) {
  auto text = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return "";
  auto close = text->rfind(')');
  if (close == std::string::npos) return "";
  std::size_t pos = close + 2;
  for (int field = 3; field < 22; ++field) {
    pos = text->find(' ', pos);
    if (pos == std::string::npos) return "";
    ++pos;
  }
  auto end = text->find(' ', pos);
  return text->substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

// A counter kept across starts (per key), so ids of items stay unique when a session's
// program is started again.
inline long next_counter(const std::string& name) {
  std::string dir = root_dir() + "/state";
  mkdirs(dir);
  std::string path = dir + "/" + name + ".count";
  long n = 0;
  if (auto t = read_file(path)) n = std::atol(t->c_str());
  ++n;
  write_file(path, std::to_string(n) + "\n");
  return n;
}

// ---------------------------------------------------------------------------------------
// Scenario switches: scenario.json is read again at every lookup, so a test may change it
// while a fake runs. A key is looked up in sessions.<sid>, then in the program's own
// section ("claude" or "vono"), then at the top level.
class Scenario {
 public:
  Scenario(std::string prog, std::string sid) : prog_(std::move(prog)), sid_(std::move(sid)) {}
  void set_sid(const std::string& sid) { sid_ = sid; }

  json load() const {
    auto text = read_file(root_dir() + "/scenario.json");
    if (!text) return json::object();
    auto j = parse(*text);
    return j && j->is_object() ? *j : json::object();
  }

  json get(const std::string& key) const {
    json s = load();
    if (!sid_.empty() && s.contains("sessions") && s["sessions"].is_object() && s["sessions"].contains(sid_)) {
      const json& per = s["sessions"][sid_];
      if (per.is_object() && per.contains(key)) return per[key];
    }
    if (s.contains(prog_) && s[prog_].is_object() && s[prog_].contains(key)) return s[prog_][key];
    if (s.contains(key)) return s[key];
    return nullptr;
  }

  bool on(const std::string& key) const {
    json v = get(key);
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string()) return !v.get<std::string>().empty();
    return !v.is_null();
  }

  std::int64_t num(const std::string& key, std::int64_t def) const {
    json v = get(key);
    return v.is_number() ? v.get<std::int64_t>() : def;
  }

  std::string str(const std::string& key, const std::string& def) const {
    json v = get(key);
    return v.is_string() ? v.get<std::string>() : def;
  }

 private:
  std::string prog_, sid_;
};

// ---------------------------------------------------------------------------------------
// SIGTERM: appended to the record's `signals` file from the handler itself (open, write,
// close and unlink are async-signal-safe), then exit 0 unless ignore_sigterm is on.

inline char g_signals_path[4096];
inline char g_unlink_on_term[4096];  // a file removed when the fake ends (terminal mode's session file)
inline volatile sig_atomic_t g_ignore_term = 0;

extern "C" inline void fake_on_term(int) {
  int saved = errno;
  if (g_signals_path[0]) {
    int fd = ::open(g_signals_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      static const char text[] = "SIGTERM\n";
      ssize_t w = ::write(fd, text, sizeof text - 1);
      (void)w;
      ::close(fd);
    }
  }
  if (!g_ignore_term) {
    if (g_unlink_on_term[0]) ::unlink(g_unlink_on_term);
    ::_exit(0);
  }
  errno = saved;
}

// With SIGTERM blocked, so the handler never reads a half-copied path.
inline void copy_path(char* dst, const std::string& src) {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, &old);
  std::size_t n = std::min(src.size(), static_cast<std::size_t>(4095));
  std::memcpy(dst, src.data(), n);
  dst[n] = 0;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// ---------------------------------------------------------------------------------------
// Records of one start: record/<key>/<n>/ with argv.json, env.json, cwd, pid, start, in.jsonl,
// signals, hooks.jsonl, children.
class Record {
 public:
  std::string dir;
  int n = 0;

  void open(const std::string& key, int argc, char** argv) {
    std::string base = root_dir() + "/record/" + key;
    mkdirs(base);
    for (n = 1;; ++n) {
      std::string d = base + "/" + std::to_string(n);
      if (::mkdir(d.c_str(), 0755) == 0) {
        dir = d;
        // From here a SIGTERM is recorded: before the pid file tells anyone the pid.
        copy_path(g_signals_path, path("signals"));
        break;
      }
      if (errno != EEXIST) return;
    }
    json a = json::array();
    for (int i = 0; i < argc; ++i) a.push_back(argv[i]);
    write_file(dir + "/argv.json", dump(a) + "\n");
    json e = json::object();
    for (char** p = environ; p && *p; ++p) {
      std::string kv = *p;
      auto eq = kv.find('=');
      if (eq == std::string::npos) continue;
      e[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    write_file(dir + "/env.json", dump(e) + "\n");
    char cwd[4096];
    write_file(dir + "/cwd", std::string(::getcwd(cwd, sizeof cwd) ? cwd : "") + "\n");
    write_file(dir + "/start", start_time_of(::getpid()) + "\n");
    // The pid file comes last: its presence means the other files are complete.
    write_file(dir + "/pid", std::to_string(::getpid()) + "\n");
  }

  void in_line(const std::string& line) {
    if (dir.empty()) return;
    json rec = json::object();
    rec["t"] = now_ms();
    rec["line"] = line;
    append_file(dir + "/in.jsonl", dump(rec) + "\n");
  }

  void hook(const json& entry) {
    if (!dir.empty()) append_file(dir + "/hooks.jsonl", dump(entry) + "\n");
  }

  void child(pid_t pid) {
    if (!dir.empty()) append_file(dir + "/children", std::to_string(pid) + " " + start_time_of(pid) + "\n");
  }

  std::string path(const std::string& name) const { return dir + "/" + name; }
};

// ---------------------------------------------------------------------------------------
// Standard output: one write(2) per line, under a lock so a raw half line is never split by
// another line.
class Out {
 public:
  void line(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_);
    write_all(1, text + "\n");
  }
  void line(const json& j) { line(dump(j)); }

  // Writes the first `split` bytes, waits, then the rest: a line that arrives in two parts.
  void raw(const std::string& text, std::size_t split, std::int64_t ms) {
    std::lock_guard<std::mutex> lock(m_);
    if (split == 0 || split >= text.size()) {
      write_all(1, text);
      return;
    }
    write_all(1, text.data(), split);
    sleep_ms(ms);
    write_all(1, text.data() + split, text.size() - split);
  }

 private:
  std::mutex m_;
};

inline void err_line(const std::string& text) { write_all(2, text + "\n"); }

// Set by the "sleep" directive: the fake takes no new input and writes no new event until then.
inline std::atomic<std::int64_t> g_pause_until{0};

inline void honor_pause() {
  for (;;) {
    std::int64_t left = g_pause_until.load() - now_ms();
    if (left <= 0) return;
    sleep_ms(left);
  }
}

// ---------------------------------------------------------------------------------------
// Child processes through /bin/sh -c. fork is followed only by async-signal-safe calls.

inline void reset_child_signals() {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
}

// in_fd/out_fd/err_fd of -1 give /dev/null. With new_group the child leads its own process
// group, so a teardown can kill whatever `sh -c` started below it.
inline pid_t spawn_sh(const std::string& cmd, const std::string& cwd, int in_fd, int out_fd, int err_fd,
                      bool new_group = false) {
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (new_group) ::setpgid(0, 0);
    int in = in_fd >= 0 ? in_fd : devnull, out = out_fd >= 0 ? out_fd : devnull, err = err_fd >= 0 ? err_fd : devnull;
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::close_range(3, ~0U, 0);
    reset_child_signals();
    ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (devnull >= 0) ::close(devnull);
  return pid;
}

// A child that runs on its own (the "spawn" directive): recorded (it leads its own process
// group), and reaped when it ends so that no zombie stays in the process table.
inline pid_t spawn_background(const std::string& cmd, const std::string& cwd, Record& rec) {
  pid_t pid = spawn_sh(cmd, cwd, -1, -1, -1, true);
  if (pid > 0) {
    ::setpgid(pid, pid);  // also from the parent, so the group exists before it is recorded
    rec.child(pid);
    std::thread([pid] {
      int st;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
  return pid;
}

struct ShResult {
  int status = -1;
  std::string out;
};

// Runs the command with `input` on its stdin and collects its stdout; its stderr goes to ours.
inline ShResult run_sh(const std::string& cmd, const std::string& cwd, const std::string& input) {
  ShResult r;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return r;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return r;
  }
  pid_t pid = spawn_sh(cmd, cwd, in[0], out[1], 2);
  ::close(in[0]);
  ::close(out[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return r;
  }
  std::thread writer([fd = in[1], input] {
    write_all(fd, input);
    ::close(fd);
  });
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  writer.join();
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Called before Record::open, which names the signals file.
inline void install_signals(const Scenario& sc) {
  ::signal(SIGPIPE, SIG_IGN);
  g_ignore_term = sc.on("ignore_sigterm") ? 1 : 0;
  struct sigaction sa{};
  sa.sa_handler = fake_on_term;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
}

// stderr_then_exit: true, a text (the stderr line) or {"text":T,"after_ms":N}.
inline void maybe_stderr_then_exit(const Scenario& sc, const std::string& def_text) {
  json v = sc.get("stderr_then_exit");
  if (v.is_null() || (v.is_boolean() && !v.get<bool>())) return;
  std::string text = def_text;
  std::int64_t after = 0;
  if (v.is_string()) text = v.get<std::string>();
  if (v.is_object()) {
    if (v.contains("text") && v["text"].is_string()) text = v["text"].get<std::string>();
    if (v.contains("after_ms") && v["after_ms"].is_number()) after = v["after_ms"].get<std::int64_t>();
  }
  sleep_ms(after);
  err_line(text);
  ::_exit(1);
}

// ---------------------------------------------------------------------------------------
// Meta directives shared by both fakes. Gives false for a directive it does not know (the
// caller handles those, e.g. claude's "hook").
inline bool common_directive(const json& d, Out& out, Record& rec, const std::string& cwd) {
  std::string kind = d["fake"].get<std::string>();
  if (kind == "raw") {
    std::string text = d.contains("text") && d["text"].is_string() ? d["text"].get<std::string>() : "";
    std::size_t split = text.size() / 2;
    if (d.contains("split") && d["split"].is_number_unsigned()) split = d["split"].get<std::size_t>();
    std::int64_t ms = d.contains("ms") && d["ms"].is_number() ? d["ms"].get<std::int64_t>() : 300;
    out.raw(text, split, ms);
  } else if (kind == "stderr") {
    err_line(d.contains("text") && d["text"].is_string() ? d["text"].get<std::string>() : "");
  } else if (kind == "sleep") {
    std::int64_t ms = d.contains("ms") && d["ms"].is_number() ? d["ms"].get<std::int64_t>() : 0;
    g_pause_until = now_ms() + ms;
    sleep_ms(ms);
  } else if (kind == "exit") {
    if (g_unlink_on_term[0]) ::unlink(g_unlink_on_term);
    ::_exit(d.contains("code") && d["code"].is_number_integer() ? d["code"].get<int>() : 0);
  } else if (kind == "spawn") {
    std::string cmd = d.contains("cmd") && d["cmd"].is_string() ? d["cmd"].get<std::string>() : "sleep 600";
    spawn_background(cmd, cwd, rec);
  } else {
    return false;
  }
  return true;
}

inline bool is_directive(const json& j) { return j.is_object() && j.contains("fake") && j["fake"].is_string(); }

// Polls inject/<key>.jsonl every 20 ms. Complete lines are copied to stdout verbatim, except
// meta directives, which go to `directive`. The consumed length is kept in inject/<key>.pos,
// so a later start of the same session does not replay old lines.
inline void inject_loop(const std::string& key, Out& out, const std::function<void(const json&)>& directive) {
  std::string dir = root_dir() + "/inject";
  std::string path = dir + "/" + key + ".jsonl", pos_path = dir + "/" + key + ".pos";
  std::size_t pos = 0;
  if (auto p = read_file(pos_path)) pos = static_cast<std::size_t>(std::atoll(p->c_str()));
  for (;;) {
    sleep_ms(20);
    auto text = read_file(path);
    if (!text || text->size() <= pos) continue;
    for (;;) {
      auto nl = text->find('\n', pos);
      if (nl == std::string::npos) break;
      std::string line = text->substr(pos, nl - pos);
      pos = nl + 1;
      mkdirs(dir);
      write_file(pos_path, std::to_string(pos) + "\n");
      auto j = parse(line);
      if (j && is_directive(*j)) {
        directive(*j);
      } else {
        honor_pause();
        out.line(line);
      }
    }
  }
}

// Reads stdin line by line and calls `fn` for each complete line (without its "\n").
// Returns at end of file or on a read error.
inline void read_lines(const std::function<void(const std::string&)>& fn) {
  std::string buf;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    honor_pause();
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (;;) {
      auto nl = buf.find('\n', start);
      if (nl == std::string::npos) break;
      fn(buf.substr(start, nl - start));
      start = nl + 1;
    }
    buf.erase(0, start);
  }
}

// Session modes never end on stdin EOF: they live until SIGTERM or an "exit" directive.
[[noreturn]] inline void wait_forever() {
  for (;;) ::pause();
}

inline std::string text_of(const json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
}

// Splits `s` into `parts` pieces of near-equal length (never inside a UTF-8 sequence).
inline std::vector<std::string> split_text(const std::string& s, int parts) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (int i = 1; i <= parts; ++i) {
    std::size_t end = i == parts ? s.size() : s.size() * static_cast<std::size_t>(i) / static_cast<std::size_t>(parts);
    while (end < s.size() && end > start && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
    if (end < start) end = start;
    out.push_back(s.substr(start, end - start));
    start = end;
  }
  return out;
}

// The command line as a list of words.
struct Args {
  std::vector<std::string> v;
  bool has(const std::string& flag) const {
    for (const auto& a : v)
      if (a == flag) return true;
    return false;
  }
  std::optional<std::string> value(const std::string& flag) const {
    for (std::size_t i = 0; i + 1 < v.size(); ++i)
      if (v[i] == flag) return v[i + 1];
    return std::nullopt;
  }
  bool any_contains(const std::string& needle) const {
    for (const auto& a : v)
      if (a.find(needle) != std::string::npos) return true;
    return false;
  }
};

}  // namespace fake
