#include "repos/other_api.hpp"

#include "base/rx.hpp"
#include "ledger/store.hpp"

namespace other_api {

web::Result unknown(const web::CtxPtr& ctx, const web::Req& req) {
  const std::string_view path = req.params.empty() ? std::string_view{} : std::string_view(req.params[0]);
  if (path == "/api/session-default" || path == "/api/session-kinds") return web::fail("not supported", 405);
  if (path == "/api/ws") {
    const std::string_view host = web::header_text(req, "host").value_or("");
    auto origin = web::header_text(req, "origin");
    auto same = [&](std::string_view scheme) {
      return origin && origin->size() == scheme.size() + host.size() && origin->starts_with(scheme) &&
             origin->ends_with(host);
    };
    if (same("http://") || same("https://")) return web::fail("WebSocket required", 426);
    return web::fail("wrong Origin", 403);
  }
  static const rx::Regex REPO_PATH("^/api/r/([A-Za-z0-9_-]+)(/.*)$");
  static const rx::Regex TASK_CLAIM("^/tasks/T-[0-9]{3,}/(assign|release)$");
  auto m = REPO_PATH.find(path);
  if (!m) return web::fail("no such route", 404);
  if (!store::repo_store(ctx->state_dir, m->group(1)))
    return web::fail("no such repo, or the id in config.yaml has changed", 404);
  const std::string_view rest = m->group(2);
  // Retired routes of the queue and claims say "not found" rather than "no such route".
  if (rest.starts_with("/queue") || rest == "/clean-ledger" || TASK_CLAIM.test(rest)) return web::fail("not found", 404);
  return web::fail("no such route", 404);
}

}  // namespace other_api
