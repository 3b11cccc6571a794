// The files a stream session is launched with (FIFO, output files, uploads folder, launch
// script, Claude Code's folder trust), random ids, the stream-JSON input lines and the
// runner's writing into a FIFO whose reader is slow.
#include "engine/streams.hpp"

#include "housekeeping/claude_account.hpp"
#include "support/fakes.hpp"
#include "support/tmp.hpp"

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <mutex>
#include <set>
#include <thread>

namespace {

using json::Value;
using testsupport::TempDir;
using namespace std::chrono_literals;

// A lowercase id in dashed 8-4-4-4-12 form, which prepare accepts.
const std::string kSid = "0b7c3f1e-5d2a-4c8b-9e6f-1a2b3c4d5e6f";

// Uses lstat, so a symlink reports its own mode. That is how a check can see that a link is still
// a link.
mode_t mode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// HOME in a temporary folder, no account chosen, no extra arguments.
class LaunchFiles : public testing::Test {
 protected:
  TempDir tmp;
  std::string home = tmp / "home";
  std::string state = tmp / "state";

  // HOME points into the temp folder, the config-dir and extra-args variables are cleared, and
  // claude_account is opened on a folder with no account file, so no account is chosen.
  void SetUp() override {
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(state);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("CLAUDE_CONFIG_DIR");
    ::unsetenv("TEV_CLAUDE_EXTRA_ARGS");
    claude_account::open(tmp / "no-account");
  }
  // Puts the environment and account back, so a later test in the same process inherits neither.
  void TearDown() override {
    ::unsetenv("TEV_CLAUDE_EXTRA_ARGS");
    claude_account::open(tmp / "no-account");
  }
  // Writes an account file whose dir is spliced in as it stands, then reopens claude_account so
  // the choice takes effect.
  void choose_account(const std::string& dir) {
    testsupport::write_file(tmp / "acct/claude-account.json", R"({"dir":")" + dir + R"("})");
    claude_account::open(tmp / "acct");
  }
};

TEST_F(LaunchFiles, PrepareMakesTheFifoAndEmptyOutputFiles) {
  // Rejected shapes: uppercase, no dashes, empty, too short, a last group one digit short, and a
  // path with "..".
  for (const char* bad : {"0B7C3F1E-5D2A-4C8B-9E6F-1A2B3C4D5E6F", "0b7c3f1e5d2a4c8b9e6f1a2b3c4d5e6f", "", "x",
                          "0b7c3f1e-5d2a-4c8b-9e6f-1a2b3c4d5e6", "../../0b7c3f1e-5d2a-4c8b-9e6f-1a2b3c4d"}) {
    auto p = streams::prepare(state, bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error(), "invalid session id");
  }
  // A rejected id must not even create the stream folder.
  EXPECT_FALSE(testsupport::exists(state + "/stream"));

  // Prepared again over old files: a fresh FIFO and empty output files.
  std::filesystem::create_directories(state + "/stream");
  // stream_paths only computes the fifo, out and err paths. prepare is what creates the files.
  const auto want = streams::stream_paths(state, kSid);
  // A regular file standing where the FIFO goes must be replaced by a real FIFO.
  testsupport::write_file(want.fifo, "a regular file in the way");
  testsupport::write_file(want.out, "old output\n");
  testsupport::write_file(want.err, "old errors\n");
  auto p = streams::prepare(state, kSid);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->fifo, want.fifo);
  EXPECT_EQ(p->out, want.out);
  EXPECT_EQ(p->err, want.err);
  // The 07777 mask keeps the permission and special bits. The folder must be 0700 and the FIFO
  // 0600.
  EXPECT_EQ(mode_of(state + "/stream") & 07777, 0700u);
  EXPECT_TRUE(S_ISFIFO(mode_of(p->fifo)));
  EXPECT_EQ(mode_of(p->fifo) & 07777, 0600u);
  EXPECT_EQ(testsupport::read_file(p->out), "");
  EXPECT_EQ(testsupport::read_file(p->err), "");
}

