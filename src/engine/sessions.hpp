// The session engine: the one process-wide registry of live agent sessions.
#pragma once

#include "base/guarded.hpp"
#include "base/json.hpp"
#include "engine/live.hpp"
#include "frame/web.hpp"

#include <functional>
#include <optional>
#include <string>

namespace sessions {

struct Engine {
  // The live session registry with its events and web clients.
  live::Live live;
};

// The process-wide engine; it exists once start() has run.
inline guarded::Guarded<std::optional<Engine>> ENGINE;

// Builds the engine from "live.json", re-attaches running sessions and starts the engine's
// threads. `hooks_path` is the state directory's "hooks.json".
void start(const web::CtxPtr& ctx, const std::string& hooks_path);

}  // namespace sessions
