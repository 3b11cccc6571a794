#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace testsupport {

std::optional<std::string> HttpResponse::header(const std::string& name) const {
  // http_request stores header names lowercased, so lookups need lowercase names; the first match
  // wins.
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return std::nullopt;
}

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // After 30 s without data, recv fails and ends the read loop instead of hanging the test.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

HttpResponse http_request(std::uint16_t port, const std::string& method, const std::string& target,
                          const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  HttpResponse res;
  int fd = connect_loopback(port);
  if (fd < 0) return res;
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& [n, v] : headers) req += n + ": " + v + "\r\n";
  // An empty POST or PUT still gets content-length: 0 so the server knows no body follows.
  if (!body.empty() || method == "POST" || method == "PUT") req += "content-length: " + std::to_string(body.size()) + "\r\n";
  req += "connection: close\r\n\r\n";
  req += body;
  std::size_t off = 0;
  while (off < req.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the test process.
    ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buf[65536];
  // Reading to end of stream finds the reply's end because the request asked the server to close
  // the connection.
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return res;
  std::string head = raw.substr(0, end);
  std::string rest = raw.substr(end + 4);
  auto line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  auto sp = status_line.find(' ');
  // "HTTP/1.1 404 Not Found" gives 404, since atoi starts after the first space and stops at the
  // next one.
  if (sp != std::string::npos) res.status = std::atoi(status_line.c_str() + sp + 1);
  bool chunked = false;
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto e = head.find("\r\n", pos);
    std::string line = head.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "transfer-encoding" && value == "chunked") chunked = true;
      res.headers.emplace_back(name, value);
    }
    if (e == std::string::npos) break;
    pos = e + 2;
  }
  if (!chunked) {
    res.body = rest;
  } else {
    std::size_t p = 0;
    for (;;) {
      auto e = rest.find("\r\n", p);
      if (e == std::string::npos) break;
      // For "5\r\nhello\r\n0\r\n\r\n" the first size is 5, so "hello" is appended and p skips the
      // data and its CRLF. The next size is 0, which ends decoding.
      std::size_t size = std::strtoul(rest.substr(p, e - p).c_str(), nullptr, 16);
      if (size == 0) break;
      res.body += rest.substr(e + 2, size);
      p = e + 2 + size + 2;
    }
  }
  return res;
}

}  // namespace testsupport
