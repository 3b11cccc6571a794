// The process monitor: machine and process samples, event-loop lag and request timings.
#pragma once

#include "frame/web.hpp"

#include <chrono>
#include <string_view>

namespace monitor {

// True when TEV_VIEW_ONLY (older name TEV_CHI_XEM) is exactly "1" in the process environment.
bool view_only();
// Starts sampling unless view_only(); returns at once.
void start(const web::CtxPtr& ctx);
// Adds one request's elapsed time to its route's figures.
void record_route(std::string_view path, std::chrono::nanoseconds elapsed);

}  // namespace monitor
