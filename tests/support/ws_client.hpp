// A small blocking WebSocket client for tests: opens the socket on the core (or takes a
// connected descriptor), sends masked or unmasked frames, reads the server's frames.
#pragma once

#include "support/http_client.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

struct WsFrame {
  bool fin = true;
  std::uint8_t opcode = 0;
  std::string payload;
};

// One client frame; masked with a fixed key unless `masked` is false.
std::string ws_client_frame(std::uint8_t opcode, std::string_view payload, bool masked = true, bool fin = true);

class WsClient {
 public:
  // Takes a connected descriptor and any bytes already read from it.
  explicit WsClient(int fd, std::string buffered = {});
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  bool send_raw(std::string_view bytes);
  bool send(std::uint8_t opcode, std::string_view payload, bool masked = true) {
    return send_raw(ws_client_frame(opcode, payload, masked));
  }
  // The next server frame; nothing at the end of the stream or on an error.
  std::optional<WsFrame> read();
  // Reads on; true when the stream ends with no further byte.
  bool at_end();
  int fd() const { return fd_; }

 private:
  bool fill(std::size_t need);
  int fd_;
  std::string buf_;
};

struct WsOpen {
  HttpResponse head;  // the 101 head, or the whole refusal
  std::unique_ptr<WsClient> ws;  // set after a 101
};

// Sends a GET with the given headers and a fresh key (upgrade headers added unless
// `upgrade` is false) and reads the answer head.
WsOpen ws_open(std::uint16_t port, const std::string& target,
               const std::vector<std::pair<std::string, std::string>>& headers, bool upgrade = true);

}  // namespace testsupport
