#include "engine/sessions.hpp"

namespace sessions {

void start(const web::CtxPtr&, const std::string&) {
  auto engine = ENGINE.lock();
  if (!*engine) engine->emplace();
}

}  // namespace sessions
