/*
 * Gives the terminal-run entry points empty bodies that return at once.
 */
#include "terminals/cli_terminal.hpp"

namespace cli_terminal {

void load(const std::string&) {}
void start_tick() {}
void stop_all() {}

}  // namespace cli_terminal
