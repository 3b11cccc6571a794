// The support files through which agents reach the core, rewritten at every start.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace startup {

// Writes the support files into the state directory; gives the path of "hooks.json".
std::expected<std::string, std::string> write(const std::string& state_dir, std::uint16_t port,
                                              const std::string& token, const std::string& exe);

}  // namespace startup
