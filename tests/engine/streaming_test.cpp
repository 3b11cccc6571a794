// Streaming text ("writing") and current activity ("active") as a WebSocket client sees
// them: stamped with the current seq, never numbered, never replayed, cached per session.
#include "engine/live.hpp"
#include "frame/ws.hpp"

#include "support/ws_client.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

namespace {

using json::Value;
using testsupport::WsClient;

// A client connected to the registry through the socket's own serving loop.
struct Client {
  std::unique_ptr<WsClient> ws;
  std::thread server;

  Client(live::Live& reg, double since) {
    auto box = std::make_shared<ws::Outbox>();
    auto first = reg.subscribe(since, box);
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ws = std::make_unique<WsClient>(sv[1]);
    server = std::thread([fd = sv[0], first, box] { ws::serve(fd, "", first, box); });
  }
  ~Client() {
    ws->send(ws::CLOSE, "");
    server.join();
  }
  Value next() {
    auto f = ws->read();
    if (!f || f->opcode != ws::TEXT) return Value("<no text>");
    return *json::parse(f->payload);
  }
};

live::Obj session(const std::string& key, const std::string& sid) {
  live::Obj o;
  o.set("key", key);
  o.set("sessionId", sid);
  return o;
}

// The event without its times, after checking that a "writing" event's data carries the
// envelope's time.
std::string shape(Value e) {
  EXPECT_TRUE(e["at"].is_number_integer());
  if (e["type"] == "writing") {
    EXPECT_EQ(e["data"]["at"], e["at"]);
    e["data"].erase("at");
  }
  if (e["type"] == "live") {
    e["data"].erase("updated");
    e["data"].erase("since");
  }
  e.erase("at");
  return json::compact(e);
}

TEST(Streaming, EventsCarryTheCurrentSeqAndAreNotKept) {
  live::Live reg;
  reg.sessions.push_back(session("k1", "s1"));
  reg.sessions.push_back(session("k2", ""));
  Client c(reg, 0);
  EXPECT_EQ(json::compact(c.next()), R"({"type":"hello","seq":0,"reset":false})");

  reg.set_at(0, {{"state", Value("running")}});
  reg.partial("k1", "Ec", false);
  reg.partial("s1", "Echo", false);  // found by session id: the real key goes out
  reg.active("k1", Value{{"kind", "tool"}, {"since", 5}});
  reg.partial("nobody", "x", false);  // no such session: nothing at all
  reg.active("nobody", Value::object());
  reg.active("k1", std::nullopt);
  reg.partial("k1", "", true);
  reg.set_at(0, {{"state", Value("awaiting_input")}});
  reg.partial("k2", "", false);

  const std::vector<std::string> want = {
      R"({"seq":1,"type":"live","data":{"key":"k1","sessionId":"s1","state":"running"}})",
      R"({"seq":1,"type":"writing","data":{"key":"k1","sessionId":"s1","text":"Ec","done":false}})",
      R"({"seq":1,"type":"writing","data":{"key":"k1","sessionId":"s1","text":"Echo","done":false}})",
      R"({"seq":1,"type":"active","data":{"key":"k1","sessionId":"s1","active":{"kind":"tool","since":5}}})",
      R"({"seq":1,"type":"active","data":{"key":"k1","sessionId":"s1","active":null}})",
      R"({"seq":1,"type":"writing","data":{"key":"k1","sessionId":"s1","text":"","done":true}})",
      R"({"seq":2,"type":"live","data":{"key":"k1","sessionId":"s1","state":"awaiting_input"}})",
      R"({"seq":2,"type":"writing","data":{"key":"k2","sessionId":"","text":"","done":false}})",
  };
  for (const auto& w : want) EXPECT_EQ(shape(c.next()), w);

  EXPECT_EQ(reg.seq, 2u);
  EXPECT_EQ(reg.events.size(), 2u);
  // The caches: a finished empty text and a cleared activity remove the entry; an empty
  // unfinished text keeps one.
  EXPECT_FALSE(reg.partial_views.contains("s1"));
  EXPECT_FALSE(reg.active_views.contains("s1"));
  ASSERT_TRUE(reg.partial_views.contains(""));
  EXPECT_EQ(reg.partial_views[""]["text"], "");
  EXPECT_EQ(reg.partial_views[""]["done"], false);

  reg.partial("k1", "more", false);
  reg.active("s1", Value{{"kind", "thinking"}});
  EXPECT_EQ(reg.partial_views["s1"]["text"], "more");
  EXPECT_EQ(reg.active_views["s1"], (Value{{"kind", "thinking"}}));

  // A client that comes back gets the numbered events only.
  Client again(reg, 0);
  EXPECT_EQ(json::compact(again.next()), R"({"type":"hello","seq":2,"reset":false})");
  EXPECT_EQ(again.next()["seq"], 1);
  EXPECT_EQ(again.next()["seq"], 2);
  reg.notice("quota");
  EXPECT_EQ(shape(again.next()), R"({"seq":3,"type":"quota","data":{"key":""}})");
}

}  // namespace
