// Stream files, the runner's reading of the output file, and agent process discovery with
// real processes (ps and lsof).
#include "engine/streams.hpp"

#include "base/proc.hpp"
#include "kinds/vono.hpp"
#include "support/fakes.hpp"
#include "support/tmp.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace {

using json::Value;
using testsupport::Fakes;
using testsupport::StreamProc;
using testsupport::TempDir;
using namespace std::chrono_literals;

// Session id used to build stream paths and command lines; kOther is a second id that must never
// be taken for kSid.
const std::string kSid = "0b7c3f1e-5d2a-4c8b-9e6f-1a2b3c4d5e6f";
const std::string kOther = "11111111-2222-4333-8444-555555555555";

// Processes started by a test, killed and reaped by pid when it ends.
struct Procs {
  // Tests that spawn with their own options push pids here directly, so those processes are killed
  // and reaped too.
  std::vector<pid_t> pids;
  pid_t start(const std::vector<std::string>& argv) {
    auto pid = proc::spawn(argv, {});
    EXPECT_TRUE(pid);
    // A failed spawn records nothing and returns -1, so the destructor never signals or waits on
    // -1.
    if (!pid) return -1;
    pids.push_back(*pid);
    return *pid;
  }
  ~Procs() {
    for (pid_t p : pids) {
      // Killing the group as well as the pid also ends descendants such as the shell and sleep
      // under the SnapshotChildren agent; waitpid then reaps the direct child so no zombie is
      // left.
      proc::kill_group(p, SIGKILL);
      proc::kill_pid(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
  }
};

// A pid whose process has ended and been reaped.
pid_t dead_pid() {
  // The shell exits at once and is reaped before the pid is returned, so a runner given this pid
  // sees no live process.
  auto pid = proc::spawn({"/bin/sh", "-c", "exit 0"}, {});
  EXPECT_TRUE(pid);
  ::waitpid(*pid, nullptr, 0);
  return *pid;
}

TEST(StreamFiles, PathsIdsAndCleanup) {
  TempDir dir;
  // Each stream file sits under <dir>/stream/ and is named after the session id with its own
  // extension.
  auto p = streams::stream_paths(dir.path(), kSid);
  EXPECT_EQ(p.fifo, dir / ("stream/" + kSid + ".fifo"));
  EXPECT_EQ(p.out, dir / ("stream/" + kSid + ".out"));
  EXPECT_EQ(p.err, dir / ("stream/" + kSid + ".err"));
  // Only an .out path maps to a .children file; any other extension comes back unchanged.
  EXPECT_EQ(streams::child_file("/s/a.out"), "/s/a.children");
  EXPECT_EQ(streams::child_file("/s/a.err"), "/s/a.err");

  // With no stream directory yet, the result is an empty list rather than an error.
  EXPECT_TRUE(streams::stream_files(dir.path()).empty());
  std::filesystem::create_directories(dir / "stream");
  for (const char* name : {"a.fifo", "a.out", "b.err", "c.children", ".out", ".fifo", "d.txt"})
    testsupport::write_file(dir / ("stream/" + std::string(name)), "");
  // a.fifo and a.out give one id "a", b.err gives "b"; .children and .txt files are not stream
  // files, and the names with an empty stem give no id.
  auto ids = streams::stream_files(dir.path());
  // Sorted so that only the set of ids is compared, not the order stream_files returns them in.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));

  // Removing a's files leaves c.children in place, so cleanup touches only the files of the id it
  // is given.
  streams::cleanup(streams::stream_paths(dir.path(), "a"));
  EXPECT_FALSE(testsupport::exists(dir / "stream/a.out"));
  EXPECT_FALSE(testsupport::exists(dir / "stream/a.fifo"));
  EXPECT_TRUE(testsupport::exists(dir / "stream/c.children"));
}

streams::Run runner(const TempDir& dir, std::uint64_t offset = 0) {
  std::filesystem::create_directories(dir / "stream");
  // The test's own pid is passed, so the runner's liveness checks find a running process; offset
  // is where reading of the .out file starts.
  return streams::Run(kSid, ::getpid(), streams::stream_paths(dir.path(), kSid), offset, streams::Agent::claude(), false);
}

TEST(Runner, ReadsCompleteLinesOnly) {
  TempDir dir;
  auto run = runner(dir);
  // A missing output file reads as no lines, not as a failure.
  EXPECT_TRUE(run.read_lines().empty());  // no file yet
  // Blank and whitespace-only lines are dropped, and the trailing {"c": has no newline, so it is
  // held back.
  testsupport::write_file(run.paths.out, "{\"a\":1}\n\n  \n{\"b\":2}\n{\"c\":");
  EXPECT_EQ(run.read_lines(), (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}"}));
  // The offset stops just past the last newline: 8 + 1 + 3 + 8 = 20 bytes, so the partial line is
  // read again next time.
  EXPECT_EQ(run.offset, std::string("{\"a\":1}\n\n  \n{\"b\":2}\n").size());
  EXPECT_TRUE(run.read_lines().empty());
  testsupport::write_file(run.paths.out, "{\"a\":1}\n\n  \n{\"b\":2}\n{\"c\":3}\n");
  // Reading resumes at byte 20, so only the now-complete third line comes back and the offset
  // moves to 28.
  EXPECT_EQ(run.read_lines(), (std::vector<std::string>{"{\"c\":3}"}));
  // A file that became shorter is read again from its start.
  testsupport::write_file(run.paths.out, "{\"d\":4}\n");
  // The new file is 8 bytes, shorter than the offset of 28, so reading restarts at 0 and returns
  // its one line.
  EXPECT_EQ(run.read_lines(), (std::vector<std::string>{"{\"d\":4}"}));
  // Invalid UTF-8 is replaced, not dropped.
  testsupport::write_file(run.paths.out, "{\"d\":4}\n{\"e\":\"\xff\"}\n");
  // The offset is 8 after the last read, so only the second line is returned, with the byte 0xFF
  // replaced by U+FFFD (EF BF BD).
  EXPECT_EQ(run.read_lines(), (std::vector<std::string>{"{\"e\":\"\xEF\xBF\xBD\"}"}));
}

TEST(Runner, PumpFeedsParsedLinesAndRepairsLoneSurrogates) {
  TempDir dir;
  auto run = runner(dir);
  testsupport::write_file(
      run.paths.out,
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"a\ud800b"}}})"
      "\nnot json\n"
      R"({"type":"stream_event","event":{"type":"content_block_stop"}})"
      "\n");
  // Three lines give two updates: the line that is not JSON yields none, the delta yields text and
  // content_block_stop yields the final marker.
  auto updates = run.pump();
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].text->text, "a\xEF\xBF\xBD" "b");
  EXPECT_TRUE(updates[1].text->final);
}

