// The HTTP boundary as handlers see it: the shared core context, one request, one reply,
// the reply constructors and the allowed Host names.
#pragma once

#include "base/http_server.hpp"
#include "base/json.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace web {

// The optional route log: one open file, written one whole line at a time.
struct RouteLog {
  std::mutex mu;
  int fd = -1;
  ~RouteLog();
};

// Created once at start-up, never changed afterwards.
struct Ctx {
  std::string state_dir;
  std::string token;
  std::string web_dist;
  std::set<std::string> hosts;
  std::shared_ptr<RouteLog> route_log;  // null when no route log is configured
  std::string user;
};
using CtxPtr = std::shared_ptr<const Ctx>;

using Headers = http_server::Headers;

struct Req {
  std::string method;
  std::string query;  // after the first "?", undecoded
  Headers headers;
  std::vector<std::string> params;  // template parameters in template order
  std::string body;

  // First value of a header, names compared without regard to case.
  const std::string* header(std::string_view name) const { return http_server::header(headers, name); }
  // The body as one JSON text; "request body is not JSON" on any failure.
  std::expected<json::Value, std::string> json_body() const;
};

struct Reply {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::uint16_t status = 200;

  // Every reply starts here: content-type, cache-control "no-store",
  // x-content-type-options "nosniff", in that order.
  static Reply make(std::uint16_t status, std::string_view content_type, std::string body);
  // Removes every header of that exact name, then appends (name, value).
  Reply with(std::string_view name, std::string value) &&;
  Reply& set(std::string_view name, std::string value);
  Reply& remove(std::string_view name);
  http_server::Response into_response() &&;
};

// What a handler gives: a reply, or an error text that becomes 400 {"error": text}.
using Result = std::expected<Reply, std::string>;

inline constexpr std::string_view JSON_TYPE = "application/json; charset=utf-8";
inline constexpr std::string_view HTML_TYPE = "text/html; charset=utf-8";

Reply json(const json::Value& value);
Reply json_status(const json::Value& value, std::uint16_t status);
Reply fail(std::string_view message, std::uint16_t status);
Reply html(std::string_view text, std::uint16_t status);

// The allowed Host names: localhost, 127.0.0.1, [::1], this machine's name with and
// without ".local", and the names in TEV_DOMAIN.
std::set<std::string> allowed_hosts();
// Whether a Host header value (port allowed) names an allowed host.
bool host_in(const std::set<std::string>& hosts, std::string_view host);

// A header's first value when it is visible ASCII text (tab or 0x20..0x7E), else nothing.
std::optional<std::string_view> header_text(const Req& req, std::string_view name);

// Equal length and bytes, looking at every byte; an empty secret never matches.
bool secret_equals(std::string_view given, std::string_view secret);

struct Refusal {
  std::uint16_t status;
  std::string_view text;
};

// The access decision for one request: Host, then the token header or the sign-in cookie
// with the fetch-site and Origin checks of browser requests. Nothing means allowed.
// `for_page` lets a browser's top-level navigation to a page through from another site.
std::optional<Refusal> refusal(const Ctx& ctx, const Req& req, bool for_page);
// The refusal as the JSON error reply, or nothing.
std::optional<Reply> check(const Ctx& ctx, const Req& req);

// The token of one agent-written item page: 32 lower-case hex digits, keyed by the access
// token, so that the page can answer for that item only.
std::string kit_token(std::string_view token, std::string_view rid, std::string_view kind, std::string_view id);

// The reply with its "error" text in Vietnamese when the request asks for it
// (header x-tev-lang exactly "vi") and the reply is a JSON error.
Reply localize(Reply reply, const Req& req);

// The built web panel's file for a request path, with its route label ("/assets/:file",
// "/:file" or "/*"); nothing when the path does not decode or the file cannot be read.
std::optional<std::pair<Reply, std::string_view>> static_file(const Ctx& ctx, std::string_view path);
// The canonical path of the regular file that `rel` (percent-encoded) names inside
// `root`, symbolic links resolved; nothing for anything outside or not a file.
std::optional<std::string> file_in(const std::string& root, std::string_view rel);
// The content type for a file name, from its extension.
std::string_view mime(std::string_view path);

}  // namespace web
