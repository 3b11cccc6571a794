// The request pipeline: every HTTP request of the core goes through `handle`, which
// classifies it, checks access, runs the route row's handler and reports the timing.
#pragma once

#include "base/http_server.hpp"
#include "base/json.hpp"
#include "frame/web.hpp"
#include "ledger/store.hpp"

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace routes {

// The repository of a repository-scoped row, resolved before its handler runs.
struct Repo {
  std::string rid;
  store::Store store;
  store::RepoEntry entry;
};

// The two handler forms; the row's scoped flag says which one it has.
using Handler = std::function<web::Result(const web::CtxPtr&, const web::Req&)>;
using ScopedHandler = std::function<web::Result(const web::CtxPtr&, const web::Req&, const Repo&)>;

struct Row {
  std::string_view method;  // empty in the GET-only table
  std::string_view tmpl;
  bool scoped = false;
  Handler plain;
  ScopedHandler repo;
  std::string_view name;  // the handler's name, such as "sessions::launch"
  bool built = true;      // false while the row answers 501 "not built yet"
};

struct Group {
  std::string_view name;
  std::vector<Row> rows;
};
using List = std::vector<Group>;

// The route table: searched for every method, first list then second; the GET-only
// table for GET under "/api/"; the write list for every other method.
const List& first_list();
const List& second_list();
const List& get_only();
const List& write_list();
// The groups whose templates never take the write lock, whatever the method.
const List& unlocked();

// Rows built by the pipeline itself.
const Row& upload_file_row();
const Row& unknown_row();

// Serialises mutating handlers; always the outermost lock of a request.
inline std::mutex WRITE_LOCK;

// Whether a request on this row template takes WRITE_LOCK.
bool takes_write_lock(std::string_view method, std::string_view tmpl);

// The shared answer of rows whose handler is not built yet: 501 {"error":"not built yet"}.
web::Result not_built(const web::CtxPtr& ctx, const web::Req& req);

// The ":name" pieces of `path` in template order, or nothing when the path does not fit.
std::optional<std::vector<std::string>> match_template(std::string_view tmpl, std::string_view path);

// The row a request resolves to with its parameters (the unknown-route row included);
// nothing when the request is not a route row.
struct RowMatch {
  const Row* row;
  std::vector<std::string> params;
};
// The unknown-route target: its parameter is the whole path.
RowMatch api_fallback(std::string_view path);

// The route row an API request resolves to (the unknown-route row when none fits); the
// WebSocket, environment-run, kit-page and preflight targets are decided before this.
RowMatch route_row(std::string_view method, std::string_view path);

// Reads the request body with a byte limit; nothing when it could not be read in full.
using BodyReader = std::function<std::optional<std::string>(std::size_t limit)>;

inline constexpr std::size_t BODY_LIMIT = 64u << 20;
inline constexpr std::size_t UPLOAD_LIMIT = 128u << 20;

// Runs one route row: access check (or the page token of the answer routes), body, write
// lock, repository, handler, error text to 400, Vietnamese error texts. The body is read
// only once the request has passed the access check.
web::Reply answer(const web::CtxPtr& ctx, const Row& row, std::string_view tmpl, web::Req& req,
                  const BodyReader& read_body);

// Serves one route row from the raw request: route log line, request, `answer`; an
// escaped failure answers 500 with a line on standard error.
http_server::Response serve_row(const web::CtxPtr& ctx, http_server::Request& request, const RowMatch& m,
                                std::string_view query);

// Appends one line to the route log, when there is one.
void log_route(const std::shared_ptr<web::RouteLog>& log, std::string_view method, std::string_view route);

// The rows of a repository's pin folders, in id order.
json::Value pin_list(const store::Store& store);
// GET /api/r/:rid/pins
web::Result pins(const web::CtxPtr& ctx, const web::Req& req, const Repo& repo);

// Classifies and answers one request; never fails.
http_server::Response handle(const web::CtxPtr& ctx, http_server::Request& request);

// GET /api/ws: the live event socket. 101 with the connection handed to the socket loop,
// else the refusal (access, 403 "wrong Origin", 426 "WebSocket required").
http_server::Response live_socket(const web::CtxPtr& ctx, std::string_view method, std::string_view query,
                                  http_server::Request& request);

}  // namespace routes