TEST_F(LaunchFiles, UploadFolder) {
  // The id must be exactly 12 lowercase hex characters. 11 or 13 characters, uppercase, and paths
  // are all rejected.
  for (const char* bad : {"0123456789a", "0123456789abc", "0123456789AB", "../../etc/xx", ""}) {
    auto r = streams::ensure_upload_dir(state, "tv-001", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "invalid upload folder id");
  }
  auto dir = streams::ensure_upload_dir(state, "tv-001", "0123456789ab");
  ASSERT_TRUE(dir) << dir.error();
  // The folder is state/uploads/<first argument>/<id>, with mode 0700.
  EXPECT_EQ(*dir, state + "/uploads/tv-001/0123456789ab");
  EXPECT_EQ(mode_of(*dir) & 07777, 0700u);

  // A .claude entry, even a dangling link, is moved aside; other files stay.
  testsupport::write_file(*dir + "/.claude/settings.json", "{}");
  testsupport::write_file(*dir + "/a.png", "png");
  // This second folder is for the dangling-link case.
  auto link_dir = streams::ensure_upload_dir(state, "tv-001", "0123456789ac");
  ASSERT_TRUE(link_dir);
  std::filesystem::create_symlink(tmp / "nowhere", *link_dir + "/.claude");
  for (const std::string& d : {*dir, *link_dir}) {
    SCOPED_TRACE(d);
    // The last 12 characters of each folder path are its id. Calling ensure_upload_dir again on an
    // existing folder moves its .claude entry aside.
    ASSERT_TRUE(streams::ensure_upload_dir(state, "tv-001", d.substr(d.size() - 12)));
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(d)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // The file folder keeps a.png beside the moved entry. The link folder holds only the moved
    // entry.
    ASSERT_EQ(names.size(), d == *dir ? 2u : 1u);
    // After sorting, "claude-blocked-…" comes after "a.png", so the moved entry is last.
    const std::string& moved = names.back();
    // claude-blocked-2026-12-10T15-24-28-123Z
    EXPECT_TRUE(moved.starts_with("claude-blocked-")) << moved;
    // The length matches the sample name, and there is no '.' or ':' in it, so the time in the
    // name uses '-' as its separators.
    EXPECT_EQ(moved.size(), std::string("claude-blocked-2026-12-10T15-24-28-123Z").size()) << moved;
    EXPECT_EQ(moved.find_first_of(".:"), std::string::npos) << moved;
    if (d == *dir) {
      EXPECT_EQ(names.front(), "a.png");
    }
  }
}

// The fixed lines of every script around the variable ones.
struct ScriptLines {
  std::string state;
  std::vector<std::string> account;  // the CLAUDE_CONFIG_DIR line, when any
  std::string cwd = "'/repo'";
  std::string exec;                  // the arguments between the program and "<&3"

