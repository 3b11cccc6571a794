#include "frame/web.hpp"

#include "base/utf8.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace web {

RouteLog::~RouteLog() {
  if (fd >= 0) ::close(fd);
}

std::expected<json::Value, std::string> Req::json_body() const {
  if (auto v = json::parse(body)) return std::move(*v);
  return std::unexpected(std::string("request body is not JSON"));
}

Reply Reply::make(std::uint16_t status, std::string_view content_type, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("content-type", std::string(content_type));
  r.headers.emplace_back("cache-control", "no-store");
  r.headers.emplace_back("x-content-type-options", "nosniff");
  return r;
}

Reply& Reply::remove(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return h.first == name; });
  return *this;
}

Reply& Reply::set(std::string_view name, std::string value) {
  remove(name);
  headers.emplace_back(std::string(name), std::move(value));
  return *this;
}

Reply Reply::with(std::string_view name, std::string value) && {
  set(name, std::move(value));
  return std::move(*this);
}

http_server::Response Reply::into_response() && {
  // A header value that could end the head early would let a value inject headers.
  auto bad = [](std::string_view v) { return v.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; };
  if (status < 100 || status > 999) throw std::runtime_error("valid reply");
  for (const auto& [n, v] : headers)
    if (n.empty() || bad(n) || bad(v)) throw std::runtime_error("valid reply");
  http_server::Response r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

Reply json(const json::Value& value) { return json_status(value, 200); }

Reply json_status(const json::Value& value, std::uint16_t status) {
  return Reply::make(status, JSON_TYPE, json::compact(value));
}

Reply fail(std::string_view message, std::uint16_t status) {
  std::string body = "{\"error\":";
  json::write_string(body, message);
  body.push_back('}');
  return Reply::make(status, JSON_TYPE, std::move(body));
}

Reply html(std::string_view text, std::uint16_t status) { return Reply::make(status, HTML_TYPE, std::string(text)); }

std::set<std::string> allowed_hosts() {
  std::set<std::string> hosts{"localhost", "127.0.0.1", "[::1]"};
  char buf[256];
  // A machine whose name cannot be read adds nothing: an empty name in the set would let
  // requests without a Host header through.
  if (::gethostname(buf, sizeof buf) == 0) {
    std::size_t n = strnlen(buf, sizeof buf);
    std::string name = utf8::lower(utf8::lossy(std::string_view(buf, n)));
    if (name.ends_with(".local")) name.resize(name.size() - 6);
    if (!name.empty()) {
      hosts.insert(name + ".local");
      hosts.insert(name);
    }
  }
  if (const char* dom = std::getenv("TEV_DOMAIN"); dom && utf8::valid(dom)) {
    std::string_view all(dom);
    std::size_t start = 0;
    for (;;) {
      auto comma = all.find(',', start);
      auto piece = utf8::lower(utf8::trim(all.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
      if (!piece.empty()) hosts.insert(piece);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return hosts;
}

bool host_in(const std::set<std::string>& hosts, std::string_view host) {
  std::string h = utf8::lower(host);
  auto colon = h.rfind(':');
  if (colon != std::string::npos && colon + 1 < h.size()) {
    bool digits = true;
    for (std::size_t i = colon + 1; i < h.size(); ++i)
      if (h[i] < '0' || h[i] > '9') digits = false;
    if (digits) h.resize(colon);
  }
  return hosts.contains(h);
}

}  // namespace web
