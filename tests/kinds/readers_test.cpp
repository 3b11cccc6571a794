// The model-list readers against the fake agents: what they start, what they send, what they
// make of the answers, and that every process they start is stopped.
#include "kinds/kinds_fixture.hpp"

namespace {

using kinds_test::Json;
using kinds_test::KindsTest;
using kinds_test::running;
using namespace std::chrono_literals;

using Readers = KindsTest;

const std::vector<std::string> kClaudeArgs{"-p", "--input-format", "stream-json", "--output-format", "stream-json",
                                           "--verbose", "--no-session-persistence", "--setting-sources", "project"};

// With the models_noise scenario, the reader must still return exactly claude_rows. The single
// recorded start then shows the arguments, the working folder and what was written to stdin.
TEST_F(Readers, ClaudeListFromInitialize) {
  fakes->scenario({{"claude", {{"models_noise", true}}}});
  // read_claude takes the command and the state folder, and the state folder becomes the child's
  // working folder, as the cwd check below shows.
  auto rows = session_kind::read_claude(fakes->claude(), state);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(rows->dump(), kinds_test::claude_rows().dump());

  // There is one record per started child, so a size of 1 means the read started the agent only
  // once.
  auto recs = fakes->records("claude-models");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].args(), kClaudeArgs);
  EXPECT_EQ(recs[0].cwd(), state);
  auto in = recs[0].in();
  ASSERT_EQ(in.size(), 1u);
  // The comparison is on the raw line, so key order and spacing matter: one initialize control
  // request with request id tev-model, and nothing else.
  EXPECT_EQ(in[0].text, R"({"type":"control_request","request_id":"tev-model","request":{"subtype":"initialize"}})");
  // Stopped before the read gave its outcome: stdin closed, SIGTERM sent.
  EXPECT_TRUE(testsupport::wait_until([&] { return !running(recs[0].pid()); }));
}

// Each case pairs a scenario for the fake with the exact error read_claude must give. A foreign
// request id, a null response, silence and an early exit all give the initialize message. An empty
// list, or rows that are all unusable (an id with a space, a row with only displayName), give the
// no-list message.
TEST_F(Readers, ClaudeAnswerOutcomes) {
  short_limits();
  struct Case {
    const char* name;
    Json scenario;
    std::string error;
  } cases[] = {
      {"another request id only", {{"models_request_id", "other"}}, "Claude Code did not answer initialize"},
      {"null response", {{"models_response_null", true}}, "Claude Code did not answer initialize"},
      {"silent", {{"models_silent", true}}, "Claude Code did not answer initialize"},
      {"exits at once", {{"stderr_then_exit", true}}, "Claude Code did not answer initialize"},
      {"empty list", {{"models", Json::array()}}, "Claude Code returned no model list"},
      {"no usable model", {{"models", Json::parse(R"([{"value":"a b"},{"displayName":"x"}])")}},
       "Claude Code returned no model list"},
  };
  // The scenario is replaced for each case, but records build up across cases. The loop after this
  // one therefore checks every child started by any case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes->scenario({{"claude", c.scenario}});
    auto rows = session_kind::read_claude(fakes->claude(), state);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error(), c.error);
  }
  for (const auto& rec : fakes->records("claude-models"))
    EXPECT_TRUE(testsupport::wait_until([&] { return !running(rec.pid()); })) << rec.dir;
}

// The child stays silent, lingers and ignores SIGTERM. The reader still returns the initialize
// error, and the child must end anyway. Its recorded signals hold only the one SIGTERM, so
// whatever ends it is not a signal the fake records.
TEST_F(Readers, SilentChildIgnoringSigtermIsKilled) {
  short_limits();
  fakes->scenario({{"claude", {{"models_silent", true}, {"models_linger", true}, {"ignore_sigterm", true}}}});
  auto rows = session_kind::read_claude(fakes->claude(), state);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error(), "Claude Code did not answer initialize");
  auto rec = fakes->wait_record("claude-models");
  ASSERT_TRUE(rec);
  // The 30 s limit leaves room for the grace period between SIGTERM and the kill.
  EXPECT_TRUE(testsupport::wait_until([&] { return !running(rec->pid()); }, 30s)) << "SIGKILL after the grace";
  EXPECT_EQ(rec->signals(), (std::vector<std::string>{"SIGTERM"}));
}

