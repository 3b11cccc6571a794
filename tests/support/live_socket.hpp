// The core's live event socket as tests read it: opened with the token and the same-site
// Origin, with a receive limit so that a missing event fails instead of hanging.
#pragma once

#include "support/core.hpp"
#include "support/ws_client.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class LiveSocket {
 public:
  using Json = nlohmann::ordered_json;

  // Opens `target` (e.g. "/api/ws?since=0") and reads the hello greeting.
  explicit LiveSocket(const Core& core, const std::string& target = "/api/ws", int timeout_s = 30);

  std::unique_ptr<WsClient> ws;
  Json hello;

  // The next text event; the text "<no text>" at the end of the stream or on a time-out.
  Json next();
  // Events up to and including the first that satisfies `last`.
  std::vector<Json> until(const std::function<bool(const Json&)>& last);
  // The data of the first "live" event of `key` that satisfies `pred`.
  Json live(const std::string& key, const std::function<bool(const Json&)>& pred);
  Json state(const std::string& key, const std::string& state);
  // The permission object of the next request shown for `key`.
  Json permission(const std::string& key);
};

}  // namespace testsupport
