/*
 * Implements the server side of WebSocket: the upgrade check, the accept key and 101 reply, server
 * frames, and client frames read through a buffered Reader. Each upgraded connection runs in
 * `serve`, where a reader thread parses client frames and passes pings and its own end to the
 * connection's Outbox, while the calling thread is the writer that drains the Outbox with `next`
 * and writes frames. Senders queue texts with `send` or `fan_out` and never wake writers
 * themselves; wake-ups of writers blocked in `next` go to the one Waker thread. Outbox state sits
 * under its mutex, except `taken_`, which only the writer touches, and the atomic `control_` flag,
 * which lets the writer skip the lock while no ping, reader end or drop waits. `drop` shuts down
 * the attached descriptor so that both loops end, and `detach` must come before that descriptor is
 * closed.
 */
#include "frame/ws.hpp"

#include "base/oserror.hpp"
#include "base/utf8.hpp"

#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>

namespace ws {

namespace {

// The fixed text appended to the client key before hashing in `accept_key`.
constexpr std::string_view GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Folds only ASCII letters, so "WebSocket" matches "websocket"; strings of different lengths never
// match.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// One complete write; signals are retried, a peer that went away is an error, not SIGPIPE.
bool write_all(int fd, std::string_view data) {
  // Starts with send so that MSG_NOSIGNAL turns a vanished peer into an error; on ENOTSOCK it
  // falls back to write for the rest of the call. Partial writes loop by trimming what was sent.
  bool socket = true;
  while (!data.empty()) {
    ssize_t n = socket ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) : ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (socket && errno == ENOTSOCK) {
        socket = false;
        continue;
      }
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// Only the Upgrade header (compared without letter case) and a visible-ASCII key are checked; the
// key comes back as given, and its length and base64 form are not checked.
std::optional<std::string> take_upgrade(const http_server::Request& request) {
  const std::string* upgrade = http_server::header(request.headers, "upgrade");
  if (!upgrade || !utf8::visible_ascii(*upgrade) || !ascii_iequals(*upgrade, "websocket")) return std::nullopt;
  const std::string* key = http_server::header(request.headers, "sec-websocket-key");
  if (!key || !utf8::visible_ascii(*key)) return std::nullopt;
  return *key;
}

// SHA-1 gives 20 bytes, so the result is always 28 characters: six full groups plus one group with
// a single "=".
std::string accept_key(std::string_view key) {
  std::string text(key);
  text.append(GUID);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr) != 1)
    throw std::runtime_error("SHA-1 is not available");
  return base64(std::string_view(reinterpret_cast<const char*>(digest), len));
}

http_server::Response switching(std::string_view key) {
  http_server::Response r;
  r.status = 101;
  r.headers = {{"upgrade", "websocket"}, {"connection", "Upgrade"}, {"sec-websocket-accept", accept_key(key)}};
  return r;
}

std::string base64(std::string_view bytes) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters per started group of three bytes, e.g. 5 bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                      static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                      static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(ALPHABET[v >> 18 & 63]);
    out.push_back(ALPHABET[v >> 12 & 63]);
    out.push_back(ALPHABET[v >> 6 & 63]);
    out.push_back(ALPHABET[v & 63]);
  }
  // One leftover byte gives two characters and "==", two give three characters and "="; e.g. the
  // single byte 0xFF gives v = 0xFF0000, indexes 63 and 48, so "/w==".
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out.push_back(ALPHABET[v >> 18 & 63]);
    out.push_back(ALPHABET[v >> 12 & 63]);
    out.push_back(rest == 2 ? ALPHABET[v >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string frame(std::uint8_t opcode, std::string_view payload) {
  std::string out;
  const std::uint64_t n = payload.size();
  out.reserve(payload.size() + 10);
  // FIN is always set and only the opcode's low four bits are kept; the mask bit is never set.
  out.push_back(static_cast<char>(0x80 | (opcode & 0x0F)));
  // A length of 125 takes one byte; 300 gives 126, 0x01, 0x2C; above 65535 comes 127 and eight
  // big-endian bytes. The reserve of 10 covers the longest header.
  if (n <= 125) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift & 0xFF));
  }
  out.append(payload);
  return out;
}

std::string close_frame(std::uint16_t code, std::string_view reason) {
  std::string payload;
  // Code 1000 becomes the bytes 0x03, 0xE8.
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xFF));
  payload.append(reason);
  return frame(CLOSE, payload);
}

