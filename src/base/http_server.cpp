/*
 * Serves HTTP/1.1 over Boost.Asio and Beast. Server::Impl accepts connections, and each Conn reads
 * a request head asynchronously on its own strand, then hands the request to a pool thread where
 * handle() calls the handler using blocking socket I/O. The Response is written either with a
 * sized body or as a chunked stream. For a 101 reply with an upgrade callback, the socket is
 * turned into a raw descriptor and handed over. A kept-alive connection posts read_next back to
 * its strand, and each Conn lives as long as some callback holds its shared pointer.
 */
#include "base/http_server.hpp"

#include "base/pool.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <limits>
#include <thread>

namespace http_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Returns the first match from a linear scan, comparing ASCII letters without regard to case, so
// "Content-Type" matches "content-type"; null when absent.
const std::string* header(const Headers& h, std::string_view name) {
  for (const auto& [n, v] : h) {
    if (n.size() != name.size()) continue;
    bool eq = true;
    for (std::size_t i = 0; i < n.size() && eq; ++i) {
      char a = n[i], b = name[i];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
      eq = a == b;
    }
    if (eq) return &v;
  }
  return nullptr;
}

namespace {

bool write_all(tcp::socket& sock, std::string_view data) {
  beast::error_code ec;
  asio::write(sock, asio::buffer(data.data(), data.size()), ec);
  return !ec;
}

// Builds the status line and headers. chunked replaces content-length with transfer-encoding, and
// no_length leaves the length out for replies that carry no body.
std::string head_of(const Response& res, bool chunked, bool close, bool no_length) {
  std::string head = "HTTP/1.1 ";
  head += std::to_string(res.status);
  head.push_back(' ');
  auto reason = http::obsolete_reason(static_cast<http::status>(res.status));
  head.append(reason.data(), reason.size());
  head += "\r\n";
  for (const auto& [n, v] : res.headers) {
    head += n;
    head += ": ";
    head += v;
    head += "\r\n";
  }
  if (chunked)
    head += "transfer-encoding: chunked\r\n";
  else if (!no_length)
    head += "content-length: " + std::to_string(res.body.size()) + "\r\n";
  if (close) head += "connection: close\r\n";
  head += "\r\n";
  return head;
}

// The reply to a handler that failed, with the same protective headers as every other reply.
Response internal_error() {
  return Response{500,
                  {{"content-type", "application/json; charset=utf-8"},
                   {"cache-control", "no-store"},
                   {"x-content-type-options", "nosniff"}},
                  "{\"error\":\"internal error in tev-server\"}",
                  {},
                  {}};
}

struct Conn : std::enable_shared_from_this<Conn> {
  tcp::socket sock;
  asio::strand<asio::io_context::executor_type> strand;
  const Handler& handler;
  beast::flat_buffer buf;
  std::optional<http::request_parser<http::string_body>> parser;

  Conn(tcp::socket s, asio::io_context& io, const Handler& h)
      : sock(std::move(s)), strand(asio::make_strand(io)), handler(h) {}

  void read_next() {
    parser.emplace();
    // A head over 1 MiB fails the read, and the connection is closed.
    parser->header_limit(1u << 20);
    // No limit until the handler reads the body with its own. (Boost 1.74 compares the
    // content length against an empty limit as if it were zero, so "none" refuses bodies.)
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    auto self = shared_from_this();
    http::async_read_header(sock, buf, *parser, asio::bind_executor(strand, [self](beast::error_code ec, std::size_t) {
      if (ec) {
        beast::error_code ignored;
        self->sock.close(ignored);
        return;
      }
      // The handler may block on body reads and writes, so it runs on the pool rather than on an
      // I/O thread.
      pool::spawn([self] { self->handle(); });
    }));
  }

