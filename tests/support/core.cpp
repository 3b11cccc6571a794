/*
 * Runs the tev-server binary for tests. Core makes home and cwd folders under its own temporary
 * root, and start() spawns the server with a pinned environment and its output sent to files in
 * that root. It then polls stdout for the listening line to learn the port. request() reads the
 * token file from the state folder on every call and sends through http_request. stop() and the
 * destructor signal and reap the pid, and run_binary runs the same binary to completion under the
 * same environment rules.
 */
#include "support/core.hpp"

#include "base/proc.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>

namespace testsupport {

namespace {

// HOME, the state folder and port 0 are pinned and the listed variables are removed. The extra
// changes are applied last, so a test can override even the pinned names; a nullopt value removes
// the name.
proc::Env base_env(const Core& core, const std::vector<std::pair<std::string, std::optional<std::string>>>& extra) {
  proc::Env env;
  env.set("HOME", core.home);
  env.set("TEV_STATE_DIR", core.state);
  env.set("TEV_PORT", "0");
  env.remove("XDG_STATE_HOME");
  env.remove("NODE_ENV");
  env.remove("TEV_DOMAIN");
  env.remove("TEV_AUTO");
  env.remove("TEV_SERVER_ROUTE_LOG");
  for (const auto& [n, v] : extra) {
    if (v)
      env.set(n, *v);
    else
      env.remove(n);
  }
  return env;
}

}  // namespace

Core::Core() {
  home = root_ / "home";
  state = root_ / "state";
  cwd = root_ / "cwd";
  // Only home and cwd are created here; the state folder is not made by this constructor.
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(cwd);
}

Core::~Core() {
  if (pid_ > 0) stop(SIGKILL);
}

std::string Core::out() const { return read_file(root_ / "stdout"); }
std::string Core::err() const { return read_file(root_ / "stderr"); }
std::string Core::token() const {
  std::string t = read_file(state + "/token");
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  return t;
}

bool Core::start() {
  int out_fd = ::open((root_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err_fd = ::open((root_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  proc::SpawnOptions so;
  so.cwd = cwd;
  so.env = base_env(*this, env);
  so.stdout_fd = out_fd;
  so.stderr_fd = err_fd;
  std::vector<std::string> argv{TEV_SERVER_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  auto pid = proc::spawn(argv, so);
  ::close(out_fd);
  ::close(err_fd);
  if (!pid) return false;
  pid_ = *pid;
  static const std::regex line("listening on 127\\.0\\.0\\.1:([0-9]+)");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::smatch m;
    std::string text = out();
    if (std::regex_search(text, m, line)) {
      port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
      return true;
    }
    int status;
    // A child that already exited is reaped here, so start fails at once instead of waiting out
    // the full 20 s.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

int Core::stop(int sig) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, sig);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

HttpResponse Core::request(const std::string& method, const std::string& target, const std::string& body,
                           std::vector<std::pair<std::string, std::string>> headers) const {
  // Each insert goes to the front, so the final order is host, then x-tev-token, then the caller's
  // headers.
  headers.insert(headers.begin(), {"x-tev-token", token()});
  headers.insert(headers.begin(), {"host", "127.0.0.1:" + std::to_string(port_)});
  return http_request(port_, method, target, headers, body);
}

ProcResult run_binary(const Core& core, const std::vector<std::string>& args,
                      const std::vector<std::pair<std::string, std::optional<std::string>>>& env) {
  proc::RunOptions ro;
  ro.cwd = core.cwd;
  ro.env = base_env(core, env);
  ro.timeout = std::chrono::seconds(20);
  std::vector<std::string> argv{TEV_SERVER_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcResult r;
  auto res = proc::run(argv, ro);
  // When proc::run fails, the result keeps its defaults: status -1 and empty output. A run without
  // an exit code also gives -1.
  if (!res) return r;
  r.status = res->code ? *res->code : -1;
  r.out = res->out;
  r.err = res->err;
  return r;
}

}  // namespace testsupport
