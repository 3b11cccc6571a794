#include "frame/startup.hpp"

namespace startup {

std::expected<std::string, std::string> write(const std::string& state_dir, std::uint16_t, const std::string&,
                                              const std::string&) {
  return state_dir + "/hooks.json";
}

}  // namespace startup
