/*
 * Builds replies and checks requests for the HTTP layer. A Reply starts with fixed safety headers
 * and is checked when it is turned into an http_server::Response. `refusal` checks a request in
 * order: the Host against `allowed_hosts`, then the token header or the sign-in cookie, then the
 * fetch-metadata headers, and finally the Origin of writes. `localize` turns error texts into
 * Vietnamese for clients that ask for it. `static_file` serves the built web app from the
 * context's `web_dist`, kept inside that folder by `file_in`, and falls back to index.html.
 */
#include "frame/web.hpp"

#include "base/files.hpp"

#include "base/utf8.hpp"
#include "frame/i18n.hpp"
#include "frame/util.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace web {

// A negative fd means no log file is open.
RouteLog::~RouteLog() {
  if (fd >= 0) ::close(fd);
}

// Every parse failure gives this one text, which localize can later translate.
std::expected<json::Value, std::string> Req::json_body() const {
  if (auto v = json::parse(body)) return std::move(*v);
  return std::unexpected(std::string("request body is not JSON"));
}

// Header names are stored in lowercase. Every reply starts with no-store and nosniff, and
// static_file changes both for assets.
Reply Reply::make(std::uint16_t status, std::string_view content_type, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("content-type", std::string(content_type));
  r.headers.emplace_back("cache-control", "no-store");
  r.headers.emplace_back("x-content-type-options", "nosniff");
  return r;
}

// Matches names exactly, byte for byte, so callers pass lowercase names as make stores them.
Reply& Reply::remove(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return h.first == name; });
  return *this;
}

// Removes every earlier header of this name first, so only the new value is left.
Reply& Reply::set(std::string_view name, std::string value) {
  remove(name);
  headers.emplace_back(std::string(name), std::move(value));
  return *this;
}

// For chaining on a temporary, such as fail(...).with(name, value).
Reply Reply::with(std::string_view name, std::string value) && {
  set(name, std::move(value));
  return std::move(*this);
}