// A bare name is looked up on PATH and fails with the quoted "not found" text. A name containing a
// slash is spawned as given and fails with the ENOENT text naming posix_spawn and the full path.
// read_vono, called here with no hint, reports a PATH miss the same way.
TEST_F(Readers, StartFailures) {
  auto bare = session_kind::read_claude("no-such-agent-tev", state);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(), "Executable not found in $PATH: \"no-such-agent-tev\"");
  auto slash = session_kind::read_claude(root / "nowhere/claude", state);
  ASSERT_FALSE(slash);
  EXPECT_EQ(slash.error(), "ENOENT: no such file or directory, posix_spawn '" + (root / "nowhere/claude") + "'");
  auto vono = session_kind::read_vono("no-such-agent-tev", state, std::nullopt);
  ASSERT_FALSE(vono);
  EXPECT_EQ(vono.error(), "Executable not found in $PATH: \"no-such-agent-tev\"");
}

// Three inherited variables must be dropped from the child's environment. The inherited
// CLAUDE_CONFIG_DIR must be replaced by the account folder, while an unrelated variable and HOME
// pass through.
TEST_F(Readers, ClaudeRunsWithoutTheSessionIdentityAndWithTheChosenAccount) {
  ::setenv("CLAUDECODE", "1", 1);
  ::setenv("ANTHROPIC_API_KEY", "sk-test", 1);
  ::setenv("CLAUDE_CODE_ENTRYPOINT", "cli", 1);
  ::setenv("CLAUDE_CONFIG_DIR", "/inherited", 1);
  ::setenv("TEV_KEEP_ME", "kept", 1);
  // The account file names root/account as its folder, and claude_account::open loads it before
  // the read so the reader can use that folder as CLAUDE_CONFIG_DIR.
  testsupport::write_file(state + "/claude-account.json", R"({"dir":")" + (root / "account") + R"(","added":[]})");
  claude_account::open(state);

  auto rows = session_kind::read_claude(fakes->claude(), state);
  ASSERT_TRUE(rows) << rows.error();
  auto env = fakes->records("claude-models").at(0).env();
  EXPECT_FALSE(env.contains("CLAUDECODE"));
  EXPECT_FALSE(env.contains("ANTHROPIC_API_KEY"));
  EXPECT_FALSE(env.contains("CLAUDE_CODE_ENTRYPOINT"));
  EXPECT_EQ(env["CLAUDE_CONFIG_DIR"], root / "account");
  EXPECT_EQ(env["TEV_KEEP_ME"], "kept");
  EXPECT_EQ(env["HOME"], home);
  ::unsetenv("TEV_KEEP_ME");
}

// Builds the exact -c value: a managed_hooks_path pointing at no-hooks.json inside state/vono-doc.
// VonoWithHintStartsOnce checks that this file does not exist after the read.
std::string hooks_arg(const std::string& state) { return "managed_hooks_path=\"" + state + "/vono-doc/no-hooks.json\""; }

// With a hint there is a single start that ends its arguments with --model and the hint. The
// inherited XDG_DATA_HOME and VONO_NO_AUTO_UPDATE=0 are both overridden for the child.
TEST_F(Readers, VonoWithHintStartsOnce) {
  ::setenv("XDG_DATA_HOME", "/elsewhere", 1);
  ::setenv("VONO_NO_AUTO_UPDATE", "0", 1);
  auto rows = session_kind::read_vono(fakes->vono(), state, "vono-deep-1");
  ASSERT_TRUE(rows) << rows.error();
  // read_vono returns an error-or-optional. The outer check means no error; this inner check means
  // a full list was returned.
  ASSERT_TRUE(*rows);
  EXPECT_EQ((*rows)->dump(), kinds_test::vono_rows().dump());

  auto recs = fakes->records("vono-models");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].args(), (std::vector<std::string>{"serve", "--provider", "meta", "--contributor-mode", "off", "-c",
                                                      hooks_arg(state), "--model", "vono-deep-1"}));
  EXPECT_EQ(recs[0].cwd(), state + "/vono-doc");
  auto env = recs[0].env();
  EXPECT_EQ(env["XDG_DATA_HOME"], state + "/vono-doc");
  EXPECT_EQ(env["VONO_NO_AUTO_UPDATE"], "1");
  // stdin carries JSON-RPC in this order: initialize with id 1, the initialized notification with
  // no id, then model/list with id 2. The check uses ASSERT_GE because more model/list requests
  // may follow.
  auto in = recs[0].in_json();
  ASSERT_GE(in.size(), 3u);
  EXPECT_EQ(in[0].dump(), R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"tev","version":"0"},"capabilities":{}}})");
  EXPECT_EQ(in[1].dump(), R"({"jsonrpc":"2.0","method":"initialized","params":{}})");
  EXPECT_EQ(in[2].dump(), R"({"jsonrpc":"2.0","id":2,"method":"model/list","params":{}})");
  EXPECT_FALSE(testsupport::exists(state + "/vono-doc/no-hooks.json"));
}

