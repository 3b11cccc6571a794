// Test side of the fake agent programs (tests/fakes/claude.cpp, vono.cpp): a per-test FAKEBIN
// folder, scenario and injection files, the records the fakes leave under
// $HOME/.fake-agents/record/<key>/<n>/, a FIFO launcher that starts a fake the way the
// session engine does, and a teardown that kills the recorded processes by pid.
#pragma once

#include "base/proc.hpp"

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class Core;

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Polls every 10 ms until `pred` holds or the limit passes; gives the last result.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 15s);

// The non-empty lines of a text that parse as JSON, in order (other lines are skipped).
std::vector<Json> json_lines(const std::string& text);

// One start of a fake: the files of record/<key>/<n>/.
struct FakeRecord {
  std::string dir;

  struct InLine {
    std::int64_t t = 0;          // receive time, epoch ms
    std::string text;            // the stdin line verbatim
    std::optional<Json> value;   // parsed, when it is JSON
  };

  Json argv() const;                       // argv.json: argv[0] first
  std::vector<std::string> args() const;   // argv without argv[0]
  std::map<std::string, std::string> env() const;
  std::string cwd() const;
  pid_t pid() const;                       // -1 before the pid file exists
  std::vector<InLine> in() const;
  std::vector<Json> in_json() const;       // the stdin lines that are JSON
  std::vector<std::string> signals() const;  // e.g. "SIGTERM", one per signal received
  std::vector<Json> hooks() const;         // {"t","event","body","status","stdout"} per hook run
  std::vector<pid_t> children() const;     // `sh -c` pids (group leaders) of "spawn" and @spawn
};

class Fakes {
 public:
  // `home` is the HOME the fakes run with; `bin` becomes the FAKEBIN folder holding links
  // named exactly "claude" and "vono" to the built fakes.
  Fakes(std::string home, std::string bin);
  // HOME of the core, FAKEBIN inside the core's temporary root.
  explicit Fakes(const Core& core);
  // Kills every recorded fake and child (kill_all).
  ~Fakes();
  Fakes(const Fakes&) = delete;
  Fakes& operator=(const Fakes&) = delete;

  const std::string& bin() const { return bin_; }
  const std::string& home() const { return home_; }
  std::string claude() const { return bin_ + "/claude"; }
  std::string vono() const { return bin_ + "/vono"; }
  std::string root() const { return home_ + "/.fake-agents"; }
  // FAKEBIN followed by this process's PATH.
  std::string path_env() const;
  // Environment changes for a core: PATH with FAKEBIN first and TEV_VONO.
  std::vector<std::pair<std::string, std::optional<std::string>>> core_env() const;
  void apply(Core& core) const;
  // HOME and PATH for starting a fake directly.
  proc::Env fake_env() const;

  // Replaces scenario.json.
  void scenario(const Json& s) const;
  // Appends one line to inject/<key>.jsonl (key: the session id, or the mode key).
  void inject(const std::string& key, const Json& line) const;
  void inject_raw(const std::string& key, const std::string& text) const;  // text plus "\n"

  // Record keys (session ids and mode keys such as "claude-models", "vono-usage").
  std::vector<std::string> keys() const;
  // The starts recorded under a key, in start order (only those whose pid file exists).
  std::vector<FakeRecord> records(const std::string& key) const;
  // Waits for the n-th start (1-based) under the key.
  std::optional<FakeRecord> wait_record(const std::string& key, std::size_t n = 1,
                                        std::chrono::milliseconds limit = 15s) const;

  // SIGKILLs every pid listed in record/*/*/pid, and the process group of every pid listed in
  // record/*/*/children, when the process start time still matches the recorded one (never
  // by name, never a recycled pid).
  void kill_all() const;

 private:
  std::string home_, bin_;
};

// A fake started like the session engine starts agents: `/bin/sh` holds the FIFO open
// read-write on fd 3, then execs the program with stdin from fd 3 and stdout/stderr appended
// to the .out/.err files. The pid is the program's own (the shell execs it).
class StreamProc {
 public:
  // Creates <dir>/<id>.fifo, <id>.out and <id>.err.
  StreamProc(std::string dir, std::string id);
  // SIGKILLs and reaps the process when it still runs.
  ~StreamProc();
  StreamProc(const StreamProc&) = delete;
  StreamProc& operator=(const StreamProc&) = delete;

  bool start(const std::vector<std::string>& argv, const std::string& cwd, const proc::Env& env);
  pid_t pid() const { return pid_; }
  const std::string& fifo() const { return fifo_; }
  const std::string& out_path() const { return out_; }

  bool send(const Json& line) const;          // compact JSON plus "\n"
  bool send_text(const std::string& text) const;  // text plus "\n"
  std::string out() const;
  std::string err() const;
  std::vector<Json> out_json() const;
  // Waits for an output line (JSON, from the from-th JSON line on) that satisfies `pred`.
  std::optional<Json> wait_line(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds limit = 15s,
                                std::size_t from = 0) const;
  // Waits for the exit: the exit status, or -signal when a signal ended it.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 15s);
  bool signal(int sig) const;

 private:
  std::string fifo_, out_, err_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Matchers for wait_line.
std::function<bool(const Json&)> type_is(const std::string& type);
std::function<bool(const Json&)> method_is(const std::string& method);
std::function<bool(const Json&)> id_is(const Json& id);

// An argument list holds `flag` directly followed by `value`, or holds `flag`.
bool has_pair(const std::vector<std::string>& args, const std::string& flag, const std::string& value);
bool has_arg(const std::vector<std::string>& args, const std::string& flag);
// The core's error body {"error": text}.
std::string error_body(const std::string& text);

// The row of the state file <state>/<file> (a JSON array) whose `field` is `value`; an
// empty object when the file or the row is not there.
Json state_row(const Core& core, const std::string& file, const std::string& field, const std::string& value);

}  // namespace testsupport
