#include "engine/sessions.hpp"

#include <fmt/format.h>

namespace sessions {

void start(const web::CtxPtr&, const std::string&) {
  auto engine = ENGINE.lock();
  if (!*engine) engine->emplace();
}

json::Value body(const web::Req& req) {
  auto v = json::parse(req.body);
  if (!v || !v->is_object()) return json::Value::object();
  return std::move(*v);
}

bool model_id_ok(std::string_view text) {
  if (text.empty() || text.size() > 60) return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '-' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

bool effort_ok(std::string_view text) {
  if (text.size() < 2 || text.size() > 12) return false;
  for (char c : text)
    if (c < 'a' || c > 'z') return false;
  return true;
}

std::string repo_model(const store::Meta& config, std::string_view kind) {
  std::string own = config.str(fmt::format("model_{}", kind));
  if (model_id_ok(own)) return own;
  std::string_view repo_kind = config.str("session_kind") == "vono" ? "vono" : "claude";
  if (repo_kind == kind) {
    std::string model = config.str("model");
    if (model_id_ok(model)) return model;
  }
  return {};
}

std::string repo_effort(const store::Meta& config, std::string_view kind) {
  std::string effort = config.str(fmt::format("effort_{}", kind));
  return effort_ok(effort) ? effort : std::string();
}

}  // namespace sessions