// With no hint, the first start carries no --model argument. The second start's last argument is
// vono-swift-2, which the reader took from the first start's answer.
TEST_F(Readers, VonoWithoutHintAsksTheFirstStartForOne) {
  fakes->scenario({{"vono", {{"models_catalog_after", 2}}}});
  auto rows = session_kind::read_vono(fakes->vono(), state, std::nullopt);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_TRUE(*rows);
  EXPECT_EQ((*rows)->dump(), kinds_test::vono_rows().dump());
  auto recs = fakes->records("vono-models");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].args(), (std::vector<std::string>{"serve", "--provider", "meta", "--contributor-mode", "off", "-c",
                                                      hooks_arg(state)}));
  EXPECT_EQ(recs[1].args().back(), "vono-swift-2");
  // The second start polls until the catalog answer: ids 2, 3 and 4 for model/list.
  auto in = recs[1].in_json();
  ASSERT_EQ(in.size(), 5u);
  EXPECT_EQ(in[4]["id"], 4);
  // Both children, the one that only supplied the hint and the one that read the list, must have
  // been stopped.
  for (const auto& rec : recs) EXPECT_TRUE(testsupport::wait_until([&] { return !running(rec.pid()); }));
}

// In every case the read succeeds but yields no list, so the outer result holds a value and the
// inner optional is empty. starts gives the expected number of children for that case, and only
// the no-hint list with an unusable id ("a b") takes two.
TEST_F(Readers, VonoWithoutFullList) {
  short_limits();
  struct Case {
    const char* name;
    Json scenario;
    std::optional<std::string> hint;
    std::size_t starts;
  } cases[] = {
      {"never the provider catalog", {{"models_never_catalog", true}}, "vono-swift-2", 1},
      {"no hint from an empty list", {{"models_empty", true}}, std::nullopt, 1},
      {"catalog of an empty list", {{"models_empty", true}}, "vono-swift-2", 1},
      {"silent", {{"models_silent", true}}, std::nullopt, 1},
      {"no model with a usable id", {{"models", Json::parse(R"([{"modelId":"a b"}])")}}, std::nullopt, 2},
  };
  // starts() counts every record since the test began, so the expectation is a running sum. After
  // all five cases it reaches 1+1+1+1+2 = 6.
  std::size_t total = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes->scenario({{"vono", c.scenario}});
    auto rows = session_kind::read_vono(fakes->vono(), state, c.hint);
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_FALSE(*rows);
    total += c.starts;
    EXPECT_EQ(starts("vono-models"), total);
  }
  for (const auto& rec : fakes->records("vono-models"))
    EXPECT_TRUE(testsupport::wait_until([&] { return !running(rec.pid()); })) << rec.dir;
}

// The state path is a regular file, so making state/vono-doc fails. The error ends with the mkdir
// text for that folder, and no child is started, which shows the folder is made before any spawn.
TEST_F(Readers, VonoDataFolderCannotBeMade) {
  testsupport::write_file(root / "file", "x");
  auto rows = session_kind::read_vono(fakes->vono(), root / "file", "vono-swift-2");
  ASSERT_FALSE(rows);
  EXPECT_TRUE(rows.error().ends_with(", mkdir '" + (root / "file") + "/vono-doc'")) << rows.error();
  EXPECT_EQ(starts("vono-models"), 0u);
}

}  // namespace
