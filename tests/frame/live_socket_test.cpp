// The live event socket in process: greeting, replay from the ring, live events after the
// replay, fan-out, and the refusals, with the connection served over a socket pair.
#include "engine/sessions.hpp"
#include "frame/routes.hpp"
#include "frame/ws.hpp"

#include "support/ws_client.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

namespace {

using json::Value;
using testsupport::WsClient;

// Sets only the access token and the allowed host names that the socket route checks; every other
// context field keeps its default.
web::CtxPtr test_ctx() {
  auto ctx = std::make_shared<web::Ctx>();
  ctx->token = "secret-token";
  ctx->hosts = {"localhost", "127.0.0.1", "[::1]"};
  return ctx;
}

// A fresh engine whose registry has numbered `n` events.
void fresh_engine(int n) {
  // Emplacing while holding the engine lock replaces any engine an earlier case left behind, so
  // sequence numbers start again at 1 in every case.
  auto engine = sessions::ENGINE.lock();
  engine->emplace();
  for (int i = 0; i < n; ++i) (*engine)->live.emit("quota", Value{{"key", ""}, {"i", i + 1}});
}

// Counts registered senders, including a sender whose client has gone, until a broadcast drops it.
std::size_t subscribers() { return (*sessions::ENGINE.lock())->live.senders.size(); }

using Headers = std::vector<std::pair<std::string, std::string>>;

// These headers pass every check: the host is in ctx->hosts, the origin is the same origin, the
// token matches, and the upgrade request is complete.
Headers good_headers() {
  return {{"host", "127.0.0.1:8790"},
          {"origin", "http://127.0.0.1:8790"},
          {"x-tev-token", "secret-token"},
          {"upgrade", "websocket"},
          {"connection", "Upgrade"},
          {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}};
}

// Calls the socket route directly rather than through the router, so the query string is passed
// apart from the target.
http_server::Response answer(const std::string& query, Headers headers = good_headers()) {
  http_server::Request req;
  req.method = "GET";
  req.target = "/api/ws" + (query.empty() ? "" : "?" + query);
  req.headers = std::move(headers);
  return routes::live_socket(test_ctx(), "GET", query, req);
}

// One live client over a Unix socket pair: the server end runs the upgrade callable on its own
// thread, while the test reads frames from the other end.
struct Socket {
  std::unique_ptr<WsClient> client;
  std::thread server;

