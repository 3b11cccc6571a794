// The request pipeline: every HTTP request of the core goes through `handle`.
#pragma once

#include "base/http_server.hpp"
#include "frame/web.hpp"

#include <string_view>

namespace routes {

// Classifies and answers one request; never fails.
http_server::Response handle(const web::CtxPtr& ctx, http_server::Request& request);

// GET /api/ws: the live event socket. 101 with the connection handed to the socket loop,
// else the refusal (access, 403 "wrong Origin", 426 "WebSocket required").
http_server::Response live_socket(const web::CtxPtr& ctx, std::string_view method, std::string_view query,
                                  http_server::Request& request);

}  // namespace routes
