#include "frame/routes.hpp"

#include "base/utf8.hpp"
#include "engine/sessions.hpp"
#include "frame/util.hpp"
#include "frame/ws.hpp"

#include <openssl/crypto.h>

#include <charconv>
#include <cmath>

namespace routes {

http_server::Response handle(const web::CtxPtr& ctx, http_server::Request& request) {
  const std::string_view target = request.target;
  const auto q = target.find('?');
  const std::string_view path = target.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  if (request.method == "GET" && path == "/api/ws") return live_socket(ctx, request.method, query, request);
  return web::fail("no such route", 404).into_response();
}

// ---- Live event socket -------------------------------------------------------------------

namespace {

// The access check of the live socket until the pipeline's own check takes its place: the
// Host must be allowed, and the token must come in "x-tev-token" or the "tev_token" cookie.
std::optional<web::Reply> socket_access(const web::Ctx& ctx, const web::Req& req) {
  auto same = [&](std::string_view v) {
    return v.size() == ctx.token.size() && CRYPTO_memcmp(v.data(), ctx.token.data(), v.size()) == 0;
  };
  const std::string* host = req.header("host");
  if (!host || !web::host_in(ctx.hosts, *host)) return web::fail("wrong Host", 403);
  if (const std::string* t = req.header("x-tev-token"); t && !t->empty())
    return same(*t) ? std::nullopt : std::optional(web::fail("token does not match", 401));
  if (const std::string* cookie = req.header("cookie")) {
    std::string_view rest = *cookie;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view piece = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
      if (!piece.starts_with("tev_token=")) continue;
      auto value = util::decode_uri_component(piece.substr(10));
      if (value && same(*value)) return std::nullopt;
      break;
    }
  }
  return web::fail("not signed in", 401);
}

// A header value as visible ASCII text, else the empty text.
std::string_view text_header(const http_server::Headers& headers, std::string_view name) {
  const std::string* v = http_server::header(headers, name);
  return v && utf8::visible_ascii(*v) ? std::string_view(*v) : std::string_view();
}

// The client's `since`: a decimal number, white space trimmed; anything else counts as 0.
double parse_since(std::string_view query) {
  auto raw = util::query_get(query, "since");
  if (!raw) return 0;
  std::string_view text = utf8::trim(*raw);
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-') || text.starts_with('+')) return 0;
  }
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || std::isnan(d)) return 0;
  return d;
}

}  // namespace

http_server::Response live_socket(const web::CtxPtr& ctx, std::string_view method, std::string_view query,
                                  http_server::Request& request) {
  web::Req req;
  req.method = std::string(method);
  req.query = std::string(query);
  req.headers = request.headers;
  if (auto refusal = socket_access(*ctx, req)) return std::move(*refusal).into_response();

  // Always checked, also for GET: a page of another origin must not read live events.
  const std::string_view host = text_header(request.headers, "host");
  const std::string_view origin = text_header(request.headers, "origin");
  const std::string http = "http://" + std::string(host), https = "https://" + std::string(host);
  if (origin != http && origin != https) return web::fail("wrong Origin", 403).into_response();

  const double since = parse_since(query);
  auto key = ws::take_upgrade(request);
  if (!key) return web::fail("WebSocket required", 426).into_response();

  auto outbox = std::make_shared<ws::Outbox>();
  std::vector<ws::Text> first;
  {
    auto engine = sessions::ENGINE.lock();
    if (!*engine) return web::fail("internal error in tev-server", 500).into_response();
    first = (*engine)->live.subscribe(since, outbox);
  }

  auto res = ws::switching(*key);
  res.upgrade = ws::upgrade(std::move(first), std::move(outbox));
  return res;
}

}  // namespace routes
