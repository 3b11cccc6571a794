/*
 * Wraps the core's live event socket for tests. The constructor opens it with the token, host and
 * same-site origin, sets a receive time-out and keeps the first event as the greeting. Every
 * reader goes through next, which decodes one text frame as JSON. Because next returns a
 * non-object placeholder when the stream stops, until and live fail the test at once instead of
 * waiting forever.
 */
#include "support/live_socket.hpp"

#include "frame/ws.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

namespace testsupport {

LiveSocket::LiveSocket(const Core& core, const std::string& target, int timeout_s) {
  const std::string host = "127.0.0.1:" + std::to_string(core.port());
  auto open = ws_open(core.port(), target, {{"host", host}, {"origin", "http://" + host}, {"x-tev-token", core.token()}});
  // The refusal body is printed with the failure; without a 101 the next line leaves ws empty and
  // every later read gives the placeholder.
  EXPECT_EQ(open.head.status, 101) << open.head.body;
  ws = std::move(open.ws);
  if (!ws) return;
  // Replaces WsClient's own 30-second limit with timeout_s, so a missing event makes read return
  // nothing after that long.
  timeval tv{timeout_s, 0};
  ::setsockopt(ws->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  hello = next();
}

LiveSocket::Json LiveSocket::next() {
  auto f = ws ? ws->read() : std::nullopt;
  // Binary, close and ping frames count as the end: the placeholder is a string, not an object,
  // which stops the loops below.
  if (!f || f->opcode != ws::TEXT) return Json("<no text>");
  return Json::parse(f->payload);
}

std::vector<LiveSocket::Json> LiveSocket::until(const std::function<bool(const Json&)>& last) {
  std::vector<Json> out;
  for (;;) {
    Json e = next();
    if (!e.is_object()) {
      ADD_FAILURE() << "the socket ended before the expected event";
      return out;
    }
    out.push_back(e);
    if (last(e)) return out;
  }
}

LiveSocket::Json LiveSocket::live(const std::string& key, const std::function<bool(const Json&)>& pred) {
  for (;;) {
    Json e = next();
    if (!e.is_object()) {
      ADD_FAILURE() << "the socket ended before the expected event of " << key;
      return Json::object();
    }
    if (e.value("type", "") == "live" && e["data"].value("key", "") == key && pred(e["data"])) return e["data"];
  }
}

LiveSocket::Json LiveSocket::state(const std::string& key, const std::string& state) {
  return live(key, [&](const Json& d) { return d.value("state", "") == state; });
}

LiveSocket::Json LiveSocket::permission(const std::string& key) {
  return live(key, [](const Json& d) { return d.contains("permission") && d["permission"].is_object(); })["permission"];
}

}  // namespace testsupport
