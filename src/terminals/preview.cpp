/*
 * Gives the preview entry points empty bodies that return at once.
 */
#include "terminals/preview.hpp"

namespace preview {

void load(const std::string&) {}
void start_tick() {}
void stop_all() {}

}  // namespace preview
