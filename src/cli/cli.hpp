// Shared pieces of the command line that the core uses too.
#pragma once

#include <expected>
#include <string>

namespace cli {

// The access token from "token" in the state directory, created (create-new, 0600,
// 32 URL-safe base64 characters and a line end) when the file does not exist.
std::expected<std::string, std::string> load_token(const std::string& state_dir);

}  // namespace cli
