// The `tev` command line.
#pragma once

#include <string>
#include <vector>

namespace tev_cli {

// Runs one command (the arguments after the program name); gives the exit status.
int run(const std::vector<std::string>& args);

}  // namespace tev_cli
