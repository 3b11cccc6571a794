// Start-up of the index: the process-wide path, connection and session namer are set once,
// so every case runs in a fresh child process.
#include "housekeeping/session_names.hpp"
#include "transcripts/index_db.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Makes a unique empty folder under the system temp directory. mkdtemp replaces the trailing
// XXXXXX inside the string's own buffer and creates the folder; if it fails, the child aborts, so
// EXPECT_EXIT sees a non-zero ending.
std::string fresh_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tev-open-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// Prints the label of a failed check to stderr and returns the result, so checks chain with &= and
// every failure is reported, not only the first.
bool check(bool ok, const char* what) {
  if (!ok) std::fprintf(stderr, "check failed: %s\n", what);
  return ok;
}

// Ends the child process. The temp tree is removed through the error_code overload, so a failed
// removal cannot throw. stderr is flushed so the parent can read it, and _Exit skips atexit
// handlers and static destructors. The exit code is 0 only if every check passed.
[[noreturn]] void finish(bool ok, const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::fflush(stderr);
  std::_Exit(ok ? 0 : 1);
}

class IndexOpen : public ::testing::Test {
 protected:
  // The threadsafe style runs each death test in a freshly started copy of the test binary, so the
  // once-only state that open sets starts empty in every child.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

}  // namespace

// Expects a second open to be ignored: the path, the database file and the session namer all stay
// with the first folder, and that folder's names file is read. The file is also expected on disk
// with mode 0600 and writable through the locked handle.
TEST_F(IndexOpen, TheFirstStateDirectoryWins) {
  EXPECT_EXIT(
      {
        std::string root = fresh_dir();
        std::filesystem::create_directories(root + "/one");
        std::filesystem::create_directories(root + "/two");
        std::ofstream(root + "/one/session-names.json") << R"({"s1":{"name":"Kept","tries":1}})";
        ::unsetenv("TEV_VIEW_ONLY");
        ::unsetenv("TEV_NAME_SESSIONS");
        index_db::open(root + "/one");
        index_db::open(root + "/two");
        bool ok = check(index_db::PATH.get() == root + "/one/tev.sqlite.core", "path");
        ok &= check(std::filesystem::exists(root + "/one/tev.sqlite.core"), "file made");
        ok &= check(!std::filesystem::exists(root + "/two/tev.sqlite.core"), "second file");
        auto* namer = session_names::get();
        ok &= check(namer && namer->path == root + "/one/session-names.json", "namer path");
        ok &= check(namer && namer->queue.names["s1"]["name"] == "Kept", "names read");
        {
          auto db = index_db::DB.lock();
          ok &= check(!db->in_memory(), "on file");
          ok &= check(db->exec("insert into dirs values ('n', '/w')"), "usable");
        }
        struct stat st{};
        ok &= check(::stat((root + "/one/tev.sqlite.core").c_str(), &st) == 0 && (st.st_mode & 0777) == 0600, "0600");
        finish(ok, root);
      },
      ::testing::ExitedWithCode(0), "");
}

// An unterminated JSON array in the names file must still give a namer, holding an empty object of
// names.
TEST_F(IndexOpen, BrokenNamesFileGivesNoNames) {
  EXPECT_EXIT(
      {
        std::string root = fresh_dir();
        std::ofstream(root + "/session-names.json") << "[1,2";
        index_db::open(root);
        auto* namer = session_names::get();
        bool ok = check(namer && namer->queue.names.is_object() && namer->queue.names.empty(), "empty names");
        finish(ok, root);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(IndexOpen, NamingSettings) {
  struct Case {
    const char* setting;  // TEV_NAME_SESSIONS, nullptr: unset
    const char* view_only;
    bool claude_on_path;
    bool on;
  };
  // By these rows, only the exact text "false" turns naming off; "False" and "0" leave it on. Any
  // TEV_VIEW_ONLY turns naming off, even beside "true". Naming stays on when no claude is on PATH.
  const Case cases[] = {
      {nullptr, nullptr, false, true}, {"False", nullptr, true, true}, {"0", nullptr, true, true},
      {"false", nullptr, true, false}, {nullptr, "1", true, false},    {"true", "1", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          std::string root = fresh_dir();
          std::filesystem::create_directories(root + "/bin");
          if (c.claude_on_path) {
            // A stub script marked executable, so the PATH search finds it; PATH is then set to
            // hold only this bin folder.
            std::ofstream(root + "/bin/claude") << "#!/bin/sh\n";
            ::chmod((root + "/bin/claude").c_str(), 0755);
          }
          ::setenv("PATH", (root + "/bin").c_str(), 1);
          if (c.setting)
            ::setenv("TEV_NAME_SESSIONS", c.setting, 1);
          else
            ::unsetenv("TEV_NAME_SESSIONS");
          if (c.view_only)
            ::setenv("TEV_VIEW_ONLY", c.view_only, 1);
          else
            ::unsetenv("TEV_VIEW_ONLY");
          index_db::open(root);
          auto* namer = session_names::get();
          bool ok = check(namer != nullptr, "namer");
          ok &= check(namer && namer->haiku.has_value() == c.on, "naming on/off");
          if (ok && c.on) {
            // A found command is expected as its full path, otherwise as the bare name claude.
            ok &= check(namer->haiku->command == (c.claude_on_path ? root + "/bin/claude" : "claude"), "command");
            ok &= check(namer->haiku->cwd == root, "cwd");
            ok &= check(namer->haiku->limit == std::chrono::seconds(60), "limit");
          }
          finish(ok, root);
        },
        ::testing::ExitedWithCode(0), "")
        << (c.setting ? c.setting : "(unset)") << " " << (c.view_only ? c.view_only : "-");
  }
}

// A folder in place of the database file makes opening fail. The index is expected to fall back to
// an in-memory database that still accepts inserts.
TEST_F(IndexOpen, UnopenableFileKeepsTheIndexInMemory) {
  // The regex is anchored at both ends, so any other stderr output, including a message from
  // check, also fails the case.
  EXPECT_EXIT(
      {
        std::string root = fresh_dir();
        std::filesystem::create_directories(root + "/tev.sqlite.core");
        index_db::open(root);
        bool ok;
        {
          auto db = index_db::DB.lock();
          ok = check(db->in_memory(), "in memory");
          ok &= check(db->exec("insert into dirs values ('n', '/w')"), "usable");
        }
        finish(ok, root);
      },
      ::testing::ExitedWithCode(0), "^tev-server: index .*/tev.sqlite.core: unable to open database file; kept in memory\n$");
}
