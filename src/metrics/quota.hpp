// The process-wide usage-quota state, saved in "quota.json".
#pragma once

#include <string>

namespace quota {

// Records the path of "quota.json" and loads the state from it; never stops start-up.
void open(const std::string& state_dir);

}  // namespace quota
