// WebSocket framing: upgrade check, accept key, server frames, client frames and the
// connection loop over a socket pair.
#include "frame/ws.hpp"

#include "support/ws_client.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

using testsupport::WsClient;
using testsupport::ws_client_frame;

// Builds a string from byte values, so frame heads that contain zero bytes and values above 0x7F
// can be written as lists.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(WsFrame, ServerFramesUseTheShortestLengthForm) {
  struct Case {
    std::size_t len;
    std::string head;
  };
  // Each length sits at the edge of a length form: up to 125 fits in the second byte, 126 to 65535
  // take a two-byte extended length, and larger lengths take an eight-byte big-endian length.
  const Case cases[] = {
      {0, bytes({0x81, 0x00})},
      {125, bytes({0x81, 0x7D})},
      {126, bytes({0x81, 0x7E, 0x00, 0x7E})},
      {65535, bytes({0x81, 0x7E, 0xFF, 0xFF})},
      {65536, bytes({0x81, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00})},
  };
  for (const auto& c : cases) {
    std::string payload(c.len, 'x');
    // No mask key appears between the head and the payload.
    EXPECT_EQ(ws::frame(ws::TEXT, payload), c.head + payload) << c.len;
  }
  EXPECT_EQ(ws::frame(ws::PONG, "abc"), bytes({0x8A, 0x03}) + "abc");
  // The close payload is the two-byte big-endian code followed by the reason: 1000 becomes 0x03
  // 0xE8, and adding the three bytes of "bye" gives length 5.
  EXPECT_EQ(ws::close_frame(1000, "bye"), bytes({0x88, 0x05, 0x03, 0xE8}) + "bye");
  // An empty reason still carries the code, so the length is 2.
  EXPECT_EQ(ws::close_frame(1001, ""), bytes({0x88, 0x02, 0x03, 0xE9}));
}

TEST(WsFrame, Base64) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {bytes({0xFB, 0xFF}), "+/8="},
      {bytes({0, 0, 0}), "AAAA"},
  };
  // Padding follows the input length mod 3: one leftover byte gives two '=', two leftover bytes
  // give one, and none gives none; the two-byte case exercises '+' and '/'.
  for (const auto& [in, out] : cases) EXPECT_EQ(ws::base64(in), out) << out;
}

