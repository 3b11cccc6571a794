// Terminal runs: a repository's command-line entrypoints in pseudo-terminals.
#pragma once

#include <string>

namespace cli_terminal {

// Creates the process-wide registry for the state directory.
void load(const std::string& state_dir);
// Starts the periodic tick thread; returns at once.
void start_tick();
// Stops every run with its whole process group; returns when done.
void stop_all();

}  // namespace cli_terminal
