/*
 * Reads the view-only switch from the environment on each call; start and record_route return at
 * once and keep nothing.
 */
#include "monitor/monitor.hpp"

#include <cstdlib>
#include <cstring>

namespace monitor {

bool view_only() {
  const char* v = std::getenv("TEV_VIEW_ONLY");
  const char* old = std::getenv("TEV_CHI_XEM");
  return (v && std::strcmp(v, "1") == 0) || (old && std::strcmp(old, "1") == 0);
}

void start(const web::CtxPtr&) {}

void record_route(std::string_view, std::chrono::nanoseconds) {}

}  // namespace monitor