TEST(WsHandshake, AcceptKeyAndSwitchingReply) {
  EXPECT_EQ(ws::accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  auto r = ws::switching("dGhlIHNhbXBsZSBub25jZQ==");
  EXPECT_EQ(r.status, 101);
  // switching puts the same accept_key result into sec-websocket-accept, after the upgrade and
  // connection headers.
  EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{
                           {"upgrade", "websocket"},
                           {"connection", "Upgrade"},
                           {"sec-websocket-accept", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="}}));
  EXPECT_TRUE(r.body.empty());
  // switching leaves the upgrade callback empty.
  EXPECT_FALSE(r.upgrade);
}

TEST(WsHandshake, WhatCountsAsAnUpgrade) {
  struct Case {
    std::optional<std::string> upgrade, key;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"websocket", "k1", "k1"},
      {"WebSocket", "k2", "k2"},
      {"websocket", "", ""},  // the key's form is not checked
      {"websocket, h2c", "k", std::nullopt},
      {"websocke", "k", std::nullopt},
      {"websocket", std::nullopt, std::nullopt},
      {std::nullopt, "k", std::nullopt},
      {"websocket", "k\x01", std::nullopt},
      {std::string("websocke\xC3", 9), "k", std::nullopt},
  };
  // take_upgrade returns the key only when upgrade is exactly websocket, ignoring case, and a key
  // is present. A comma list, a near miss, a missing header, a control byte in the key, or a
  // trailing non-ASCII byte each give nullopt.
  for (const auto& c : cases) {
    http_server::Request req;
    if (c.upgrade) req.headers.emplace_back("upgrade", *c.upgrade);
    if (c.key) req.headers.emplace_back("sec-websocket-key", *c.key);
    EXPECT_EQ(ws::take_upgrade(req), c.want) << c.upgrade.value_or("-") << " / " << c.key.value_or("-");
  }
}

// Every frame in `input`, read from a stream that ends after it, and the error that ended it.
std::pair<std::vector<ws::Frame>, std::string> read_all(std::string input) {
  int p[2];
  // The write end is closed at once, so once the preloaded input is used up the reader hits end of
  // file and read_frame reports "connection closed".
  EXPECT_EQ(::pipe(p), 0);
  ::close(p[1]);
  // The whole input is given to Reader as bytes already received, so every frame comes out of that
  // buffer before the pipe is read.
  ws::Reader reader(p[0], std::move(input));
  std::vector<ws::Frame> frames;
  std::string error;
  for (;;) {
    auto f = ws::read_frame(reader);
    if (!f) {
      error = f.error();
      break;
    }
    frames.push_back(std::move(*f));
  }
  ::close(p[0]);
  return {std::move(frames), std::move(error)};
}

TEST(WsRead, ClientFramesOfEveryLengthFormMaskedOrNot) {
  // The lengths cover each length-form edge plus 1 MiB, the largest size the oversize tests below
  // still accept.
  const std::size_t lengths[] = {0, 1, 125, 126, 65535, 65536, 1u << 20};
  for (std::size_t len : lengths)
    for (bool masked : {true, false}) {
      std::string payload(len, '\0');
      // Each byte depends on its position, so unmasking must line up exactly for the payload to
      // match.
      for (std::size_t i = 0; i < len; ++i) payload[i] = static_cast<char>(i * 7 + 3);
      auto [frames, error] = read_all(ws_client_frame(ws::TEXT, payload, masked));
      ASSERT_EQ(frames.size(), 1u) << len << masked;
      EXPECT_EQ(frames[0].opcode, ws::TEXT);
      // The comparison sits inside EXPECT_TRUE, so a failure does not print a megabyte payload.
      EXPECT_TRUE(frames[0].payload == payload) << len << masked;
      EXPECT_EQ(error, "connection closed");
    }
}

TEST(WsRead, FragmentsAreReadOneFrameAtATime) {
  // A fragmented text with a ping in between. read_frame returns each frame as it arrives, with
  // opcode 0 for the continuation, and does not join fragments.
  std::string input = ws_client_frame(ws::TEXT, "hel", true, false) + ws_client_frame(ws::PING, "p") +
                      ws_client_frame(0, "lo", true, true) + ws_client_frame(2, "\x01\x02", false);
  auto [frames, error] = read_all(input);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].opcode, ws::TEXT);
  EXPECT_EQ(frames[0].payload, "hel");
  EXPECT_EQ(frames[1].opcode, ws::PING);
  EXPECT_EQ(frames[2].opcode, 0);
  EXPECT_EQ(frames[2].payload, "lo");
  EXPECT_EQ(frames[3].opcode, 2);
  EXPECT_EQ(frames[3].payload, "\x01\x02");
  // Reserved bits are not looked at.
  auto [rsv, _] = read_all(bytes({0xF9, 0x01, 'z'}));
  ASSERT_EQ(rsv.size(), 1u);
  // The opcode is still taken from the head byte even with the reserved bits set.
  EXPECT_EQ(rsv[0].opcode, ws::PING);
}

TEST(WsRead, BrokenAndOversizedFrames) {
  const std::string huge_head = bytes({0x81, 0xFF, 0, 0, 0, 0, 0, 0x10, 0x00, 0x01});  // 1 MiB + 1
  struct Case {
    std::string input, error;
  };
  // A declared length over 1 MiB is refused before any payload is read, and so is a 64-bit length
  // with the top bit set. The other inputs stop inside the head, the extended length, the mask key
  // or the payload.
  const Case cases[] = {
      {huge_head, "frame too large"},
      {bytes({0x81, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}), "frame too large"},
      {bytes({0x81}), "connection closed"},
      {bytes({0x81, 0x7E, 0x01}), "connection closed"},
      {bytes({0x81, 0x85, 1, 2}), "connection closed"},
      {bytes({0x81, 0x05}) + "abc", "connection closed"},
  };
  for (const auto& c : cases) {
    auto [frames, error] = read_all(c.input);
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(error, c.error);
  }
}

