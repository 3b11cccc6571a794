// Child processes: argument vectors (never a shell unless the caller runs /bin/sh itself),
// captured output, time limits, process groups. Children get only fds 0-2, default signal
// dispositions and an empty signal mask.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace proc {

struct Env {
  // Start from an empty environment instead of the current one.
  bool clear = false;
  // Applied in order: a value sets the variable, nothing removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> changes;

  Env& set(std::string name, std::string value) {
    changes.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Env& remove(std::string name) {
    changes.emplace_back(std::move(name), std::nullopt);
    return *this;
  }
  // The final list of NAME=value entries.
  std::vector<std::string> build() const;
};

struct SpawnOptions {
  std::optional<std::string> cwd;
  Env env;
  // -1 gives /dev/null; otherwise the descriptor is duplicated onto 0, 1 or 2.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // setsid(): the child outlives the core's process group and terminal.
  bool new_session = false;
  // Own process group (implied by new_session), so the whole group can be signalled.
  bool new_group = true;
};

// Starts argv[0] (looked up on the child's PATH when it holds no "/"); gives the pid or
// the errno of the failure (ENOENT when the program is not found).
std::expected<pid_t, int> spawn(const std::vector<std::string>& argv, const SpawnOptions& opts);

struct RunOptions {
  std::optional<std::string> cwd;
  Env env;
  // Written to the child's standard input, which is then closed; nothing gives /dev/null.
  std::optional<std::string> input;
  std::optional<std::chrono::milliseconds> timeout;
  bool new_session = false;
  // Output beyond this many bytes per stream is read and dropped.
  std::size_t max_output = 64u << 20;
};

struct Result {
  std::optional<int> code;  // exit status; nothing when ended by a signal
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
  bool ok() const { return code && *code == 0; }
};

// Runs to completion (or until the time limit, when the whole process group is killed).
// The error is the errno of a failed start.
std::expected<Result, int> run(const std::vector<std::string>& argv, const RunOptions& opts = {});

// Signals checked for pid > 0: never signal 0 or -1 by mistake.
bool kill_pid(pid_t pid, int sig);
bool kill_group(pid_t pgid, int sig);
// Whether a process with that pid runs: kill 0 succeeds or is refused for permission, and
// it is not a zombie (an ended child that its parent has not reaped yet).
bool alive(pid_t pid);
// Whether /proc shows the process as a zombie (state Z).
bool zombie(pid_t pid);

// Full path of a program on the given PATH text that is an executable regular file.
std::optional<std::string> which(const std::string& name, const std::optional<std::string>& path_var);

}  // namespace proc