  // Builds the expected script. It unsets CLAUDECODE, ANTHROPIC_API_KEY and every CLAUDE_CODE_*
  // variable, then adds any account line, changes to the folder or exits, and prepends state/bin
  // to PATH. It opens fd 3 read-write on the FIFO, then execs the program with stdin from fd 3 and
  // stdout and stderr appended to the out and err files.
  std::string text() const {
    std::vector<std::string> lines{
        "#!/bin/sh", "unset CLAUDECODE ANTHROPIC_API_KEY",
        R"(for v in $(env | sed -n 's/^\(CLAUDE_CODE_[A-Za-z0-9_]*\)=.*/\1/p'); do unset "$v"; done)"};
    lines.insert(lines.end(), account.begin(), account.end());
    lines.push_back("cd " + cwd + " || exit 1");
    lines.push_back("export PATH='" + state + "/bin':\"$PATH\"");
    // Opening with <> does not block waiting for a writer, and it keeps a write end open, so the
    // program does not read end-of-file between writes.
    lines.push_back("exec 3<>'" + state + "/stream/" + kSid + ".fifo'");
    lines.push_back("exec '/bin/claude' " + exec + " <&3 >>'" + state + "/stream/" + kSid + ".out' 2>>'" + state +
                    "/stream/" + kSid + ".err'");
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
};

TEST_F(LaunchFiles, LaunchScriptsByteForByte) {
  // These arguments close every script.
  const std::string tail = "-p --input-format stream-json --output-format stream-json --verbose "
                           "--include-partial-messages --permission-prompt-tool stdio";
  const std::string hooks = state + "/hooks.json";
  const std::string set = "--settings '" + hooks + "'";
  // The mcp arguments appear only when state/mcp.json exists.
  const std::string mcp = "--mcp-config '" + state + "/mcp.json' --allowedTools 'mcp__tev__reserve_id,mcp__tev__create_tasks'";
  const std::string id = "--session-id '" + kSid + "'";
  // This flag appears in every script, whatever the permission mode.
  const std::string allow = "--allow-dangerously-skip-permissions";
  // Case notes: an unknown or mis-cased permission gives --permission-mode default. Bypass swaps
  // that for --dangerously-skip-permissions, and resume swaps --session-id for --resume. An empty
  // model, "High" and "h" add nothing, while "high" adds --effort. Extra arguments keep their
  // words with spaces collapsed, but a ';', '$', quote or tab drops them all. A ' inside a value
  // is written as '\''. --add-dir comes first.
  struct Case {
    const char* name;
    std::string permission;
    std::optional<std::string> model, effort;
    bool resume = false;
    bool with_mcp = false;
    std::optional<std::string> extra;
    std::string cwd = "/repo";
    std::vector<std::string> add_dirs{};
    std::string exec;
    std::string cwd_text = "'/repo'";
  } cases[] = {
      {"ask, nothing else", "ask", {}, {}, false, false, {}, "/repo", {},
       set + " --permission-mode default " + allow + " " + id + " " + tail},
      {"an unknown mode is default", "Bypass", {}, {}, false, false, {}, "/repo", {},
       set + " --permission-mode default " + allow + " " + id + " " + tail},
      {"bypass, model, effort, mcp, resume", "bypass", "opus[1m]", "high", true, true, {}, "/repo", {},
       set + " " + mcp + " --dangerously-skip-permissions " + allow + " --model 'opus[1m]' --effort 'high' --resume '" +
           kSid + "' " + tail},
      {"auto, empty model, upper-case effort", "auto", "", "High", false, false, {}, "/repo", {},
       set + " --permission-mode auto " + allow + " " + id + " " + tail},
      {"one-letter effort, model vono", "ask", "vono", "h", false, false, {}, "/repo", {},
       set + " --permission-mode default " + allow + " --model 'vono' " + id + " " + tail},
      {"extra arguments", "ask", "sonnet", {}, false, false, "  --foo   bar,x.y_z ", "/repo", {},
       set + " --permission-mode default " + allow + " --foo bar,x.y_z --model 'sonnet' " + id + " " + tail},
      {"extra arguments with ;", "ask", {}, {}, false, false, "--foo; rm -rf /", "/repo", {},
       set + " --permission-mode default " + allow + " " + id + " " + tail},
      {"extra arguments with $", "ask", {}, {}, false, false, "$HOME", "/repo", {},
       set + " --permission-mode default " + allow + " " + id + " " + tail},
      {"extra arguments with a quote", "ask", {}, {}, false, false, "--a 'b'", "/repo", {},
       set + " --permission-mode default " + allow + " " + id + " " + tail},
      {"extra arguments with a tab", "ask", {}, {}, false, false, "--a\tb", "/repo", {},
       set + " --permission-mode default " + allow + " " + id + " " + tail},
      {"quotes in values", "ask", "it's", {}, false, false, {}, "/tmp/it's", {"/up/it's"},
       "--add-dir '/up/it'\\''s' " + set + " --permission-mode default " + allow + " --model 'it'\\''s' " + id + " " +
           tail,
       "'/tmp/it'\\''s'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // mcp.json is removed before each case, so only with_mcp cases see it.
    std::filesystem::remove(state + "/mcp.json");
    if (c.with_mcp) testsupport::write_file(state + "/mcp.json", "{}");
    // The variable is read when the script is written, so it is set just before the call.
    if (c.extra)
      ::setenv("TEV_CLAUDE_EXTRA_ARGS", c.extra->c_str(), 1);
    else
      ::unsetenv("TEV_CLAUDE_EXTRA_ARGS");
    streams::ScriptOpts o;
    o.add_dirs = c.add_dirs;
    o.cwd = c.cwd;
    o.program = "/bin/claude";
    o.settings = hooks;
    o.permission = c.permission;
    o.session_id = kSid;
    o.paths = streams::stream_paths(state, kSid);
    o.model = c.model;
    o.effort = c.effort;
    o.resume = c.resume;
    // The second argument names the script file, launch/<name>.sh.
    auto path = streams::stream_script(state, "1a2b3c4d", o);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, state + "/launch/1a2b3c4d.sh");
    ScriptLines want{state, {}, c.cwd_text, c.exec};
    EXPECT_EQ(testsupport::read_file(*path), want.text());
    // The script must be mode 0700 so the owner can execute it.
    EXPECT_EQ(mode_of(*path) & 07777, 0700u);
  }
}

TEST_F(LaunchFiles, TheAccountLineAndAVonoModel) {
  streams::ScriptOpts o;
  o.cwd = "/repo";
  o.program = "/bin/claude";
  o.settings = state + "/hooks.json";
  o.permission = "ask";
  o.session_id = kSid;
  o.paths = streams::stream_paths(state, kSid);
  const std::string exec = "--settings '" + state + "/hooks.json' --permission-mode default "
                           "--allow-dangerously-skip-permissions --session-id '" + kSid + "' -p --input-format "
                           "stream-json --output-format stream-json --verbose --include-partial-messages "
                           "--permission-prompt-tool stdio";
  struct Case {
    std::string chosen;
    std::vector<std::string> line;
  } cases[] = {
      {home + "/.claude", {"unset CLAUDE_CONFIG_DIR"}},
      {"/accounts/it's work", {"export CLAUDE_CONFIG_DIR='/accounts/it'\\''s work'"}},
  };
  // Choosing HOME/.claude writes "unset CLAUDE_CONFIG_DIR". Any other folder is exported with
  // single-quote escaping.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen);
    choose_account(c.chosen);
    auto path = streams::stream_script(state, "acct", o);
    ASSERT_TRUE(path) << path.error();
    const std::string text = testsupport::read_file(*path);
    EXPECT_EQ(text, (ScriptLines{state, c.line, "'/repo'", exec}.text()));
    // 7 fixed lines plus the single account line make 8.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8);
  }

