/*
 * Checks cli::load_token against a temporary state directory. The first call creates a random
 * 32-character token file with mode 0600, and later calls read that file back trimmed. Failures
 * name the path and the OS or UTF-8 cause. Forked processes racing to create the token all end up
 * with the same one.
 */
#include "cli/cli.hpp"

#include "support/tmp.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

namespace {

TEST(Token, CreatedOnceAndKept) {
  testsupport::TempDir dir;
  auto first = cli::load_token(dir.path());
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(std::regex_match(*first, std::regex("[A-Za-z0-9_-]{32}")));
  // The file holds the token plus a line feed; load_token returns it without the line feed.
  EXPECT_EQ(testsupport::read_file(dir / "token"), *first + "\n");
  struct stat st;
  ASSERT_EQ(::stat((dir / "token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The second call reads the existing file instead of making a new token, so both results are
  // equal.
  EXPECT_EQ(cli::load_token(dir.path()), first);
}

TEST(Token, ReadAsWrittenByHand) {
  testsupport::TempDir dir;
  testsupport::write_file(dir / "token", "  abc \n");
  // Spaces and the line feed around the stored text are trimmed when it is read.
  EXPECT_EQ(cli::load_token(dir.path()), "abc");
  testsupport::write_file(dir / "token", "");
  // An empty file yields an empty token and is not replaced by a fresh one.
  EXPECT_EQ(cli::load_token(dir.path()), "");
  EXPECT_EQ(testsupport::read_file(dir / "token"), "");
}

TEST(Token, MissingStateDirectory) {
  testsupport::TempDir dir;
  // No directory is created for the token, so a missing directory makes the file creation fail
  // with OS error 2.
  auto r = cli::load_token(dir / "missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot create " + (dir / "missing/token") + ": No such file or directory (os error 2)");
}

TEST(Token, InvalidUtf8) {
  testsupport::TempDir dir;
  testsupport::write_file(dir / "token", "\xff");
  auto r = cli::load_token(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot read " + (dir / "token") + ": stream did not contain valid UTF-8");
}

TEST(Token, RacingProcessesAgree) {
  testsupport::TempDir dir;
  constexpr int N = 8;
  int fds[N][2];
  pid_t pids[N];
  for (int i = 0; i < N; ++i) {
    ASSERT_EQ(::pipe(fds[i]), 0);
    pids[i] = ::fork();
    // Each child writes its token, or "error", to its own pipe and leaves with _exit, so it runs
    // no exit handlers inherited from the test process.
    if (pids[i] == 0) {
      auto t = cli::load_token(dir.path());
      std::string s = t ? *t : "error";
      (void)!::write(fds[i][1], s.data(), s.size());
      ::_exit(0);
    }
    ::close(fds[i][1]);
  }
  std::string seen;
  for (int i = 0; i < N; ++i) {
    char buf[64];
    ssize_t n = ::read(fds[i][0], buf, sizeof buf);
    ::close(fds[i][0]);
    ::waitpid(pids[i], nullptr, 0);
    // A failed or empty read gives an empty string, which then fails the size check.
    std::string got(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    EXPECT_EQ(got.size(), 32u);
    if (i == 0) seen = got;
    EXPECT_EQ(got, seen);
  }
  // Every child matched the first one and the file, so exactly one token was created.
  EXPECT_EQ(testsupport::read_file(dir / "token"), seen + "\n");
}

}  // namespace
