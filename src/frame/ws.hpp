// The server side of WebSocket (RFC 6455) on top of the HTTP server's connection upgrade:
// the upgrade check, the 101 reply, server frames, client frames, and the loop that runs one
// upgraded connection of the live event socket.
//
// Only what the core needs: the server never sends masked, fragmented or binary frames, and
// the data frames a client sends are read and dropped.
#pragma once

#include "base/http_server.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ws {

inline constexpr std::uint8_t TEXT = 1;
inline constexpr std::uint8_t CLOSE = 8;
inline constexpr std::uint8_t PING = 9;
inline constexpr std::uint8_t PONG = 10;

// The largest payload accepted from a client.
inline constexpr std::uint64_t MAX_CLIENT_PAYLOAD = 1u << 20;

// The key of a WebSocket upgrade request, or nothing when the request is not one. The
// connection itself is taken over by answering with `switching` and an upgrade callback.
std::optional<std::string> take_upgrade(const http_server::Request& request);

// The 101 reply for a client key: upgrade, connection and sec-websocket-accept, in that order.
http_server::Response switching(std::string_view key);

// The accept key: base64 of the SHA-1 of the key followed by the RFC 6455 constant.
std::string accept_key(std::string_view key);

// Standard base64 (RFC 4648) with "=" padding.
std::string base64(std::string_view bytes);

// One unmasked, unfragmented server frame with the shortest length form.
std::string frame(std::uint8_t opcode, std::string_view payload);
// A close frame: the code big-endian, then the reason.
std::string close_frame(std::uint16_t code, std::string_view reason);

// Reads a blocking descriptor, the bytes the client sent before the upgrade first.
class Reader {
 public:
  explicit Reader(int fd, std::string early = {});
  // Exactly n bytes; an error at the end of the stream or on a read error.
  std::expected<void, std::string> read_exact(char* out, std::size_t n);

 private:
  int fd_;
  std::string buf_;
  std::size_t pos_ = 0;
};

struct Frame {
  std::uint8_t opcode = 0;
  std::string payload;  // unmasked
};

// One client frame; "frame too large" when it announces more than 1 MiB (nothing more is
// read then), another text when the stream ends inside the frame or a read fails.
std::expected<Frame, std::string> read_frame(Reader& reader);

// A text shared by every socket it is sent to.
using Text = std::shared_ptr<const std::string>;

// The queue of one socket: the engine sends texts without ever waiting; the socket's writer
// takes them, together with the pings its reader passes on. Its size is capped in bytes: a
// client that stops reading would otherwise make the core's memory grow without end, so a
// text that would pass the cap drops the socket instead (other sockets are not affected).
//
// Senders never wake the writer themselves: the engine sends under its lock, and waking
// fifty writers there would hold the lock for the wake-ups. One shared waker thread does it.
// The writer takes all queued texts at once, so it rarely contends with the sender; texts it
// has taken no longer count toward the cap. An outbox always lives in a shared_ptr.
class Outbox : public std::enable_shared_from_this<Outbox> {
 public:
  static constexpr std::size_t DEFAULT_CAP = 8u << 20;
  explicit Outbox(std::size_t cap_bytes = DEFAULT_CAP);

  // False once the socket is gone, or when this text dropped it. A text is always taken
  // into an empty queue, so one large text never counts as a slow client.
  bool send(Text text);
  bool send(std::string text);
  // The sending side ends: queued texts still go out, then the connection ends without a
  // close frame.
  void close();
  // Drops the socket now: the queue is emptied and the connection is shut down.
  void drop();
  bool closed() const;
  // Bytes waiting in the queue now (for tests and benchmarks).
  std::size_t queued_bytes() const;

  // The connection's side, used by `serve` from one writer thread.
  struct Item {
    enum class Kind { text, ping, reader_done, end };
    Kind kind = Kind::end;
    Text text;            // for text
    std::string payload;  // for ping
  };
  // Waits for the next item: the reader's pings and its end come before queued texts.
  Item next();
  void ping(std::string payload);
  void reader_done();
  // The descriptor that `drop` shuts down, so that a writer blocked on a client that does
  // not read is released; `detach` comes before the descriptor is closed.
  void attach(int fd);
  void detach();

 private:
  friend class Waker;
  friend void fan_out(std::vector<std::shared_ptr<Outbox>>& boxes, const Text& text);
  enum class Push { queued, queued_wake, gone };
  Push push(Text text);
  void wake();
  bool over_cap_locked(std::size_t more) const;
  void drop_locked();

  const std::size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Text> texts_;
  std::deque<std::string> pings_;
  std::size_t bytes_ = 0;
  bool closed_ = false;
  bool dropped_ = false;
  bool reader_done_ = false;
  bool waiting_ = false;
  bool wake_posted_ = false;  // a wake is on its way through the waker thread
  int fd_ = -1;
  std::atomic<bool> control_{false};  // a ping, the reader's end or a drop is waiting
  std::deque<Text> taken_;            // the writer's current batch; only the writer uses it
};

using OutboxPtr = std::shared_ptr<Outbox>;

// Sends one text to every outbox, removes those that are gone, and hands the wake-ups of
// waiting writers to the waker thread in one batch.
void fan_out(std::vector<OutboxPtr>& boxes, const Text& text);

// Runs one upgraded connection until it ends: writes the first texts, then every text of
// `events` and a pong for every ping; the client's close, a broken or oversized frame or
// the end of the stream get the empty close frame. Closes `fd`.
void serve(int fd, std::string early, const std::vector<Text>& first, const OutboxPtr& events);

// The callback for `http_server::Response::upgrade` that serves the connection. When the
// upgrade never happens (the callback is destroyed uncalled), `events` is dropped so the
// engine forgets it at its next send.
std::function<void(int fd, std::string early)> upgrade(std::vector<Text> first, OutboxPtr events);

}  // namespace ws
