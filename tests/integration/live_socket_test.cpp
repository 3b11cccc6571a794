// The live event socket through the real core: handshake, greeting, pings, closing, the
// frame size limit and the refusals.
#include "frame/ws.hpp"

#include "support/core.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

namespace {

using testsupport::Core;
using testsupport::ws_open;

// One core is started for the whole suite and shared by every test in it, so each test opens its
// own socket and leaves the core running for the next.
class LiveSocketCore : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    core_ = new Core();
    // If the core fails to start, its error text is printed with the failure.
    ASSERT_TRUE(core_->start()) << core_->err();
  }
  static void TearDownTestSuite() {
    core_->stop();
    delete core_;
  }
  static std::string host() { return "127.0.0.1:" + std::to_string(core_->port()); }
  static std::vector<std::pair<std::string, std::string>> headers(const std::string& origin_scheme = "http://") {
    return {{"host", host()}, {"origin", origin_scheme + host()}, {"x-tev-token", core_->token()}};
  }
  static Core* core_;
};

Core* LiveSocketCore::core_ = nullptr;

TEST_F(LiveSocketCore, HandshakeAndGreeting) {
  struct Case {
    std::string target, hello;
  };
  // The hello reports seq 0 in every case here. reset is true only when the client's since is
  // ahead of it, as with since=5. No since and since=0 both give false.
  const Case cases[] = {
      {"/api/ws", R"({"type":"hello","seq":0,"reset":false})"},
      {"/api/ws?since=0", R"({"type":"hello","seq":0,"reset":false})"},
      {"/api/ws?since=5", R"({"type":"hello","seq":0,"reset":true})"},
  };
  for (const auto& c : cases) {
    auto open = ws_open(core_->port(), c.target, headers());
    ASSERT_EQ(open.head.status, 101) << c.target << open.head.body;
    EXPECT_EQ(open.head.header("upgrade"), "websocket");
    EXPECT_EQ(open.head.header("connection"), "Upgrade");
    // The accept value is derived from the client's key, so a fixed expected value holds only
    // because the test client sends the same key every time.
    EXPECT_EQ(open.head.header("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    auto hello = open.ws->read();
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->opcode, ws::TEXT);
    EXPECT_EQ(hello->payload, c.hello);
    // Each case closes its socket before the next case opens one on the shared core.
    open.ws->send(ws::CLOSE, "");
  }
}

TEST_F(LiveSocketCore, PingPongTextsIgnoredAndCloseAnsweredWithTheEmptyCloseFrame) {
  auto open = ws_open(core_->port(), "/api/ws", headers("https://"));
  ASSERT_EQ(open.head.status, 101);
  auto& c = *open.ws;
  ASSERT_TRUE(c.read());  // hello
  // A text frame of any type from the client gets no reply, so the first frames read back are the
  // two pongs, in order.
  ASSERT_TRUE(c.send(ws::TEXT, "{\"type\":\"anything\"}"));
  ASSERT_TRUE(c.send(ws::PING, "abc"));
  ASSERT_TRUE(c.send(ws::PING, "", false));
  for (std::string want : {"abc", ""}) {
    auto pong = c.read();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, ws::PONG);
    EXPECT_EQ(pong->payload, want);
  }
  // The close payload is status code 1000 in two big-endian bytes, followed by the reason "bye".
  // The core answers with an empty close frame whatever the code and reason, and then ends the
  // connection.
  ASSERT_TRUE(c.send_raw(testsupport::ws_client_frame(ws::CLOSE, std::string("\x03\xe8", 2) + "bye")));
  auto close = c.read();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, ws::CLOSE);
  EXPECT_EQ(close->payload, "");
  EXPECT_TRUE(c.at_end());
}

TEST_F(LiveSocketCore, AFrameOverOneMebibyteEndsTheSocket) {
  auto open = ws_open(core_->port(), "/api/ws", headers());
  ASSERT_EQ(open.head.status, 101);
  auto& c = *open.ws;
  ASSERT_TRUE(c.read());
  // 1 MiB is accepted.
  ASSERT_TRUE(c.send(ws::TEXT, std::string(1u << 20, 'a')));
  // The pong can only arrive if the 1 MiB frame was read through, so it shows the connection
  // survived that frame.
  ASSERT_TRUE(c.send(ws::PING, "still here"));
  auto pong = c.read();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->payload, "still here");
  // One byte more is refused as soon as the length is read.
  const char head[] = {'\x81', '\xFF', 0, 0, 0, 0, 0, 0x10, 0, 0x01};
  ASSERT_TRUE(c.send_raw(std::string_view(head, sizeof head)));
  auto close = c.read();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, ws::CLOSE);
  EXPECT_EQ(close->payload, "");
  EXPECT_TRUE(c.at_end());
}

TEST_F(LiveSocketCore, Refusals) {
  // Picks port 1 unless the core itself is on port 1, so the origin's port always differs from the
  // core's.
  const std::string other_port = "http://127.0.0.1:" + std::to_string(core_->port() == 1 ? 2 : 1);
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool upgrade;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"origin with another port", {{"host", host()}, {"origin", other_port}, {"x-tev-token", core_->token()}}, true,
       403, R"({"error":"wrong Origin"})"},
      {"no origin", {{"host", host()}, {"x-tev-token", core_->token()}}, true, 403, R"({"error":"wrong Origin"})"},
      {"plain GET", headers(), false, 426, R"({"error":"WebSocket required"})"},
      {"plain GET asking for Vietnamese", [&] {
         // Asking for Vietnamese through x-tev-lang leaves the error text unchanged.
         auto h = headers();
         h.emplace_back("x-tev-lang", "vi");
         return h;
       }(), false, 426, R"({"error":"WebSocket required"})"},
      {"no token", {{"host", host()}, {"origin", "http://" + host()}}, true, 401, ""},
  };
  for (const auto& c : cases) {
    auto open = ws_open(core_->port(), "/api/ws", c.headers, c.upgrade);
    EXPECT_EQ(open.head.status, c.status) << c.name;
    // An empty expected body, as in the missing-token case, means the body is not compared. The
    // content type is still checked in every case.
    if (!c.body.empty()) {
      EXPECT_EQ(open.head.body, c.body) << c.name;
    }
    EXPECT_EQ(open.head.header("content-type"), "application/json; charset=utf-8") << c.name;
    EXPECT_FALSE(open.ws) << c.name;
  }
  // The socket is served on GET only.
  auto post = core_->request("POST", "/api/ws", "", {{"origin", "http://" + host()}});
  EXPECT_NE(post.status, 101);
}

}  // namespace