TEST(Runner, ALongStretchIsReadInBoundedChunks) {
  TempDir dir;
  auto run = runner(dir);
  const std::string line(999, 'x');
  std::string all;
  // Lines are 1000 bytes each (999 x's plus a newline), so count lines fill about three chunks
  // with 10000 bytes to spare, which needs at least four reads.
  const std::size_t count = 3 * streams::READ_CHUNK / 1000 + 10;
  for (std::size_t i = 0; i < count; ++i) all += line + "\n";
  // One line longer than a chunk still comes whole.
  const std::string huge(streams::READ_CHUNK + 5000, 'y');
  // "tail" has no newline, so it is never returned and its 4 bytes stay past the final offset.
  all += huge + "\n" + "tail";
  testsupport::write_file(run.paths.out, all);
  std::size_t lines = 0, reads = 0;
  bool saw_huge = false;
  for (;;) {
    auto got = run.read_lines();
    if (got.empty()) break;
    ++reads;
    std::size_t bytes = 0;
    for (const auto& l : got) {
      bytes += l.size() + 1;
      saw_huge = saw_huge || l == huge;
    }
    // A single read may go past a chunk only by the one line that overruns it, here the huge line
    // plus its newline.
    EXPECT_LE(bytes, streams::READ_CHUNK + huge.size() + 1);
    lines += got.size();
    // behind stays set while unread bytes remain after a read; the loop stops once the runner has
    // caught up.
    if (!run.behind) break;
  }
  // Every full line counts once, plus the huge one; the unterminated tail does not count.
  EXPECT_EQ(lines, count + 1);
  EXPECT_TRUE(saw_huge);
  EXPECT_GE(reads, 4u);
  EXPECT_FALSE(run.behind);
  // The offset ends just before the 4 unterminated bytes of "tail".
  EXPECT_EQ(run.offset, all.size() - 4);
}

