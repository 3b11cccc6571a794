/*
 * Works out which Claude Code account folder is in use. `open` loads the saved choice from
 * "claude-account.json" in the state directory into a process-wide record guarded by OPEN_MUTEX.
 * `config_dir` falls back from that choice to the environment when no folder was chosen.
 */
#include "housekeeping/claude_account.hpp"

#include "base/json.hpp"
#include "base/utf8.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

namespace claude_account {

namespace {

struct Open {
  std::optional<std::string> path;  // none until open() ran: nothing is written before
  Saved saved;
};

std::mutex OPEN_MUTEX;
Open OPEN;

// An environment variable as text; unset or not valid UTF-8 counts as empty.
std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !utf8::valid(v)) return {};
  return v;
}

// A missing, unreadable or non-object file gives an empty Saved. "dir" is kept only as a non-empty
// string. In "added", strings that are empty or not strings are dropped and the rest keep their
// order.
Saved read_saved(const std::string& file) {
  Saved s;
  std::ifstream in(file, std::ios::binary);
  if (!in) return s;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto v = json::parse(text);
  if (!v || !v->is_object()) return s;
  if (auto it = v->find("dir"); it != v->end() && it->is_string() && !it->get_ref<const std::string&>().empty())
    s.dir = it->get<std::string>();
  if (auto it = v->find("added"); it != v->end() && it->is_array())
    for (const auto& e : *it)
      if (e.is_string() && !e.get_ref<const std::string&>().empty()) s.added.push_back(e.get<std::string>());
  return s;
}

}  // namespace

void open(const std::string& state_dir) {
  std::string file = state_dir + "/claude-account.json";
  // The file is read before the lock is taken, so no file input runs under OPEN_MUTEX. The path is
  // recorded even when the file is missing.
  Saved saved = read_saved(file);
  std::lock_guard lk(OPEN_MUTEX);
  OPEN.path = std::move(file);
  OPEN.saved = std::move(saved);
}

std::string default_dir(std::string_view home) {
  // For example, home "/home/u" and home "/home/u/" both give "/home/u/.claude".
  if (home.empty()) return ".claude";
  std::string out = utf8::lossy(home);
  if (out.back() != '/') out.push_back('/');
  return out + ".claude";
}

std::string config_dir() {
  std::optional<std::string> chosen;
  {
    std::lock_guard lk(OPEN_MUTEX);
    // Only the copy is made under the lock. The environment is read after it is released, which
    // keeps the lock a leaf lock.
    chosen = OPEN.saved.dir;
  }
  if (chosen) return *chosen;
  if (std::string env = env_text("CLAUDE_CONFIG_DIR"); !env.empty()) return env;
  return default_dir(env_text("HOME"));
}

}  // namespace claude_account