  // A model of the second agent is refused before anything is written.
  o.model = "vono-x";
  // The model is refused before anything is written, so no vono.sh exists afterwards.
  auto refused = streams::stream_script(state, "vono", o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "model vono-x belongs to Vono and cannot be opened with Claude Code");
  EXPECT_FALSE(testsupport::exists(state + "/launch/vono.sh"));
}

// trust_dir sets projects[dir].hasTrustDialogAccepted to true in the .claude.json it chooses.
// Other members keep their place, and the file is pretty-printed with a two-space indent. A
// missing projects member is appended. A non-object projects or entry is replaced where it stands.
// Input that is not JSON, not an object or not valid UTF-8 fails and leaves the file as it was.
TEST_F(LaunchFiles, TrustEntryKeepsEveryOtherMember) {
  const std::string file = home + "/.claude.json";
  const std::string dir = "/work/it's";
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nothing: no file
    bool ok;
    std::optional<std::string> after;  // nothing: the file as it was
  } cases[] = {
      {"no file", {}, true,
       "{\n  \"projects\": {\n    \"/work/it's\": {\n      \"hasTrustDialogAccepted\": true\n    }\n  }\n}"},
      {"other members keep their place", R"({"numStartups":3,"projects":{"/a":{"x":1},"/work/it's":{"allowedTools":[],"hasTrustDialogAccepted":false,"z":2}},"userID":"u"})",
       true,
       "{\n  \"numStartups\": 3,\n  \"projects\": {\n    \"/a\": {\n      \"x\": 1\n    },\n    \"/work/it's\": {\n"
       "      \"allowedTools\": [],\n      \"hasTrustDialogAccepted\": true,\n      \"z\": 2\n    }\n  },\n"
       "  \"userID\": \"u\"\n}"},
      {"projects appended at the end", R"({"theme":"dark"})", true,
       "{\n  \"theme\": \"dark\",\n  \"projects\": {\n    \"/work/it's\": {\n      \"hasTrustDialogAccepted\": true\n"
       "    }\n  }\n}"},
      {"projects as an array is replaced in place", R"({"projects":[1],"b":1})", true,
       "{\n  \"projects\": {\n    \"/work/it's\": {\n      \"hasTrustDialogAccepted\": true\n    }\n  },\n  \"b\": 1\n}"},
      {"an entry that is not an object", R"({"projects":{"/work/it's":"yes"}})", true,
       "{\n  \"projects\": {\n    \"/work/it's\": {\n      \"hasTrustDialogAccepted\": true\n    }\n  }\n}"},
      {"already trusted: not written", R"({"projects":{"/work/it's":{"hasTrustDialogAccepted":true}},"x":[ 1 ]})",
       true, {}},
      {"not JSON", "{\"projects\":", false, {}},
      {"not an object", "[1,2]", false, {}},
      {"not UTF-8", "{\"name\":\"\xff\"}", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file);
    if (c.before) testsupport::write_file(file, *c.before);
    EXPECT_EQ(streams::trust_dir(dir), c.ok);
    // Covers a failed call with no earlier file: none may be created.
    if (!c.before && !c.ok) {
      EXPECT_FALSE(testsupport::exists(file));
      continue;
    }
    // With no expected text, the file must still match its old bytes.
    EXPECT_EQ(testsupport::read_file(file), c.after ? *c.after : *c.before);
    if (c.after) {
      // A rewritten file must be mode 0600.
      EXPECT_EQ(mode_of(file) & 07777, 0600u);
    }
  }
  // A sibling named .tev-<pid> must not be left behind once the calls are done.
  EXPECT_FALSE(testsupport::exists(file + ".tev-" + std::to_string(::getpid())));
}