TEST(Runner, WritesToTheFifoOrQueues) {
  TempDir dir;
  auto run = runner(dir);
  // No FIFO: the line waits; the process (this one) exists.
  EXPECT_TRUE(run.write(Value{{"n", 1}}));
  EXPECT_EQ(run.queue.size(), 1u);
  ASSERT_EQ(::mkfifo(run.paths.fifo.c_str(), 0600), 0);
  // O_NONBLOCK lets this open return without a writer; once a reader holds the FIFO open, the
  // runner can deliver to it.
  int reader = ::open(run.paths.fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // The first line is still queued, so this one goes behind it and order is kept.
  EXPECT_TRUE(run.write(Value{{"n", 2}}));  // queued behind the first
  // Pumping flushes the queue in order, each value as compact JSON followed by a newline.
  run.pump();
  EXPECT_TRUE(run.queue.empty());
  char buf[64] = {};
  ssize_t n = ::read(reader, buf, sizeof buf);
  ::close(reader);
  // Both lines arrive in one read, in the order they were written.
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "{\"n\":1}\n{\"n\":2}\n");
  run.pid = dead_pid();
  // With the reader closed and the pid naming a reaped process, write reports failure.
  EXPECT_FALSE(run.write(Value{{"n", 3}}));  // no reader, process gone
}

TEST(ProcessTable, ParseTree) {
  const std::string text =
      "    1     0 Thu Dec 10 15:11:15 2026\n"
      "  42     1 Thu Dec 10 15:11:16 2026  \r\n"
      "junk line\n"
      "99999999999999999999 7 Thu Dec 10 15:11:17 2026\n";
  // Each row is pid, ppid and the rest as the start time; leading spaces, trailing spaces and \r
  // are trimmed, and a line without two numbers gives no row.
  auto rows = streams::parse_tree(text);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].pid, 1);
  EXPECT_EQ(rows[0].start, "Thu Dec 10 15:11:15 2026");
  EXPECT_EQ(rows[1].ppid, 1);
  EXPECT_EQ(rows[1].start, "Thu Dec 10 15:11:16 2026");
  // A pid too large to read keeps its row with pid -1 rather than being dropped.
  EXPECT_EQ(rows[2].pid, -1);
}

TEST(ProcessTable, OwnProcsAndTerminalCandidates) {
  const std::string marker = "/st/hooks.json";
  const std::string text =
      "  10 /x/claude --settings /st/hooks.json --session-id S1 -p --input-format stream-json\n"
      "  11 /x/claude --settings /other/hooks.json --session-id S2 --input-format stream-json\n"
      "  12 claude --settings /st/hooks.json --resume S3 --input-format stream-json\r\n"
      "  13 claude --settings /st/hooks.json --input-format stream-json\n"
      "  +14 claude --settings /st/hooks.json --session-id S4 --input-format text\n"
      "  x15 claude --settings /st/hooks.json --session-id S5 --input-format stream-json\n"
      "  16 /usr/bin/node /usr/local/bin/claude --resume S6\n"
      "  17 node other.js claude\n"
      "  18 /opt/claude\n"
      "  -19 claude\n";
  auto own = streams::own_procs_in(text, marker);
  // 10 gives its id from --session-id, 12 from --resume, 13 carries neither and gets an empty id;
  // 11 has another settings path, +14 uses text input and x15 has no readable pid.
  std::vector<std::pair<std::int32_t, std::string>> want{{10, "S1"}, {12, "S3"}, {13, ""}};
  EXPECT_EQ(own, want);
  // Claude Code processes without the marker: started by hand or in a terminal.
  EXPECT_EQ(streams::terminal_candidates(text, marker), (std::vector<std::int32_t>{11, 16, 18, -19}));
  // With an empty marker no line counts as marked, so 10 to 14 join the list, +14 read as 14,
  // while the x15 line still never appears.
  EXPECT_EQ(streams::terminal_candidates(text, ""), (std::vector<std::int32_t>{10, 11, 12, 13, 14, 16, 18, -19}));
}

