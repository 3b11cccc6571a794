// Launching Claude Code sessions through the real core with the fake `claude`: the live
// object, the agent's arguments, folder, environment and first line, the events a web
// client sees until the first turn ends, and every refusal of POST /api/launch.
#include "support/core.hpp"
#include "support/live_socket.hpp"
#include "support/fakes.hpp"
#include "support/ws_client.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <future>
#include <regex>

#include "frame/ws.hpp"

namespace {

using testsupport::Core;
using testsupport::Fakes;
using testsupport::Json;
using namespace std::chrono_literals;

// The refusal text for requests that are not stream launches, as the Refusals cases show.
const std::string kTmux = "tmux is not installed, so tev can't open Claude sessions to control.";

// The stream-json user line sent to the agent, with session_id left empty.
Json user_line(const std::string& text) {
  return {{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}}, {"parent_tool_use_id", nullptr},
          {"session_id", ""}};
}

// The live event socket opened on the core.
struct Socket : testsupport::LiveSocket {
  explicit Socket(const Core& core) : LiveSocket(core) {}
};

// Matches a live event by key and state; a launched session's key is its session id.
std::function<bool(const Json&)> live_state(const std::string& sid, const std::string& state) {
  return [=](const Json& e) {
    return e.value("type", "") == "live" && e["data"].value("key", "") == sid && e["data"].value("state", "") == state;
  };
}

// Each test starts a core that knows two repositories: tv-001 with a declared session folder sub,
// and tv-002 whose config names a vono model and the auto permission mode.
class Launch : public testing::Test {
 protected:
  Core core;
  Fakes fakes{core};
  std::string repo = core.root() / "repo";
  std::string other = core.root() / "repo2";

  void SetUp() override {
    fakes.apply(core);
    // Variables given to the core that must not reach the agent, as the environment check in the
    // first test confirms.
    for (auto [name, value] : std::initializer_list<std::pair<const char*, const char*>>{
             {"CLAUDECODE", "1"}, {"ANTHROPIC_API_KEY", "sk-test"}, {"CLAUDE_CODE_ENTRYPOINT", "cli"},
             {"CLAUDE_CODE_SSE_PORT", "1234"}})
      core.env.emplace_back(name, value);
    core.env.emplace_back("CLAUDE_CONFIG_DIR", std::nullopt);
    core.env.emplace_back("TEV_CLAUDE_EXTRA_ARGS", std::nullopt);
    testsupport::write_file(repo + "/.tev/config.yaml", "id: tv-001\n");
    std::filesystem::create_directories(repo + "/sub");
    testsupport::write_file(other + "/.tev/config.yaml", "id: tv-002\nmodel_claude: vono-x\npermission_mode: auto\n");
    testsupport::write_file(core.state + "/repos.json",
                            Json{{"repos",
                                  {{{"id", "tv-001"}, {"path", repo}, {"sessionDirs", {repo + "/sub"}}},
                                   {{"id", "tv-002"}, {"path", other}, {"sessionDirs", Json::array()}}}}}
                                .dump());
    ASSERT_TRUE(core.start()) << core.err();
  }

  testsupport::HttpResponse launch(const std::string& body) const { return core.request("POST", "/api/launch", body); }

