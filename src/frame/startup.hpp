// The support files through which agents reach the core, rewritten at every start: the
// hook header with the access token, the hook settings with the status line, the MCP
// server settings and the `tev` wrapper.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace startup {

// Writes the support files into the state directory; gives the path of "hooks.json".
std::expected<std::string, std::string> write(const std::string& state_dir, std::uint16_t port,
                                              const std::string& token, const std::string& exe);

// Opens for writing (created with `mode`, truncated), writes all bytes; with `force_mode`
// the file gets `mode` whatever mode it had. Error: "cannot write {path}: {system text}".
std::expected<void, std::string> write_file(const std::string& path, std::string_view bytes, mode_t mode,
                                            bool force_mode = false);

// The path made absolute against the working directory, "." and ".." resolved as text.
std::string absolute(std::string_view path);

// The text between single quotes for the shell, each ' written as '\''.
std::string shell_quote(std::string_view text);

}  // namespace startup