// The bytes that arrived with the upgrade request are handed out before any read.
Reader::Reader(int fd, std::string early) : fd_(fd), buf_(std::move(early)) {}

// Buffered bytes are used first. Once the buffer is empty, a request of at least CHUNK reads
// straight into `out`, and anything smaller refills `buf_` with one read. On an error or at the
// end of the stream the buffer is discarded, so bytes already copied to `out` are lost with the
// error; EINTR retries.
std::expected<void, std::string> Reader::read_exact(char* out, std::size_t n) {
  constexpr std::size_t CHUNK = 16384;
  while (n > 0) {
    if (pos_ < buf_.size()) {
      std::size_t take = std::min(n, buf_.size() - pos_);
      std::memcpy(out, buf_.data() + pos_, take);
      pos_ += take;
      out += take;
      n -= take;
      continue;
    }
    // Large payloads go straight to their place; small reads share one buffered read.
    const bool direct = n >= CHUNK;
    if (!direct) buf_.resize(CHUNK);
    ssize_t got = ::read(fd_, direct ? out : buf_.data(), direct ? n : CHUNK);
    if (got < 0) {
      if (!direct) buf_.clear();
      pos_ = 0;
      if (errno == EINTR) continue;
      return std::unexpected(oserror::text(errno));
    }
    if (got == 0) {
      if (!direct) buf_.clear();
      pos_ = 0;
      return std::unexpected(std::string("connection closed"));
    }
    if (direct) {
      out += got;
      n -= static_cast<std::size_t>(got);
    } else {
      buf_.resize(static_cast<std::size_t>(got));
      pos_ = 0;
    }
  }
  return {};
}

// FIN and the reserved bits are ignored, so fragments come back as separate frames with their own
// opcodes.
std::expected<Frame, std::string> read_frame(Reader& reader) {
  unsigned char head[2];
  if (auto r = reader.read_exact(reinterpret_cast<char*>(head), 2); !r) return std::unexpected(r.error());
  Frame f;
  f.opcode = head[0] & 0x0F;
  std::uint64_t len = head[1] & 0x7F;
  if (len == 126 || len == 127) {
    unsigned char ext[8];
    const std::size_t width = len == 126 ? 2 : 8;
    if (auto r = reader.read_exact(reinterpret_cast<char*>(ext), width); !r) return std::unexpected(r.error());
    len = 0;
    for (std::size_t i = 0; i < width; ++i) len = len << 8 | ext[i];
    // The cap is checked before the mask key or payload is read; the 7-bit form can hold at most
    // 125, so it never needs the check.
    if (len > MAX_CLIENT_PAYLOAD) return std::unexpected(std::string("frame too large"));
  }
  // A zero key makes the unmasking loop a no-op when the client sends no mask.
  unsigned char key[4] = {0, 0, 0, 0};
  if (head[1] & 0x80) {
    if (auto r = reader.read_exact(reinterpret_cast<char*>(key), 4); !r) return std::unexpected(r.error());
  }
  f.payload.resize(static_cast<std::size_t>(len));
  if (auto r = reader.read_exact(f.payload.data(), f.payload.size()); !r) return std::unexpected(r.error());
  for (std::size_t i = 0; i < f.payload.size(); ++i)
    f.payload[i] = static_cast<char>(static_cast<unsigned char>(f.payload[i]) ^ key[i % 4]);
  return f;
}

// Wakes waiting socket writers on behalf of senders; lives as long as the process.
class Waker {
 public:
  // Allocated once and never deleted, so the detached thread can use it for the rest of the
  // process.
  static Waker& get() {
    static Waker* waker = new Waker();
    return *waker;
  }
  // The caller's vector is taken by swap when nothing is pending, and it is always left empty, so
  // the thread_local vector in `fan_out` can be reused. A notify is sent only when the thread is
  // idle.
  void post(std::vector<std::weak_ptr<Outbox>>& boxes) {
    bool signal;
    {
      std::lock_guard lk(mu_);
      if (pending_.empty()) {
        pending_.swap(boxes);
      } else {
        for (auto& b : boxes) pending_.push_back(std::move(b));
      }
      signal = idle_;
      idle_ = false;
    }
    boxes.clear();
    if (signal) cv_.notify_one();
  }

