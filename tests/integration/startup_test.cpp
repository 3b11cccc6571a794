// The core as a process: start-up texts, settings, the state directory, the token file,
// the listening line and the stop on a signal.
#include "support/core.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace {

using testsupport::Core;
using testsupport::run_binary;

// Returns only the permission bits of the path, or 0 when stat fails, so a missing file shows up
// as a mismatch against 0700 or 0600 rather than as an error.
unsigned mode_of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(Startup, ListensAnswersAndStopsOnSigterm) {
  Core core;
  ASSERT_TRUE(core.start()) << core.err();
  // The start-up line on stdout names the port actually bound, read back through core.port(), and
  // ends with one newline; nothing may be printed before it.
  EXPECT_EQ(core.out(), "tev-server \u00b7 listening on 127.0.0.1:" + std::to_string(core.port()) + "\n");
  // An unknown API path must get the JSON 404 with the content type, no-store and nosniff headers,
  // so the whole response path is exercised and not just the socket.
  auto r = core.request("GET", "/api/nothing-here");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"no such route"})");
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(core.stop(SIGTERM), 0);
}

TEST(Startup, StopsOnSigintWithStatusZero) {
  Core core;
  ASSERT_TRUE(core.start());
  EXPECT_EQ(core.stop(SIGINT), 0);
}

TEST(Startup, ServeWithExtraWordsStartsTheCore) {
  Core core;
  core.args = {"serve", "extra", "words"};
  ASSERT_TRUE(core.start());
  EXPECT_EQ(core.stop(), 0);
}

// Only the exact word "serve" starts the core; "Serve" differs in case, so it and "--help" go to
// the command line, which must not print the listening line or create the token file.
TEST(Startup, OtherFirstArgumentsRunTheCommandLine) {
  Core core;
  for (const char* arg : {"Serve", "--help"}) {
    auto r = run_binary(core, {arg});
    EXPECT_EQ(r.out.find("listening"), std::string::npos) << arg;
    EXPECT_NE(r.status, -1) << arg;
  }
  EXPECT_FALSE(testsupport::exists(core.state + "/token"));
}

TEST(Startup, StateDirectoryAndTokenFile) {
  Core core;
  // A nested state path checks that missing parents are created too, with the same 0700 mode as
  // the state directory itself.
  core.state = core.root() / "a/b/state";
  ASSERT_TRUE(core.start());
  EXPECT_EQ(mode_of(core.root() / "a"), 0700u);
  EXPECT_EQ(mode_of(core.state), 0700u);
  EXPECT_EQ(mode_of(core.state + "/token"), 0600u);
  const std::string token = testsupport::read_file(core.state + "/token");
  // 33 bytes are the token text plus the trailing newline checked on the next line.
  EXPECT_EQ(token.size(), 33u);
  EXPECT_EQ(token.back(), '\n');
  EXPECT_EQ(core.stop(), 0);
  // A second start over the same state directory must reuse the existing token rather than write a
  // new one.
  ASSERT_TRUE(core.start());
  EXPECT_EQ(testsupport::read_file(core.state + "/token"), token);
  EXPECT_EQ(core.stop(), 0);
}

TEST(Startup, StateDirectoryFallbacks) {
  Core core;
  // A nullopt value removes the variable from the child's environment, so the state directory has
  // to come from XDG_STATE_HOME plus "tev".
  core.env = {{"TEV_STATE_DIR", std::nullopt}, {"XDG_STATE_HOME", core.root() / "xdg"}};
  ASSERT_TRUE(core.start());
  EXPECT_TRUE(testsupport::exists(core.root() / "xdg/tev/token"));
  core.stop();
  // With XDG_STATE_HOME no longer overridden, the fallback is HOME/.local/state/tev.
  core.env = {{"TEV_STATE_DIR", std::nullopt}};
  ASSERT_TRUE(core.start());
  EXPECT_TRUE(testsupport::exists(core.home + "/.local/state/tev/token"));
  core.stop();
  // With no HOME the fallback is relative to the working directory, not to the root.
  core.env = {{"TEV_STATE_DIR", std::nullopt}, {"HOME", std::nullopt}};
  ASSERT_TRUE(core.start()) << core.err();
  EXPECT_TRUE(testsupport::exists(core.cwd + "/.local/state/tev/token"));
  core.stop();
  // A relative state directory is taken from the working directory at start.
  core.env = {{"TEV_STATE_DIR", "rel/state"}};
  ASSERT_TRUE(core.start());
  EXPECT_TRUE(testsupport::exists(core.cwd + "/rel/state/token"));
  core.stop();
}

TEST(Startup, EmptyTokenFileIsReported) {
  Core core;
  std::filesystem::create_directories(core.state);
  // An existing but empty token file must not stop the start; the core still comes up and only
  // writes something naming the token to stderr.
  testsupport::write_file(core.state + "/token", "");
  ASSERT_TRUE(core.start());
  EXPECT_NE(core.err().find("token"), std::string::npos) << core.err();
  core.stop();
}

TEST(Startup, PortRules) {
  Core core;
  // Each value must be refused: one above 65535, a negative, a bare sign, a trailing space
  // (process values are not trimmed) and a non-number; every one exits with status 1 and the same
  // single line.
  for (const char* bad : {"65536", "-1", "+", "8790 ", "x"}) {
    auto r = run_binary(core, {}, {{"TEV_PORT", bad}});
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_EQ(r.err, "tev-server: TEV_PORT is not a port number\n") << bad;
  }
  // An empty process value falls through to the .env file, whose values are trimmed.
  testsupport::write_file(core.cwd + "/.env", "TEV_PORT= +0 \n");
  // " +0 " trims to "+0", which has a leading sign and value 0 and must still be accepted as a
  // port.
  core.env = {{"TEV_PORT", ""}};
  ASSERT_TRUE(core.start()) << core.err();
  core.stop();
}

TEST(Startup, PortInUse) {
  // The address is zero-initialised, so binding asks the system for a free loopback port, which
  // getsockname then reads back.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const auto port = std::to_string(ntohs(addr.sin_port));
  Core core;
  // The listener is closed only after run_binary returns, so the port stays taken for the whole
  // run of the child.
  auto r = run_binary(core, {"serve"}, {{"TEV_PORT", port}});
  ::close(fd);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tev-server: cannot listen on 127.0.0.1:" + port + ": Address already in use (os error 98)\n");
}

TEST(Startup, FailureTexts) {
  Core core;
  // A plain file named "file" puts a non-directory in the state path, so creating the state
  // directory fails with "Not a directory".
  testsupport::write_file(core.root() / "file", "x");
  auto r = run_binary(core, {}, {{"TEV_STATE_DIR", core.root() / "file/state"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tev-server: cannot create " + (core.root() / "file/state") + ": Not a directory (os error 20)\n");

  // A route log inside a missing directory must fail at start with the open error and exit status
  // 1.
  r = run_binary(core, {}, {{"TEV_SERVER_ROUTE_LOG", core.root() / "missing/route.log"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tev-server: cannot open " + (core.root() / "missing/route.log") +
                       ": No such file or directory (os error 2)\n");
}

}  // namespace