TEST_F(LaunchFiles, TrustFileFollowsLinksAndTheChosenAccount) {
  // A linked file is updated where it lives; the link stays.
  testsupport::write_file(tmp / "dotfiles/claude.json", R"({"a":1})");
  std::filesystem::create_symlink(tmp / "dotfiles/claude.json", home + "/.claude.json");
  EXPECT_TRUE(streams::trust_dir("/r"));
  // The link itself survives, while the entry lands in the file it points to.
  EXPECT_TRUE(S_ISLNK(mode_of(home + "/.claude.json")));
  EXPECT_NE(testsupport::read_file(tmp / "dotfiles/claude.json").find("hasTrustDialogAccepted"), std::string::npos);

  // With another account folder chosen, its .claude.json holds the entry.
  const std::string account = tmp / "work-account";
  std::filesystem::create_directories(account);
  choose_account(account);
  EXPECT_TRUE(streams::trust_dir("/r2"));
  EXPECT_NE(testsupport::read_file(account + "/.claude.json").find("/r2"), std::string::npos);
  // The account's file gets the entry, and HOME's linked file does not.
  EXPECT_EQ(testsupport::read_file(tmp / "dotfiles/claude.json").find("/r2"), std::string::npos);
  // The default folder chosen: HOME's file again.
  choose_account(home + "/.claude");
  // With the default folder chosen, entries go to HOME's .claude.json again, through its link.
  EXPECT_TRUE(streams::trust_dir("/r3"));
  EXPECT_NE(testsupport::read_file(tmp / "dotfiles/claude.json").find("/r3"), std::string::npos);
}

// Eight threads write at the same time. All must succeed, and every entry, along with "keep", must
// survive, so no update may be lost.
TEST_F(LaunchFiles, ParallelTrustEntriesAreAllKept) {
  testsupport::write_file(home + "/.claude.json", R"({"keep":true})");
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { ok += streams::trust_dir("/repo-" + std::to_string(i)) ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  auto doc = json::parse(testsupport::read_file(home + "/.claude.json"));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["keep"], true);
  for (int i = 0; i < 8; ++i) EXPECT_EQ((*doc)["projects"]["/repo-" + std::to_string(i)]["hasTrustDialogAccepted"], true) << i;
}

