// The started core leaves the four agent support files in its state directory.
#include "frame/startup.hpp"
#include "support/core.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace {

using testsupport::Core;
using testsupport::read_file;

// The files are read while the core runs, then compared with literal texts built from its port,
// token, state path and the canonical path of the server binary.
TEST(SupportFilesAtStart, WrittenWithTheRunningCoresValues) {
  Core core;
  ASSERT_TRUE(core.start()) << core.err();
  const std::string port = std::to_string(core.port());
  // canonical resolves symlinks and relative parts, so exe matches the absolute path expected in
  // mcp.json and bin/tev.
  const std::string exe = std::filesystem::canonical(TEV_SERVER_BIN).string();
  const char* names[] = {"hook-headers", "hooks.json", "mcp.json", "bin/tev"};
  std::vector<std::string> written;
  for (const char* n : names) written.push_back(read_file(core.state + "/" + n));
  EXPECT_EQ(core.stop(), 0);

  EXPECT_EQ(written[0], "X-Tev-Token: " + core.token() + "\n");
  // Only a substring of hooks.json is fixed: the Stop hook that posts stdin to /api/hook with the
  // header file and ends in "|| true" so the shell command exits 0 even when curl fails.
  EXPECT_NE(written[1].find("\"command\": \"curl -s -m 3 -H 'Content-Type: application/json' -H @'" + core.state +
                            "/hook-headers' --data-binary @- \\\"http://127.0.0.1:" + port +
                            "/api/hook?ev=Stop&ppid=$PPID\\\" || true\""),
            std::string::npos)
      << written[1];
  EXPECT_EQ(written[2], "{\n  \"mcpServers\": {\n    \"tev\": {\n      \"command\": \"" + exe +
                            "\",\n      \"args\": [\n        \"mcp\"\n      ],\n      \"env\": {\n        "
                            "\"TEV_STATE_DIR\": \"" +
                            core.state + "\",\n        \"TEV_PORT\": \"" + port + "\"\n      }\n    }\n  }\n}\n");
  EXPECT_EQ(written[3], "#!/bin/sh\nTEV_STATE_DIR='" + core.state + "' TEV_PORT=" + port + " exec '" + exe +
                            "' \"$@\"\n");

  // Byte for byte what the writer gives for the same values.
  ASSERT_TRUE(startup::write(core.state, core.port(), core.token(), exe));
  for (std::size_t i = 0; i < std::size(names); ++i)
    EXPECT_EQ(read_file(core.state + "/" + names[i]), written[i]) << names[i];
  // bin/tev is left out of this loop and the token file is added; each of the four must be
  // read-write for the owner only.
  for (const char* n : {"hook-headers", "hooks.json", "mcp.json", "token"}) {
    struct stat st {};
    ASSERT_EQ(::stat((core.state + "/" + n).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << n;
  }
}

}  // namespace
