// Small global routes; for now the answer to API requests that fit no route.
#pragma once

#include "frame/routes.hpp"
#include "frame/web.hpp"

namespace other_api {

// Any method on an API path without a row: 404 "no such route", or a more specific answer
// for a few retired or misused paths. Its one parameter is the whole request path.
web::Result unknown(const web::CtxPtr& ctx, const web::Req& req);

inline const routes::Row UNKNOWN{"", "/api/:unknown", false, unknown, {}, "other_api::unknown", true};

}  // namespace other_api