TEST(WsRead, BytesArrivingInSmallPiecesAndAfterEarlyBytes) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  const std::string big(70000, 'q');
  const std::string all = ws_client_frame(ws::PING, "early") + ws_client_frame(ws::TEXT, big) +
                          ws_client_frame(ws::PONG, "x", false);
  const std::size_t early = 4;  // part of the first frame came with the request head
  // The rest goes out in 7-byte pieces, so heads and extended lengths are split across reads.
  std::thread writer([&] {
    for (std::size_t off = early; off < all.size(); off += 7)
      ::send(sv[1], all.data() + off, std::min<std::size_t>(7, all.size() - off), MSG_NOSIGNAL);
    ::shutdown(sv[1], SHUT_WR);
  });
  // The first 4 bytes go in as early bytes, which the reader must use before reading the socket
  // and then join with the rest of the ping frame.
  ws::Reader reader(sv[0], all.substr(0, early));
  auto a = ws::read_frame(reader);
  auto b = ws::read_frame(reader);
  auto c = ws::read_frame(reader);
  auto d = ws::read_frame(reader);
  writer.join();
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->payload, "early");
  EXPECT_TRUE(b->payload == big);
  EXPECT_EQ(c->opcode, ws::PONG);
  // Once the writer has shut down its side, the fourth read fails at end of stream.
  EXPECT_FALSE(d);
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST(WsRead, ASignalDuringAReadIsRetried) {
  struct sigaction sa {};
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocked read returns EINTR
  struct sigaction old {};
  // SIGUSR1 gets an empty handler, so the signal interrupts the blocked read instead of ending the
  // process.
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  std::atomic<bool> started{false};
  std::expected<ws::Frame, std::string> got = std::unexpected(std::string("not read"));
  std::thread reader([&] {
    ws::Reader r(sv[0]);
    started = true;
    got = ws::read_frame(r);
  });
  while (!started) std::this_thread::yield();
  // Sends 2000 signals while the read waits; each EINTR must be retried and not returned as an
  // error, or got would hold an error.
  for (int i = 0; i < 2000; ++i) {
    ::pthread_kill(reader.native_handle(), SIGUSR1);
    std::this_thread::yield();
  }
  const std::string f = ws_client_frame(ws::TEXT, "after signals");
  ASSERT_EQ(::send(sv[1], f.data(), f.size(), MSG_NOSIGNAL), static_cast<ssize_t>(f.size()));
  reader.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->payload, "after signals");
  ::close(sv[0]);
  ::close(sv[1]);
}

// One served connection over a socket pair.
struct Served {
  // The outbox that serve takes events from, shared with the test so the test can send to it,
  // close it and inspect it.
  ws::OutboxPtr events;
  std::unique_ptr<WsClient> client;
  // Runs ws::serve and is joined in the destructor, so each test must first make serve return, for
  // example with a client close or by closing the outbox.
  std::thread server;

  // first holds the texts sent before any event, early holds client bytes that arrived with the
  // request, and cap is the outbox limit.
  explicit Served(std::vector<std::string> first, std::string early = {},
                  std::size_t cap = ws::Outbox::DEFAULT_CAP)
      : events(std::make_shared<ws::Outbox>(cap)) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    client = std::make_unique<WsClient>(sv[1]);
    std::vector<ws::Text> texts;
    // Each first text is wrapped in a shared const string, the ws::Text form that serve takes.
    for (auto& t : first) texts.push_back(std::make_shared<const std::string>(std::move(t)));
    server = std::thread([fd = sv[0], early = std::move(early), texts, ev = events] {
      ws::serve(fd, early, texts, ev);
    });
  }
  ~Served() {
    if (server.joinable()) server.join();
  }
  // Reads one frame and renders it as its text, as a marker naming another opcode, or as "<end>"
  // when the stream ends.
  std::string next_text() {
    auto f = client->read();
    if (!f) return "<end>";
    if (f->opcode != ws::TEXT) return "<opcode " + std::to_string(f->opcode) + ">";
    return f->payload;
  }
};

