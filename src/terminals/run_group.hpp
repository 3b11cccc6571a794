// Process-listing helpers of the terminal runs that other subsystems share.
#pragma once

#include <string>
#include <vector>

namespace run_group {

// Runs `lsof` (found on PATH) with the arguments, standard input and error on the null
// device; its standard output with invalid UTF-8 replaced, or the empty text when it cannot
// run.
std::string lsof(const std::vector<std::string>& args);

}  // namespace run_group
