// The session engine: the one process-wide registry of live agent sessions.
#pragma once

#include "base/guarded.hpp"
#include "base/json.hpp"
#include "engine/live.hpp"
#include "frame/web.hpp"
#include "ledger/store.hpp"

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

// The request body as a JSON object; anything that is not one (empty or broken text
// included) gives an empty object.
json::Value body(const web::Req& req);

// The model a repository configures for an agent kind: "model_{kind}" when it is a model
// id, else "model" when the repository's own kind is that kind and it is a model id, else "".
std::string repo_model(const store::Meta& config, std::string_view kind);
// "effort_{kind}" when it is an effort word, else "".
std::string repo_effort(const store::Meta& config, std::string_view kind);

// The model id and effort word patterns: [A-Za-z0-9_.\-\[\]]{1,60} and [a-z]{2,12}.
bool model_id_ok(std::string_view text);
bool effort_ok(std::string_view text);

}  // namespace sessions
