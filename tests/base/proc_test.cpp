/*
 * Exercises the child-process helpers. run feeds input and captures stdout, stderr and the exit
 * code, and it resolves programs on the child's PATH and applies environment and cwd changes. It
 * also kills the process group on timeout and starts children with only standard descriptors and
 * default signals. kill_pid, kill_group and alive are checked on non-positive pids, and spawn,
 * zombie and alive on an unreaped child.
 */
#include "base/proc.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

TEST(Proc, CapturesOutputStatusAndInput) {
  auto r = proc::run({"/bin/sh", "-c", "cat; echo err >&2; exit 3"}, {.input = "hello"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "hello");
  EXPECT_EQ(r->err, "err\n");
  ASSERT_TRUE(r->code);
  EXPECT_EQ(*r->code, 3);
}

TEST(Proc, ProgramsAreFoundOnTheChildsPath) {
  proc::RunOptions o;
  o.env.set("PATH", "/usr/bin:/bin");
  auto r = proc::run({"echo", "a b"}, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "a b\n");
  auto missing = proc::run({"no-such-program-tev"});
  ASSERT_FALSE(missing);
  // A program not found on the path makes run itself fail with ENOENT instead of returning a
  // result with an exit code.
  EXPECT_EQ(missing.error(), ENOENT);
}

TEST(Proc, EnvironmentChangesAndWorkingDirectory) {
  proc::RunOptions o;
  o.cwd = "/tmp";
  // set and remove chain, and with HOME removed the shell's ${HOME-unset} expands to its default.
  o.env.set("TEV_TEST_A", "1").remove("HOME");
  auto r = proc::run({"/bin/sh", "-c", "echo \"$TEV_TEST_A ${HOME-unset} $(pwd)\""}, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "1 unset /tmp\n");
}

TEST(Proc, TimeLimitKillsTheWholeGroup) {
  auto start = std::chrono::steady_clock::now();
  // The grandchild would keep the output pipe open for a minute if it survived.
  auto r = proc::run({"/bin/sh", "-c", "sleep 60 & sleep 60"}, {.timeout = std::chrono::milliseconds(200)});
  ASSERT_TRUE(r);
  // A timed-out run has no exit code; the ten-second bound below holds only if the whole group was
  // signalled.
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->code);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(Proc, ChildrenGetOnlyStandardDescriptorsAndDefaultSignals) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);  // deliberately not close-on-exec
  ::signal(SIGPIPE, SIG_IGN);
  // The inheritable pipe and the ignored SIGPIPE set up just above are what the child must not
  // see; the pipe stays open until run returns.
  auto r = proc::run({"/bin/sh", "-c", "ls /proc/self/fd | wc -l; grep SigIgn /proc/self/status"});
  ::close(p[0]);
  ::close(p[1]);
  ASSERT_TRUE(r);
  // 0, 1, 2 and the descriptor ls itself opens on /proc/self/fd.
  EXPECT_EQ(r->out.substr(0, r->out.find('\n')), "4");
  // SIGPIPE, ignored here, is back to its default in the child.
  auto pos = r->out.find("SigIgn:\t");
  ASSERT_NE(pos, std::string::npos);
  // SigIgn is a hexadecimal mask in which signal n is bit n-1, so the 16 digits after the tab are
  // parsed in base 16.
  unsigned long long ignored = std::stoull(r->out.substr(pos + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << r->out;
}

TEST(Proc, KillRefusesNonPositivePids) {
  EXPECT_FALSE(proc::kill_pid(0, SIGTERM));
  EXPECT_FALSE(proc::kill_pid(-1, SIGTERM));
  EXPECT_FALSE(proc::kill_group(0, SIGTERM));
  EXPECT_TRUE(proc::alive(::getpid()));
  EXPECT_FALSE(proc::alive(0));
  EXPECT_FALSE(proc::alive(-1));
}

TEST(Proc, AnUnreapedChildCountsAsDead) {
  auto pid = proc::spawn({"/bin/sh", "-c", "exit 0"}, {});
  ASSERT_TRUE(pid);
  // Not reaped: signal 0 still succeeds on the zombie.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // Poll until the exited child shows as a zombie. The 15-second limit makes a slow machine fail
  // the test instead of hanging it.
  while (!proc::zombie(*pid) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(proc::zombie(*pid));
  EXPECT_EQ(::kill(*pid, 0), 0);
  EXPECT_FALSE(proc::alive(*pid));
  int st = 0;
  ::waitpid(*pid, &st, 0);
  // Once waitpid has reaped the child, alive still reports false.
  EXPECT_FALSE(proc::alive(*pid));
}

}  // namespace
