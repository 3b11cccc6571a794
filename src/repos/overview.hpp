// Path normalising for every folder or file name that comes from a person or a settings file.
#pragma once

#include <string>
#include <string_view>

namespace overview {

// `path` against `base` (ignored when `path` is absolute), with ".", ".." and empty pieces
// resolved on the text alone; always begins with "/". Never touches the file system.
std::string resolve(std::string_view base, std::string_view path);

}  // namespace overview
