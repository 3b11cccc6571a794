// The serving loop's body reading: bodies of any framing arrive, limits are enforced.
#include "base/http_server.hpp"
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace {

struct Served {
  std::unique_ptr<http_server::Server> server;
  std::thread thread;
  std::uint16_t port = 0;

  explicit Served(http_server::Handler h) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    server = std::make_unique<http_server::Server>(fd, std::move(h));
    thread = std::thread([this] { server->run(2); });
  }
  ~Served() {
    server->stop();
    thread.join();
  }
};

// Answers with the body's length, or "none" when it could not be read within 10 bytes.
http_server::Response body_size(http_server::Request& req) {
  auto body = req.read_body(10);
  http_server::Response res;
  res.body = body ? std::to_string(body->size()) : "none";
  return res;
}

std::string raw_exchange(std::uint16_t port, const std::string& request) {
  int fd = testsupport::connect_loopback(port);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out.substr(out.find("\r\n\r\n") + 4);
}

TEST(HttpServer, BodiesAndLimits) {
  Served s(body_size);
  EXPECT_EQ(testsupport::http_request(s.port, "POST", "/", {}, "").body, "0");
  EXPECT_EQ(testsupport::http_request(s.port, "POST", "/", {}, "{}").body, "2");
  EXPECT_EQ(testsupport::http_request(s.port, "PUT", "/", {}, "0123456789").body, "10");
  EXPECT_EQ(testsupport::http_request(s.port, "POST", "/", {}, "0123456789a").body, "none");
  EXPECT_EQ(testsupport::http_request(s.port, "GET", "/").body, "0");
  EXPECT_EQ(raw_exchange(s.port, "POST / HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\nconnection: close\r\n\r\n"
                                 "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"),
            "5");
  EXPECT_EQ(raw_exchange(s.port, "POST / HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\nconnection: close\r\n\r\n"
                                 "8\r\nabcdefgh\r\n8\r\nabcdefgh\r\n0\r\n\r\n"),
            "none");
}

TEST(HttpServer, AFailingHandlerAnswers500WithTheStandardHeaders) {
  Served s([](http_server::Request&) -> http_server::Response { throw std::runtime_error("boom"); });
  auto r = testsupport::http_request(s.port, "GET", "/");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"internal error in tev-server"})");
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
}

// Requests whose head or trailer holds a field over 64 KiB, which the HTTP parser throws on.
TEST(HttpServer, AnOversizedFieldFailsOnlyItsOwnRequest) {
  Served s(body_size);
  const std::string big(70000, 'a');
  // More than the serving threads: each bad head used to take one of them down.
  for (int k = 0; k < 4; ++k) {
    int fd = testsupport::connect_loopback(s.port);
    const std::string head = "GET / HTTP/1.1\r\nhost: x\r\nx-big: " + big + "\r\n\r\n";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    char buf[256];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
    EXPECT_EQ(testsupport::http_request(s.port, "POST", "/", {}, "{}").body, "2") << k;
  }
  // In a chunked trailer the body cannot be read, and the request goes on without it.
  EXPECT_EQ(raw_exchange(s.port, "POST / HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\nconnection: close\r\n\r\n"
                                 "3\r\nabc\r\n0\r\nx-big: " + big + "\r\n\r\n"),
            "none");
  EXPECT_EQ(testsupport::http_request(s.port, "POST", "/", {}, "{}").body, "2");
}

}  // namespace
