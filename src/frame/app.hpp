// The process entry: its two roles, settings and `.env` files, the state directory, the
// start-up of the core in its fixed order, serving, signals and the stop sequence.
// (The module is the program's "main"; its namespace is `app` because `main` is the entry.)
#pragma once

#include "frame/web.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

// The value of a setting: the process environment when set, valid UTF-8 and non-empty;
// else the non-empty `.env` value; else nothing.
std::optional<std::string> setting(std::string_view name);

// Builds the `.env` map from the files in the current working directory (mode from NODE_ENV).
std::map<std::string, std::string> dotenv();

// For the command line: copies every `.env` entry whose name is not set at all.
void load_dotenv();

// The state directory (absolute), created with mode 0700 when missing; a failure ends the
// process through fail_start.
std::string state_dir();

// Writes "tev-server: {message}" on standard error and ends the process with status 1.
[[noreturn]] void fail_start(std::string_view message);

// The port of TEV_PORT text: optional "+", decimal digits, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

// Automatic mode from TEV_AUTO (older name TEV_TU_DONG with "bat"/"tat").
bool auto_mode();

// The whole process: both roles.
int main(int argc, char** argv);

// Stops backups, previews and terminal runs (agent sessions keep running) and writes the
// pending live.json and closed.json snapshots.
void stop_sequence();

}  // namespace app
