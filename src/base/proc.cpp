/*
 * Starts child processes with posix_spawn and can run them to completion. Env::build merges the
 * inherited environment with ordered changes. spawn looks up argv[0] on that environment's PATH
 * and puts the given descriptors or /dev/null on 0-2. run builds on spawn with pipes and a poll
 * loop that feeds input, collects both outputs and enforces the time limit before reaping the
 * child.
 */
#include "base/proc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

extern char** environ;

namespace proc {

// names keeps the order of first appearance while vars holds current values. A variable removed
// and then set again keeps its original place, because its second entry in names finds nothing
// left to print. For duplicate environ entries, the last value wins.
std::vector<std::string> Env::build() const {
  std::vector<std::string> names;
  std::map<std::string, std::string> vars;
  if (!clear) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      auto eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      std::string name(kv.substr(0, eq));
      if (!vars.contains(name)) names.push_back(name);
      vars[name] = std::string(kv.substr(eq + 1));
    }
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      if (!vars.contains(name)) names.push_back(name);
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& n : names) {
    auto it = vars.find(n);
    if (it != vars.end()) {
      out.push_back(n + "=" + it->second);
      vars.erase(it);
    }
  }
  return out;
}

std::optional<std::string> which(const std::string& name, const std::optional<std::string>& path_var) {
  // A name with a slash is returned unchecked. An empty PATH element, as in "/bin::/usr/bin",
  // searches the current directory.
  if (name.find('/') != std::string::npos) return name;
  std::string path = path_var ? *path_var : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  for (;;) {
    auto colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    std::string full = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st;
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0)
      return full;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

std::expected<pid_t, int> spawn(const std::vector<std::string>& argv, const SpawnOptions& opts) {
  if (argv.empty()) return std::unexpected(EINVAL);
  std::vector<std::string> env = opts.env.build();
  std::optional<std::string> path_var;
  // The child's PATH decides the lookup; when there are several PATH entries, the last one wins.
  for (const auto& kv : env)
    if (kv.starts_with("PATH=")) path_var = kv.substr(5);
  auto prog = which(argv[0], path_var);
  if (!prog) return std::unexpected(ENOENT);

  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  int devnull = -1;
  // /dev/null is opened only when a stream needs it and is closed after the spawn. dup2 onto 0-2
  // gives the child copies without close-on-exec.
  if (opts.stdin_fd < 0 || opts.stdout_fd < 0 || opts.stderr_fd < 0) {
    devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0) return std::unexpected(errno);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, opts.stdin_fd >= 0 ? opts.stdin_fd : devnull, 0);
  posix_spawn_file_actions_adddup2(&fa, opts.stdout_fd >= 0 ? opts.stdout_fd : devnull, 1);
  posix_spawn_file_actions_adddup2(&fa, opts.stderr_fd >= 0 ? opts.stderr_fd : devnull, 2);
  // Closes every other inherited descriptor in the child, including the pipe ends the caller
  // keeps.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (opts.cwd) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd->c_str());

  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opts.new_session)
    flags |= POSIX_SPAWN_SETSID;
  else if (opts.new_group)
    flags |= POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&at, flags);
  // Group 0 makes the child's own pid its group id, so kill_group(pid) reaches it; this applies
  // only with POSIX_SPAWN_SETPGROUP.
  posix_spawnattr_setpgroup(&at, 0);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&at, &empty);
  posix_spawnattr_setsigdefault(&at, &all);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, prog->c_str(), &fa, &at, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  if (devnull >= 0) ::close(devnull);
  // posix_spawn gives its error as the return value, not through errno.
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

namespace {

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool make_pipe(Fd& r, Fd& w) {
  int p[2];
  // Close-on-exec keeps both ends out of other children; spawn places the child's end with dup2.
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r.fd = p[0];
  w.fd = p[1];
  return true;
}

}  // namespace

