// Closing idle sessions. So far only the check that idle release of second-agent hosts needs:
// whether a command still runs in a shell under the agent.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace close_idle {

// How many processes whose parent is `pid` run a shell (bash, dash, fish, zsh or sh, by the
// base name of their command with one leading "-" removed). Without `listing` it runs
// `ps -A -o pid=,ppid=,comm=`; 0 when that cannot run.
std::size_t shell_children(std::string_view pid, const std::optional<std::string>& listing = std::nullopt);

}  // namespace close_idle