  explicit Socket(const std::string& query) {
    auto res = answer(query);
    EXPECT_EQ(res.status, 101);
    if (res.status != 101) return;
    // The last response header must be the accept value that the WebSocket handshake derives from
    // the fixed sample key.
    EXPECT_EQ(res.headers.back().second, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    client = std::make_unique<WsClient>(sv[1]);
    // The upgrade callable moves into the thread and serves the server descriptor until the client
    // closes.
    server = std::thread([fd = sv[0], up = std::move(res.upgrade)] { up(fd, ""); });
  }
  // Sending CLOSE ends the server's loop so the join cannot hang; a failed handshake leaves
  // neither a client nor a thread to clean up.
  ~Socket() {
    if (client) client->send(ws::CLOSE, "");
    if (server.joinable()) server.join();
  }
  // A non-text frame or the end of the stream yields a marker string, so the comparison fails
  // instead of dereferencing nothing.
  Value next() {
    auto f = client->read();
    if (!f || f->opcode != ws::TEXT) return Value("<no text>");
    return *json::parse(f->payload);
  }
};

TEST(LiveSocket, GreetingAndReplayFollowSince) {
  struct Case {
    int events;
    std::string query;
    bool reset;
    std::uint64_t first, last;  // replayed seq range; first > last means none
  };
  // since is read as a number and floored, so 17.9 and +17 replay 18..20, and 1e1 replays 11..20.
  // Equal to the newest seq (20) replays nothing; past it (25, 20.5, inf) sets reset. Unparsable
  // or negative values replay everything. 700 events with since=0 replay only 201..700, so 500
  // events are kept for replay.
  const Case cases[] = {
      {20, "", false, 1, 20},
      {20, "since=17", false, 18, 20},
      {20, "since=20", false, 1, 0},
      {20, "since=25", true, 1, 0},
      {20, "since=20.5", true, 1, 0},
      {20, "since=17.9", false, 18, 20},
      {20, "since=-5", false, 1, 20},
      {20, "since=abc", false, 1, 20},
      {20, "since=17abc", false, 1, 20},
      {20, "since=NaN", false, 1, 20},
      {20, "since=inf", true, 1, 0},
      {20, "since=%2017%20", false, 18, 20},
      {20, "since=+17", false, 18, 20},
      {20, "since=1e1", false, 11, 20},
      {20, "other=3&since=19", false, 20, 20},
      {0, "", false, 1, 0},
      {0, "since=1", true, 1, 0},
      {700, "since=0", false, 201, 700},
      {700, "since=650", false, 651, 700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.events) + " " + c.query);
    fresh_engine(c.events);
    Socket s(c.query);
    ASSERT_TRUE(s.client);
    // The greeting reports the newest seq and whether the client's since was ahead of it.
    EXPECT_EQ(json::compact(s.next()), R"({"type":"hello","seq":)" + std::to_string(c.events) +
                                           R"(,"reset":)" + (c.reset ? "true" : "false") + "}");
    for (std::uint64_t seq = c.first; seq <= c.last; ++seq) ASSERT_EQ(s.next()["seq"], seq);
    // The next frame is the next live event: nothing was replayed twice or skipped.
    sessions::ENGINE.lock()->value().live.notice("quota");
    // notice emits one new event, which must arrive as seq events+1 straight after the replay.
    EXPECT_EQ(s.next()["seq"], c.events + 1);
  }
}

TEST(LiveSocket, EveryClientGetsEveryEventOnceAndGoneClientsAreForgotten) {
  fresh_engine(3);
  auto a = std::make_unique<Socket>("since=3");
  auto b = std::make_unique<Socket>("");
  EXPECT_EQ(a->next()["type"], "hello");
  EXPECT_EQ(b->next()["type"], "hello");
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(b->next()["seq"], i) << i;
  // Both sockets register once their handshake has run, whatever since they asked for.
  EXPECT_EQ(subscribers(), 2u);
  {
    auto engine = sessions::ENGINE.lock();
    auto& reg = (*engine)->live;
    // Adding a session row and setting its state emits a live event with seq 4 carrying the new
    // state; the notice then emits seq 5, and both clients get both events.
    reg.sessions.push_back({});
    reg.sessions[0].set("key", Value("k"));
    reg.set_at(0, {{"state", Value("running")}});
    reg.notice("quota");
  }
  for (auto* s : {a.get(), b.get()}) {
    auto live = s->next();
    EXPECT_EQ(live["seq"], 4);
    EXPECT_EQ(live["type"], "live");
    EXPECT_EQ(live["data"]["state"], "running");
    EXPECT_EQ(s->next()["seq"], 5);
  }
  // The first client closes; its subscriber goes at the next broadcast.
  a.reset();
  // Closing does not unregister the client at once; its sender is dropped only when a broadcast
  // fails to reach it.
  EXPECT_EQ(subscribers(), 2u);
  sessions::ENGINE.lock()->value().live.notice("quota");
  EXPECT_EQ(subscribers(), 1u);
  EXPECT_EQ(b->next()["seq"], 6);
}

TEST(LiveSocket, Refusals) {
  fresh_engine(0);
  struct Case {
    std::string name;
    std::optional<std::string> origin;
    bool upgrade;
    int status;
    std::string body;
  };
  // The origin must equal the Host apart from the scheme, so https passes. Another port, no
  // origin, different letter case, or a control byte is refused. Without upgrade headers the
  // origin is still checked first, so a bad origin answers 403 before the 426.
  const Case cases[] = {
      {"https origin", "https://127.0.0.1:8790", true, 101, ""},
      {"other port", "http://127.0.0.1:5173", true, 403, R"({"error":"wrong Origin"})"},
      {"no origin", std::nullopt, true, 403, R"({"error":"wrong Origin"})"},
      {"origin in other case", "http://LOCALHOST:8790", true, 403, R"({"error":"wrong Origin"})"},
      {"origin not text", "http://127.0.0.1:8790\x01", true, 403, R"({"error":"wrong Origin"})"},
      {"plain GET", "http://127.0.0.1:8790", false, 426, R"({"error":"WebSocket required"})"},
      {"plain GET, wrong origin", "http://x", false, 403, R"({"error":"wrong Origin"})"},
  };
  for (const auto& c : cases) {
    Headers h = {{"host", "127.0.0.1:8790"}, {"x-tev-token", "secret-token"}};
    if (c.origin) h.emplace_back("origin", *c.origin);
    if (c.upgrade) {
      h.emplace_back("upgrade", "websocket");
      h.emplace_back("sec-websocket-key", "k");
    }
    auto res = answer("", h);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, c.body) << c.name;
    if (c.status != 101) {
      EXPECT_FALSE(res.upgrade) << c.name;
      // A refusal carries no upgrade callable and has the JSON content type as its first header.
      EXPECT_EQ(res.headers[0].second, "application/json; charset=utf-8");
    }
  }
  // The accepted socket that never upgraded is forgotten at the next broadcast.
  EXPECT_EQ(subscribers(), 1u);
  sessions::ENGINE.lock()->value().live.notice("quota");
  EXPECT_EQ(subscribers(), 0u);
}

TEST(LiveSocket, AccessTokenOrSignInCookie) {
  fresh_engine(0);
  struct Case {
    Headers extra;
    int status;
  };
  // A tev_token cookie is percent-decoded and can stand in for the header, while a wrong or
  // undecodable value fails. A wrong x-tev-token header wins over a good cookie, but an empty
  // header defers to the cookie.
  const Case cases[] = {
      {{{"cookie", "a=1; tev_token=secret-token; b=2"}}, 101},
      {{{"cookie", "tev_token=secret%2Dtoken"}}, 101},
      {{{"cookie", "tev_token=wrong"}}, 401},
      {{{"cookie", "tev_token=%"}}, 401},
      {{}, 401},
      {{{"x-tev-token", "wrong"}, {"cookie", "tev_token=secret-token"}}, 401},
      {{{"x-tev-token", ""}, {"cookie", "tev_token=secret-token"}}, 101},
  };
  for (const auto& c : cases) {
    Headers h = {{"host", "127.0.0.1:8790"}, {"origin", "http://127.0.0.1:8790"}, {"upgrade", "websocket"},
                 {"sec-websocket-key", "k"}};
    h.insert(h.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(answer("", h).status, c.status) << (c.extra.empty() ? "none" : c.extra.back().second);
  }
  // A Host outside ctx->hosts is refused with 403 even with the matching token.
  Headers wrong_host = good_headers();
  wrong_host[0].second = "evil.example";
  wrong_host[1].second = "http://evil.example";
  EXPECT_EQ(answer("", wrong_host).status, 403);
}

}  // namespace
