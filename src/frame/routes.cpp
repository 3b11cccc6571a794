#include "frame/routes.hpp"

namespace routes {

http_server::Response handle(const web::CtxPtr&, http_server::Request&) {
  return web::fail("no such route", 404).into_response();
}

}  // namespace routes