http_server::Response Reply::into_response() && {
  // Control bytes other than tab are not valid in a header; a line break would even let a
  // value inject headers of its own.
  auto bad = [](std::string_view v) {
    for (unsigned char c : v)
      if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
    return false;
  };
  // Instead of sending a reply with a status outside 100 to 999, an empty header name or a bad
  // header byte, the function throws.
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

// The JSON is built by hand, with json::write_string escaping the message: fail("wrong Host", 403)
// has the body {"error":"wrong Host"}.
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
    // gethostname need not end the name with a NUL when it is truncated, so the length is capped
    // at the buffer size.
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

// Removes a trailing ":digits" port before the lookup, so "LocalHost:8080" matches "localhost".
// "[::1]" keeps its brackets because "1]" is not all digits, and "localhost:" keeps its colon
// because nothing follows it.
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

// A header that is missing or contains anything other than visible ASCII is treated as absent.
std::optional<std::string_view> header_text(const Req& req, std::string_view name) {
  const std::string* v = req.header(name);
  if (!v || !utf8::visible_ascii(*v)) return std::nullopt;
  return std::string_view(*v);
}

// An empty secret never matches. The lengths are compared openly, while the bytes are compared
// with CRYPTO_memcmp, which takes the same time wherever they differ.
bool secret_equals(std::string_view given, std::string_view secret) {
  if (secret.empty() || given.size() != secret.size()) return false;
  return CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

std::optional<Refusal> refusal(const Ctx& ctx, const Req& req, bool for_page) {
  const std::string_view host = header_text(req, "host").value_or("");
  if (!host_in(ctx.hosts, host)) return Refusal{403, "wrong Host"};

  // A non-empty token header settles the matter on its own: when it matches, the cookie,
  // fetch-site and Origin checks are all skipped, and when it does not match the request is
  // refused, even if it carries a good cookie.
  if (auto token = header_text(req, "x-tev-token"); token && !token->empty()) {
    if (secret_equals(*token, ctx.token)) return std::nullopt;
    return Refusal{401, "token does not match"};
  }

  const std::string_view cookie = header_text(req, "cookie").value_or("");
  std::optional<std::string> value;
  // Only the first "tev_token=" piece counts, and a bad escape in it refuses the request. The
  // condition `<=` lets an empty cookie run once with an empty piece.
  for (std::size_t start = 0; start <= cookie.size();) {
    auto semi = cookie.find(';', start);
    std::string_view piece = cookie.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    piece = utf8::trim_start(piece);
    if (piece.starts_with("tev_token=")) {
      value = util::decode_uri_component(piece.substr(10));
      if (!value) return Refusal{401, "not signed in"};
      break;
    }
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  if (!value || !secret_equals(*value, ctx.token)) return Refusal{401, "not signed in"};

  const bool navigation = for_page && header_text(req, "sec-fetch-mode") == std::optional<std::string_view>("navigate");
  // Cross-site and same-site fetches are refused; a missing header is allowed. For a page, a
  // top-level navigation is exempt, so following a link from elsewhere still opens it.
  if (!navigation) {
    if (auto site = header_text(req, "sec-fetch-site"); site && !site->empty() && *site != "same-origin" && *site != "none")
      return Refusal{401, "not signed in"};
  }

  if (req.method == "GET" || req.method == "HEAD") return std::nullopt;
  const std::string_view origin = header_text(req, "origin").value_or("");
  auto is = [&](std::string_view scheme) {
    return origin.size() == scheme.size() + host.size() && origin.starts_with(scheme) && origin.ends_with(host);
  };
  if (is("http://") || is("https://")) return std::nullopt;
  return Refusal{403, "wrong Origin"};
}

// The API form of refusal, giving the refusal as a JSON error reply.
std::optional<Reply> check(const Ctx& ctx, const Req& req) {
  if (auto r = refusal(ctx, req, false)) return fail(r->text, r->status);
  return std::nullopt;
}

// The HMAC is keyed with the access token over "tev-kit-page" followed by the rid, the kind and
// the id, each after a newline. The first 32 hex characters, which is 128 bits, are kept.
std::string kit_token(std::string_view token, std::string_view rid, std::string_view kind, std::string_view id) {
  std::string message = "tev-kit-page";
  for (std::string_view part : {rid, kind, id}) {
    message.push_back('\n');
    message += part;
  }
  return util::hmac_sha256_hex(token, message).substr(0, 32);
}

// Only error replies of status 400 or above are changed, and only when the request asks for "vi"
// exactly, the content type contains "json" and the body is an object whose "error" is a string.
// Every other reply comes back unchanged. A changed body is written out again in compact form.
Reply localize(Reply reply, const Req& req) {
  if (reply.status < 400) return reply;
  const std::string* lang = req.header("x-tev-lang");
  if (!lang || *lang != "vi") return reply;
  bool is_json = false;
  for (const auto& [name, value] : reply.headers)
    if (name == "content-type" && value.find("json") != std::string::npos) is_json = true;
  if (!is_json) return reply;
  auto body = json::parse(reply.body);
  if (!body || !body->is_object()) return reply;
  auto it = body->find("error");
  if (it == body->end() || !it->is_string()) return reply;
  *it = i18n::vi_message(it->get_ref<const std::string&>());
  reply.body = json::compact(*body);
  return reply;
}

namespace {

std::optional<std::string> read_all(const std::string& path) {
  auto bytes = files::read(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// realpath resolves "..", "." and symbolic links, and fails when the path does not exist.
std::optional<std::string> canonical(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

constexpr std::string_view NOT_BUILT_PAGE =
    "<p>The web app is not built. Run <code>bun run web:build</code>, or <code>bun run web:dev</code> while "
    "developing.</p>";

}  // namespace

// Both the root and the result are made canonical, so ".." and links are resolved before the
// prefix test; a decoded path that starts with '/' is tried as it stands, but it must still end up
// inside the root. The root itself is refused, as is anything that is not a regular file.
std::optional<std::string> file_in(const std::string& root, std::string_view rel) {
  auto decoded = util::decode_uri_component(rel);
  // A NUL byte would cut the path short in the system calls below.
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
  auto base = canonical(root);
  if (!base) return std::nullopt;
  std::string joined = decoded->starts_with('/') ? *decoded : *base + (base->ends_with('/') ? "" : "/") + *decoded;
  auto file = canonical(joined);
  if (!file || *file == *base || !file->starts_with(*base)) return std::nullopt;
  // Requires a '/' right after the prefix: with a root of "/srv/dist", "/srv/dist2/x" shares the
  // prefix but is refused here.
  if (!base->ends_with('/') && (*file)[base->size()] != '/') return std::nullopt;
  struct stat st;
  if (::stat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return file;
}

// Takes the extension after the last dot of the last path segment, lowercased: "Logo.PNG" gives
// image/png. A name that starts with its only dot, such as ".env", and any extension missing from
// the table, such as "gz", give application/octet-stream.
std::string_view mime(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> TABLE[] = {
      {"html", "text/html;charset=utf-8"},
      {"htm", "text/html;charset=utf-8"},
      {"js", "text/javascript;charset=utf-8"},
      {"mjs", "text/javascript;charset=utf-8"},
      {"cjs", "text/javascript;charset=utf-8"},
      {"ts", "text/javascript;charset=utf-8"},
      {"tsx", "text/javascript;charset=utf-8"},
      {"css", "text/css;charset=utf-8"},
      {"json", "application/json;charset=utf-8"},
      {"map", "application/json;charset=utf-8"},
      {"txt", "text/plain;charset=utf-8"},
      {"md", "text/markdown"},
      {"csv", "text/csv"},
      {"yaml", "text/yaml"},
      {"yml", "text/yaml"},
      {"xml", "application/xml"},
      {"toml", "application/toml"},
      {"webmanifest", "application/manifest+json"},
      {"wasm", "application/wasm"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"mov", "video/quicktime"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/x-wav"},
  };
  constexpr std::string_view OTHER = "application/octet-stream";
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return OTHER;
  std::string_view ext = name.substr(dot + 1);
  if (!utf8::valid(ext)) return OTHER;
  const std::string lower = utf8::ascii_lower(ext);
  for (const auto& [e, type] : TABLE)
    if (e == lower) return type;
  return OTHER;
}

std::optional<std::pair<Reply, std::string_view>> static_file(const Ctx& ctx, std::string_view path) {
  if (path != "/") {
    std::string_view rel = path.starts_with('/') ? path.substr(1) : path;
    // A bad escape gives nothing here, before file_in, which would otherwise also give nothing and
    // let the request fall through to index.html.
    if (!util::decode_uri_component(rel)) return std::nullopt;
    if (auto file = file_in(ctx.web_dist, rel)) {
      auto bytes = read_all(*file);
      // A file that exists but cannot be read also gives nothing, not the index page.
      if (!bytes) return std::nullopt;
      Reply r = Reply::make(200, mime(*file), std::move(*bytes));
      if (path.starts_with("/assets/")) {
        // Files under /assets/ may be cached for a year as immutable, and nosniff is dropped for
        // them.
        r.set("cache-control", "public, max-age=31536000, immutable");
        r.remove("x-content-type-options");
        return std::pair{std::move(r), std::string_view("/assets/:file")};
      }
      return std::pair{std::move(r), std::string_view("/:file")};
    }
  }
  std::string index = ctx.web_dist + (ctx.web_dist.ends_with('/') ? "" : "/") + "index.html";
  if (auto page = read_all(index)) return std::pair{Reply::make(200, HTML_TYPE, std::move(*page)), std::string_view("/*")};
  return std::pair{Reply::make(503, HTML_TYPE, std::string(NOT_BUILT_PAGE)), std::string_view("/*")};
}

}  // namespace web
