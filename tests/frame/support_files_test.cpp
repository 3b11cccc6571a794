// The agent support files written at every start, byte for byte.
#include "frame/startup.hpp"

#include "base/proc.hpp"
#include "support/tmp.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace {

using testsupport::read_file;
using testsupport::write_file;

// Returns only the permission bits, or 0 when stat fails, so a missing file fails the mode check
// instead of reading garbage.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Builds the expected text of one hook entry at the writer's indentation. Tool events carry a "*"
// matcher line. Only PermissionRequest gets the longer curl limit and timeout, 540 and 550 instead
// of 3 and 5. The backslash-quote pairs are the JSON-escaped quotes around the URL.
std::string hook(const std::string& event, bool matcher, const std::string& headers, int port) {
  const bool perm = event == "PermissionRequest";
  std::string m = matcher ? "        \"matcher\": \"*\",\n" : "";
  return "    \"" + event + "\": [\n      {\n" + m +
         "        \"hooks\": [\n          {\n            \"type\": \"command\",\n            \"command\": \"curl -s -m " +
         (perm ? "540" : "3") + " -H 'Content-Type: application/json' -H @" + headers +
         " --data-binary @- \\\"http://127.0.0.1:" + std::to_string(port) + "/api/hook?ev=" + event +
         "&ppid=$PPID\\\" || true\",\n            \"timeout\": " + (perm ? "550" : "5") +
         "\n          }\n        ]\n      }\n    ]";
}

// hooks.json as the JSON writer lays it out, with the command texts JSON-escaped.
std::string hooks_json(const std::string& headers_json, const std::string& status_json, int port) {
  // Order matters because the file is compared byte for byte. The flag marks events that get a
  // matcher.
  const std::pair<const char*, bool> events[] = {
      {"SessionStart", false}, {"UserPromptSubmit", false}, {"PreToolUse", true},  {"PostToolUse", true},
      {"PostToolUseFailure", true}, {"PermissionRequest", true}, {"PermissionDenied", true},
      {"Notification", false}, {"Stop", false}, {"StopFailure", false}, {"SessionEnd", false}};
  std::string out = "{\n  \"hooks\": {\n";
  for (std::size_t i = 0; i < std::size(events); ++i)
    out += hook(events[i].first, events[i].second, headers_json, port) + (i + 1 < std::size(events) ? ",\n" : "\n");
  out += "  },\n  \"statusLine\": {\n    \"type\": \"command\",\n    \"command\": \"" + status_json + "\"\n  }\n}\n";
  return out;
}

TEST(SupportFiles, ExactContents) {
  testsupport::TempDir tmp;
  // A single quote and "$HOME" in the folder name exercise the shell quoting in the generated
  // commands.
  const std::string state = tmp / "st'ate $HOME";
  std::filesystem::create_directories(state);
  // These files are left over with looser modes and must end up 0600 after the write.
  write_file(state + "/hook-headers", "old");
  ::chmod((state + "/hook-headers").c_str(), 0644);
  write_file(state + "/hooks.json", "old");
  ::chmod((state + "/hooks.json").c_str(), 0666);

  auto hooks = startup::write(state, 8790, "tok123", "/opt/tev/bin/tev-server");
  ASSERT_TRUE(hooks) << hooks.error();
  EXPECT_EQ(*hooks, state + "/hooks.json");

  // Shell form of the folder: wrapped in single quotes, with the inner quote written as close,
  // escaped quote, reopen.
  const std::string q_state = "'" + tmp.path() + "/st'\\''ate $HOME'";
  EXPECT_EQ(read_file(state + "/hook-headers"), "X-Tev-Token: tok123\n");
  // JSON escapes the reverse solidus of '\'' once more.
  const std::string q_headers_json = "'" + tmp.path() + "/st'\\\\''ate $HOME/hook-headers'";
  const std::string status_json = "TEV_STATUSLINE=1 TEV_STATE_DIR='" + tmp.path() +
                                  "/st'\\\\''ate $HOME' TEV_PORT=8790 exec '/opt/tev/bin/tev-server' statusline";
  EXPECT_EQ(read_file(state + "/hooks.json"), hooks_json(q_headers_json, status_json, 8790));
  // mcp.json gives the state folder unquoted as a plain JSON string, and the port as a string too.
  EXPECT_EQ(read_file(state + "/mcp.json"),
            "{\n  \"mcpServers\": {\n    \"tev\": {\n      \"command\": \"/opt/tev/bin/tev-server\",\n      \"args\": [\n"
            "        \"mcp\"\n      ],\n      \"env\": {\n        \"TEV_STATE_DIR\": \"" +
                state + "\",\n        \"TEV_PORT\": \"8790\"\n      }\n    }\n  }\n}\n");
  // The wrapper sets both variables, then execs the server with all of its own arguments.
  EXPECT_EQ(read_file(state + "/bin/tev"),
            "#!/bin/sh\nTEV_STATE_DIR=" + q_state + " TEV_PORT=8790 exec '/opt/tev/bin/tev-server' \"$@\"\n");

  // Files with the token are private whatever mode they had; the wrapper runs.
  for (const char* f : {"hook-headers", "hooks.json", "mcp.json"}) EXPECT_EQ(mode_of(state + "/" + f), 0600u) << f;
  EXPECT_EQ(mode_of(state + "/bin/tev") & 0100, 0100u);

  // Written again at the next start, into the same folders.
  ASSERT_TRUE(startup::write(state, 9001, "tok456", "/opt/tev/bin/tev-server"));
  EXPECT_EQ(read_file(state + "/hook-headers"), "X-Tev-Token: tok456\n");
  EXPECT_NE(read_file(state + "/bin/tev").find("TEV_PORT=9001"), std::string::npos);
}

