// Small global routes: the answer to API requests that fit no route, and the state of the
// Claude Code version trial that the live overview shows.
#pragma once

#include "base/json.hpp"
#include "frame/routes.hpp"
#include "frame/web.hpp"

#include <chrono>
#include <string>

namespace other_api {

// Any method on an API path without a row: 404 "no such route", or a more specific answer
// for a few retired or misused paths. Its one parameter is the whole request path.
web::Result unknown(const web::CtxPtr& ctx, const web::Req& req);

inline const routes::Row UNKNOWN{"", "/api/:unknown", false, unknown, {}, "other_api::unknown", true};

// A `claude --version` that has not answered by then is stopped: the overview waits for it.
inline constexpr std::chrono::milliseconds VERSION_LIMIT{15000};

// {"version","tested","running","lock"}: the installed Claude Code version, its newest
// recorded trial run, null (this core runs no trial) and the lock of a failed run. Takes
// the engine lock only to copy the engine's claude command; call it without that lock.
// Never fails.
json::Value trial_status(const std::string& state_dir);

// The runs recorded in "version-trial.json" (read only); empty when the file is missing,
// unreadable, not JSON or not an array.
json::Value trial_history(const std::string& state_dir);

}  // namespace other_api
