// The HTTP boundary as handlers see it: the shared core context, one request, one reply,
// the reply constructors and the allowed Host names.
#pragma once

#include "base/http_server.hpp"
#include "base/json.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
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

}  // namespace web