  void handle() {
    auto& hreq = parser->get();
    Request req;
    req.method = std::string(hreq.method_string());
    req.target = std::string(hreq.target());
    for (const auto& f : hreq) {
      std::string name(f.name_string());
      for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      req.headers.emplace_back(std::move(name), std::string(f.value()));
    }
    const bool keep_alive = hreq.keep_alive();
    bool broken = false;
    bool body_taken = false;
    // Captures locals of handle() by reference, so it is usable only while handler(req) runs; a
    // second call returns nothing.
    req.read_body = [&](std::size_t limit) -> std::optional<std::string> {
      if (body_taken) return std::nullopt;
      body_taken = true;
      if (!parser->is_done()) {
        auto expect = hreq.find(http::field::expect);
        if (expect != hreq.end() && beast::iequals(expect->value(), "100-continue"))
          write_all(sock, "HTTP/1.1 100 Continue\r\n\r\n");
        parser->body_limit(limit);
        beast::error_code ec;
        try {
          http::read(sock, buf, *parser, ec);
        } catch (const std::exception&) {
          // The parser throws on a trailer field over 64 KiB: the body counts as unreadable.
          ec = http::error::bad_value;
        }
        if (ec) {
          broken = true;
          return std::nullopt;
        }
      }
      std::string body = std::move(parser->get().body());
      // Checks the limit again for a body that arrived complete with the head, which was parsed
      // with no body limit.
      if (body.size() > limit) return std::nullopt;
      return body;
    };

    Response res;
    try {
      res = handler(req);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tev-server: request failed: %s\n", e.what());
      res = internal_error();
    } catch (...) {
      res = internal_error();
    }

    if (res.status == 101 && res.upgrade) {
      if (!write_all(sock, head_of(res, false, false, true))) return close();
      // Bytes already read past the head belong to the upgraded protocol and go along with the
      // descriptor.
      std::string early(static_cast<const char*>(buf.data().data()), buf.data().size());
      buf.consume(buf.size());
      beast::error_code ec;
      sock.native_non_blocking(false, ec);
      // The duplicate keeps the connection open after the asio socket closes, numbered 3 or above
      // and close-on-exec. Blocking mode is set first because that flag is shared by both
      // descriptors.
      int fd = ::fcntl(sock.native_handle(), F_DUPFD_CLOEXEC, 3);
      sock.close(ec);
      if (fd < 0) return;
      try {
        res.upgrade(fd, std::move(early));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "tev-server: upgraded connection failed: %s\n", e.what());
      } catch (...) {
      }
      return;
    }

    // Whatever body the handler left unread would be taken as the next request.
    const bool reusable = keep_alive && !broken && parser->is_done();
    const bool is_head = req.method == "HEAD";
    // 1xx, 204 and 304 replies carry no body, so they get no content-length.
    const bool no_length = (res.status >= 100 && res.status < 200) || res.status == 204 || res.status == 304;
    bool ok;
    if (res.stream && !is_head) {
      ok = write_all(sock, head_of(res, true, !reusable, false));
      bool alive = ok;
      if (ok) {
        Writer w = [&](std::string_view chunk) {
          if (!alive) return false;
          if (chunk.empty()) return true;
          char size[32];
          // The chunk size is written in hex, so 26 bytes gives "1a\r\n". Empty chunks are skipped
          // because a zero size would end the stream.
          int n = std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
          std::string frame(size, static_cast<std::size_t>(n));
          frame.append(chunk);
          frame += "\r\n";
          alive = write_all(sock, frame);
          return alive;
        };
        try {
          res.stream(w);
        } catch (...) {
          alive = false;
        }
        // The zero-size chunk terminates the chunked body.
        ok = alive && write_all(sock, "0\r\n\r\n");
      }
    } else {
      std::string out = head_of(res, false, !reusable, no_length);
      if (!is_head) out += res.body;
      ok = write_all(sock, out);
    }
    if (!ok || !reusable) return close();
    auto self = shared_from_this();
    // Posting returns the next head read to the connection's strand and frees the pool thread.
    asio::post(strand, [self] { self->read_next(); });
  }

  void close() {
    beast::error_code ec;
    // Shutting down the send side first ends the client's stream cleanly before the descriptor is
    // closed.
    sock.shutdown(tcp::socket::shutdown_send, ec);
    sock.close(ec);
  }
};

}  // namespace

struct Server::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  Handler handler;
  asio::steady_timer retry{io};

  // Each accepted socket gets its own strand and Conn. The acceptor re-arms after every success
  // and retries 50 ms after a failure, unless the accept was aborted.
  void accept() {
    acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket sock) {
      if (ec) {
        if (ec == asio::error::operation_aborted) return;
        // Out of descriptors or a transient failure: try again shortly.
        retry.expires_after(std::chrono::milliseconds(50));
        retry.async_wait([this](beast::error_code) { accept(); });
        return;
      }
      ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
      beast::error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
      std::make_shared<Conn>(std::move(sock), io, handler)->read_next();
      accept();
    });
  }
};

namespace {

// A completion handler that throws ends only its own connection (the HTTP parser throws on a
// header field over 64 KiB while reading the head); the thread goes back to serving.
void serve(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tev-server: request failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "tev-server: request failed\n");
    }
  }
}

}  // namespace

Server::Server(int listen_fd, Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  // The listening descriptor is adopted as an IPv4 socket.
  impl_->acceptor.assign(tcp::v4(), listen_fd);
  impl_->acceptor.non_blocking(true);
}

Server::~Server() = default;

void Server::run(int threads) {
  impl_->accept();
  // The work guard keeps io.run from returning while nothing is pending, so serving ends only
  // after stop().
  auto guard = asio::make_work_guard(impl_->io);
  std::vector<std::thread> extra;
  // This starts threads - 1 extra threads, with the calling thread serving as the last one; with
  // threads below 2 only the calling thread serves.
  for (int i = 1; i < threads; ++i) extra.emplace_back([this] { serve(impl_->io); });
  serve(impl_->io);
  for (auto& t : extra) t.join();
}

void Server::stop() { impl_->io.stop(); }

}  // namespace http_server
