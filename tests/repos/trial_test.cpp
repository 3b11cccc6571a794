// The version-trial state shown by the live overview: the installed Claude Code version
// from the file a `claude` link names or from `--version`, the newest recorded run of that
// version and the lock of a failed one.
#include "housekeeping/claude_account.hpp"
#include "repos/other_api.hpp"

#include "support/tmp.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace {

using testsupport::write_file;
using Json = nlohmann::ordered_json;

// Each test runs with PATH set to its own bin folder, so the only claude found is the link the
// test makes.
class Trial : public testing::Test {
 protected:
  testsupport::TempDir t;
  std::string state = t / "state";
  std::string bin = t / "bin";
  std::string saved_path;

  void SetUp() override {
    // Falls back to /usr/bin:/bin when PATH is unset, so TearDown always has something to restore.
    saved_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    std::filesystem::create_directories(state);
    std::filesystem::create_directories(bin);
    ::setenv("PATH", bin.c_str(), 1);
    // The account store is opened on the state folder before any status is read.
    claude_account::open(state);
  }
  void TearDown() override { ::setenv("PATH", saved_path.c_str(), 1); }

  // A program that prints `out` and notes that it ran.
  std::string script(const std::string& name, const std::string& out) const {
    // The script touches the ran file before printing, so a test can tell whether it was run;
    // chmod makes it runnable through the link.
    const std::string path = t / name;
    write_file(path, "#!/bin/sh\n: > '" + t / "ran" + "'\nprintf '%s\\n' '" + out + "'\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // The old link is removed first, since create_symlink fails when the name already exists.
  void link_claude(const std::string& target) const {
    std::filesystem::remove(bin + "/claude");
    std::filesystem::create_symlink(target, bin + "/claude");
  }
  std::string version() const { return other_api::trial_status(state)["version"]; }
};

TEST_F(Trial, InstalledVersion) {
  // A link to a file named after its version is read without running anything.
  std::filesystem::create_directories(t / "versions");
  // The target's file name 2.1.3 is taken as the version, and the 9.9.9 the script would print is
  // never used.
  link_claude(script("versions/2.1.3", "9.9.9"));
  EXPECT_EQ(version(), "2.1.3");
  EXPECT_FALSE(testsupport::exists(t / "ran"));

  // Otherwise the version is read from what the program prints, with a leading v dropped; a
  // two-part version or no output gives empty.
  struct Case {
    const char* out;
    const char* want;
  } cases[] = {
      {"2.0.14 (Claude Code)", "2.0.14"},
      {"1.2.3-beta.4+build", "1.2.3-beta.4"},
      {"v10.20.30+x_y.z tail", "10.20.30+x_y.z"},
      {"Claude Code 2.1", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    link_claude(script("claude", c.out));
    EXPECT_EQ(version(), c.want) << c.out;
  }
  // The script named claude, which is not a version, was run.
  EXPECT_TRUE(testsupport::exists(t / "ran"));

  std::filesystem::remove(bin + "/claude");
  EXPECT_EQ(version(), "") << "no claude at all";
}

// Only a JSON array in version-trial.json counts as history, and tested is the last entry for the
// installed version. A run whose ok is 1 gives no lock even with a failed step. In a failing run,
// a step counts when its ok is false or 0 and its name is a string. stream_text and stream_open
// are left out, so a run where only they failed has no lock.
TEST_F(Trial, TestedRunAndLock) {
  link_claude(script("claude", "2.1.0 (Claude Code)"));
  struct Case {
    const char* name;
    const char* history;  // version-trial.json, or nullptr for none
    const char* want;     // the status without "version"
  } cases[] = {
      {"no file", nullptr, R"({"tested":null,"running":null,"lock":null})"},
      {"not an array", R"({"version":"2.1.0","ok":false})", R"({"tested":null,"running":null,"lock":null})"},
      {"not JSON", "[", R"({"tested":null,"running":null,"lock":null})"},
      {"other version only", R"([{"version":"2.0.0","ok":false,"steps":[{"step":"allow","ok":false}]}])",
       R"({"tested":null,"running":null,"lock":null})"},
      {"newest run of the version wins",
       R"([{"version":"2.1.0","ok":true,"by":"manual"},{"version":"2.0.0","ok":true},
           {"version":"2.1.0","ok":false,"steps":[{"step":"open","ok":true},{"step":"allow","ok":false,"why":"x"},
           {"step":"stream_text","ok":false},{"step":7,"ok":false},{"ok":false},{"step":"send","ok":0}]}])",
       R"({"tested":{"version":"2.1.0","ok":false,"steps":[{"step":"open","ok":true},{"step":"allow","ok":false,"why":"x"},{"step":"stream_text","ok":false},{"step":7,"ok":false},{"ok":false},{"step":"send","ok":0}]},"running":null,"lock":{"version":"2.1.0","failed":["allow","send"]}})"},
      {"only streaming steps failed",
       R"([{"version":"2.1.0","ok":false,"steps":[{"step":"stream_open","ok":false}]}])",
       R"({"tested":{"version":"2.1.0","ok":false,"steps":[{"step":"stream_open","ok":false}]},"running":null,"lock":null})"},
      {"failed without steps", R"([{"version":"2.1.0","ok":""}])",
       R"({"tested":{"version":"2.1.0","ok":""},"running":null,"lock":null})"},
      {"passed", R"([{"version":"2.1.0","ok":1,"steps":[{"step":"allow","ok":false}]}])",
       R"({"tested":{"version":"2.1.0","ok":1,"steps":[{"step":"allow","ok":false}]},"running":null,"lock":null})"},
  };
  for (const auto& c : cases) {
    // Each case starts with no history file and writes one only if given.
    std::filesystem::remove(state + "/version-trial.json");
    if (c.history) write_file(state + "/version-trial.json", c.history);
    json::Value status = other_api::trial_status(state);
    EXPECT_EQ(status["version"], "2.1.0") << c.name;
    status.erase("version");
    EXPECT_EQ(json::compact(status), c.want) << c.name;
  }
}

TEST_F(Trial, NoVersionNoTestedRun) {
  // No claude is on PATH here, so the version is empty, and an entry with an empty version is not
  // taken as its run.
  write_file(state + "/version-trial.json", R"([{"version":"","ok":false,"steps":[{"step":"allow","ok":false}]}])");
  EXPECT_EQ(json::compact(other_api::trial_status(state)),
            R"({"version":"","tested":null,"running":null,"lock":null})");
}

}  // namespace