TEST(ProcessTable, KillChildrenOnlyKillsRecordedProcessesWithTheirStartTime) {
  TempDir dir;
  Procs procs;
  pid_t a = procs.start({"sleep", "60"});
  pid_t b = procs.start({"sleep", "60"});
  std::string ps;
  // Polled until both sleeps show up in one ps listing, which is kept so start times are compared
  // against that same snapshot.
  ASSERT_TRUE(testsupport::wait_until([&] {
    ps = streams::ps_tree();
    int found = 0;
    for (const auto& r : streams::parse_tree(ps)) found += (r.pid == a || r.pid == b);
    return found == 2;
  }));
  std::string start_a;
  for (const auto& r : streams::parse_tree(ps))
    if (r.pid == a) start_a = r.start;
  // a with its true start time, b with a start time it never had, pids 0 and -3, a again as
  // 5.0-style number and without a start, and a bare number: only one kill is counted.
  const std::string list = R"([{"pid":)" + std::to_string(a) + R"(,"start":")" + start_a + R"("},)" +
                           R"({"pid":)" + std::to_string(b) + R"(,"start":"Mon Jan  1 00:00:00 2001"},)" +
                           R"({"pid":0,"start":"x"},{"pid":-3,"start":"x"},{"pid":)" + std::to_string(a) +
                           R"(.0,"start":")" + start_a + R"("},{"pid":)" + std::to_string(a) + "}, 5]";
  const std::string path = dir / "s.children";
  testsupport::write_file(path, list);
  // The ps text is passed in, and the file is deleted once it has been read and used.
  EXPECT_EQ(streams::kill_children(path, ps), 1u);
  EXPECT_FALSE(testsupport::exists(path));
  ASSERT_TRUE(testsupport::wait_until([&] { return !proc::alive(a); }));
  // b's recorded start time does not match the live process holding that pid, so that process is
  // spared.
  EXPECT_TRUE(proc::alive(b));  // its pid would belong to another process now

  // Only a legacy ".con" file: read, used and removed.
  pid_t c = procs.start({"sleep", "60"});
  // The .con file is written inside the poll so it records c's start time from the very listing
  // that shows c.
  ASSERT_TRUE(testsupport::wait_until([&] {
    for (const auto& r : streams::parse_tree(streams::ps_tree()))
      if (r.pid == c) {
        testsupport::write_file(dir / "l.con", R"([{"pid":)" + std::to_string(c) + R"(,"start":")" + r.start + "\"}]");
        return true;
      }
    return false;
  }));
  // Asked for l.children, which does not exist, it falls back to l.con; no snapshot is passed, yet
  // c's start time still matches.
  EXPECT_EQ(streams::kill_children(dir / "l.children", std::nullopt), 1u);
  EXPECT_FALSE(testsupport::exists(dir / "l.con"));

  // Not an array, or not JSON: nothing is killed and the file stays.
  for (const char* bad : {R"({"pid":1})", "nope"}) {
    testsupport::write_file(path, bad);
    // A JSON object or text that is not JSON kills nothing and leaves the file for later.
    EXPECT_EQ(streams::kill_children(path, ps), 0u) << bad;
    EXPECT_TRUE(testsupport::exists(path)) << bad;
  }
  // A missing file counts as zero kills.
  EXPECT_EQ(streams::kill_children(dir / "missing.children", ps), 0u);
}

TEST(ProcessTable, SnapshotChildrenListsTheTreeAndSkipsAnUnchangedOne) {
  TempDir dir;
  Procs procs;
  // agent -> shell -> tool
  pid_t agent = procs.start({"/bin/sh", "-c", "/bin/sh -c 'sleep 60; :' & wait"});
  std::filesystem::create_directories(dir / "stream");
  streams::Run run(kSid, agent, streams::stream_paths(dir.path(), kSid), 0,
                   streams::Agent::vono(vono::VonoSession::make(kSid, {})), true);
  const std::string file = streams::child_file(run.paths.out);
  // Repeated until the descendants of run.pid, written to the .children file as pid and start
  // pairs, number two.
  ASSERT_TRUE(testsupport::wait_until([&] {
    run.snapshot_children(streams::ps_tree());
    auto v = json::parse(testsupport::read_file(file));
    return v && v->size() == 2;
  }));
  auto list = *json::parse(testsupport::read_file(file));
  auto rows = streams::parse_tree(streams::ps_tree());
  auto parent_of = [&](std::int64_t pid) {
    for (const auto& r : rows)
      if (r.pid == pid) return r.ppid;
    return std::int64_t{-2};
  };
  // Entries are listed parent before child: the shell first, then the tool under it.
  const std::int64_t shell = list[0]["pid"].get<std::int64_t>();
  const std::int64_t tool = list[1]["pid"].get<std::int64_t>();
  EXPECT_EQ(parent_of(shell), agent);
  EXPECT_EQ(parent_of(tool), shell);
  EXPECT_TRUE(list[0]["start"].is_string());
  // run.children keeps the compact JSON last written, which is what later snapshots compare
  // against.
  EXPECT_EQ(json::compact(list), run.children);

  // Unchanged: the file is not written again.
  testsupport::write_file(file, "untouched");
  // The tree is unchanged against run.children, so the file is not rewritten even though its
  // contents now differ.
  run.snapshot_children(streams::ps_tree());
  EXPECT_EQ(testsupport::read_file(file), "untouched");

  // A dead agent: nothing is recorded.
  run.pid = dead_pid();
  // Cleared so the comparison with the last snapshot cannot be what stops the write.
  run.children.clear();
  run.snapshot_children(streams::ps_tree());
  EXPECT_EQ(testsupport::read_file(file), "untouched");
}

