// Claude Code account folders: which account folder every claude child and transcript read uses.
#pragma once

#include <string>

namespace claude_account {

// Loads the owner's chosen account folder from "claude-account.json"; a missing or broken
// file leaves the default. Never stops start-up.
void open(const std::string& state_dir);

}  // namespace claude_account
