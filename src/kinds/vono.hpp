// The second agent's host processes: which `vono serve` processes are this core's own,
// which session each serves, and where a re-attached host's output is read again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vono {

// The core's own hosts, (pid, session id) in ps order. Only the folder of `marker` (the
// hooks settings path) is used: its "vono-no-hook.json" is on every host's command line.
std::vector<std::pair<std::int32_t, std::string>> own_procs(std::string_view marker);
// The selected lines of a `ps -axo pid=,command=` text: (pid, command).
std::vector<std::pair<std::int32_t, std::string>> host_lines(std::string_view ps_text, std::string_view marker);
// The session id of a host, from the stream/<id>.out file its standard output goes to.
std::string sid_of(std::int32_t pid);
// The first ".../stream/<uuid>.out" session id in an `lsof -Fn` text, or "".
std::string sid_in(std::string_view lsof_text);
// A live host of this core serving that session.
bool is_ours(std::int32_t pid, std::string_view session_id);
// Where a re-attached host's output is read again: a finished last turn is read once more,
// an unfinished one from its start.
std::uint64_t turn_offset(std::string_view text);

}  // namespace vono
