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

std::optional<std::string> chosen_dir() {
  std::lock_guard lk(OPEN_MUTEX);
  return OPEN.saved.dir;
}

}  // namespace

void open(const std::string& state_dir) {
  std::string file = state_dir + "/claude-account.json";
  Saved saved = read_saved(file);
  std::lock_guard lk(OPEN_MUTEX);
  OPEN.path = std::move(file);
  OPEN.saved = std::move(saved);
}

std::string default_dir(std::string_view home) {
  if (home.empty()) return ".claude";
  std::string out = utf8::lossy(home);
  if (out.back() != '/') out.push_back('/');
  return out + ".claude";
}

std::string config_dir() {
  if (auto chosen = chosen_dir()) return *chosen;
  if (std::string env = env_text("CLAUDE_CONFIG_DIR"); !env.empty()) return env;
  return default_dir(env_text("HOME"));
}

ConfigVar chosen_var() {
  auto chosen = chosen_dir();
  if (!chosen) return {};
  if (*chosen == default_dir(env_text("HOME"))) return {ConfigVar::Kind::unset, {}};
  return {ConfigVar::Kind::set, std::move(*chosen)};
}

void apply(proc::Env& env) {
  static const std::string NAME = "CLAUDE_CONFIG_DIR";
  ConfigVar v = chosen_var();
  if (v.kind == ConfigVar::Kind::unset) env.remove(NAME);
  if (v.kind == ConfigVar::Kind::set) env.set(NAME, std::move(v.dir));
}

EnvList apply_env(EnvList env) {
  ConfigVar v = chosen_var();
  if (v.kind == ConfigVar::Kind::keep) return env;
  std::erase_if(env, [](const auto& kv) { return kv.first == "CLAUDE_CONFIG_DIR"; });
  if (v.kind == ConfigVar::Kind::set) env.emplace_back("CLAUDE_CONFIG_DIR", std::move(v.dir));
  return env;
}

}  // namespace claude_account
