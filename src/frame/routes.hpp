// The request pipeline: every HTTP request of the core goes through `handle`.
#pragma once

#include "base/http_server.hpp"
#include "frame/web.hpp"

namespace routes {

// Classifies and answers one request; never fails.
http_server::Response handle(const web::CtxPtr& ctx, http_server::Request& request);

}  // namespace routes