// random_hex(n) gives 2n lowercase hex characters. random_uuid has dashes at 8, 13, 18 and 23, a
// '4' at 14 and one of 8, 9, a or b at 19. control_id is "tev-" plus 8 more characters. The 200
// uuids must all differ.
TEST(RandomIds, HexAndUuidShapes) {
  EXPECT_EQ(streams::random_hex(0), "");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string h = streams::random_hex(6);
    ASSERT_EQ(h.size(), 12u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
    const std::string u = streams::random_uuid();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[14], '4') << u;
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    for (std::size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(u[k], '-') << u;
    const std::string c = streams::control_id();
    EXPECT_EQ(c.size(), 12u);
    EXPECT_TRUE(c.starts_with("tev-")) << c;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(PermMode, Names) {
  EXPECT_EQ(streams::perm_mode("bypass"), "bypassPermissions");
  EXPECT_EQ(streams::perm_mode("auto"), "auto");
  EXPECT_EQ(streams::perm_mode("ask"), "default");
  // The match is exact, so "Auto" and "" both fall back to "default".
  EXPECT_EQ(streams::perm_mode("Auto"), "default");
  EXPECT_EQ(streams::perm_mode(""), "default");
}

// ---- Input lines ----

TEST(InputLines, UserControlAndInterrupt) {
  auto a = streams::Agent::claude();
  // session_id is always empty. The uuid member appears only for a non-empty id.
  EXPECT_EQ(json::compact(*a.user("hi \"you\"", std::nullopt)),
            R"({"type":"user","message":{"role":"user","content":"hi \"you\""},"parent_tool_use_id":null,"session_id":""})");
  EXPECT_EQ(json::compact(*a.user("x", std::string_view(""))),
            R"({"type":"user","message":{"role":"user","content":"x"},"parent_tool_use_id":null,"session_id":""})");
  EXPECT_EQ(json::compact(*a.user("x", std::string_view("m-1"))),
            R"({"type":"user","message":{"role":"user","content":"x"},"parent_tool_use_id":null,"session_id":"","uuid":"m-1"})");
  EXPECT_EQ(json::compact(*a.control("tev-1a2b3c4d", Value{{"subtype", "set_model"}, {"model", nullptr}})),
            R"({"type":"control_request","request_id":"tev-1a2b3c4d","request":{"subtype":"set_model","model":null}})");
  // The request id is "tev-x-" followed by the number passed in.
  EXPECT_EQ(json::compact(*a.interrupt(1765000000123)),
            R"({"type":"control_request","request_id":"tev-x-1765000000123","request":{"subtype":"interrupt"}})");
}

TEST(InputLines, PermissionAnswers) {
  auto a = streams::Agent::claude();
  reducer::Perm perm;
  perm.id = "perm-1";
  // The pending input already has an "answers" member, so its position can be checked.
  perm.input_value = Value{{"command", "ls"}, {"answers", "old"}};
  a.reducer.perm = perm;
  auto line = [&](std::string_view id, bool allow, std::optional<std::string> msg, std::optional<Value> answers) {
    return json::compact(*a.respond(id, allow, msg, answers, 5));
  };
  const std::string head = R"({"type":"control_response","response":{"subtype":"success","request_id":)";
  struct Case {
    const char* name;
    std::string id;
    bool allow;
    std::optional<std::string> message;
    std::optional<Value> answers;
    std::string want;
  } cases[] = {
      {"allow the pending request", "perm-1", true, {}, {},
       head + R"("perm-1","response":{"behavior":"allow","updatedInput":{"command":"ls","answers":"old"}}}})"},
      {"answers replace in place", "perm-1", true, {}, Value{{"q", "a"}},
       head + R"("perm-1","response":{"behavior":"allow","updatedInput":{"command":"ls","answers":{"q":"a"}}}}})"},
      {"another id: empty input", "perm-2", true, {}, {},
       head + R"("perm-2","response":{"behavior":"allow","updatedInput":{}}}})"},
      {"another id with answers", "perm-2", true, {}, Value::array({1}),
       head + R"("perm-2","response":{"behavior":"allow","updatedInput":{"answers":[1]}}}})"},
      {"deny without text", "perm-1", false, {}, {},
       head + R"("perm-1","response":{"behavior":"deny","message":"The user denied this in tev."}}})"},
      {"deny with empty text", "perm-1", false, "", {},
       head + R"("perm-1","response":{"behavior":"deny","message":"The user denied this in tev."}}})"},
      {"deny with text", "perm-1", false, "not now", {},
       head + R"("perm-1","response":{"behavior":"deny","message":"not now"}}})"},
  };
  // Each case is checked against the same agent, so they cannot disturb one another.
  for (const auto& c : cases) EXPECT_EQ(line(c.id, c.allow, c.message, c.answers), c.want) << c.name;
  // The pending request stays until the reducer folds the next turn line.
  EXPECT_TRUE(a.reducer.perm);

  // A tool input that is not an object becomes {"answers": …}.
  a.reducer.perm->input_value = Value("text");
  // The answers value stands alone in the object, here as true.
  EXPECT_EQ(line("perm-1", true, {}, Value(true)),
            head + R"("perm-1","response":{"behavior":"allow","updatedInput":{"answers":true}}}})");
}

// reply returns a stored reply once and removes it, so a second call finds nothing.
TEST(InputLines, RepliesAreTakenOnce) {
  auto a = streams::Agent::claude();
  EXPECT_FALSE(a.reply("tev-1"));
  a.reducer.replies["tev-1"] = Value{{"ok", true}};
  auto r = a.reply("tev-1");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Value{{"ok", true}}));
  EXPECT_FALSE(a.reply("tev-1"));
}

