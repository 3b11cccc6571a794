// The repository registry file "repos.json" in the state directory: reading and saving.
#pragma once

#include "base/json.hpp"

#include <expected>
#include <string>
#include <vector>

namespace write_repo {

// The registry's entry values in file order. A missing or unreadable file is an empty
// registry; a file that is not JSON is an error (its text names the parse failure).
std::expected<std::vector<json::Value>, std::string> registry(const std::string& state_dir);

// Writes {"repos": entries} as pretty JSON (two spaces) and a line break, atomically.
// A present registry that cannot be read or parsed is never replaced: its rows would be lost.
std::expected<void, std::string> save_registry(const std::string& state_dir, const std::vector<json::Value>& entries);

}  // namespace write_repo
