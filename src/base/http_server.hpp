// The HTTP/1.1 serving loop. Connections are read on a few I/O threads; each request is
// handed to one handler on the blocking pool, which may read the body (with a limit),
// answer, stream, or take over the raw connection after a 101 reply.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http_server {

// Header names are lower-cased as received; several values of one name keep their order.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, names compared without regard to ASCII case.
const std::string* header(const Headers& h, std::string_view name);

struct Request {
  std::string method;
  std::string target;  // the raw request target, path and query
  Headers headers;
  // Reads the whole body, at most `limit` bytes; nothing when the client failed or sent
  // more. Call at most once, from the handler's thread.
  std::function<std::optional<std::string>(std::size_t limit)> read_body;
};

// A streamed body: `write` sends one chunk and is false once the client has gone.
using Writer = std::function<bool(std::string_view)>;

struct Response {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is produced by this function after the head is sent (chunked).
  std::function<void(const Writer&)> stream;
  // With status 101: called after the head is sent with the raw connection (a blocking,
  // close-on-exec descriptor the callee must close) and any bytes the client already sent.
  std::function<void(int fd, std::string early)> upgrade;
};

using Handler = std::function<Response(Request&)>;

class Server {
 public:
  // Takes a bound, listening TCP socket.
  Server(int listen_fd, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves on `threads` I/O threads (the calling one included) until stop(). A failing
  // request never stops serving.
  void run(int threads);
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http_server
