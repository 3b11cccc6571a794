// Claude Code account folders: which account folder every claude child and transcript read uses.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace claude_account {

// What "claude-account.json" keeps.
struct Saved {
  std::optional<std::string> dir;  // the chosen folder as listed; none means no choice
  std::vector<std::string> added;  // folders added by hand, in the order added
};

// Loads the owner's chosen account folder from "claude-account.json"; a missing or broken
// file leaves the default. Never stops start-up.
void open(const std::string& state_dir);

// The account folder in use: the chosen one, else CLAUDE_CONFIG_DIR when set and not empty,
// else HOME joined with ".claude". Takes the account lock for a moment (a leaf lock).
std::string config_dir();

// The home folder joined with ".claude" (the relative ".claude" when the home text is empty).
std::string default_dir(std::string_view home);

}  // namespace claude_account
