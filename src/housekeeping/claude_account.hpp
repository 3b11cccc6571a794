// Claude Code account folders: which account folder every claude child and transcript read uses.
#pragma once

#include "base/proc.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// What a claude child gets for CLAUDE_CONFIG_DIR.
struct ConfigVar {
  enum class Kind { keep, unset, set };
  Kind kind = Kind::keep;
  std::string dir;  // the folder of `set`
};

// keep without a choice; unset when the chosen folder is HOME's ".claude" (byte for byte);
// set with the chosen folder otherwise.
ConfigVar chosen_var();

// Applies chosen_var to a child's environment changes.
void apply(proc::Env& env);

using EnvList = std::vector<std::pair<std::string, std::string>>;

// Without a choice the list as it is; otherwise every CLAUDE_CONFIG_DIR pair removed and,
// for a folder other than the default one, one pair with the folder appended.
EnvList apply_env(EnvList env);

}  // namespace claude_account
