// A small blocking HTTP/1.1 client for tests: one request per connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct HttpResponse {
  int status = 0;  // 0 when the connection failed
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  std::string body;
  std::optional<std::string> header(const std::string& name) const;
};

// Sends the request as given (no headers are added except content-length for a body and
// "connection: close").
HttpResponse http_request(std::uint16_t port, const std::string& method, const std::string& target,
                          const std::vector<std::pair<std::string, std::string>>& headers = {},
                          const std::string& body = "");

// A connected loopback socket, or -1.
int connect_loopback(std::uint16_t port);

}  // namespace testsupport
