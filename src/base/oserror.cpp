#include "base/oserror.hpp"

#include <fmt/format.h>

#include <cstring>

namespace oserror {

std::string describe(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  return s;
}

std::string text(int err) { return fmt::format("{} (os error {})", describe(err), err); }

std::string text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return text(ec.value());
  return ec.message();
}

}  // namespace oserror