TEST(WsServe, FirstTextsThenEventsPongsAndTheEmptyCloseOnClientClose) {
  // The ping sits in the early bytes, yet its pong arrives only after both first texts.
  Served s({"hello", "r1"}, ws_client_frame(ws::PING, "early"));
  EXPECT_EQ(s.next_text(), "hello");
  EXPECT_EQ(s.next_text(), "r1");
  auto pong = s.client->read();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, ws::PONG);
  EXPECT_EQ(pong->payload, "early");
  EXPECT_TRUE(s.events->send(std::string("e1")));
  // 70000 bytes is more than 65535, so this event takes the eight-byte length form.
  EXPECT_TRUE(s.events->send(std::string(70000, 'e')));
  EXPECT_EQ(s.next_text(), "e1");
  EXPECT_EQ(s.next_text(), std::string(70000, 'e'));
  // A text from the client changes nothing; a ping gets its pong.
  ASSERT_TRUE(s.client->send(ws::TEXT, "ignored"));
  ASSERT_TRUE(s.client->send(ws::PING, "abc", false));
  pong = s.client->read();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, ws::PONG);
  EXPECT_EQ(pong->payload, "abc");
  // An empty close from the client is answered with an empty close, after which the server's end
  // reaches end of stream.
  ASSERT_TRUE(s.client->send(ws::CLOSE, ""));
  auto close = s.client->read();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, ws::CLOSE);
  EXPECT_EQ(close->payload, "");
  EXPECT_TRUE(s.client->at_end());
  s.server.join();
  // When serve returns, the outbox is closed, so later sends return false.
  EXPECT_TRUE(s.events->closed());
  EXPECT_FALSE(s.events->send(std::string("late")));
}

TEST(WsServe, OversizedOrBrokenClientFramesGetTheEmptyClose) {
  const std::string inputs[] = {
      bytes({0x82, 0xFF, 0, 0, 0, 0, 0, 0x10, 0x00, 0x01}),  // 1 MiB + 1
      bytes({0x81, 0x85, 1}),                                // the client goes away inside a frame
  };
  // An oversized frame and a frame cut short by the client's shutdown both end with an empty close
  // from the server.
  for (const auto& in : inputs) {
    Served s({});
    ASSERT_TRUE(s.client->send_raw(in));
    ::shutdown(s.client->fd(), SHUT_WR);
    auto f = s.client->read();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, ws::CLOSE);
    EXPECT_EQ(f->payload, "");
    EXPECT_TRUE(s.client->at_end());
  }
  // Exactly 1 MiB is still a frame.
  Served s({});
  // Opcode 2 with exactly 1 MiB is accepted, and the pong to the ping that follows shows the
  // connection survived it.
  ASSERT_TRUE(s.client->send(2, std::string(1u << 20, 'b')));
  ASSERT_TRUE(s.client->send(ws::PING, "after"));
  auto f = s.client->read();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, ws::PONG);
  EXPECT_EQ(f->payload, "after");
  // The close lets serve return, so the destructor's join can finish.
  s.client->send(ws::CLOSE, "");
}

TEST(WsServe, EndOfEventsEndsWithoutCloseFrameAfterQueuedTexts) {
  Served s({"first"});
  s.events->send(std::string("a"));
  s.events->send(std::string("b"));
  // Closing the outbox still lets the queued events go out first; the connection then ends with no
  // close frame, so the read fails.
  s.events->close();
  EXPECT_EQ(s.next_text(), "first");
  EXPECT_EQ(s.next_text(), "a");
  EXPECT_EQ(s.next_text(), "b");
  EXPECT_FALSE(s.client->read());
}

