/*
 * Writes the support files through which agents reach the core and gives back the path of the hook
 * settings. `write` first writes the header file holding the token, then builds one hook entry per
 * event whose curl command reads that file, and writes hooks.json, mcp.json and the `tev` wrapper
 * under "bin". Each step stops at its first error and gives that error text, so files written by
 * earlier steps stay in place. Every file is written 0600 with the mode forced, except the
 * wrapper, which is 0755 without forcing.
 */
#include "frame/startup.hpp"

#include "base/json.hpp"
#include "base/oserror.hpp"
#include "base/utf8.hpp"
#include "ledger/ledger_commit.hpp"
#include "ledger/ledger_write.hpp"
#include "repos/overview.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <vector>

namespace startup {

namespace {

// Adds a slash only between a non-empty `a` without one at its end: join("state", "bin") gives
// "state/bin", join("state/", "bin") the same, join("", "bin") just "bin".
std::string join(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

// Events marked with `matcher` get a settings group with "matcher":"*"; the others get a group
// with only their hooks.
struct Event {
  std::string_view name;
  bool matcher;
};

constexpr Event EVENTS[] = {
    {"SessionStart", false},       {"UserPromptSubmit", false}, {"PreToolUse", true},
    {"PostToolUse", true},         {"PostToolUseFailure", true}, {"PermissionRequest", true},
    {"PermissionDenied", true},    {"Notification", false},     {"Stop", false},
    {"StopFailure", false},        {"SessionEnd", false},
};

// Creates every prefix that ends before a slash, then the whole path: "a/b" makes "a" and then
// "a/b". Starting at 1 keeps a leading '/' from giving an empty prefix. EEXIST is accepted at each
// step, so the final stat is what refuses a path that exists but is not a directory, reporting
// ENOTDIR.
std::expected<void, std::string> make_dirs(const std::string& path) {
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), 0777) == 0 || errno == EEXIST) continue;
    return std::unexpected(fmt::format("cannot create {}: {}", path, oserror::text(errno)));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(fmt::format("cannot create {}: {}", path, oserror::text(ENOTDIR)));
  return {};
}

}  // namespace

// Worked example: it's becomes 'it'\''s', and an empty text becomes ''.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// When the working directory cannot be read, for example because it is longer than the 4096-byte
// buffer, `cwd` stays empty and goes to resolve as such.
std::string absolute(std::string_view path) {
  std::string cwd;
  char buf[4096];
  if (::getcwd(buf, sizeof buf)) cwd = buf;
  return overview::resolve(cwd, path);
}

std::expected<void, std::string> write_file(const std::string& path, std::string_view bytes, mode_t mode,
                                            bool force_mode) {
  auto fail = [&](int err) { return std::unexpected(fmt::format("cannot write {}: {}", path, oserror::text(err))); };
  // O_TRUNC replaces any old content; the `mode` given to open applies only when the file is
  // created and is reduced by the umask, which is why `force_mode` sets it again with fchmod.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(errno);
  // A secret must not be readable by others, even for the moment before it is written.
  if (force_mode && ::fchmod(fd, mode) != 0) {
    int e = errno;
    ::close(fd);
    return fail(e);
  }
  // write may take fewer bytes than asked, so the loop drops what was written and writes the rest;
  // EINTR only retries.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return fail(e);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // A close interrupted by a signal is counted as success.
  if (::close(fd) != 0 && errno != EINTR) return fail(errno);
  return {};
}

std::expected<std::string, std::string> write(const std::string& state_dir, std::uint16_t port,
                                              const std::string& token, const std::string& exe) {
  ledger_commit::move_legacy_state(state_dir);

  const std::string headers = join(state_dir, "hook-headers");
  // The token is stored only in this file; each hook passes it to curl with -H @file, so it never
  // appears in the hook command text.
  if (auto w = write_file(headers, fmt::format("X-Tev-Token: {}\n", token), 0600, true); !w)
    return std::unexpected(w.error());

  // Paths and the executable are made valid UTF-8 so they can go into the JSON files and the shell
  // commands.
  const std::string exe_text = utf8::lossy(exe);
  const std::string state_abs = absolute(utf8::lossy(state_dir));
  const std::string headers_quoted = shell_quote(utf8::lossy(headers));

  json::Value hooks = json::Value::object();
  for (const auto& ev : EVENTS) {
    const bool permission = ev.name == "PermissionRequest";
    json::Value hook = json::Value::object();
    hook["type"] = "command";
    // "-m" caps the whole curl run in seconds, and "|| true" makes the hook exit 0 even when the
    // core cannot be reached; $PPID is filled in by the shell that runs the hook.
    hook["command"] = fmt::format(
        "curl -s -m {} -H 'Content-Type: application/json' -H @{} --data-binary @- "
        "\"http://127.0.0.1:{}/api/hook?ev={}&ppid=$PPID\" || true",
        permission ? 540 : 3, headers_quoted, port, ev.name);
    // In both cases the hook timeout stays above the curl limit: 550 over 540 for
    // PermissionRequest, 5 over 3 for the rest.
    hook["timeout"] = permission ? 550 : 5;
    json::Value group = json::Value::object();
    if (ev.matcher) group["matcher"] = "*";
    group["hooks"] = json::Value::array({hook});
    hooks[std::string(ev.name)] = json::Value::array({group});
  }
  json::Value settings = json::Value::object();
  settings["hooks"] = std::move(hooks);
  json::Value status = json::Value::object();
  status["type"] = "command";
  // The status line runs the executable with the "statusline" argument, passing the state
  // directory and port in its environment.
  status["command"] = fmt::format("TEV_STATUSLINE=1 TEV_STATE_DIR={} TEV_PORT={} exec {} statusline",
                                  shell_quote(state_abs), port, shell_quote(exe_text));
  settings["statusLine"] = std::move(status);

  const std::string hooks_path = join(state_dir, "hooks.json");
  if (auto w = write_file(hooks_path, ledger_write::pretty(settings, 2) + "\n", 0600, true); !w)
    return std::unexpected(w.error());

  json::Value env = json::Value::object();
  env["TEV_STATE_DIR"] = state_abs;
  // The port is stored as a JSON string, since environment values are text.
  env["TEV_PORT"] = std::to_string(port);
  json::Value server = json::Value::object();
  server["command"] = exe_text;
  server["args"] = json::Value::array({"mcp"});
  server["env"] = std::move(env);
  json::Value servers = json::Value::object();
  servers["tev"] = std::move(server);
  json::Value mcp = json::Value::object();
  mcp["mcpServers"] = std::move(servers);
  if (auto w = write_file(join(state_dir, "mcp.json"), ledger_write::pretty(mcp, 2) + "\n", 0600, true); !w)
    return std::unexpected(w.error());

  const std::string bin = join(state_dir, "bin");
  if (auto made = make_dirs(bin); !made) return std::unexpected(made.error());
  // Single quotes: inside double quotes the shell would still expand "$" and "`".
  const std::string wrapper = fmt::format("#!/bin/sh\nTEV_STATE_DIR={} TEV_PORT={} exec {} \"$@\"\n",
                                          shell_quote(state_abs), port, shell_quote(exe_text));
  // `force_mode` is left false here, so an existing wrapper keeps whatever mode it already had.
  if (auto w = write_file(join(bin, "tev"), wrapper, 0755); !w) return std::unexpected(w.error());

  return utf8::lossy(hooks_path);
}

}  // namespace startup
