// Previews: a repository's web entrypoints run as dev servers behind the proxy.
#pragma once

#include <string>

namespace preview {

// Creates the process-wide registry for the state directory.
void load(const std::string& state_dir);
// Starts the periodic tick thread; returns at once.
void start_tick();
// Stops every run with its whole process group; returns when done.
void stop_all();

}  // namespace preview