TEST(WsServe, AClientThatStopsReadingIsDroppedAtTheCapWithoutSlowingOthers) {
  // The slow client's outbox holds at most 64 KiB, while the fast client uses the default cap.
  const std::size_t cap = 64 * 1024;
  Served slow({}, {}, cap);
  Served fast({});
  const std::string text(4096, 's');
  std::size_t sent_to_slow = 0;
  bool dropped = false;
  std::thread fast_reader([&] {
    std::size_t n = 0;
    while (fast.next_text() == text) ++n;
    EXPECT_GT(n, 0u);
  });
  // The slow client never reads: its socket buffer fills, then its queue reaches the cap.
  for (int i = 0; i < 100000 && !dropped; ++i) {
    // send returns false once the slow outbox passes its cap, and the loop stops at that first
    // refusal.
    if (slow.events->send(text))
      ++sent_to_slow;
    else
      dropped = true;
    // The fast client's sends must never be refused while the slow one fills up.
    ASSERT_TRUE(fast.events->send(text));
  }
  EXPECT_TRUE(dropped);
  // Dropping the client empties its queue, so no bytes stay held.
  EXPECT_EQ(slow.events->queued_bytes(), 0u);
  slow.server.join();  // the writer blocked on the slow client was released
  // Any text other than the 4096-byte one ends the fast reader's loop.
  fast.events->send(std::string("stop"));
  fast_reader.join();
  // What reached the slow client's socket before the drop, then the end without a close frame.
  std::size_t frames = 0;
  for (;;) {
    auto f = slow.client->read();
    if (!f) break;
    EXPECT_EQ(f->opcode, ws::TEXT);
    ++frames;
  }
  // Fewer frames reached the slow socket than sends were accepted, since the queued ones were
  // discarded.
  EXPECT_LT(frames, sent_to_slow);
  fast.client->send(ws::CLOSE, "");
}

TEST(WsServe, FanOutReachesEveryClientInOrderWhileTheyRead) {
  constexpr int CLIENTS = 8, EVENTS = 3000;
  std::vector<std::unique_ptr<Served>> served;
  std::vector<ws::OutboxPtr> boxes;
  for (int c = 0; c < CLIENTS; ++c) {
    served.push_back(std::make_unique<Served>(std::vector<std::string>{}));
    boxes.push_back(served.back()->events);
  }
  std::vector<std::thread> readers;
  std::vector<int> in_order(CLIENTS, 0);
  for (int c = 0; c < CLIENTS; ++c)
    readers.emplace_back([&, c] {
      for (int i = 0; i < EVENTS; ++i)
        if (served[c]->next_text() == std::to_string(i)) ++in_order[c];
    });
  for (int i = 0; i < EVENTS; ++i) {
    // fan_out hands the same shared text to every box in turn.
    ws::fan_out(boxes, std::make_shared<const std::string>(std::to_string(i)));
    if (i % 100 == 0) std::this_thread::yield();  // let writers go idle and be woken again
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(boxes.size(), static_cast<std::size_t>(CLIENTS));
  // Each reader counts only events that match their index, so a count equal to EVENTS means no
  // event was lost or reordered.
  for (int c = 0; c < CLIENTS; ++c) EXPECT_EQ(in_order[c], EVENTS) << c;
  for (auto& s : served) s->client->send(ws::CLOSE, "");
}

TEST(WsServe, UpgradeThatNeverHappensForgetsTheQueue) {
  auto events = std::make_shared<ws::Outbox>();
  {
    // The callback and its copy are both destroyed at the end of the block without being run, and
    // that alone closes the outbox and discards what was queued.
    auto cb = ws::upgrade({}, events);
    auto copy = cb;
    EXPECT_TRUE(events->send(std::string("queued while the reply is on its way")));
  }
  EXPECT_TRUE(events->closed());
  EXPECT_EQ(events->queued_bytes(), 0u);
  EXPECT_FALSE(events->send(std::string("x")));
}

TEST(WsServe, PingFloodFromAClientThatDoesNotReadIsBounded) {
  Served s({}, {}, 64 * 1024);
  // Pings whose pongs are never read: the pong queue reaches the cap and the socket goes.
  const std::string ping = ws_client_frame(ws::PING, std::string(125, 'p'));
  std::string burst;
  // Each burst is 64 pings of 125 bytes sent in one write.
  for (int i = 0; i < 64; ++i) burst += ping;
  std::thread flood([&] {
    for (int i = 0; i < 100000; ++i)
      if (!s.client->send_raw(burst)) break;
  });
  flood.join();
  // The outbox is closed once serve has given up on the connection.
  EXPECT_TRUE(s.events->closed());
  ::shutdown(s.client->fd(), SHUT_RDWR);
}

}  // namespace