// ---- Writing into the FIFO ----

// A reader that holds the FIFO open and takes a few KiB at a time, slower than the writer.
class SlowReader {
 public:
  explicit SlowReader(const std::string& fifo) {
    // O_NONBLOCK lets the open return without a writer. The flag is then cleared, so reads block.
    fd_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  }
  // stop_ is set and the thread joined before the fd closes, so the thread never reads from a
  // closed descriptor.
  ~SlowReader() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  void start() {
    thread_ = std::thread([this] {
      char buf[4096];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 20 ms poll timeout lets the loop notice stop_ even when no data arrives.
        if (::poll(&p, 1, 20) <= 0) continue;
        ssize_t n = ::read(fd_, buf, sizeof buf);
        // read returns 0 while no writer holds the FIFO open, and the loop simply tries again.
        if (n <= 0) continue;
        // got_ is shared with got() on the test thread, so the mutex guards it.
        std::lock_guard lk(mu_);
        got_.append(buf, static_cast<std::size_t>(n));
        // A 1 ms pause after each chunk of up to 4096 bytes keeps the reader slower than the
        // writer.
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  std::string got() {
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::string got_;
};

TEST(FifoWrites, ALineLongerThanThePipeArrivesOnceAndIntact) {
  TempDir dir;
  std::filesystem::create_directories(dir / "stream");
  streams::Run run(kSid, ::getpid(), streams::stream_paths(dir.path(), kSid), 0, streams::Agent::claude(), false);
  // Run does not make the FIFO, so the test makes it at Run's path.
  ASSERT_EQ(::mkfifo(run.paths.fifo.c_str(), 0600), 0);
  // The reader opens the FIFO before any write, so it has a reader, but it does not read until
  // start().
  SlowReader reader(run.paths.fifo);

  std::string big;
  // Each entry is 8 bytes: 7 digits and a space. About 25,600 entries pass 200 KiB, far beyond a
  // pipe's usual 64 KiB on Linux.
  for (int i = 0; big.size() < 200 * 1024; ++i) big += fmt::format("{:07d} ", i);
  const auto first = *run.agent.user(big, std::nullopt);
  const auto second = *run.agent.user("after", std::nullopt);
  const std::string want = json::compact(first) + "\n" + json::compact(second) + "\n";

  // Nobody reads yet: the pipe takes what fits and the rest waits at the head of the queue.
  EXPECT_TRUE(run.write(first));
  ASSERT_EQ(run.queue.size(), 1u);
  // The queued rest is shorter than the whole line plus newline, so part of it already went into
  // the pipe.
  EXPECT_LT(run.queue.front().size(), json::compact(first).size() + 1);
  EXPECT_TRUE(run.write(second));  // queued behind the rest
  ASSERT_EQ(run.queue.size(), 2u);

  reader.start();
  ASSERT_TRUE(testsupport::wait_until([&] {
    // pump moves queued bytes into the pipe as the reader frees room. Each check calls it until
    // the queue is empty and all bytes have arrived.
    run.pump();
    return run.queue.empty() && reader.got().size() >= want.size();
  }, 30s));
  EXPECT_EQ(reader.got().size(), want.size());
  // == inside EXPECT_TRUE keeps a failure short. EXPECT_EQ would print both 200 KiB strings.
  EXPECT_TRUE(reader.got() == want) << "the bytes differ from the two lines written once each";
}

TEST(FifoWrites, WriteLineNeedsAReader) {
  TempDir dir;
  const std::string fifo = dir / "f.fifo";
  EXPECT_FALSE(streams::write_line(fifo, Value{{"a", 1}}));  // missing
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // With no reader, a non-blocking open of the write end fails, so write_line returns false
  // instead of blocking.
  EXPECT_FALSE(streams::write_line(fifo, Value{{"a", 1}}));  // no reader
  int r = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(r, 0);
  EXPECT_TRUE(streams::write_line(fifo, Value{{"a", 1}}));
  char buf[16] = {};
  // 7 bytes of compact JSON plus the newline make 8.
  EXPECT_EQ(::read(r, buf, sizeof buf), 8);
  EXPECT_EQ(std::string(buf), "{\"a\":1}\n");
  ::close(r);
}

}  // namespace