 private:
  Waker() { std::thread([this] { run(); }).detach(); }
  void run() {
    std::vector<std::weak_ptr<Outbox>> batch;
    for (;;) {
      {
        std::unique_lock lk(mu_);
        // `idle_` is set before waiting so that `post` knows a notify is needed; the loop also
        // covers spurious wake-ups.
        while (pending_.empty()) {
          idle_ = true;
          cv_.wait(lk);
        }
        idle_ = false;
        // The whole batch is taken under the lock, and the wakes run outside it so that posters
        // are not held up.
        batch.swap(pending_);
      }
      for (auto& w : batch)
        if (auto box = w.lock()) box->wake();
      batch.clear();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::weak_ptr<Outbox>> pending_;
  bool idle_ = false;
};

Outbox::Outbox(std::size_t cap_bytes) : cap_(cap_bytes) {}

// Clearing `wake_posted_` lets the next push to a waiting writer post a new wake.
void Outbox::wake() {
  {
    std::lock_guard lk(mu_);
    wake_posted_ = false;
  }
  cv_.notify_one();
}

// `bytes_ > 0` lets any text into an empty queue: with an 8 MiB cap, a 20 MiB text into an empty
// queue is taken, while 2 MiB on top of 7 MiB drops the socket.
bool Outbox::over_cap_locked(std::size_t more) const { return bytes_ > 0 && bytes_ + more > cap_; }

void Outbox::drop_locked() {
  closed_ = true;
  dropped_ = true;
  // Setting `control_` stops the writer's lock-free path, so it takes the lock and sees
  // `dropped_`.
  control_.store(true, std::memory_order_release);
  texts_.clear();
  pings_.clear();
  bytes_ = 0;
  // Wakes a writer blocked on a client that does not read, and the reader.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  cv_.notify_all();
}

Outbox::Push Outbox::push(Text text) {
  std::lock_guard lk(mu_);
  if (closed_) return Push::gone;
  const std::size_t size = text->size();
  if (over_cap_locked(size)) {
    drop_locked();
    return Push::gone;
  }
  texts_.push_back(std::move(text));
  bytes_ += size;
  // queued_wake only when the writer waits in `next` and no wake is posted yet, so each wait gets
  // at most one posted wake.
  if (!waiting_ || wake_posted_) return Push::queued;
  wake_posted_ = true;
  return Push::queued_wake;
}

bool Outbox::send(Text text) {
  std::vector<OutboxPtr> one{shared_from_this()};
  fan_out(one, text);
  // The box is erased exactly when `push` returned gone.
  return !one.empty();
}

bool Outbox::send(std::string text) { return send(std::make_shared<const std::string>(std::move(text))); }

void fan_out(std::vector<OutboxPtr>& boxes, const Text& text) {
  thread_local std::vector<std::weak_ptr<Outbox>> wakes;
  // Gone boxes are removed from the caller's own list.
  std::erase_if(boxes, [&](const OutboxPtr& box) {
    switch (box->push(text)) {
      case Outbox::Push::gone:
        return true;
      case Outbox::Push::queued_wake:
        wakes.push_back(box);
        return false;
      case Outbox::Push::queued:
        return false;
    }
    return false;
  });
  if (!wakes.empty()) Waker::get().post(wakes);
}

// Nothing is cleared: `next` reports the end only after the queued texts are taken.
void Outbox::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

void Outbox::drop() {
  std::lock_guard lk(mu_);
  drop_locked();
}

bool Outbox::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

std::size_t Outbox::queued_bytes() const {
  std::lock_guard lk(mu_);
  return bytes_;
}

// While `control_` is clear, the rest of `taken_` is served without the lock. Under the lock the
// order is drop, pings, reader end, then texts, and the default `end` is returned when dropped or
// when closed with nothing left.
Outbox::Item Outbox::next() {
  Item item;
  if (!taken_.empty() && !control_.load(std::memory_order_acquire)) {
    item.kind = Item::Kind::text;
    item.text = std::move(taken_.front());
    taken_.pop_front();
    return item;
  }
  std::unique_lock lk(mu_);
  for (;;) {
    if (dropped_) {
      taken_.clear();
      return item;
    }
    if (!pings_.empty()) {
      item.kind = Item::Kind::ping;
      item.payload = std::move(pings_.front());
      pings_.pop_front();
      bytes_ -= item.payload.size();
      // `control_` stays set while the reader's end is pending, so it keeps priority over the
      // remaining texts.
      if (pings_.empty() && !reader_done_) control_.store(false, std::memory_order_relaxed);
      return item;
    }
    if (reader_done_) {
      item.kind = Item::Kind::reader_done;
      return item;
    }
    // Texts move to the writer's batch only once the batch is empty; they stop counting toward the
    // cap at that point.
    if (taken_.empty() && !texts_.empty()) {
      taken_.swap(texts_);
      for (const auto& t : taken_) bytes_ -= t->size();
    }
    if (!taken_.empty()) {
      item.kind = Item::Kind::text;
      item.text = std::move(taken_.front());
      taken_.pop_front();
      return item;
    }
    if (closed_) return item;
    // `waiting_` tells `push` that a wake must be requested.
    waiting_ = true;
    cv_.wait(lk);
    waiting_ = false;
  }
}

void Outbox::ping(std::string payload) {
  std::lock_guard lk(mu_);
  if (dropped_) return;
  // Pings count toward the same cap, so a flood of pings can drop the socket.
  if (over_cap_locked(payload.size())) {
    drop_locked();
    return;
  }
  bytes_ += payload.size();
  pings_.push_back(std::move(payload));
  control_.store(true, std::memory_order_release);
  cv_.notify_one();
}

void Outbox::reader_done() {
  std::lock_guard lk(mu_);
  reader_done_ = true;
  control_.store(true, std::memory_order_release);
  cv_.notify_one();
}

void Outbox::attach(int fd) {
  std::lock_guard lk(mu_);
  fd_ = fd;
  // A drop that came before the attach still shuts the descriptor down.
  if (dropped_) ::shutdown(fd_, SHUT_RDWR);
}

void Outbox::detach() {
  std::lock_guard lk(mu_);
  // After this a later drop no longer touches the descriptor, whose number may be reused once it
  // is closed.
  fd_ = -1;
}

namespace {

// Data frames and pongs are read and ignored; any read error, oversized frame or close ends the
// loop, and every way out reports `reader_done`.
void read_loop(int fd, std::string early, const OutboxPtr& events) {
  try {
    Reader reader(fd, std::move(early));
    for (;;) {
      auto f = read_frame(reader);
      if (!f || f->opcode == CLOSE) break;
      if (f->opcode == PING) events->ping(std::move(f->payload));
    }
  } catch (...) {
    // Out of memory for a frame ends the reading like a broken frame.
  }
  events->reader_done();
}

void write_loop(int fd, const std::vector<Text>& first, Outbox& events) {
  for (const auto& t : first)
    if (!write_all(fd, frame(TEXT, *t))) return;
  for (;;) {
    auto item = events.next();
    switch (item.kind) {
      case Outbox::Item::Kind::text:
        if (!write_all(fd, frame(TEXT, *item.text))) return;
        break;
      case Outbox::Item::Kind::ping:
        if (!write_all(fd, frame(PONG, item.payload))) return;
        break;
      case Outbox::Item::Kind::reader_done:
        // These two bytes equal frame(CLOSE, "") with an empty payload; only after a full write is
        // the sending side shut.
        if (write_all(fd, std::string_view("\x88\x00", 2))) ::shutdown(fd, SHUT_WR);
        return;
      case Outbox::Item::Kind::end:
        return;
    }
  }
}

}  // namespace

void serve(int fd, std::string early, const std::vector<Text>& first, const OutboxPtr& events) {
  // Attached before the reader starts, so a drop from any side can release both loops.
  events->attach(fd);
  std::thread reader;
  try {
    reader = std::thread(read_loop, fd, std::move(early), events);
    write_loop(fd, first, *events);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tev-server: live socket failed: %s\n", e.what());
  } catch (...) {
  }
  // Shutting the descriptor down ends the reader; only then may the number be reused.
  events->drop();
  // Must come before the close below, so that no later drop shuts down a reused number.
  events->detach();
  if (reader.joinable()) reader.join();
  ::close(fd);
}

std::function<void(int fd, std::string early)> upgrade(std::vector<Text> first, OutboxPtr events) {
  // Every copy of the returned function shares one Forget, so the drop happens when the last copy
  // goes, whether or not the connection was served.
  struct Forget {
    OutboxPtr events;
    ~Forget() { events->drop(); }
  };
  auto forget = std::make_shared<Forget>(std::move(events));
  return [first = std::move(first), forget](int fd, std::string early) {
    serve(fd, std::move(early), first, forget->events);
  };
}

}  // namespace ws