  // Writes one line into a session's FIFO as the engine would.
  void to_fifo(const std::string& sid, const Json& line) const {
    // A FIFO opened write-only with O_NONBLOCK fails at once when nothing is reading it, and
    // ASSERT_GE then reports that.
    int fd = ::open((core.state + "/stream/" + sid + ".fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string text = line.dump() + "\n";
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
};

TEST_F(Launch, OpensAClaudeSessionThatAnswersItsFirstMessage) {
  // The socket opens before the launch, so the first live event is not missed.
  Socket s(core);
  ASSERT_TRUE(s.ws);
  auto r = launch(R"({"repo":"tv-001","via":"stream","prompt":"hello"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
  const Json obj = Json::parse(r.body);

  // The live object, keys in order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : obj.items()) keys.push_back(k);
  // The order of the keys in the launch reply is checked as well as their values.
  EXPECT_EQ(keys, (std::vector<std::string>{"key", "sessionId", "repoId", "dir", "cwd", "transcript", "state", "tool",
                                            "since", "updated", "openedAt", "paneId", "target", "panePid", "mode",
                                            "model", "up", "permission", "via", "pid"}));
  const std::string sid = obj["sessionId"];
  // A version 4 UUID: the third group starts with 4, and the fourth starts with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(sid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << sid;
  EXPECT_EQ(obj["key"], sid);
  EXPECT_EQ(obj["repoId"], "tv-001");
  EXPECT_EQ(obj["dir"], repo);
  EXPECT_EQ(obj["cwd"], repo);
  EXPECT_EQ(obj["transcript"], "");
  EXPECT_EQ(obj["state"], "opening");
  EXPECT_EQ(obj["tool"], "");
  EXPECT_EQ(obj["since"], obj["updated"]);
  EXPECT_EQ(obj["openedAt"], obj["updated"]);
  EXPECT_EQ(obj["paneId"], "");
  EXPECT_EQ(obj["target"], "");
  EXPECT_EQ(obj["mode"], "ask");
  EXPECT_EQ(obj["model"], "");
  EXPECT_TRUE(obj["permission"].is_null());
  EXPECT_EQ(obj["via"], "stream");
  ASSERT_TRUE(obj["pid"].is_number_integer());
  // panePid carries the agent's pid as a string.
  EXPECT_EQ(obj["panePid"], std::to_string(obj["pid"].get<int>()));
  const std::string up = obj["up"];
  // With no up in the request, an id of 12 lower-case hex digits is chosen.
  EXPECT_TRUE(std::regex_match(up, std::regex("[0-9a-f]{12}"))) << up;

  // What the agent was started with.
  auto rec = fakes.wait_record(sid);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->pid(), obj["pid"].get<int>());
  EXPECT_EQ(rec->argv()[0], fakes.claude());
  // The order is fixed: upload folder, settings, MCP config and allowed tools come before the
  // permission flags and the stream flags.
  EXPECT_EQ(rec->args(),
            (std::vector<std::string>{"--add-dir", core.state + "/uploads/tv-001/" + up, "--settings",
                                      core.state + "/hooks.json", "--mcp-config", core.state + "/mcp.json",
                                      "--allowedTools", "mcp__tev__reserve_id,mcp__tev__create_tasks",
                                      "--permission-mode", "default", "--allow-dangerously-skip-permissions",
                                      "--session-id", sid, "-p", "--input-format", "stream-json", "--output-format",
                                      "stream-json", "--verbose", "--include-partial-messages",
                                      "--permission-prompt-tool", "stdio"}));
  EXPECT_EQ(rec->cwd(), repo);
  const auto env = rec->env();
  // Each variable added to the core in SetUp must be gone from the agent's environment.
  for (const auto& [name, value] : env) {
    EXPECT_NE(name, "CLAUDECODE");
    EXPECT_NE(name, "ANTHROPIC_API_KEY");
    EXPECT_FALSE(name.starts_with("CLAUDE_CODE_")) << name;
  }
  ASSERT_TRUE(env.contains("PATH"));
  // The core's own bin directory goes in front of the inherited PATH.
  EXPECT_EQ(env.at("PATH"), core.state + "/bin:" + fakes.path_env());
  EXPECT_EQ(env.at("HOME"), core.home);

  // Its first input line, then the turn it answers with.
  auto events = s.until(live_state(sid, "awaiting_input"));
  ASSERT_FALSE(events.empty());
  // The first event is the opening live object and equals the launch reply.
  EXPECT_TRUE(live_state(sid, "opening")(events.front())) << events.front().dump();
  EXPECT_EQ(events.front()["data"], obj);
  bool running = false, echo = false;
  for (const auto& e : events) {
    running = running || live_state(sid, "running")(e);
    echo = echo || (e["type"] == "writing" && e["data"]["text"] == "Echo: hello");
  }
  EXPECT_TRUE(running);
  EXPECT_TRUE(echo);
  const auto in = rec->in();
  ASSERT_EQ(in.size(), 1u);
  // Exactly one input line reaches the agent: the prompt, serialized with keys in this order.
  EXPECT_EQ(in[0].text, R"({"type":"user","message":{"role":"user","content":"hello"},"parent_tool_use_id":null,"session_id":""})");

  // The folder is trusted, the upload folder and the launch script exist.
  const Json claude_json = Json::parse(testsupport::read_file(core.home + "/.claude.json"));
  EXPECT_EQ(claude_json["projects"][repo]["hasTrustDialogAccepted"], true);
  struct stat st;
  ASSERT_EQ(::stat((core.state + "/uploads/tv-001/" + up).c_str(), &st), 0);
  // The upload folder is open only to its owner, mode 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  std::size_t scripts = 0;
  for (const auto& e : std::filesystem::directory_iterator(core.state + "/launch")) {
    ++scripts;
    EXPECT_TRUE(std::regex_match(e.path().filename().string(), std::regex("[0-9a-f]{8}\\.sh")));
  }
  // Exactly one launch script exists, named by 8 hex digits.
  EXPECT_EQ(scripts, 1u);
}

TEST_F(Launch, ThePromptIsCutBeforeItIsTrimmedAndABlankOneSendsNothing) {
  Socket s(core);
  ASSERT_TRUE(s.ws);
  // 20000 UTF-16 units end inside the white space before "tail".
  const std::string body = std::string(19997, 'x');
  // 2 + 19997 + 2 = 20001 units before "tail". Cutting at 20000 leaves two spaces, the 19997 x and
  // one space, and trimming then gives body alone.
  auto r = launch(Json{{"repo", "tv-001"}, {"via", "stream"}, {"prompt", "  " + body + "  tail"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string sid = Json::parse(r.body)["sessionId"];
  s.until(live_state(sid, "awaiting_input"));
  auto rec = fakes.wait_record(sid);
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->in_json().size(), 1u);
  EXPECT_EQ(rec->in_json()[0], user_line(body));

  // The cut counts UTF-16 units: each of these emoji is two units and four bytes.
  std::string emoji;
  // 9999 emoji are 19998 units, so the cut at 20000 keeps two more units, "ab", and drops "cd".
  for (int i = 0; i < 9999; ++i) emoji += "\xF0\x9F\x98\x80";
  r = launch(Json{{"repo", "tv-001"}, {"via", "stream"}, {"prompt", emoji + "abcd"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string wide = Json::parse(r.body)["sessionId"];
  rec = fakes.wait_record(wide);
  ASSERT_TRUE(rec);
  ASSERT_TRUE(testsupport::wait_until([&] { return !fakes.records(wide)[0].in_json().empty(); }));
  EXPECT_EQ(fakes.records(wide)[0].in_json()[0], user_line(emoji + "ab"));

  // A prompt of only white space trims to nothing, so no first line is written.
  r = launch(R"({"repo":"tv-001","via":"stream","prompt":" \n\t "})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string quiet = Json::parse(r.body)["sessionId"];
  ASSERT_TRUE(fakes.wait_record(quiet));
  // A first line would have reached the FIFO by the pump that folds this turn's end, so
  // before "second"; the agent reads its input in order.
  to_fifo(quiet, user_line("first"));
  s.until(live_state(quiet, "awaiting_input"));
  to_fifo(quiet, user_line("second"));
  // Only the two lines written here arrive, in order, which shows the blank prompt sent nothing.
  ASSERT_TRUE(testsupport::wait_until([&] { return fakes.records(quiet)[0].in_json().size() >= 2; }));
  EXPECT_EQ(fakes.records(quiet)[0].in_json(), (std::vector<Json>{user_line("first"), user_line("second")}));
}

TEST_F(Launch, Refusals) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"no body", "", 503, kTmux},
      {"not JSON", "{", 503, kTmux},
      {"not a stream session", R"({"repo":"tv-001","prompt":"hi"})", 503, kTmux},
      {"via something else", R"({"repo":"tv-001","via":"tmux"})", 503, kTmux},
      {"unknown repository", R"({"repo":"tv-404","via":"stream"})", 404, "no such repo"},
      {"no repository", R"({"via":"stream"})", 404, "no such repo"},
      {"a folder outside", R"({"repo":"tv-001","via":"stream","dir":"/tmp"})", 400,
       "the folder must be the repo or a session folder declared for it"},
      {"a relative folder", R"({"repo":"tv-001","via":"stream","dir":"repo"})", 400,
       "the folder must be the repo or a session folder declared for it"},
      {"a folder below the repository", Json{{"repo", "tv-001"}, {"via", "stream"}, {"dir", repo + "/.tev"}}.dump(), 400,
       "the folder must be the repo or a session folder declared for it"},
      {"upper-case upload id", R"({"repo":"tv-001","via":"stream","up":"0123456789AB"})", 400,
       "invalid upload folder id"},
      {"short upload id", R"({"repo":"tv-001","via":"stream","up":"0123"})", 400, "invalid upload folder id"},
      {"a number as upload id", R"({"repo":"tv-001","via":"stream","up":12345678901})", 400,
       "invalid upload folder id"},
      {"a vono model asked of Claude Code", R"({"repo":"tv-001","via":"stream","model":"vono-x"})", 400,
       "Model vono-x belongs to Vono and can't open in Claude Code."},
      {"a vono model configured for Claude Code", R"({"repo":"tv-002","via":"stream"})", 400,
       "Model vono-x belongs to Vono and can't open in Claude Code."},
      {"a model not in Claude Code's list", R"({"repo":"tv-001","via":"stream","model":"bad model"})", 400,
       "Model bad model isn't in the list Claude Code provides."},
      {"vono not turned on", R"({"repo":"tv-001","via":"stream","kind":"vono"})", 400,
       "Vono isn't on for this machine: turn it on in Settings, This machine."},
  };
  // Any body that does not ask for via stream gets 503, even one naming a known repo, and only
  // then does the repo decide 404. dir must equal the repo or a declared session folder, and up
  // must be 12 lower-case hex digits given as a string.
  for (const auto& c : cases) {
    auto r = launch(c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.body, (Json{{"error", c.error}}.dump())) << c.name;
  }

  // A configuration file that cannot be read as JSON is never replaced.
  testsupport::write_file(core.home + "/.claude.json", "{ not json");
  // Folder trust can't be recorded in a file that isn't JSON, so the launch fails with 400 and the
  // file keeps its text.
  auto r = launch(R"({"repo":"tv-001","via":"stream"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"couldn't record folder trust in ~/.claude.json"})");
  EXPECT_EQ(testsupport::read_file(core.home + "/.claude.json"), "{ not json");
  std::filesystem::remove(core.home + "/.claude.json");

  // No refused launch started an agent session.
  for (const auto& key : fakes.keys()) EXPECT_FALSE(std::regex_search(key, std::regex("^[0-9a-f]{8}-"))) << key;
  // No launch directory exists, so no launch script was written for any refused request.
  EXPECT_FALSE(testsupport::exists(core.state + "/launch"));
}

TEST_F(Launch, ADeclaredFolderAndOneUploadFolderPerSession) {
  // Concurrent launches asking for the same upload folder: one opens, the others are refused.
  const std::string body =
      Json{{"repo", "tv-001"}, {"via", "stream"}, {"dir", repo + "/./sub/"}, {"up", "0123456789ab"}, {"mode", "bypass"}}
          .dump();
  std::vector<std::future<testsupport::HttpResponse>> runs;
  // Four launches run at once with the same upload id, and exactly one may claim it.
  for (int i = 0; i < 4; ++i) runs.push_back(std::async(std::launch::async, [&] { return launch(body); }));
  int opened = 0;
  for (auto& f : runs) {
    auto r = f.get();
    if (r.status == 200) {
      ++opened;
      const Json obj = Json::parse(r.body);
      // The folder "/./sub/" is normalized to repo + "/sub" before it is matched and stored.
      EXPECT_EQ(obj["dir"], repo + "/sub");
      EXPECT_EQ(obj["mode"], "bypass");
      EXPECT_EQ(obj["up"], "0123456789ab");
      auto rec = fakes.wait_record(obj["sessionId"]);
      ASSERT_TRUE(rec);
      EXPECT_EQ(rec->cwd(), repo + "/sub");
      const auto args = rec->args();
      // mode bypass adds --dangerously-skip-permissions to the arguments.
      EXPECT_NE(std::find(args.begin(), args.end(), "--dangerously-skip-permissions"), args.end());
    } else {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, R"({"error":"this upload folder already belongs to another session"})");
    }
  }
  EXPECT_EQ(opened, 1);

  // The repository's permission mode applies when the request names none; another
  // repository may use the same upload id. A model and effort from Claude Code's list reach
  // the agent.
  testsupport::write_file(other + "/.tev/config.yaml", "id: tv-002\npermission_mode: auto\n");
  // The same upload id in another repository is accepted, since upload folders sit under the repo
  // id, as the uploads/tv-001/ path in the first test shows.
  auto r = launch(R"({"repo":"tv-002","via":"stream","up":"0123456789ab","model":"opus","effort":"high"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json obj = Json::parse(r.body);
  EXPECT_EQ(obj["mode"], "auto");
  EXPECT_EQ(obj["model"], "opus");
  EXPECT_EQ(obj["effort"], "high");
  // The reply for this launch has no kind key.
  EXPECT_FALSE(obj.contains("kind"));
  auto rec = fakes.wait_record(obj["sessionId"]);
  ASSERT_TRUE(rec);
  const auto args = rec->args();
  const std::vector<std::string> want{"--permission-mode", "auto", "--allow-dangerously-skip-permissions", "--model",
                                      "opus", "--effort", "high", "--session-id"};
  // These flags must appear as one run, with model and effort right after the permission flags and
  // before --session-id.
  EXPECT_NE(std::search(args.begin(), args.end(), want.begin(), want.end()), args.end()) << Json(args).dump();
}

}  // namespace
