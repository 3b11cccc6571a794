/*
 * Speaks enough WebSocket over a blocking loopback socket for tests. ws_open sends a hand-built
 * GET and reads the response head one byte at a time, so nothing past it is consumed. It hands the
 * descriptor to a WsClient only on a 101. WsClient keeps unread bytes in buf_: fill grows it until
 * a wanted length is there, read parses one frame from its front and erases it, and at_end checks
 * buf_ before the socket. ws_client_frame builds client frames, including unmasked or unfinished
 * ones.
 */
#include "support/ws_client.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace testsupport {

std::string ws_client_frame(std::uint8_t opcode, std::string_view payload, bool masked, bool fin) {
  static constexpr unsigned char KEY[4] = {0x37, 0xfa, 0x21, 0x3d};
  std::string out;
  // FIN is the top bit; the opcode is ORed into the low bits as given.
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const std::uint64_t n = payload.size();
  const char mask_bit = masked ? static_cast<char>(0x80) : 0;
  // Lengths up to 125 fit in the second byte; 126 is followed by a 16-bit big-endian length and
  // 127 by a 64-bit one, so a 300-byte payload gives 126, 0x01, 0x2C.
  if (n <= 125) {
    out.push_back(static_cast<char>(mask_bit | static_cast<char>(n)));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>(n >> s & 0xFF));
  }
  // The four key bytes follow the length, and payload byte i is XORed with key byte i % 4.
  if (masked) out.append(reinterpret_cast<const char*>(KEY), 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    out.push_back(masked ? static_cast<char>(payload[i] ^ KEY[i % 4]) : payload[i]);
  return out;
}

WsClient::WsClient(int fd, std::string buffered) : fd_(fd), buf_(std::move(buffered)) {
  timeval tv{30, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

WsClient::~WsClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool WsClient::send_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; partial sends loop
    // on the remainder.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool WsClient::fill(std::size_t need) {
  // Only a shortfall reads; one recv may bring bytes of several frames, which stay in buf_ for
  // later calls, and a close or time-out returns false with the partial bytes kept.
  char tmp[65536];
  while (buf_.size() < need) {
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<WsFrame> WsClient::read() {
  if (!fill(2)) return std::nullopt;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(buf_[i]); };
  WsFrame f;
  f.fin = byte(0) & 0x80;
  f.opcode = byte(0) & 0x0F;
  std::uint64_t len = byte(1) & 0x7F;
  std::size_t head = 2;
  if (len == 126 || len == 127) {
    std::size_t width = len == 126 ? 2 : 8;
    if (!fill(2 + width)) return std::nullopt;
    len = 0;
    // The 2 or 8 bytes after the first two are read most significant first, e.g. 0x01 0x2C gives
    // 300.
    for (std::size_t i = 0; i < width; ++i) len = len << 8 | byte(2 + i);
    head += width;
  }
  // A masked frame is refused without erasing its bytes from buf_.
  if (byte(1) & 0x80) return std::nullopt;  // a server never masks
  if (!fill(head + len)) return std::nullopt;
  f.payload = buf_.substr(head, len);
  // Only this frame's bytes are dropped; anything after it stays for the next read.
  buf_.erase(0, head + len);
  return f;
}

bool WsClient::at_end() {
  // Buffered bytes mean more data; otherwise one byte is read and consumed, and only an orderly
  // close (recv returning 0) counts as the end, not a time-out or error.
  if (!buf_.empty()) return false;
  char c;
  return ::recv(fd_, &c, 1, 0) == 0;
}

WsOpen ws_open(std::uint16_t port, const std::string& target,
               const std::vector<std::pair<std::string, std::string>>& headers, bool upgrade) {
  WsOpen out;
  int fd = connect_loopback(port);
  if (fd < 0) return out;
  std::string req = "GET " + target + " HTTP/1.1\r\n";
  for (const auto& [n, v] : headers) req += n + ": " + v + "\r\n";
  if (upgrade)
    req += "upgrade: websocket\r\nconnection: Upgrade\r\nsec-websocket-version: 13\r\n"
           "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  req += "\r\n";
  // The client owns fd from here, so each early return below closes it through the destructor.
  auto client = std::make_unique<WsClient>(fd);
  if (!client->send_raw(req)) return out;
  std::string raw;
  char c;
  // One byte at a time so frame bytes sent right after a 101 head are not swallowed here, since
  // WsClient was built with an empty buffer.
  while (raw.find("\r\n\r\n") == std::string::npos) {
    if (::recv(fd, &c, 1, 0) != 1) return out;
    raw.push_back(c);
  }
  std::size_t line_end = raw.find("\r\n");
  auto sp = raw.find(' ');
  // The status is the number after the first space of the status line.
  out.head.status = std::atoi(raw.c_str() + sp + 1);
  std::size_t pos = line_end + 2;
  std::size_t length = 0;
  // Header lines up to the blank line; names are kept exactly as sent and values lose only leading
  // spaces, so only a lower-case content-length sets the body length.
  while (pos < raw.size() - 2) {
    auto e = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, e - pos);
    auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (name == "content-length") length = std::strtoul(value.c_str(), nullptr, 10);
    out.head.headers.emplace_back(name, value);
    pos = e + 2;
  }
  // After a 101 there is no body; the socket is the WebSocket's from here.
  if (out.head.status == 101) {
    out.ws = std::move(client);
    return out;
  }
  // A refusal body is read up to content-length, stopping early if the socket ends or times out;
  // with no content-length nothing is read.
  while (out.head.body.size() < length) {
    if (::recv(fd, &c, 1, 0) != 1) break;
    out.head.body.push_back(c);
  }
  return out;
}

}  // namespace testsupport