std::expected<Result, int> run(const std::vector<std::string>& argv, const RunOptions& opts) {
  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  if (opts.input && !make_pipe(in_r, in_w)) return std::unexpected(errno);
  if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) return std::unexpected(errno);

  SpawnOptions so;
  so.cwd = opts.cwd;
  so.env = opts.env;
  so.stdin_fd = opts.input ? in_r.fd : -1;
  so.stdout_fd = out_w.fd;
  so.stderr_fd = err_w.fd;
  so.new_session = opts.new_session;
  // A separate group, or a session when new_session is set, lets a timeout kill the whole group
  // through the child's pid.
  so.new_group = true;
  auto pid = spawn(argv, so);
  if (!pid) return std::unexpected(pid.error());
  // The parent drops the child's ends here. Otherwise the read ends would never see end of file
  // while the parent still held a write end.
  in_r.reset();
  out_w.reset();
  err_w.reset();

  Result res;
  std::size_t in_off = 0;
  // Empty input closes stdin at once, so the child reads end of file. A nonblocking write end
  // keeps a full pipe from stalling the loop.
  if (opts.input && opts.input->empty()) in_w.reset();
  if (in_w.fd >= 0) ::fcntl(in_w.fd, F_SETFL, ::fcntl(in_w.fd, F_GETFL) | O_NONBLOCK);

  const auto deadline = opts.timeout ? std::chrono::steady_clock::now() + *opts.timeout
                                     : std::chrono::steady_clock::time_point::max();
  char buf[65536];
  while (out_r.fd >= 0 || err_r.fd >= 0 || in_w.fd >= 0) {
    pollfd fds[3];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out_r.fd >= 0) idx_out = n, fds[n++] = {out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0) idx_err = n, fds[n++] = {err_r.fd, POLLIN, 0};
    if (in_w.fd >= 0) idx_in = n, fds[n++] = {in_w.fd, POLLOUT, 0};
    int wait_ms = -1;
    if (opts.timeout) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        res.timed_out = true;
        break;
      }
      // The wait is capped at 1,000,000 ms to fit poll's int; the next round recomputes the time
      // left.
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 1000000));
    }
    int pr = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int idx, Fd& fd, std::string& into) {
      // POLLHUP still leads to a read, so data left in the pipe is drained before end of file
      // closes it. Bytes past max_output are still read, so the child does not block, but they are
      // dropped.
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t r = ::read(fd.fd, buf, sizeof buf);
      if (r > 0) {
        if (into.size() < opts.max_output)
          into.append(buf, static_cast<std::size_t>(std::min<std::size_t>(static_cast<std::size_t>(r), opts.max_output - into.size())));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    };
    drain(idx_out, out_r, res.out);
    drain(idx_err, err_r, res.err);
    if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(in_w.fd, opts.input->data() + in_off, opts.input->size() - in_off);
      if (w > 0) {
        in_off += static_cast<std::size_t>(w);
        if (in_off >= opts.input->size()) in_w.reset();
      } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
        in_w.reset();
      }
    }
  }
  // Only a timeout kills the group. waitpid then blocks until the child ends, retrying on EINTR.
  if (res.timed_out) kill_group(*pid, SIGKILL);
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  // code stays empty for a child killed by a signal; signal stays 0 for a normal exit.
  if (WIFEXITED(status))
    res.code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    res.signal = WTERMSIG(status);
  return res;
}

bool kill_pid(pid_t pid, int sig) { return pid > 0 && ::kill(pid, sig) == 0; }
bool kill_group(pid_t pgid, int sig) { return pgid > 0 && ::kill(-pgid, sig) == 0; }
bool zombie(pid_t pid) {
  if (pid <= 0) return false;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  ssize_t n;
  do n = ::read(fd, buf, sizeof buf - 1);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  // "pid (comm) S ...": the command may hold ")" itself, so the state follows the last one.
  std::string_view text(buf, static_cast<std::size_t>(n));
  auto close = text.rfind(')');
  // close + 2 skips ") " to reach the state letter. For example, "12 (a) b) Z 1" gives 'Z'.
  return close != std::string_view::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

bool alive(pid_t pid) {
  if (pid <= 0) return false;
  // EPERM means the process exists but this process may not signal it.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  // A zombie still answers signal 0, but its program has ended.
  return !zombie(pid);
}

}  // namespace proc