class Discovery : public testing::Test {
 protected:
  TempDir tmp;
  // home is the working directory and HOME of spawned fakes; hooks is the settings path that marks
  // processes of this state directory.
  std::string home = tmp / "home";
  std::string state = tmp / "state";
  std::string hooks = state + "/hooks.json";
  Fakes fakes{home, tmp / "fakebin"};

  void SetUp() override {
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(state + "/stream");
  }

  std::unique_ptr<StreamProc> claude(const std::string& sid, const std::string& settings) {
    auto sp = std::make_unique<StreamProc>(state + "/stream", sid);
    // Started with hooks or another settings path, so tests can mix marked and unmarked processes;
    // wait_record returns once the fake has recorded its start.
    EXPECT_TRUE(sp->start({"claude", "--settings", settings, "--permission-mode", "default", "--session-id", sid, "-p",
                           "--input-format", "stream-json", "--output-format", "stream-json", "--verbose"},
                          home, fakes.fake_env()));
    EXPECT_TRUE(fakes.wait_record(sid));
    return sp;
  }

  std::unique_ptr<StreamProc> vono(const std::string& sid) {
    auto sp = std::make_unique<StreamProc>(state + "/stream", sid);
    // The managed_hooks_path sits in state, which host discovery matches against the hooks marker;
    // the session id is given through TEV_SESSION.
    EXPECT_TRUE(sp->start({fakes.vono(), "serve", "--provider", "meta", "--contributor-mode", "off",
                           "--trust-workspace", "--disable-request-user-input", "-c",
                           "managed_hooks_path=\"" + state + "/vono-no-hook.json\""},
                          home, fakes.fake_env().set("TEV_SESSION", sid)));
    EXPECT_TRUE(fakes.wait_record(sid));
    return sp;
  }
};

TEST_F(Discovery, ClaudeProcessesOfThisCore) {
  auto ours = claude(kSid, hooks);
  auto foreign = claude(kOther, tmp / "elsewhere/hooks.json");
  EXPECT_TRUE(streams::cmd_of(ours->pid()).find("--session-id " + kSid) != std::string::npos);
  // Pid 0 names no readable process, so its command is empty.
  EXPECT_EQ(streams::cmd_of(0), "");

  EXPECT_TRUE(streams::is_ours(ours->pid(), kSid));
  EXPECT_FALSE(streams::is_ours(ours->pid(), kOther));
  EXPECT_FALSE(streams::is_ours(0, kSid));
  // Pid 0 and -1 are never ours, whatever the session id.
  EXPECT_FALSE(streams::is_ours(-1, ""));

  // The foreign process carries another settings path, so only ours is listed, with the id read
  // from its command line.
  auto own = streams::own_procs(hooks);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0], std::make_pair(static_cast<std::int32_t>(ours->pid()), kSid));

  // A process that ended but is not reaped yet is not ours any more.
  ours->signal(SIGKILL);
  ASSERT_TRUE(testsupport::wait_until([&] { return proc::zombie(ours->pid()); }));
  EXPECT_FALSE(streams::is_ours(ours->pid(), kSid));
}