TEST(SupportFiles, WrapperQuotesForTheShell) {
  testsupport::TempDir tmp;
  // The name packs a quote, a command substitution, backticks and double quotes. Wrong quoting in
  // the wrapper would let the shell run touch and create the file checked below.
  const std::string state = tmp / "a'b $(touch pwned) `x` \"q\"";
  std::filesystem::create_directories(state);
  // The wrapper runs a stand-in executable that prints what it was given.
  const std::string exe = tmp / "show env";
  write_file(exe, "#!/bin/sh\nprintf '%s|%s|%s' \"$TEV_STATE_DIR\" \"$TEV_PORT\" \"$*\"\n");
  ::chmod(exe.c_str(), 0755);
  ASSERT_TRUE(startup::write(state, 8790, "t", exe));
  proc::RunOptions ro;
  ro.cwd = tmp.path();
  ro.timeout = std::chrono::seconds(20);
  // The executable path also holds a space. The script prints both variables and its arguments,
  // separated by bars.
  auto r = proc::run({state + "/bin/tev", "one", "two"}, ro);
  ASSERT_TRUE(r && r->ok());
  EXPECT_EQ(r->out, state + "|8790|one two");
  EXPECT_FALSE(testsupport::exists(tmp / "pwned"));
}

TEST(SupportFiles, RelativeStateDirectory) {
  testsupport::TempDir tmp;
  char old[4096];
  ASSERT_TRUE(::getcwd(old, sizeof old));
  // The state path stays relative inside the temporary folder. Files are read before changing
  // back, and the assertions come after that, so a failure never leaves the process in the wrong
  // directory.
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  std::filesystem::create_directories("rel/state");
  auto hooks = startup::write("rel/state", 8790, "t", "/x/tev");
  const std::string headers = read_file("rel/state/hooks.json");
  const std::string mcp = read_file("rel/state/mcp.json");
  const std::string abs = startup::absolute("rel/./x/../state");
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_TRUE(hooks);
  // Curl's header path keeps the relative form. TEV_STATE_DIR in the status line and in mcp.json
  // becomes absolute against the canonical working folder, with "." and ".." removed.
  EXPECT_EQ(*hooks, "rel/state/hooks.json");
  const std::string real = std::filesystem::canonical(tmp.path()).string();
  EXPECT_EQ(abs, real + "/rel/state");
  EXPECT_NE(headers.find("-H @'rel/state/hook-headers'"), std::string::npos);
  EXPECT_NE(headers.find("TEV_STATE_DIR='" + real + "/rel/state'"), std::string::npos);
  EXPECT_NE(mcp.find("\"TEV_STATE_DIR\": \"" + real + "/rel/state\""), std::string::npos);
}

TEST(SupportFiles, FailureTexts) {
  testsupport::TempDir tmp;
  // With the folder missing, the first file written, hook-headers, fails. The text joins the path,
  // the system message and the errno.
  EXPECT_EQ(startup::write(tmp / "missing", 1, "t", "/x").error(),
            "cannot write " + (tmp / "missing/hook-headers") + ": No such file or directory (os error 2)");
  std::filesystem::create_directories(tmp / "st");
  // A plain file where bin should be makes folder creation fail with ENOTDIR.
  write_file(tmp / "st/bin", "a file");
  EXPECT_EQ(startup::write(tmp / "st", 1, "t", "/x").error(),
            "cannot create " + (tmp / "st/bin") + ": Not a directory (os error 20)");
}

TEST(SupportFiles, LegacyLedgerStateMovesAtStart) {
  testsupport::TempDir tmp;
  // Contents under the old ledger name reappear under the new name after a start.
  write_file(tmp / "so.jsonl", "line\n");
  ASSERT_TRUE(startup::write(tmp.path(), 1, "t", "/x"));
  EXPECT_EQ(read_file(tmp / "ledger-commit.jsonl"), "line\n");
}

}  // namespace
