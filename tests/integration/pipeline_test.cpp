// The request pipeline through the real core: access checks, error bodies, Vietnamese
// texts, the route log, static files and refusals before the body.
#include "support/core.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

namespace {

using testsupport::Core;
using testsupport::http_request;
using H = std::vector<std::pair<std::string, std::string>>;

// Checks the three headers the API puts on its JSON answers. `what` names the failing case in the
// test output.
void expect_standard_headers(const testsupport::HttpResponse& r, const std::string& what) {
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8") << what;
  EXPECT_EQ(r.header("cache-control"), "no-store") << what;
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << what;
}

// Runs every row against one core. The rows cover the token header, the `tev_token` cookie built
// from the core's token, the Host check, Sec-Fetch-Site and Origin. A wrong header token is
// refused even beside a valid cookie. A valid header token passes whatever the fetch site and
// Origin say.
TEST(Pipeline, AccessTable) {
  Core core;
  ASSERT_TRUE(core.start()) << core.err();
  // This is the only Host the core accepts here: the loopback address with the port it actually
  // bound.
  const std::string host = "127.0.0.1:" + std::to_string(core.port());
  const std::string cookie = "tev_token=" + core.token();
  const struct {
    const char* name;
    const char* method;
    H headers;
    int status;
    std::string body;
  } cases[] = {
      {"no credentials", "GET", {{"host", host}}, 401, R"({"error":"not signed in"})"},
      {"wrong token header", "GET", {{"host", host}, {"x-tev-token", "wrong"}}, 401,
       R"({"error":"token does not match"})"},
      {"wrong token header beats the cookie", "GET", {{"host", host}, {"x-tev-token", "wrong"}, {"cookie", cookie}},
       401, R"({"error":"token does not match"})"},
      {"unknown Host", "GET", {{"host", "evil.test"}, {"x-tev-token", core.token()}}, 403,
       R"({"error":"wrong Host"})"},
      {"cookie with a cross-site fetch", "GET",
       {{"host", host}, {"cookie", cookie}, {"sec-fetch-site", "cross-site"}}, 401, R"({"error":"not signed in"})"},
      {"cookie POST without Origin", "POST", {{"host", host}, {"cookie", cookie}}, 403,
       R"({"error":"wrong Origin"})"},
      {"cookie POST from another origin", "POST",
       {{"host", host}, {"cookie", cookie}, {"origin", "http://evil.test"}}, 403, R"({"error":"wrong Origin"})"},
      // Past the access check the row answers: these placeholders say 501.
      {"cookie GET", "GET", {{"host", host}, {"cookie", cookie}, {"sec-fetch-site", "same-origin"}}, 501,
       R"({"error":"not built yet"})"},
      {"cookie POST from the same origin", "POST", {{"host", host}, {"cookie", cookie}, {"origin", "http://" + host}},
       501, R"({"error":"not built yet"})"},
      {"header skips cookie, fetch site and Origin", "POST",
       {{"host", host},
        {"x-tev-token", core.token()},
        {"sec-fetch-site", "cross-site"},
        {"origin", "http://evil.test"}},
       501, R"({"error":"not built yet"})"},
  };
  for (const auto& c : cases) {
    // Rows whose subsystems are not part of the built set yet.
    const std::string target = std::string(c.method) == "GET" ? "/api/cost" : "/api/statusline";
    // POST rows send "{}" as their body and GET rows send none, so only the headers differ between
    // rows of one method.
    auto r = http_request(core.port(), c.method, target, c.headers, std::string(c.method) == "POST" ? "{}" : "");
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    // Refusals and the 501 placeholders must all carry the same standard headers.
    expect_standard_headers(r, c.name);
  }
  // A zero from stop() is taken as the core exiting cleanly.
  EXPECT_EQ(core.stop(), 0);
}

// The `x-tev-lang` header switches error texts to Vietnamese. The match is case sensitive: "VI"
// still gets the English text.
TEST(Pipeline, ErrorTextsInVietnamese) {
  Core core;
  ASSERT_TRUE(core.start()) << core.err();
  const std::string host = "127.0.0.1:" + std::to_string(core.port());
  // http_request sends only the headers given, so with no token this is the not-signed-in refusal.
  // core.request gets past the access check, as its 404 answers show.
  auto r = http_request(core.port(), "GET", "/api/live", {{"host", host}, {"x-tev-lang", "vi"}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "{\"error\":\"ch\u01b0a \u0111\u0103ng nh\u1eadp\"}");
  r = core.request("GET", "/api/nothing", "", {{"x-tev-lang", "vi"}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"error\":\"kh\u00f4ng c\u00f3 \u0111\u01b0\u1eddng n\u00e0y\"}");
  r = core.request("GET", "/api/nothing", "", {{"x-tev-lang", "VI"}});
  EXPECT_EQ(r.body, R"({"error":"no such route"})");
  // An unregistered repo id has its own 404 text, distinct from the unknown-route text.
  r = core.request("GET", "/api/r/tv-001/tasks", "", {{"x-tev-lang", "vi"}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body,
            "{\"error\":\"kh\u00f4ng c\u00f3 repo n\u00e0y, ho\u1eb7c id trong config.yaml \u0111\u00e3 \u0111\u1ed5i\"}");
  core.stop();
}

TEST(Pipeline, UnknownRoutes) {
  Core core;
  ASSERT_TRUE(core.start()) << core.err();
  // These paths look like API routes but match none exactly (an unknown prefix, a trailing slash,
  // an empty segment), so each gets the generic 404.
  for (const char* target : {"/api/nothing", "/api/x/", "/api/r//tasks", "/api/live/"}) {
    auto r = core.request("GET", target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, R"({"error":"no such route"})") << target;
    expect_standard_headers(r, target);
  }
  // "tv.1" is refused as an unknown route rather than as an unknown repo, so the repo segment's
  // pattern excludes the dot.
  EXPECT_EQ(core.request("GET", "/api/r/tv.1/tasks").body, R"({"error":"no such route"})");
  // A known path with an unsupported method gives 405, not 404.
  EXPECT_EQ(core.request("DELETE", "/api/session-kinds").status, 405);
  const std::string host = "127.0.0.1:" + std::to_string(core.port());
  // With a matching Origin, a POST to /api/ws passes the access check and gets 426. Without Origin
  // the same request is stopped at the Origin check first.
  EXPECT_EQ(core.request("POST", "/api/ws", "", {{"origin", "http://" + host}}).status, 426);
  EXPECT_EQ(core.request("POST", "/api/ws").body, R"({"error":"wrong Origin"})");
  core.stop();
}

TEST(Pipeline, PreflightAndRouteLog) {
  Core core;
  // The dist folder does not exist, so the non-API request below lands on the fallback route.
  const std::string log = core.root() / "route.log";
  core.env = {{"TEV_SERVER_ROUTE_LOG", log}, {"TEV_WEB_DIST", core.root() / "no-dist"}};
  ASSERT_TRUE(core.start()) << core.err();
  // A preflight gets 204 even with Host "x" and no token, so it is answered before the access
  // check.
  auto r = http_request(core.port(), "OPTIONS", "/api/r/tv-001/p/DX-001/answer/submit", {{"host", "x"}});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.header("access-control-allow-origin"), "*");
  EXPECT_EQ(r.header("access-control-allow-headers"), "content-type, x-tev-kit, x-tev-lang");
  EXPECT_EQ(r.header("access-control-allow-methods"), "GET, PUT, POST");
  EXPECT_EQ(r.header("access-control-max-age"), "600");
  // A preflight answer carries neither the JSON content type nor no-store.
  EXPECT_FALSE(r.header("content-type"));
  EXPECT_FALSE(r.header("cache-control"));
  // These two requests only add lines to the route log. Their answers are not checked.
  core.request("GET", "/api/live");
  core.request("GET", "/somewhere");
  // The log is read only after stop(), so every line has been written by then.
  core.stop();
  EXPECT_EQ(testsupport::read_file(log),
            "{\"method\":\"OPTIONS\",\"route\":\"/api/r/:rid/p/:pid/answer/submit\",\"by\":\"tev-server\"}\n"
            "{\"method\":\"GET\",\"route\":\"/api/live\",\"by\":\"tev-server\"}\n"
            "{\"method\":\"GET\",\"route\":\"/*\",\"by\":\"tev-server\"}\n");
}

TEST(Pipeline, StaticFiles) {
  Core core;
  const std::string dist = core.root() / "dist";
  std::filesystem::create_directories(dist + "/assets");
  testsupport::write_file(dist + "/index.html", "<p>panel</p>");
  testsupport::write_file(dist + "/assets/app.js", "x()");
  testsupport::write_file(core.root() / "outside.txt", "secret");
  // This symlink sits inside dist but points at a file outside it.
  std::filesystem::create_symlink(core.root() / "outside.txt", dist + "/leak.txt");
  core.env = {{"TEV_WEB_DIST", dist}};
  ASSERT_TRUE(core.start()) << core.err();
  // Static files pass no access check.
  auto r = http_request(core.port(), "GET", "/assets/app.js");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "x()");
  // Files under /assets are cached for a year as immutable. Static answers also lack the nosniff
  // header the API adds.
  EXPECT_EQ(r.header("cache-control"), "public, max-age=31536000, immutable");
  EXPECT_FALSE(r.header("x-content-type-options"));
  // The root, an unknown client route, the symlink and a percent-encoded ../ path are all answered
  // with index.html, so none of them returns outside.txt.
  for (const char* target : {"/", "/panel/route", "/leak.txt", "/assets/..%2f..%2foutside.txt"}) {
    r = http_request(core.port(), "GET", target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.body, "<p>panel</p>") << target;
  }
  // A percent sequence that is not valid UTF-8 fails to decode and yields a 500 with an HTML error
  // body.
  r = http_request(core.port(), "GET", "/%e0");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "<p>Error: URI error</p>");
  // HEAD gets the GET status with an empty body.
  r = http_request(core.port(), "HEAD", "/index.html");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  core.stop();

  // The same Core is restarted with a new env. With no dist folder, every static path gets 503 and
  // a hint page.
  core.env = {{"TEV_WEB_DIST", core.root() / "missing"}};
  ASSERT_TRUE(core.start()) << core.err();
  r = http_request(core.port(), "GET", "/anything");
  EXPECT_EQ(r.status, 503);
  EXPECT_NE(r.body.find("The web app is not built."), std::string::npos);
  core.stop();
}

TEST(Pipeline, PinsOfARegisteredRepository) {
  Core core;
  const std::string repo = core.root() / "repo";
  testsupport::write_file(repo + "/.tev/config.yaml", "id: tv-001\n");
  // The README sets only a title, so "from" and "pinned" come back empty. The summary is the body
  // text after the front matter.
  testsupport::write_file(repo + "/.tev/pins/PIN-001-logo/README.md", "---\ntitle: Logo\n---\n\nThe new logo.\n");
  testsupport::write_file(repo + "/.tev/pins/PIN-001-logo/index.html", "<p>logo</p>");
  testsupport::write_file(core.state + "/repos.json",
                          R"({"repos":[{"id":"tv-001","path":")" + repo + R"(","sessionDirs":[]}]})");
  ASSERT_TRUE(core.start()) << core.err();
  auto r = core.request("GET", "/api/r/tv-001/pins");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"([{"id":"PIN-001","title":"Logo","from":"","pinned":"","summary":"The new logo.",)"
                    R"("intact":true,"file":".tev/pins/PIN-001-logo/README.md"}])");
  expect_standard_headers(r, "pins");
  // tv-002 is not registered, so this is the English form of the repo 404 shown in Vietnamese
  // earlier.
  r = core.request("GET", "/api/r/tv-002/pins");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"no such repo, or the id in config.yaml has changed"})");
  core.stop();
}

// A refused request is answered from its head: the core never waits for (or buffers) a
// body it would not use.
TEST(Pipeline, RefusedBeforeTheBodyIsRead) {
  Core core;
  ASSERT_TRUE(core.start()) << core.err();
  int fd = testsupport::connect_loopback(core.port());
  ASSERT_GE(fd, 0);
  // The head announces a 100000000-byte body but only "{" follows. The answer must arrive without
  // the rest ever being sent.
  const std::string head = "POST /api/launch HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
                           "content-length: 100000000\r\n\r\n{";
  // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE in the test process.
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  std::string raw;
  char buf[4096];
  // Reads until both the end of the head and the closing brace of the JSON body have arrived, or
  // until the peer closes or fails.
  while (raw.find("\r\n\r\n") == std::string::npos || raw.find("}") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // No token was sent, so the refusal is the not-signed-in 401.
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 401 ")) << raw;
  EXPECT_NE(raw.find(R"({"error":"not signed in"})"), std::string::npos) << raw;
  // The core goes on serving.
  EXPECT_EQ(core.request("GET", "/api/nothing").status, 404);
  core.stop();
}

}  // namespace