TEST_F(Discovery, TerminalClaudeInAFolder) {
  Procs procs;
  std::filesystem::create_directories(tmp / "repo");
  std::filesystem::create_symlink(tmp / "repo", tmp / "link");
  // It runs in HOME and carries the marker, so the lookup in home finds nothing.
  auto ours = claude(kSid, hooks);  // cwd is HOME, and it carries the marker
  proc::SpawnOptions so;
  so.cwd = tmp / "repo";
  so.env = fakes.fake_env();
  auto terminal = proc::spawn({"claude"}, so);
  ASSERT_TRUE(terminal);
  procs.pids.push_back(*terminal);
  // Waits until the fake has recorded its start, so its working directory can be seen.
  ASSERT_TRUE(testsupport::wait_until([&] { return !fakes.records("claude-terminal").empty(); }));
  // The query goes through the symlink yet finds the process started in repo, so the folders match
  // after links are resolved.
  EXPECT_EQ(streams::terminal_claude_in(tmp / "link", hooks), (std::vector<std::int32_t>{*terminal}));
  EXPECT_TRUE(streams::terminal_claude_in(home, hooks).empty());
}

TEST_F(Discovery, VonoHostsOfThisCore) {
  auto host = vono(kSid);
  EXPECT_TRUE(vono::is_ours(host->pid(), kSid));
  EXPECT_FALSE(vono::is_ours(host->pid(), kOther));
  EXPECT_EQ(vono::sid_of(host->pid()), kSid);
  auto own = vono::own_procs(hooks);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0], std::make_pair(static_cast<std::int32_t>(host->pid()), kSid));
  // A marker in another directory finds no host of this state.
  EXPECT_TRUE(vono::own_procs(tmp / "other/hooks.json").empty());
  // A Claude Code stream process is not a host.
  auto c = claude(kOther, hooks);
  EXPECT_FALSE(vono::is_ours(c->pid(), kOther));
  // The test process itself yields no session id.
  EXPECT_EQ(vono::sid_of(::getpid()), "");
}

TEST(Vono, HostLinesAndSidIn) {
  const std::string text =
      "  5 /v/vono serve --provider meta -c managed_hooks_path=\"/st/vono-no-hook.json\"\n"
      "  6 /v/vono serve -c managed_hooks_path=\"/other/vono-no-hook.json\"\n"
      "  7 /v/vono usage /st/vono-no-hook.json\n"
      "  99999999999 /v/vono serve /st/vono-no-hook.json\n";
  // The marker's directory /st gives the path /st/vono-no-hook.json a serve line must carry; pid 6
  // names another directory and pid 7 is not serve, so two lines remain, the unreadable pid coming
  // back as 0.
  auto lines = vono::host_lines(text, "/st/hooks.json");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].first, 5);
  EXPECT_EQ(lines[1].first, 0);
  // The input is lsof field output (p pid, f fd, n name); the id comes from the open .out file
  // under stream/, and a name like /dev/null gives none.
  EXPECT_EQ(vono::sid_in("p12\nf1\nn/st/stream/" + kSid + ".out\n"), kSid);
  EXPECT_EQ(vono::sid_in("p12\nf1\nn/dev/null\n"), "");
}

TEST(Vono, TurnOffsetTable) {
  // done is 56 bytes and item 54, so item + done is 110 and twice that is 220.
  const std::string done = R"({"jsonrpc":"2.0","method":"turn/completed","params":{}})" "\n";
  const std::string item = R"({"jsonrpc":"2.0","method":"item/started","params":{}})" "\n";
  const std::string usage = R"({"jsonrpc":"2.0","method":"usage/changed","params":{}})" "\n";
  struct Case {
    const char* name;
    std::string text;
    std::uint64_t want;
  };
  const Case cases[] = {
      {"no turn end", item + usage, 0},
      {"a single turn end with nothing after it", item + done, 0},
      {"the last turn end followed only by usage/changed", item + done + item + done + usage, (item + done).size()},
      {"the last turn end followed by item/started", item + done + item + done + item, (item + done + item + done).size()},
      {"a mention that is not a turn end", item + done + R"({"x":"\"turn/completed\""})" "\n", (item + done).size()},
  };
  // The offset lands after the last turn/completed line followed by some line other than
  // usage/changed, else 0: 110 when only usage follows the second end, 220 when item/started does.
  for (const auto& c : cases) EXPECT_EQ(vono::turn_offset(c.text), c.want) << c.name;
}

}  // namespace
