// The request pipeline in process: classification, route rows, the write lock, bodies,
// failures and the route table itself.
#include "frame/routes.hpp"
#include "support/tmp.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <iostream>
#include <latch>
#include <map>
#include <set>
#include <thread>

namespace {

using testsupport::TempDir;

// The shared access token; the kit page tokens in these tests are derived from it.
constexpr const char* TOKEN = "tok-0123456789";

// A context rooted in a temporary directory with a route log, so each call through handle leaves a
// line that last_route can read.
struct Pipeline {
  TempDir tmp;
  std::shared_ptr<web::Ctx> ctx = std::make_shared<web::Ctx>();
  Pipeline() {
    ctx->state_dir = tmp / "state";
    ctx->web_dist = tmp / "dist";
    ctx->token = TOKEN;
    ctx->hosts = {"localhost", "127.0.0.1"};
    ctx->route_log = std::make_shared<web::RouteLog>();
    // The route log is opened for appending only; handle writes one JSON line per request to this
    // descriptor.
    ctx->route_log->fd = ::open((tmp / "route.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // Writing state/.keep creates the state directory without repos.json, so every repository is
    // unknown until register_repo writes one.
    testsupport::write_file(tmp / "state/.keep", "");
  }

  // Builds a full request. The headers start with host, then the token unless auth is false, then
  // the caller's own headers. read_body answers nullopt when the body exceeds the limit the
  // pipeline asks for.
  http_server::Response call(const std::string& method, const std::string& target, web::Headers headers = {},
                             const std::string& body = "", bool auth = true) {
    http_server::Request req;
    req.method = method;
    req.target = target;
    if (auth) headers.insert(headers.begin(), {"x-tev-token", TOKEN});
    headers.insert(headers.begin(), {"host", "127.0.0.1:8790"});
    req.headers = std::move(headers);
    req.read_body = [body](std::size_t limit) -> std::optional<std::string> {
      if (body.size() > limit) return std::nullopt;
      return body;
    };
    return routes::handle(ctx, req);
  }

  // Registers a repository whose .tev/config.yaml carries `config_id`.
  void register_repo(const std::string& id, const std::string& config_id) {
    // Each call appends to registry and rewrites repos.json with every row so far, so
    // registrations add up within one Pipeline.
    const std::string root = tmp / ("repo-" + id);
    testsupport::write_file(root + "/.tev/config.yaml", "id: " + config_id + "\n");
    registry.push_back(R"({"id":")" + id + R"(","path":")" + root + R"(","sessionDirs":[]})");
    std::string text = R"({"repos":[)";
    for (std::size_t i = 0; i < registry.size(); ++i) text += (i ? "," : "") + registry[i];
    testsupport::write_file(tmp / "state/repos.json", text + "]}");
  }
  std::vector<std::string> registry;

  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    std::string text = testsupport::read_file(tmp / "route.log");
    for (std::size_t start = 0; start < text.size();) {
      auto nl = text.find('\n', start);
      out.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }
  // Returns the route of the newest log record, or an empty string when the log is empty or its
  // last line is not JSON.
  std::string last_route() const {
    auto lines = log_lines();
    if (lines.empty()) return "";
    auto v = json::parse(lines.back());
    return v ? (*v)["route"].get<std::string>() : "";
  }
};

// A bare context for calling answer directly: it holds only the token and localhost, with no state
// directory and no route log.
web::CtxPtr plain_ctx() {
  auto c = std::make_shared<web::Ctx>();
  c->token = TOKEN;
  c->hosts = {"localhost"};
  return c;
}

// A request that passes the host and token checks; tests hand answer their own body reader next to
// it.
web::Req signed_req(std::string method) {
  web::Req req;
  req.method = std::move(method);
  req.headers = {{"host", "localhost"}, {"x-tev-token", TOKEN}};
  return req;
}

// ---------------------------------------------------------------------------------------
// Template matching and row resolution

TEST(MatchTemplate, Cases) {
  using P = std::vector<std::string>;
  // A :name segment takes exactly one non-empty segment as it is, still percent-encoded. Literal
  // segments match with case, and a trailing slash or a missing segment means no match.
  const struct {
    const char* tmpl;
    const char* path;
    std::optional<P> params;
  } cases[] = {
      {"/api/ws", "/api/ws", P{}},
      {"/api/ws", "/api/ws/", std::nullopt},
      {"/api/r/:rid/tasks", "/api/r/tv-001/tasks", P{"tv-001"}},
      {"/api/r/:rid/tasks", "/api/r/tv-001/tasks/", std::nullopt},
      {"/api/r/:rid/tasks", "/api/r//tasks", std::nullopt},
      {"/api/r/:rid/tasks/:tid", "/api/r/tv-001/tasks/T%2D001", P{"tv-001", "T%2D001"}},
      {"/api/r/:rid/tasks/:tid", "/api/r/tv-001/tasks", std::nullopt},
      {"/api/r/:rid/sessions/:sid/agents/:aid", "/api/r/a/sessions/b/agents/c", P{"a", "b", "c"}},
      {"/api/live", "/api/Live", std::nullopt},
      {"/", "/", P{}},
      {"/api/:x", "/api/", std::nullopt},
      {"", "", P{}},
  };
  for (const auto& c : cases) EXPECT_EQ(routes::match_template(c.tmpl, c.path), c.params) << c.tmpl << " " << c.path;
}

// route_row picks a row by method and path. When no row fits, it falls back to other_api::unknown
// with the whole path as its only parameter. The upload row's last parameter takes the rest of the
// path, slashes included, but an upload id with a dot or an empty file name finds no row.
TEST(RouteRow, ResolvesToTheRightHandler) {
  const struct {
    const char* method;
    const char* path;
    const char* handler;
    std::vector<std::string> params;
  } cases[] = {
      {"GET", "/api/r/x/ledger-commit", "docs::ledger_commit", {"x"}},
      {"POST", "/api/r/x/ledger-commit", "ledger_commit::commit_now", {"x"}},
      {"GET", "/api/r/x/clean-ledger", "tasks::clean_ledger", {"x"}},
      {"POST", "/api/r/x/clean-ledger", "ledger_commit::clean_ledger", {"x"}},
      {"GET", "/api/r/x/report-organize", "report_organize::get", {"x"}},
      {"POST", "/api/r/x/report-organize", "report_organize::post", {"x"}},
      {"DELETE", "/api/project/root", "write_repo::delete_project", {"root"}},
      {"PUT", "/api/project/root", "other_api::put_project_root", {}},
      {"GET", "/api/project/root", "other_api::project_root", {}},
      {"PATCH", "/api/r/x/goals", "other_api::unknown", {"/api/r/x/goals"}},
      {"GET", "/api/r/x/goals", "docs::goals", {"x"}},
      {"POST", "/api/r/x/goals", "write_tasks::new_goal", {"x"}},
      {"GET", "/api/r/x/sessions/s1/reopen", "sessions::reopen_plan", {"x", "s1"}},
      {"POST", "/api/live/k1/config", "session_kind::config", {"k1"}},
      {"POST", "/api/r/x/env-vars/grant", "env_api::post grant", {"x"}},
      {"GET", "/api/uploads/up_1-a/img/a b%20.png", "uploads::get_file", {"up_1-a", "img/a b%20.png"}},
      {"GET", "/api/uploads/up.1/a.png", "other_api::unknown", {"/api/uploads/up.1/a.png"}},
      {"GET", "/api/uploads/up1/", "other_api::unknown", {"/api/uploads/up1/"}},
      {"POST", "/api/uploads", "uploads::post", {}},
      {"GET", "/api/r/tv-001/tasks/", "other_api::unknown", {"/api/r/tv-001/tasks/"}},
      {"GET", "/api/r//tasks", "other_api::unknown", {"/api/r//tasks"}},
      {"POST", "/api/ws", "other_api::unknown", {"/api/ws"}},
      {"HEAD", "/api/meta", "other_api::unknown", {"/api/meta"}},
      {"GET", "/api/r/tv.1/tasks", "tasks::list", {"tv.1"}},
      {"PUT", "/api/r/x/p/DX-001/answer", "write_proposals::draft", {"x", "DX-001"}},
      {"GET", "/api/r/x/p/DX-001/answer", "proposals::answer", {"x", "DX-001"}},
  };
  // A row is compared by its name, so these cases do not depend on where the row sits in the
  // lists.
  for (const auto& c : cases) {
    auto m = routes::route_row(c.method, c.path);
    EXPECT_EQ(m.row->name, c.handler) << c.method << " " << c.path;
    EXPECT_EQ(m.params, c.params) << c.method << " " << c.path;
  }
}

// ---------------------------------------------------------------------------------------
// Classification through `handle`, seen through the route log

TEST(Classify, Targets) {
  Pipeline p;
  testsupport::write_file(p.tmp / "dist/index.html", "<p>panel</p>");
  const struct {
    const char* method;
    const char* target;
    const char* route;
    int status;
  } cases[] = {
      {"GET", "/api/ws", "/api/ws", 403},  // the live socket: no Origin
      {"GET", "/api/ws?since=3", "/api/ws", 403},
      {"GET", "/api/r/x/cli/main/ws", "/api/r/:rid/cli/:ep/ws", 501},
      {"POST", "/api/r/x/env-run", "/api/r/:rid/env-run", 501},
      {"GET", "/r/tv-001/p/DX-001", "/r/:rid/:kind/:id", 501},
      {"GET", "/r/tv-001/pin/PIN-001/k/0123456789abcdef0123456789abcdef/x", "/r/:rid/:kind/:id", 501},
      {"GET", "/_/kit.css", "/r/:rid/:kind/:id", 501},
      {"POST", "/api/session", "/r/:rid/:kind/:id", 501},
      {"GET", "/?t=abc", "/r/:rid/:kind/:id", 501},
      {"GET", "/?t=", "/*", 200},
      {"GET", "/api/live", "/api/live", 200},
      {"POST", "/api/launch", "/api/launch", 503},
      {"GET", "/", "/*", 200},
      {"GET", "", "/*", 200},
      {"GET", "/api", "/*", 200},
      {"GET", "/some/panel/route?x=1", "/*", 200},
      {"HEAD", "/index.html", "/:file", 200},
      {"POST", "/index.html", "/:file", 200},
      {"GET", "/%zz", "/*", 500},
      {"GET", "/api/nothing", "/api/:unknown", 404},
      {"DELETE", "/api/nothing", "/api/:unknown", 404},
      {"GET", "/api/r/tv-001/tasks/", "/api/:unknown", 404},
      {"POST", "/api/ws", "/api/:unknown", 403},
      {"HEAD", "/api/meta", "/api/:unknown", 404},
      {"GET", "/api/r/tv.1/tasks", "/api/r/:rid/tasks", 404},
      {"GET", "/api/r/tv-001/tasks", "/api/r/:rid/tasks", 404},
      {"OPTIONS", "/api/r/tv-001/p/DX-001/answer/submit", "/api/r/:rid/p/:pid/answer/submit", 204},
      {"OPTIONS", "/api/r/tv-001/p/DX-001/answer", "/api/r/:rid/p/:pid/answer", 204},
      {"OPTIONS", "/api/r/tv-001/p/DX-01/answer", "/api/:unknown", 404},
      {"OPTIONS", "/index.html", "/:file", 200},
      {"GET", "/api/uploads/u1/a.png", "/api/uploads/:rid/:file", 501},
  };
  for (const auto& c : cases) {
    auto res = p.call(c.method, c.target);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target << " " << res.body;
    // The logged template shows the classification even where the status alone could not tell two
    // routes apart.
    EXPECT_EQ(p.last_route(), c.route) << c.method << " " << c.target;
  }
}

TEST(Classify, RouteLogLines) {
  Pipeline p;
  p.call("GET", "/api/live");
  p.call("OPTIONS", "/api/r/a/p/DX-001/answer");
  p.call("GET", "/missing");
  EXPECT_EQ(p.log_lines(), (std::vector<std::string>{
                               R"({"method":"GET","route":"/api/live","by":"tev-server"})",
                               R"({"method":"OPTIONS","route":"/api/r/:rid/p/:pid/answer","by":"tev-server"})",
                               R"({"method":"GET","route":"/*","by":"tev-server"})",
                           }));
}

// The preflight needs no token and answers an empty 204 with exactly these four CORS headers.
TEST(Classify, PreflightHasExactlyTheCorsHeaders) {
  Pipeline p;
  auto res = p.call("OPTIONS", "/api/r/tv-001/p/DX-001/answer/submit", {}, "", false);
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(res.headers, (web::Headers{{"access-control-allow-origin", "*"},
                                        {"access-control-allow-headers", "content-type, x-tev-kit, x-tev-lang"},
                                        {"access-control-allow-methods", "GET, PUT, POST"},
                                        {"access-control-max-age", "600"}}));
}

// A real row without the token answers 401. x-tev-lang: vi translates the error text. A malformed
// repo id such as tv.1 reads as no such route, while a well-formed but unregistered one reads as
// no such repo.
TEST(Classify, RouteRowsCheckAccessAndTranslate) {
  Pipeline p;
  auto res = p.call("GET", "/api/live", {}, "", false);
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, R"({"error":"not signed in"})");
  res = p.call("GET", "/api/nothing", {{"x-tev-lang", "vi"}});
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "{\"error\":\"kh\u00f4ng c\u00f3 \u0111\u01b0\u1eddng n\u00e0y\"}");
  res = p.call("GET", "/api/r/tv.1/tasks", {{"x-tev-lang", "vi"}});
  EXPECT_EQ(res.body, "{\"error\":\"kh\u00f4ng c\u00f3 \u0111\u01b0\u1eddng n\u00e0y\"}");
  res = p.call("GET", "/api/r/tv-001/tasks");
  EXPECT_EQ(res.body, R"({"error":"no such repo, or the id in config.yaml has changed"})");
  // The unknown-route answers.
  EXPECT_EQ(p.call("DELETE", "/api/session-kinds").status, 405);
  // Unknown routes answer 405 or "not supported" depending on the method.
  EXPECT_EQ(p.call("PATCH", "/api/session-default").body, R"({"error":"not supported"})");
  res = p.call("POST", "/api/ws", {{"origin", "http://127.0.0.1:8790"}});
  EXPECT_EQ(res.status, 426);
  EXPECT_EQ(res.body, R"({"error":"WebSocket required"})");
  // POST /api/ws checks the origin before answering 426, so another port gives 403.
  EXPECT_EQ(p.call("POST", "/api/ws", {{"origin", "http://127.0.0.1:8791"}}).status, 403);
  EXPECT_EQ(p.call("GET", "/api/r/tv-001/queue/next").body,
            R"({"error":"no such repo, or the id in config.yaml has changed"})");
}

// ---------------------------------------------------------------------------------------
// The kit answer path

TEST(KitAnswer, RefusalsCarryCorsHeaders) {
  Pipeline p;
  // The page token is derived from the access token together with the repository, kind and item
  // ids.
  const std::string good = web::kit_token(TOKEN, "tv-001", "p", "DX-001");
  // Valid-looking page token for a repository that is not registered.
  auto res = p.call("PUT", "/api/r/tv-001/p/DX-001/answer", {{"x-tev-kit", good}}, "{}", false);
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, R"({"error":"wrong page token"})");
  // The CORS headers are appended after the error's own headers, so they are the last four.
  ASSERT_GE(res.headers.size(), 4u);
  EXPECT_EQ(res.headers[res.headers.size() - 4].first, "access-control-allow-origin");
  EXPECT_EQ(res.headers.back(), (std::pair<std::string, std::string>{"access-control-max-age", "600"}));
  res = p.call("POST", "/api/r/tv-001/p/DX-001/answer/submit", {{"x-tev-kit", "nope"}, {"x-tev-lang", "vi"}}, "",
               false);
  EXPECT_EQ(res.body, "{\"error\":\"sai token c\u1ee7a trang\"}");
  // A malformed repository or item id leaves the ordinary check in charge.
  for (const char* target : {"/api/r/tv-001/p/DX-01/answer", "/api/r/tv.1/p/DX-001/answer"}) {
    res = p.call("PUT", target, {{"x-tev-kit", good}}, "", false);
    EXPECT_EQ(res.status, 401) << target;
    EXPECT_EQ(res.body, R"({"error":"not signed in"})") << target;
    // Three headers here means no CORS block was added, unlike the kit refusals above.
    EXPECT_EQ(res.headers.size(), 3u) << target;
  }
  // The header means nothing on other routes.
  res = p.call("POST", "/api/r/tv-001/p/DX-001/note", {{"x-tev-kit", good}}, "", false);
  EXPECT_EQ(res.body, R"({"error":"not signed in"})");
}

TEST(KitAnswer, ThePageTokenStandsInForTheAccessToken) {
  Pipeline p;
  p.register_repo("tv-001", "tv-001");
  const std::string good = web::kit_token(TOKEN, "tv-001", "p", "DX-001");
  const web::Headers cors{{"access-control-allow-origin", "*"},
                          {"access-control-allow-headers", "content-type, x-tev-kit, x-tev-lang"},
                          {"access-control-allow-methods", "GET, PUT, POST"},
                          {"access-control-max-age", "600"}};
  // Takes the last four headers, or all of them when there are fewer.
  auto tail = [](const http_server::Response& r) {
    return web::Headers(r.headers.end() - std::min<std::ptrdiff_t>(4, static_cast<std::ptrdiff_t>(r.headers.size())),
                        r.headers.end());
  };
  // Without cookie or token header, from any origin: the row's handler answers.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"PUT", "/api/r/tv-001/p/DX-001/answer"},
           {"POST", "/api/r/tv-001/p/DX-001/answer/submit"},
           {"GET", "/api/r/tv-001/p/DX-001/answer"}}) {
    auto res = p.call(method, target, {{"x-tev-kit", good}, {"origin", "null"}}, "{}", false);
    // The row's own 501 placeholder answer proves that access passed without a cookie or token
    // header.
    EXPECT_EQ(res.status, 501) << method << " " << target;
    EXPECT_EQ(res.body, R"({"error":"not built yet"})");
    EXPECT_EQ(tail(res), cors) << method << " " << target;
  }
  // The token of another item, or a Host that is not this machine, is refused.
  auto res = p.call("PUT", "/api/r/tv-001/p/DX-002/answer", {{"x-tev-kit", good}}, "{}", false);
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, R"({"error":"wrong page token"})");
  EXPECT_EQ(tail(res), cors);
  // Built by hand because call always puts the local host first; with a foreign Host the page
  // token is refused as well.
  http_server::Request evil;
  evil.method = "PUT";
  evil.target = "/api/r/tv-001/p/DX-001/answer";
  evil.headers = {{"host", "evil.test"}, {"x-tev-kit", good}};
  evil.read_body = [](std::size_t) { return std::optional<std::string>("{}"); };
  res = routes::handle(p.ctx, evil);
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, R"({"error":"wrong page token"})");
}

TEST(KitAnswer, AnEmptyAccessTokenSignsNoPage) {
  Pipeline p;
  p.ctx->token = "";
  p.register_repo("tv-001", "tv-001");
  const std::string forged = web::kit_token("", "tv-001", "p", "DX-001");
  auto res = p.call("PUT", "/api/r/tv-001/p/DX-001/answer", {{"x-tev-kit", forged}}, "{}", false);
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, R"({"error":"wrong page token"})");
}

// tv-002's config id differs from its registry id, so it resolves to no repository. The lookup
// keeps letter case, so TV-001 fails. A malformed id such as tv.001 never reaches the lookup.
TEST(RepoRows, RepositoryResolution) {
  Pipeline p;
  p.register_repo("tv-001", "tv-001");
  p.register_repo("tv-002", "tv-renamed");
  auto res = p.call("GET", "/api/r/tv-001/pins");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "[]");
  // A repository row's answer carries the same headers as a plain JSON answer.
  EXPECT_EQ(res.headers, web::json(json::Value::array()).into_response().headers);
  for (const char* target : {"/api/r/tv-002/pins", "/api/r/tv-003/pins", "/api/r/TV-001/pins"}) {
    res = p.call("GET", target);
    EXPECT_EQ(res.status, 404) << target;
    EXPECT_EQ(res.body, R"({"error":"no such repo, or the id in config.yaml has changed"})") << target;
  }
  res = p.call("GET", "/api/r/tv.001/pins");
  EXPECT_EQ(res.body, R"({"error":"no such route"})");
  // A placeholder row of a known repository says it is not built yet.
  EXPECT_EQ(p.call("GET", "/api/r/tv-001/tasks").status, 501);
  // The access check comes before the repository.
  EXPECT_EQ(p.call("GET", "/api/r/tv-003/pins", {}, "", false).status, 401);
}

// Under a known repository, queue/next, a GET on release or assign, and a PUT on clean-ledger
// answer "not found". A task id like T-12, an unknown segment or a bare trailing slash answers "no
// such route". An unregistered repository takes precedence over both.
TEST(RepoRows, UnknownRoutesUnderARepository) {
  Pipeline p;
  p.register_repo("tv-001", "tv-001");
  const struct {
    const char* method;
    const char* target;
    const char* error;
  } cases[] = {
      {"GET", "/api/r/tv-001/queue/next", "not found"},
      {"GET", "/api/r/tv-001/tasks/T-012/release", "not found"},
      {"GET", "/api/r/tv-001/tasks/T-012/assign", "not found"},
      {"PUT", "/api/r/tv-001/clean-ledger", "not found"},
      {"GET", "/api/r/tv-001/tasks/T-12/release", "no such route"},
      {"GET", "/api/r/tv-001/nothing", "no such route"},
      {"GET", "/api/r/tv-001/", "no such route"},
      {"GET", "/api/r/tv-009/queue", "no such repo, or the id in config.yaml has changed"},
  };
  for (const auto& c : cases) {
    auto res = p.call(c.method, c.target);
    EXPECT_EQ(res.status, 404) << c.target;
    EXPECT_EQ(res.body, std::string(R"({"error":")") + c.error + "\"}") << c.target;
  }
}

// ---------------------------------------------------------------------------------------
// answer(): lock, body, errors

TEST(Answer, WriteLockDecision) {
  // Non-GET methods take the lock unless their template is one of the exempt ones listed here. A
  // GET never takes it, while a DELETE on an unknown route still does.
  const struct {
    const char* method;
    const char* tmpl;
    bool lock;
  } cases[] = {
      {"POST", "/api/r/:rid/tasks", true},
      {"PATCH", "/api/r/:rid/tasks/:tid", true},
      {"PUT", "/api/r/:rid/result-pick", true},
      {"DELETE", "/api/:unknown", true},
      {"GET", "/api/r/:rid/tasks", false},
      {"GET", "/api/:unknown", false},
      {"POST", "/api/r/:rid/ledger-commit", false},
      {"POST", "/api/live/:key/send", false},
      {"POST", "/api/live/:key/config", false},
      {"POST", "/api/r/:rid/report-organize", false},
      {"POST", "/api/session-kinds", false},
      {"DELETE", "/api/session-kinds", false},
      {"PUT", "/api/session-default", false},
      {"POST", "/api/uploads", false},
      {"POST", "/api/statusline", false},
      {"POST", "/api/r/:rid/view/:ep/run", false},
      {"POST", "/api/r/:rid/cli/:ep/stop", false},
      {"POST", "/api/r/:rid/sessions/:sid/reopen", false},
      {"POST", "/api/claude-accounts", true},
      {"POST", "/api/r/:rid/tasks/:tid/release", true},
  };
  for (const auto& c : cases) EXPECT_EQ(routes::takes_write_lock(c.method, c.tmpl), c.lock) << c.method << c.tmpl;
}

// A row whose handler waits until the test lets it go, reporting whether the write lock
// was free while it ran.
struct Gate {
  // The handler counts entered down when it starts and waits on release until the test lets it
  // finish. Each latch works only once, so a Gate serves one request.
  std::latch entered{1};
  std::latch release{1};
};

// The handler captures g by reference, so the Gate must outlive the request.
routes::Row gated(std::string_view tmpl, Gate& g) {
  routes::Row r;
  r.tmpl = tmpl;
  r.plain = [&g](const web::CtxPtr&, const web::Req&) -> web::Result {
    g.entered.count_down();
    g.release.wait();
    return web::json(json::Value::object());
  };
  return r;
}

// Takes and at once releases the lock, so this only probes it; it reports false while another
// thread holds the lock.
bool write_lock_free() {
  if (!routes::WRITE_LOCK.try_lock()) return false;
  routes::WRITE_LOCK.unlock();
  return true;
}

TEST(Answer, MutatingRequestsHoldTheWriteLockAndOthersDoNot) {
  auto ctx = plain_ctx();
  const struct {
    const char* method;
    const char* tmpl;
    bool held;
  } cases[] = {
      {"POST", "/api/project", true},
      {"DELETE", "/api/repos/:rid", true},
      {"GET", "/api/repos", false},
      {"POST", "/api/launch", false},
      {"POST", "/api/uploads", false},
  };
  for (const auto& c : cases) {
    Gate g;
    auto row = gated(c.tmpl, g);
    std::thread t([&] {
      auto req = signed_req(c.method);
      // The gated handler never reads the body, so an empty reader is passed.
      routes::answer(ctx, row, c.tmpl, req, {});
    });
    g.entered.wait();
    // The probe runs while the handler is parked inside answer, so it sees the lock state during
    // the handler.
    EXPECT_EQ(write_lock_free(), !c.held) << c.method << " " << c.tmpl;
    g.release.count_down();
    t.join();
    EXPECT_TRUE(write_lock_free());
  }
}

// Eight threads send 200 POSTs each, and most records the highest number of handlers running at
// once, which must stay at 1.
TEST(Answer, MutatingRequestsRunOneAtATime) {
  auto ctx = plain_ctx();
  std::atomic<int> active{0}, most{0};
  routes::Row row;
  row.tmpl = "/api/project";
  row.plain = [&](const web::CtxPtr&, const web::Req&) -> web::Result {
    int now = ++active;
    int prev = most.load();
    // Raises most to now only when now is larger; a failed exchange reloads prev and the loop
    // tries again.
    while (now > prev && !most.compare_exchange_weak(prev, now)) {
    }
    std::this_thread::yield();
    --active;
    return web::json(json::Value::object());
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 200; ++j) {
        auto req = signed_req("POST");
        routes::answer(ctx, row, row.tmpl, req, {});
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
}

TEST(Answer, AMutatingRequestWaitsForTheHolder) {
  auto ctx = plain_ctx();
  Gate first;
  auto row = gated("/api/project", first);
  std::thread a([&] {
    auto req = signed_req("POST");
    routes::answer(ctx, row, "/api/project", req, {});
  });
  first.entered.wait();
  std::atomic<bool> second_ran{false};
  routes::Row other;
  other.plain = [&](const web::CtxPtr&, const web::Req&) -> web::Result {
    second_ran = true;
    return web::json(json::Value::object());
  };
  // This PUT blocks on the lock that thread a holds.
  std::thread b([&] {
    auto req = signed_req("PUT");
    routes::answer(ctx, other, "/api/repos/order", req, {});
  });
  // A GET is served while the writer holds the lock.
  routes::Row reader;
  reader.plain = [](const web::CtxPtr&, const web::Req&) -> web::Result { return web::json(json::Value::object()); };
  auto get = signed_req("GET");
  // This call returns on the test thread while a still holds the lock, which shows that a GET
  // takes no lock.
  EXPECT_EQ(routes::answer(ctx, reader, "/api/repos", get, {}).status, 200);
  EXPECT_FALSE(second_ran.load());  // the PUT cannot have passed the held lock
  first.release.count_down();
  a.join();
  b.join();
  EXPECT_TRUE(second_ran.load());
}

TEST(Answer, ErrorTextsBecome400AndFailuresReleaseTheLock) {
  auto ctx = plain_ctx();
  routes::Row row;
  // A parse failure goes back as an error text, which answer turns into a 400 JSON error; a thrown
  // exception passes out of answer.
  row.plain = [](const web::CtxPtr&, const web::Req& req) -> web::Result {
    auto body = req.json_body();
    if (!body) return std::unexpected(body.error());
    if (body->contains("boom")) throw std::runtime_error("boom");
    return web::json(*body);
  };
  auto req = signed_req("POST");
  // The body reader is handed to answer apart from req, and what it returns becomes req.body.
  auto reply = routes::answer(ctx, row, "/api/project", req, [](std::size_t) { return std::string("{\"a\":1}"); });
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"a":1})");
  // A body that could not be read (over its limit) arrives empty.
  req = signed_req("POST");
  reply = routes::answer(ctx, row, "/api/project", req, [](std::size_t) { return std::nullopt; });
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, R"({"error":"request body is not JSON"})");
  EXPECT_EQ(reply.headers, web::fail("x", 400).headers);
  req = signed_req("POST");
  req.headers.emplace_back("x-tev-lang", "vi");
  reply = routes::answer(ctx, row, "/api/project", req, [](std::size_t) { return std::nullopt; });
  // The same error text is translated when x-tev-lang is vi.
  EXPECT_EQ(reply.body, "{\"error\":\"th\u00e2n request kh\u00f4ng ph\u1ea3i JSON\"}");
  req = signed_req("POST");
  EXPECT_THROW(routes::answer(ctx, row, "/api/project", req, [](std::size_t) { return std::string("{\"boom\":1}"); }),
               std::runtime_error);
  // The throw unwound through answer and still released the lock.
  EXPECT_TRUE(write_lock_free());
}

TEST(Answer, BodyIsReadOnlyAfterAccessAndWithItsLimit) {
  auto ctx = plain_ctx();
  routes::Row row;
  row.plain = [](const web::CtxPtr&, const web::Req& req) -> web::Result {
    return web::json(json::Value{{"n", req.body.size()}});
  };
  std::vector<std::size_t> limits;
  auto reader = [&](std::size_t limit) -> std::optional<std::string> {
    limits.push_back(limit);
    return std::string("abc");
  };
  web::Req refused;
  refused.method = "POST";
  refused.headers = {{"host", "localhost"}};
  EXPECT_EQ(routes::answer(ctx, row, "/api/project", refused, reader).status, 401);
  refused.headers = {{"host", "evil.test"}, {"x-tev-token", TOKEN}};
  // A missing token gives 401 and a foreign host gives 403, both before the reader is called.
  EXPECT_EQ(routes::answer(ctx, row, "/api/project", refused, reader).status, 403);
  EXPECT_TRUE(limits.empty());
  auto req = signed_req("POST");
  EXPECT_EQ(routes::answer(ctx, row, "/api/project", req, reader).body, R"({"n":3})");
  req = signed_req("POST");
  routes::answer(ctx, row, "/api/uploads", req, reader);
  // /api/project reads its body with a 64 MiB limit (67108864 bytes) and /api/uploads with 128 MiB
  // (134217728 bytes).
  EXPECT_EQ(limits, (std::vector<std::size_t>{67108864u, 134217728u}));
}

// serve_row catches the exception and answers 500 with a fixed text. It writes one stderr line
// naming the template and the message, and it leaves the lock free.
TEST(ServeRow, AnEscapedFailureAnswers500AndSaysSo) {
  Pipeline p;
  routes::Row row;
  row.tmpl = "/api/project";
  row.plain = [](const web::CtxPtr&, const web::Req&) -> web::Result { throw std::runtime_error("it broke"); };
  http_server::Request req;
  req.method = "POST";
  req.target = "/api/project";
  req.headers = {{"host", "localhost"}, {"x-tev-token", TOKEN}};
  req.read_body = [](std::size_t) { return std::optional<std::string>(""); };
  testing::internal::CaptureStderr();
  auto res = routes::serve_row(p.ctx, req, routes::RowMatch{&row, {}}, "");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, R"({"error":"internal error in tev-server"})");
  EXPECT_EQ(res.headers, web::fail("x", 500).into_response().headers);
  EXPECT_EQ(err, "tev-server: /api/project panicked: it broke\n");
  EXPECT_TRUE(write_lock_free());
  // The next mutating request is served.
  EXPECT_EQ(p.call("POST", "/api/statusline").status, 501);
}

// ---------------------------------------------------------------------------------------
// The table

std::vector<const routes::Row*> all_rows() {
  std::vector<const routes::Row*> out;
  for (const auto* l : {&routes::first_list(), &routes::second_list(), &routes::get_only(), &routes::write_list()})
    for (const auto& g : *l)
      for (const auto& r : g.rows) out.push_back(&r);
  return out;
}

std::size_t rows_in(const routes::List& l) {
  std::size_t n = 0;
  for (const auto& g : l) n += g.rows.size();
  return n;
}

// These counts pin the groups and rows of each list. get_only rows leave their method empty, which
// means GET. The rows in the other lists all name a method, and write_list never uses GET.
TEST(RouteTable, Shape) {
  EXPECT_EQ(routes::first_list().size(), 10u);
  EXPECT_EQ(rows_in(routes::first_list()), 45u);
  EXPECT_EQ(routes::second_list().size(), 13u);
  EXPECT_EQ(rows_in(routes::second_list()), 57u);
  EXPECT_EQ(rows_in(routes::get_only()), 26u);
  EXPECT_EQ(routes::write_list().size(), 4u);
  EXPECT_EQ(rows_in(routes::write_list()), 27u);
  EXPECT_EQ(rows_in(routes::unlocked()), 30u);
  for (const auto& g : routes::get_only())
    for (const auto& r : g.rows) EXPECT_EQ(r.method, "") << r.tmpl;
  for (const auto* l : {&routes::first_list(), &routes::second_list(), &routes::write_list()})
    for (const auto& g : *l)
      for (const auto& r : g.rows) EXPECT_FALSE(r.method.empty()) << r.tmpl;
  for (const auto& g : routes::write_list())
    for (const auto& r : g.rows) EXPECT_NE(r.method, "GET") << r.tmpl;
}

TEST(RouteTable, EveryRowIsReachedByItsOwnPath) {
  // Fill each template's parameters with sample values; the request must resolve to that
  // very row, so no row shadows another.
  for (const auto* r : all_rows()) {
    // Walks the segments after the leading slash, turning each :name into name-1 and keeping
    // literals, so /api/r/:rid/tasks/:tid gives /api/r/rid-1/tasks/tid-1 and / stays /.
    std::string path;
    std::size_t start = 1;
    std::string_view t = r->tmpl;
    while (start <= t.size()) {
      auto slash = t.find('/', start);
      auto piece = t.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      path += "/";
      path += piece.starts_with(':') ? std::string(piece.substr(1)) + "-1" : std::string(piece);
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    // An empty method means GET, matching the get_only rows.
    const std::string method = r->method.empty() ? "GET" : std::string(r->method);
    auto m = routes::route_row(method, path);
    EXPECT_EQ(m.row, r) << method << " " << path << " went to " << m.row->name;
  }
}

TEST(RouteTable, ScopedFlags) {
  // These seven rows break the rule below in one direction or the other.
  std::map<std::string, bool> expect{{"sessions::reopen", false},     {"sessions::reopen_plan", false},
                                     {"write_repo::delete_project", false}, {"write_repo::pin_repo", false},
                                     {"overview::dispatch", true},    {"routes::pins", true},
                                     {"ledger_commit::commit_now", true}};
  for (const auto* r : all_rows()) {
    // Apart from the named rows, a row is scoped exactly when it lives under /api/r/:rid/.
    auto it = expect.find(std::string(r->name));
    const bool want = it != expect.end() ? it->second : r->tmpl.starts_with("/api/r/:rid/");
    EXPECT_EQ(r->scoped, want) << r->name;
    // A scoped row must carry a repository handler, and an unscoped one a plain handler.
    EXPECT_TRUE(r->scoped ? static_cast<bool>(r->repo) : static_cast<bool>(r->plain)) << r->name;
  }
}

// Lists the rows still answering 501 "not built yet", so progress shows in the test log.
TEST(RouteTable, RowsNotBuiltYet) {
  auto ctx = plain_ctx();
  std::vector<std::string> pending, built;
  for (const auto* r : all_rows()) {
    const std::string line = std::string(r->method.empty() ? "GET" : r->method) + " " + std::string(r->tmpl) + "  " +
                             std::string(r->name);
    if (r->built) {
      built.push_back(line);
      continue;
    }
    pending.push_back(line);
    auto req = signed_req(r->method.empty() ? "GET" : std::string(r->method));
    // A default Repo and the bare context are passed, so the placeholder's answer must not depend
    // on either.
    web::Result res = r->scoped ? r->repo(ctx, req, routes::Repo{}) : r->plain(ctx, req);
    ASSERT_TRUE(res) << line;
    EXPECT_EQ(res->status, 501) << line;
    EXPECT_EQ(res->body, R"({"error":"not built yet"})") << line;
  }
  std::cout << "route rows built: " << built.size() << ", still 501: " << pending.size() << "\n";
  for (const auto& l : pending) std::cout << "  501  " << l << "\n";
  // Every row is either built or pending, and together they must total 155.
  EXPECT_EQ(built.size() + pending.size(), 155u);
}

}  // namespace
