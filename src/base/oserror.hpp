// System error texts in the form the program reports them: "{description} (os error {n})".
#pragma once

#include <string>
#include <system_error>

namespace oserror {

// The platform's description of an error number, e.g. "No such file or directory".
std::string describe(int err);
// "No such file or directory (os error 2)".
std::string text(int err);
std::string text(const std::error_code& ec);

}  // namespace oserror
