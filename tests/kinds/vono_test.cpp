// The second agent's session without a process: values, the launch script, the tool-call
// mapping, the transcript writer and held messages, the requests the core writes, the
// notifications and responses it folds, item and turn completion, and the runner's agent.
#include "kinds/vono.hpp"

#include "base/utf8.hpp"
#include "engine/streams.hpp"
#include "frame/util.hpp"
#include "support/fakes.hpp"
#include "support/tmp.hpp"
#include "transcripts/transcripts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

namespace {

using json::Value;
using testsupport::Json;
using testsupport::TempDir;

// Session id used in every file and folder name below.
const std::string kSid = "01900000-0000-7000-8000-000000000abc";
// Creation time in ms handed to each session; request ids are derived from it.
constexpr std::int64_t kCreated = 1765000000000;
constexpr std::uint64_t kFirst = 1765000000000001;  // created ms × 1000 + 1

// Dereferences without a check, so only valid JSON texts are passed.
Value parse(const std::string& text) { return *json::parse(text); }

// Builds a JSON-RPC notification with no "id"; tests add an id to turn it into a host request.
Value note(const std::string& method, const Value& params) {
  Value line = Value::object();
  line["jsonrpc"] = "2.0";
  line["method"] = method;
  line["params"] = params;
  return line;
}

// Lines without "method" are responses the core sends, shown as "reply" so the order of the outbox
// can be compared.
std::vector<std::string> methods(const std::vector<Value>& outbox) {
  std::vector<std::string> out;
  for (const auto& m : outbox) out.push_back(m.contains("method") ? m["method"].get<std::string>() : "reply");
  return out;
}

std::vector<Json> lines_of(const std::string& path) { return testsupport::json_lines(testsupport::read_file(path)); }

std::vector<std::string> keys_of(const std::string& path) {
  std::vector<std::string> out;
  // Lines without a vonoKey give "".
  for (const auto& l : lines_of(path)) out.push_back(l.value("vonoKey", ""));
  return out;
}

// A session with its held messages and transcript in a temporary state folder.
struct World {
  TempDir tmp;
  std::string state = tmp / "state";
  std::string cwd = "/repo";
  std::string transcript() const { return vono::vono_chat_file(state, cwd, kSid); }
  std::string tin() const { return state + "/stream/" + kSid + ".tin"; }

  vono::VonoOptions options(std::string mode = "ask") const {
    vono::VonoOptions o;
    o.mode = std::move(mode);
    o.cwd = cwd;
    o.state_folder = state;
    o.transcript = transcript();
    return o;
  }
  // Each session's first request id is kFirst.
  vono::VonoSession session(vono::VonoOptions o) const { return vono::VonoSession(kSid, std::move(o), kCreated); }
  // A session past its handshake, with the model the host reported.
  vono::VonoSession ready(vono::VonoOptions o) const {
    // Sends the handshake, then answers session/start (id kFirst+1) with a model, so the session
    // is ready with model "vono-swift-2". The outbox is emptied before and after, so a test sees
    // only its own lines.
    auto s = session(std::move(o));
    s.boot();
    s.outbox.clear();
    s.feed(parse(R"({"jsonrpc":"2.0","id":)" + std::to_string(kFirst + 1) +
                 R"(,"result":{"session":{"modelId":"vono-swift-2","approvalMode":{"mode":"ask"}}}})"),
           1);
    s.outbox.clear();
    return s;
  }
};

// ---- Values and the launch script ----

TEST(VonoValues, TemplateTextSpreadAndVersion7Ids) {
  // tpl gives "undefined" for absent, "null" for null, comma-joined arrays and "[object Object]"
  // for objects. spread turns an array into an index-keyed object, keeps an object, and gives {}
  // for a string or absent value.
  const Value num = 1.5, null = nullptr, arr = parse(R"(["a","b"])"), obj = parse(R"({"k":1})"), str = "s";
  EXPECT_EQ(vono::tpl(&num), "1.5");
  EXPECT_EQ(vono::tpl(nullptr), "undefined");
  EXPECT_EQ(vono::tpl(&null), "null");
  EXPECT_EQ(vono::tpl(&arr), "a,b");
  EXPECT_EQ(vono::tpl(&obj), "[object Object]");
  EXPECT_EQ(json::compact(vono::spread(&arr)), R"({"0":"a","1":"b"})");
  EXPECT_EQ(json::compact(vono::spread(&str)), "{}");
  EXPECT_EQ(json::compact(vono::spread(&obj)), R"({"k":1})");
  EXPECT_EQ(json::compact(vono::spread(nullptr)), "{}");

  // Two ids from the same millisecond differ. The regex shows the time as the first twelve hex
  // digits, then version 7 and a variant digit 8 to b.
  const std::string a = vono::uuid7(0x0123456789ab), b = vono::uuid7(0x0123456789ab);
  EXPECT_TRUE(std::regex_match(a, std::regex("01234567-89ab-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << a;
  EXPECT_NE(a, b);
  EXPECT_TRUE(vono::uuid7(0).starts_with("00000000-0000-7"));
}

TEST(VonoScript, TheHostStartsWithACleanEnvironment) {
  TempDir tmp;
  // The apostrophe in the state path checks that every quoted path escapes it as '\''.
  const std::string state = tmp / "st'ate";
  const auto paths = streams::stream_paths(state, kSid);
  // Writes launch/<name>.sh with mode 0700. The script enters the workspace or exits 1, and opens
  // the fifo read-write on fd 3 as the host's input. It keeps only the listed variables that are
  // non-empty, clears the rest of the environment, and puts state/bin before PATH. The host's
  // output and errors are appended to the stream files.
  auto path = vono::vono_script(state, "0a1b2c3d", "/work/it's", "/opt/vono", kSid, paths, std::nullopt, false);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, state + "/launch/0a1b2c3d.sh");
  struct stat st;
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // q opens a quoted state path but does not close it; each use adds the rest of the path and the
  // closing quote.
  const std::string q = "'" + std::string(tmp / "st'\\''ate");
  const std::string want =
      "#!/bin/sh\n"
      "cd '/work/it'\\''s' || exit 1\n"
      "exec 3<>" + q + "/stream/" + kSid + ".fifo'\n"
      "set --\n"
      "for v in HOME USER LOGNAME SHELL TMPDIR LANG LC_ALL LC_CTYPE TERM COLORTERM XDG_CONFIG_HOME XDG_DATA_HOME "
      "XDG_CACHE_HOME XDG_STATE_HOME SSH_AUTH_SOCK; do eval \"x=\\${$v-}\"; [ -n \"$x\" ] && set -- \"$@\" \"$v=$x\"; done\n"
      "exec env -i \"$@\" PATH=" + q + "/bin':\"$PATH\" VONO_NO_AUTO_UPDATE=1 TEV_SESSION='" + kSid +
      "' '/opt/vono' 'serve' '--provider' 'meta' '--contributor-mode' 'off' '--trust-workspace' "
      "'--disable-request-user-input' '-c' 'managed_hooks_path=\"" + std::string(tmp / "st'\\''ate") +
      "/vono-no-hook.json\"' <&3 >>" + q + "/stream/" + kSid + ".out' 2>>" + q + "/stream/" + kSid + ".err'\n";
  EXPECT_EQ(testsupport::read_file(*path), want);

  // The model pair follows the provider only for a non-empty model; the bool picks contributor
  // mode "on" or "off"; the hook file lies in the state folder.
  EXPECT_EQ(vono::host_args("/s", "vono-deep-1", true),
            (std::vector<std::string>{"serve", "--provider", "meta", "--model", "vono-deep-1", "--contributor-mode", "on",
                                      "--trust-workspace", "--disable-request-user-input", "-c",
                                      "managed_hooks_path=\"/s/vono-no-hook.json\""}));
  // With an empty model, index 3 is already --contributor-mode, so the --model pair is left out.
  EXPECT_EQ(vono::host_args("/s", "", false)[3], "--contributor-mode");

  // A launch folder that cannot be made: the system's error.
  testsupport::write_file(tmp / "file", "");
  // A regular file stands where the launch folder must be made, so creating it fails and the OS
  // message with its error number comes back.
  auto bad = vono::vono_script(tmp / "file", "x", "/", "/opt/vono", kSid, paths, std::nullopt, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Not a directory (os error 20)");
}

// ---- Tool calls ----

TEST(VonoToolCalls, MappingToClaudeCodeTools) {
  // Host tool names map to new names, and an unknown name such as "fetch" is kept. file_path is
  // resolved against the root: a relative path is joined and "." and ".." are removed, an absolute
  // one is kept as given, and an empty root leaves the relative result. read_file adds file_path
  // from path, search joins its paths with ", " into path, read_skill copies name to skill, and
  // write_todos copies text to content. An entry without the source key loses that key.
  struct Case {
    const char* tool;
    std::optional<std::string> args;  // a JSON text given as a JSON string
    const char* root;
    const char* name;
    const char* input;
  } cases[] = {
      {"read_file", R"({"path":"src/a.rs"})", "/repo", "Read", R"({"path":"src/a.rs","file_path":"/repo/src/a.rs"})"},
      {"edit_file", R"({"file_path":"../x/./y"})", "/repo/sub", "Edit", R"({"file_path":"/repo/x/y"})"},
      {"edit_file", R"({"file_path":"/abs/./y"})", "/repo", "Edit", R"({"file_path":"/abs/./y"})"},
      {"edit_file", R"({"file_path":"x/../../y"})", "", "Edit", R"({"file_path":"../y"})"},
      {"edit_file", R"({"file_path":"a/.."})", "/repo", "Edit", R"({"file_path":"/repo"})"},
      {"edit_file", R"({"file_path":"a/../"})", "/repo", "Edit", R"({"file_path":"/repo/"})"},
      {"search", R"({"paths":["a","b"],"pattern":"x"})", "/repo", "Grep", R"({"paths":["a","b"],"pattern":"x","path":"a, b"})"},
      {"read_skill", R"({"name":"pdf"})", "/repo", "Skill", R"({"name":"pdf","skill":"pdf"})"},
      {"read_skill", R"({"skill":"old"})", "/repo", "Skill", "{}"},
      {"write_todos", R"({"todos":[{"text":"a","status":"pending"},{"content":"x"}]})", "/repo", "TodoWrite",
       R"({"todos":[{"text":"a","status":"pending","content":"a"},{}]})"},
      {"write_file", R"({"file_path":"n.txt","content":"hi"})", "/r", "Write", R"({"file_path":"/r/n.txt","content":"hi"})"},
      {"bash", R"(["ls"])", "/r", "Bash", R"(["ls"])"},
      {"bash", "not json", "/r", "Bash", "{}"},
      {"bash", R"("a string")", "/r", "Bash", "{}"},
      {"glob", std::nullopt, "/r", "Glob", "{}"},
      {"fetch", R"({"url":"u"})", "/r", "fetch", R"({"url":"u"})"},
  };
  for (const auto& c : cases) {
    // The arguments are a JSON string holding a JSON text, not a parsed value.
    const Value args = c.args ? Value(*c.args) : Value();
    // Only JSON text that parses to an object or array is used; text that is not JSON, a JSON
    // string, or absent arguments give {}.
    auto [name, input] = vono::to_tool_call(c.tool, c.args ? &args : nullptr, c.root);
    EXPECT_EQ(name, c.name) << c.tool << " " << c.args.value_or("");
    EXPECT_EQ(json::compact(input), c.input) << c.tool << " " << c.args.value_or("");
  }
  // Only a JSON text is read as arguments.
  const Value object = parse(R"({"command":"ls"})");
  EXPECT_EQ(json::compact(vono::to_tool_call("bash", &object, "/r").second), "{}");
}

// The label comes from the description unless it is all blank, then a string command, and
// file_path ranks before pattern. Only the first line is kept, leading spaces included, so
// "\nsecond" gives "". The 200-character description is cut to 120.
TEST(VonoToolCalls, Labels) {
  struct Case {
    std::string input;
    std::string label;
  } cases[] = {
      {R"({"description":"   ","command":" ls -la\nmore"})", " ls -la"},
      {R"({"description":"\nsecond","command":"ls"})", ""},
      {"{}", ""},
      {R"({"pattern":"x","file_path":"/a"})", "/a"},
      {R"({"command":7,"pattern":"p"})", "p"},
      {R"({"description":")" + std::string(200, 'd') + "\"}", std::string(120, 'd')},
  };
  for (const auto& c : cases) EXPECT_EQ(vono::tool_label(parse(c.input)), c.label) << c.input;
}

TEST(VonoToolCalls, StructuredPatchAndCompactionLimit) {
  // The "changed lines" list gives each hunk's start in order, here 12 and 30. Context and "-"
  // lines count as old lines and context and "+" lines as new, so the first hunk has 2 old and 3
  // new.
  const std::string two = "edited a\nchanged lines: 12-14, 30\n@@ -12 @@\n ctx\n-old\n+n1\n+n2\n@@ -30 @@\n ctx30\n";
  EXPECT_EQ(json::compact(vono::structured_patch(two)),
            R"([{"oldStart":12,"newStart":12,"oldLines":2,"newLines":3,"lines":[" ctx","-old","+n1","+n2"]},)"
            R"({"oldStart":30,"newStart":30,"oldLines":1,"newLines":1,"lines":[" ctx30"]}])");
  // With no "changed lines", hunks start at 1, and a hunk with no context, "+" or "-" lines
  // ("nothing") is dropped.
  EXPECT_EQ(json::compact(vono::structured_patch("edited a\n@@ x\n+a\n@@ y\nnothing\n@@ z\n-b\n")),
            R"([{"oldStart":1,"newStart":1,"oldLines":0,"newLines":1,"lines":["+a"]},)"
            R"({"oldStart":1,"newStart":1,"oldLines":1,"newLines":0,"lines":["-b"]}])");
  // A "changed line" entry without any hunk gives no hunks.
  EXPECT_EQ(json::compact(vono::structured_patch("edited\nchanged line: 7\n")), "[]");

  // Unset, zero, non-numeric, blank or infinite settings give the default 100000. Surrounding
  // spaces are accepted, negatives are kept and exponents are read.
  struct Limit {
    std::optional<std::string> text;
    double want;
  } limits[] = {{std::nullopt, 100000}, {"0", 100000},    {"abc", 100000}, {"   ", 100000}, {"inf", 100000},
                {" 50000 ", 50000},     {"-5", -5},        {"2.5e3", 2500}};
  for (const auto& l : limits) EXPECT_EQ(vono::compact_limit(l.text), l.want) << l.text.value_or("(unset)");
}

// ---- Transcript and held messages ----

TEST(VonoChat, EachKeyIsWrittenOnceAlsoAfterARestart) {
  World w;
  // Slashes and spaces in the cwd become "-", giving the folder -tmp-a-b.
  const std::string path = vono::vono_chat_file(w.state, "/tmp/a b", kSid);
  EXPECT_EQ(path, w.state + "/chat-vono/-tmp-a-b/" + kSid + ".jsonl");
  auto chat = vono::VonoChat::load(path, kSid, "/tmp/a b");
  struct stat st;
  // The transcript folder is made when the chat loads, with mode 0700.
  ASSERT_EQ(::stat((w.state + "/chat-vono/-tmp-a-b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  chat.user("user:u1", Value("T1"), "hi");
  // Same key as the line before, so nothing is written.
  chat.user("user:u1", Value("T1"), "hi again");
  chat.assistant("text:a1", Value("T2"), "m", parse(R"([{"type":"text","text":"x"}])"), std::nullopt);
  chat.assistant("ctx:v1", Value("T3"), "m", Value::array(), parse(R"({"input_tokens":5})"));
  // Fields of the given object override the base ones, so its own timestamp "own" replaces T4.
  chat.write("turn-duration:t1", Value("T4"), parse(R"({"type":"system","timestamp":"own","durationMs":3})"));
  // note writes a user line with origin "tev", where user lines have origin "human".
  chat.note("error:9", Value(nullptr), "boom");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string s = kSid;
  EXPECT_EQ(testsupport::read_file(path),
            R"({"vonoKey":"user:u1","sessionId":")" + s + R"(","cwd":"/tmp/a b","timestamp":"T1","type":"user","origin":{"kind":"human"},"message":{"role":"user","content":"hi"}})" "\n"
            R"({"vonoKey":"text:a1","sessionId":")" + s + R"(","cwd":"/tmp/a b","timestamp":"T2","type":"assistant","message":{"role":"assistant","model":"m","content":[{"type":"text","text":"x"}]}})" "\n"
            R"({"vonoKey":"ctx:v1","sessionId":")" + s + R"(","cwd":"/tmp/a b","timestamp":"T3","type":"assistant","message":{"role":"assistant","model":"m","content":[],"usage":{"input_tokens":5}}})" "\n"
            R"({"vonoKey":"turn-duration:t1","sessionId":")" + s + R"(","cwd":"/tmp/a b","timestamp":"own","type":"system","durationMs":3})" "\n"
            R"({"vonoKey":"error:9","sessionId":")" + s + R"(","cwd":"/tmp/a b","timestamp":null,"type":"user","origin":{"kind":"tev"},"message":{"role":"user","content":"boom"}})" "\n");

  // A later run knows every key, older prefixes under their current names.
  std::ofstream(path, std::ios::app) << R"({"vonoKey":"ngat:t1"})" "\n" R"({"vonoKey":"nen-b:c1"})" "\n"
                                     << "not json\n\n" R"({"vonoKey":5})" "\n"
                                     << "{\"vonoKey\":\"raw:1\",\"x\":\"\xff\"}\n";  // not UTF-8
  // Loading again collects every key in the file. Old prefixes map to current names: ngat becomes
  // interrupt and nen-b becomes compact-boundary. Lines that are not JSON, empty, or whose key is
  // not a string are skipped, and the line with bad UTF-8 still gives its key.
  auto again = vono::VonoChat::load(path, kSid, "/tmp/a b");
  EXPECT_EQ(again.written(), (std::set<std::string>{"user:u1", "text:a1", "ctx:v1", "turn-duration:t1", "error:9",
                                                    "interrupt:t1", "compact-boundary:c1", "raw:1"}));
  // interrupt:t1 and user:u1 are already known, so only interrupt:t2 adds a line.
  const std::size_t before = lines_of(path).size();
  again.write("interrupt:t1", Value("T"), Value::object());
  again.write("user:u1", Value("T"), Value::object());
  again.write("interrupt:t2", Value("T"), Value::object());
  EXPECT_EQ(lines_of(path).size(), before + 1);

  // Only the listed old prefixes are renamed; other keys pass through unchanged.
  for (auto [old, now] : std::initializer_list<std::pair<const char*, const char*>>{
           {"hong:x", "turn-failed:x"}, {"luot:x", "turn-duration:x"}, {"lenh:x:u", "command:x:u"},
           {"loi:x", "error:x"}, {"nen:x", "compact:x"}, {"user:x", "user:x"}, {"plain", "plain"}})
    EXPECT_EQ(vono::current_key(old), now) << old;
}

TEST(VonoLedger, HeldMessagesLiveInTheTinFileWhileThereAreAny) {
  World w;
  // Text that is not JSON, is not an array, or is cut off loads as no messages, as does a missing
  // file.
  for (const char* text : {"not json", R"({"a":1})", "[1,"}) {
    testsupport::write_file(w.tin(), text);
    EXPECT_TRUE(vono::MessageLedger::load(w.tin()).messages.empty()) << text;
  }
  std::filesystem::remove(w.tin());
  EXPECT_TRUE(vono::MessageLedger::load(w.tin()).messages.empty());

  vono::MessageLedger l(w.tin());
  l.messages = {parse(R"({"commandId":"a","text":"1"})"), parse(R"({"commandId":"b","text":"2","uuid":"u"})"),
                parse(R"({"commandId":"a","text":"3"})")};
  // Saves the messages as one compact JSON array with mode 0600.
  l.save();
  EXPECT_EQ(testsupport::read_file(w.tin()),
            R"([{"commandId":"a","text":"1"},{"commandId":"b","text":"2","uuid":"u"},{"commandId":"a","text":"3"}])");
  struct stat st;
  ASSERT_EQ(::stat(w.tin().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The file is overwritten so the next step can show that dropping an unknown id writes nothing.
  testsupport::write_file(w.tin(), "untouched");
  l.drop_message("zzz");
  EXPECT_EQ(testsupport::read_file(w.tin()), "untouched");
  // Both entries with commandId "a" go, and the file is rewritten.
  l.drop_message("a");
  EXPECT_EQ(testsupport::read_file(w.tin()), R"([{"commandId":"b","text":"2","uuid":"u"}])");
  // Removing the last message deletes the file.
  l.drop_message("b");
  EXPECT_FALSE(testsupport::exists(w.tin()));
}

// ---- Requests ----

TEST(VonoSession, TheHandshakeOfANewResumedOrAttachedSession) {
  // Modes map to permission profiles: bypass to unrestricted, auto to auto-review, and ask and
  // plan both to ask-me.
  struct Case {
    std::string mode;
    std::string profile;
  } cases[] = {{"bypass", ":unrestricted"}, {"auto", ":auto-review"}, {"ask", ":ask-me"}, {"plan", ":ask-me"}};
  World w;
  for (const auto& c : cases) {
    auto s = w.session(w.options(c.mode));
    s.boot();
    // initialize takes id kFirst, initialized is a notification without an id, and session/start
    // takes kFirst+1 with its own commandId; the session stays unready until the answer.
    ASSERT_EQ(methods(s.outbox), (std::vector<std::string>{"initialize", "initialized", "session/start"})) << c.mode;
    EXPECT_EQ(json::compact(s.outbox[0]),
              R"({"jsonrpc":"2.0","id":)" + std::to_string(kFirst) +
                  R"(,"method":"initialize","params":{"clientInfo":{"name":"tev","version":"0"}}})");
    EXPECT_EQ(json::compact(s.outbox[1]), R"({"jsonrpc":"2.0","method":"initialized"})");
    const Value& start = s.outbox[2];
    EXPECT_EQ(start["id"], kFirst + 1);
    const std::string cmd = start["params"]["commandId"];
    EXPECT_EQ(json::compact(start["params"]), R"({"commandId":")" + cmd + R"(","sessionId":")" + kSid +
                                                  R"(","workspaceRoot":"/repo","permissionProfile":")" + c.profile + "\"}");
    EXPECT_FALSE(s.ready);
  }

  auto o = w.options("auto");
  o.resume = true;
  auto resumed = w.session(o);
  resumed.boot();
  const Value& params = resumed.outbox[2]["params"];
  EXPECT_EQ(resumed.outbox[2]["method"], "session/resume");
  // A resume sends session/resume with excludeItems and no workspace root.
  EXPECT_EQ(json::compact(params), R"({"commandId":")" + params["commandId"].get<std::string>() + R"(","sessionId":")" +
                                       kSid + R"(","excludeItems":true,"permissionProfile":":auto-review"})");

  // An attached host is ready at once and gets its held messages again, in order.
  testsupport::write_file(w.tin(), R"([{"commandId":"c1","text":"one"},{"commandId":5,"text":null}])");
  o.attached = true;
  o.effort = "high";
  // An attached session sends no handshake and is ready at boot. Each held message is sent again
  // as a queued turn/start, and the effort is not sent here. The numeric commandId 5 becomes "5"
  // and a null text becomes "". No handshake ids were used, so the first turn/start has kFirst.
  auto attached = w.session(o);
  attached.boot();
  EXPECT_TRUE(attached.ready);
  ASSERT_EQ(methods(attached.outbox), (std::vector<std::string>{"turn/start", "turn/start"}));
  EXPECT_EQ(json::compact(attached.outbox[0]["params"]),
            R"({"commandId":"c1","sessionId":")" + kSid + R"(","input":[{"type":"text","text":"one"}],"ifBusy":"queue"})");
  EXPECT_EQ(attached.outbox[1]["params"]["commandId"], "5");
  EXPECT_EQ(attached.outbox[1]["params"]["input"][0]["text"], "");
  EXPECT_EQ(attached.outbox[0]["id"], kFirst);
}

TEST(VonoSession, MessagesWaitForTheHandshakeAndLeaveWhenTheHostTakesThem) {
  World w;
  auto o = w.options();
  o.effort = "high";
  auto s = w.session(o);
  s.boot();
  s.outbox.clear();
  // Before the handshake, user returns no line and only holds the message in the tin file; a uuid
  // is stored only when given.
  EXPECT_FALSE(s.user("one", std::nullopt));
  EXPECT_FALSE(s.user("two", std::string_view("m-2")));
  const Value held = parse(testsupport::read_file(w.tin()));
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[1]["text"], "two");
  EXPECT_EQ(held[1]["uuid"], "m-2");
  EXPECT_FALSE(held[0].contains("uuid"));

  // The answer to session/start: the model and mode shown, the effort first, then the messages.
  auto u = s.feed(parse(R"({"jsonrpc":"2.0","id":)" + std::to_string(kFirst + 1) +
                        R"(,"result":{"session":{"modelId":"vono-deep-1","approvalMode":{"mode":"never"}}}})"),
                  1);
  // The answer gives the model and approval mode and awaiting_input. The stored effort is sent
  // first, then the held messages in order.
  ASSERT_TRUE(u);
  EXPECT_EQ(u->init, (std::pair<std::string, std::string>{"vono-deep-1", "never"}));
  EXPECT_EQ(u->state, "awaiting_input");
  EXPECT_TRUE(s.ready);
  EXPECT_EQ(s.model, "vono-deep-1");
  ASSERT_EQ(methods(s.outbox), (std::vector<std::string>{"session/setReasoningEffort", "turn/start", "turn/start"}));
  EXPECT_EQ(s.outbox[0]["params"]["reasoningEffort"], "high");
  EXPECT_EQ(s.outbox[1]["params"]["commandId"], held[0]["commandId"]);
  EXPECT_EQ(s.outbox[2]["params"]["input"][0]["text"], "two");
  s.outbox.clear();
  // Messages already sent by the answer are not sent again.
  s.on_ready();
  EXPECT_TRUE(s.outbox.empty());

  // Ready: a message goes out at once (and is held until taken).
  auto line = s.user("three", std::nullopt);
  // Once ready, the line goes out at once and the message stays held, making three.
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["method"], "turn/start");
  EXPECT_EQ(s.ledger->messages.size(), 3u);

  // turn/started and turn/unqueued name the messages the host took or dropped.
  u = s.feed(note("turn/started", {{"commandId", held[0]["commandId"]}, {"turnId", "t1"}}), 10);
  // turn/started with a commandId drops that held message and gives the state "running";
  // turn/unqueued drops one and gives no update.
  ASSERT_TRUE(u);
  EXPECT_EQ(u->state, "running");
  EXPECT_FALSE(s.feed(note("turn/unqueued", {{"commandId", held[1]["commandId"]}}), 11));
  ASSERT_EQ(s.ledger->messages.size(), 1u);
  EXPECT_EQ(s.ledger->messages[0]["text"], "three");
  s.feed(note("turn/started", {{"commandId", (*line)["params"]["commandId"]}}), 12);
  // Once the last held message is taken, the tin file is gone.
  EXPECT_FALSE(testsupport::exists(w.tin()));
}

// Commands are matched on trimmed text, case-sensitive and as whole words, and /effort takes at
// most one word. Each handled command writes a transcript line with its text, plus a note line
// when there is one; unhandled text writes nothing.
TEST(VonoSession, LocalCommands) {
  struct Case {
    const char* name;
    std::string text;
    bool ready;
    std::vector<std::string> efforts;
    bool handled;
    std::vector<std::string> sent;
    std::optional<std::string> note;
    std::optional<std::string> effort;  // the stored effort afterwards
  } cases[] = {
      {"compact with blanks", "  /compact  ", true, {}, true, {"session/compact"}, std::nullopt, std::nullopt},
      {"compact with a word", "/compact now", true, {}, true, {"session/compact"}, std::nullopt, std::nullopt},
      {"compact while reopening", "/compact", false, {}, true, {}, "The session is reopening and cannot be compacted yet.",
       std::nullopt},
      {"effort alone", "/effort", true, {"low", "medium", "high"}, true, {},
       "Type /effort followed by a level: low, medium, high.", std::nullopt},
      {"effort alone, no known levels", "/effort", true, {}, true, {}, "Type /effort followed by a level.", std::nullopt},
      {"an unknown level", "/effort max", true, {"low", "medium", "high"}, true, {},
       "This model has no level max. Levels: low, medium, high.", std::nullopt},
      {"any level without a list", "/effort max", true, {}, true, {"session/setReasoningEffort"},
       "Effort of this session: max.", "max"},
      {"a level while reopening", "/effort high", false, {"low", "high"}, true, {}, "Effort of this session: high.",
       "high"},
      {"capital C", "/Compact", true, {}, false, {}, std::nullopt, std::nullopt},
      {"letters joined", "/compacted", true, {}, false, {}, std::nullopt, std::nullopt},
      {"two words", "/effort high now", true, {}, false, {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    World w;
    auto o = w.options();
    o.efforts = c.efforts;
    // Not ready means the handshake was never answered, as while the session reopens.
    auto s = c.ready ? w.ready(o) : w.session(o);
    s.outbox.clear();
    EXPECT_EQ(s.handle_locally(c.text), c.handled) << c.name;
    EXPECT_EQ(methods(s.outbox), c.sent) << c.name;
    EXPECT_EQ(s.options.effort, c.effort) << c.name;
    const auto lines = lines_of(w.transcript());
    if (!c.handled) {
      EXPECT_TRUE(lines.empty()) << c.name;
      continue;
    }
    // The command line has key command:<uuid>:u; its note line shares the uuid with :n.
    ASSERT_EQ(lines.size(), c.note ? 2u : 1u) << c.name;
    const std::string key = lines[0]["vonoKey"];
    EXPECT_TRUE(std::regex_match(key, std::regex("command:[0-9a-f-]{36}:u"))) << key;
    EXPECT_EQ(lines[0]["message"]["content"], std::string(utf8::trim(c.text))) << c.name;
    if (c.note) {
      EXPECT_EQ(lines[1]["vonoKey"], key.substr(0, key.size() - 2) + ":n");
      EXPECT_EQ(lines[1]["message"]["content"], *c.note) << c.name;
    }
  }

  // A level stored while reopening reaches the host before the held messages.
  World w;
  // A level stored before the handshake is answered goes out before the held messages.
  auto s = w.session(w.options());
  s.boot();
  s.user("hi", std::nullopt);
  s.handle_locally("/effort high");
  s.outbox.clear();
  s.on_ready();
  EXPECT_EQ(methods(s.outbox), (std::vector<std::string>{"session/setReasoningEffort", "turn/start"}));
}

TEST(VonoSession, ControlRequestsAndTheirReplies) {
  World w;
  auto s = w.session(w.options());
  // Before ready, a control request gives nothing and stores no effort.
  EXPECT_FALSE(s.control("tev-1", parse(R"({"subtype":"set_effort","effort":"low"})")));
  EXPECT_EQ(s.options.effort, std::nullopt);
  s = w.ready(w.options());
  // A null effort becomes the text "null" in both the request and the stored effort; the request's
  // id is the control id.
  auto m = s.control("tev-1", parse(R"({"subtype":"set_effort","effort":null})"));
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["id"], "tev-1");
  EXPECT_EQ((*m)["params"]["reasoningEffort"], "null");
  EXPECT_EQ(s.options.effort, "null");
  // Any other subtype, or one that is not a string, gives nothing.
  EXPECT_FALSE(s.control("tev-2", parse(R"({"subtype":"set_model"})")));
  EXPECT_FALSE(s.control("tev-2", parse(R"({"subtype":7})")));

  s.user("a", std::string_view("u-a"));
  s.user("b", std::nullopt);
  // No held message has uuid u-x, so nothing is sent.
  EXPECT_FALSE(s.control("tev-3", parse(R"({"subtype":"cancel_async_message","message_uuid":"u-x"})")));
  const Value cid = s.ledger->messages[0]["commandId"];
  // The matching held message is unqueued by its commandId and leaves the ledger at once.
  m = s.control("tev-3", parse(R"({"subtype":"cancel_async_message","message_uuid":"u-a"})"));
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["method"], "turn/unqueue");
  EXPECT_EQ((*m)["id"], "tev-3");
  EXPECT_EQ((*m)["params"]["turnId"], cid);
  ASSERT_EQ(s.ledger->messages.size(), 1u);
  // An entry without a uuid matches a body without one.
  EXPECT_TRUE(s.control("tev-4", parse(R"({"subtype":"cancel_async_message"})")));
  EXPECT_TRUE(s.ledger->messages.empty());

  // Replies are filed under the control id.
  s.feed(parse(R"({"jsonrpc":"2.0","id":"tev-3","result":{"whatever":1}})"), 1);
  // For the cancel, the reply is {"cancelled":true} whatever the host returned; other results pass
  // through as "response", and a reply with no result gives ok alone.
  EXPECT_EQ(json::compact(s.replies.at("tev-3")), R"({"ok":true,"response":{"cancelled":true}})");
  s.feed(parse(R"({"jsonrpc":"2.0","id":"tev-1","result":{"x":1}})"), 1);
  EXPECT_EQ(json::compact(s.replies.at("tev-1")), R"({"ok":true,"response":{"x":1}})");
  s.feed(parse(R"({"jsonrpc":"2.0","id":"tev-9"})"), 1);
  EXPECT_EQ(json::compact(s.replies.at("tev-9")), R"({"ok":true})");
  // A host error is filed as a generic "Vono error" and logged to stderr with the first eight
  // characters of the session id and the method.
  testing::internal::CaptureStderr();
  s.rpc("session/setReasoningEffort", Value::object(), Value("tev-5"));
  EXPECT_FALSE(s.feed(parse(R"({"jsonrpc":"2.0","id":"tev-5","error":{"code":-1}})"), 1));
  EXPECT_EQ(json::compact(s.replies.at("tev-5")), R"({"ok":false,"error":"Vono error"})");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Vono session 01900000: session/setReasoningEffort failed: {\"code\":-1}\n");
}

// ---- Approvals ----

const char* kApproval = R"({"approvalId":"ap1","toolName":"bash","rawArgs":"{\"command\":\"rm x\"}",
  "currentRequirementId":{"sourceIndex":0},
  "availableChoices":[{"choiceId":"allow_once","decision":"approved","scope":"once"},
                      {"choiceId":"abort","decision":"abort","acceptsFeedback":true}],
  "subject":{"stages":[{"requirementId":{"sourceIndex":0},"position":1,"totalStages":2}]}})";

TEST(VonoApprovals, ThePendingPermissionOfARequest) {
  struct Case {
    const char* params;
    const char* id;
    const char* tool;
    const char* input;
  } cases[] = {
      {kApproval, "ap1~0", "Bash · rm x · stage 1/2", R"({"command":"rm x"})"},
      {R"({"approvalId":"ap2","toolName":"read_file","subject":{"x":1}})", "ap2~null", "Read", R"({"x":1})"},
      {R"({"approvalId":3,"currentRequirementId":{"sourceIndex":2},
           "subject":{"stages":[{"requirementId":{"sourceIndex":2},"position":2,"totalStages":3}]}})",
       "3~2", " · stage 2/3", R"({"stages":[{"requirementId":{"sourceIndex":2},"position":2,"totalStages":3}]})"},
      {R"({"approvalId":"a","currentRequirementId":{"sourceIndex":1},
           "subject":{"stages":[{"requirementId":{"sourceIndex":1},"position":1,"totalStages":1}]}})",
       "a~1", "", R"({"stages":[{"requirementId":{"sourceIndex":1},"position":1,"totalStages":1}]})"},
      {R"({"approvalId":"a","currentRequirementId":{"sourceIndex":1},"rawArgs":null,
           "subject":{"stages":[{"requirementId":{"sourceIndex":1},"position":1,"totalStages":"3"}]}})",
       "a~1", "", R"({"stages":[{"requirementId":{"sourceIndex":1},"position":1,"totalStages":"3"}]})"},
      {R"({})", "undefined~null", "", "{}"},
  };
  for (const auto& c : cases) {
    // The id is approvalId~sourceIndex, giving "undefined" for no approval id and "null" for no
    // requirement. The tool text joins the mapped tool name, the rawArgs label and the stage of
    // the matching requirement with " · ". A stage with a total of 1 or a non-numeric total is
    // left out. The input is the parsed rawArgs, or else the subject.
    auto p = vono::VonoSession::perm_of("/repo", parse(c.params), 42);
    EXPECT_EQ(p.id, c.id) << c.params;
    EXPECT_EQ(p.tool, c.tool) << c.params;
    EXPECT_EQ(p.input, c.input) << c.params;
    EXPECT_EQ(p.since, 42);
    EXPECT_FALSE(p.questions);
  }
}

TEST(VonoApprovals, RequestUpdateAnswerAndResolution) {
  World w;
  auto s = w.ready(w.options());
  // The host's own request: a reply is queued and the permission is shown.
  Value req = note("approval/request", parse(kApproval));
  // With an id this is a host request, so an empty result is queued for it at once.
  req["id"] = 7;
  auto u = s.feed(req, 100);
  ASSERT_TRUE(u);
  ASSERT_EQ(s.outbox.size(), 1u);
  EXPECT_EQ(json::compact(s.outbox[0]), R"({"jsonrpc":"2.0","id":7,"result":{}})");
  s.outbox.clear();
  ASSERT_TRUE(u->permission.sets());
  EXPECT_EQ(u->permission.value.id, "ap1~0");
  EXPECT_EQ(u->state, "awaiting_permission");
  // The view holds the tool name and label separately and takes the feed time as both since and
  // turnStart.
  EXPECT_EQ(s.active.kind, "awaiting_permission");
  EXPECT_EQ(json::compact(*s.active_view()),
            R"({"kind":"awaiting_permission","since":100,"turnStart":100,"background":[],"tool":"Bash","label":"rm x"})");
  // The same requirement again changes nothing; a new one is a new permission.
  EXPECT_FALSE(s.feed(note("approval/updated", parse(R"({"approvalId":"ap1","note":1})")), 101));
  // An approval/updated with no new requirement, or for an unknown approval, changes nothing; a
  // new requirement gives the permission a new id.
  EXPECT_FALSE(s.feed(note("approval/updated", parse(R"({"approvalId":"zz"})")), 101));
  u = s.feed(note("approval/updated", parse(R"({"approvalId":"ap1","currentRequirementId":{"sourceIndex":1}})")), 102);
  ASSERT_TRUE(u && u->permission.sets());
  EXPECT_EQ(u->permission.value.id, "ap1~1");
  EXPECT_EQ(s.perm->id, "ap1~1");

  // Answers: unknown approvals and choices give nothing; feedback only where accepted.
  EXPECT_FALSE(s.respond("nope~1", true, std::nullopt, 1));
  // An unknown id leaves the shown permission as it was.
  EXPECT_EQ(s.perm->id, "ap1~1");
  // A denial picks the choice whose decision is "abort" and that accepts feedback, sends the
  // current requirement, clears the permission and sets the kind to thinking.
  auto deny = s.respond("ap1~1", false, std::string("no"), 103);
  ASSERT_TRUE(deny);
  EXPECT_EQ((*deny)["method"], "approval/decide");
  const Value& p = (*deny)["params"];
  EXPECT_EQ(json::compact(p), R"({"commandId":")" + p["commandId"].get<std::string>() + R"(","sessionId":")" + kSid +
                                  R"(","approvalId":"ap1","choiceId":"abort","requirementId":{"sourceIndex":1},"feedback":"no"})");
  EXPECT_FALSE(s.perm);
  EXPECT_EQ(s.active.kind, "thinking");

  // The resolution of an approval that is not the one shown changes nothing.
  s.feed(req, 104);
  // Feeding the request again shows ap1~0, since the request carries requirement 0.
  s.outbox.clear();
  // "ap" is not the shown approval, so the resolution changes nothing.
  EXPECT_FALSE(s.feed(note("approval/resolved", parse(R"({"approvalId":"ap","policyResult":"deny"})")), 105));
  // Allowing picks the "approved" choice, drops the feedback and sets the kind to running.
  auto allow = s.respond("ap1~0", true, std::string("ignored"), 106);
  ASSERT_TRUE(allow);
  EXPECT_EQ((*allow)["params"]["choiceId"], "allow_once");
  EXPECT_FALSE((*allow)["params"].contains("feedback"));
  EXPECT_EQ(s.active.kind, "running");
  // Resolved with a refusal: cleared, thinking, and the state still "running".
  s.feed(req, 107);
  // A resolution of the shown approval clears it and removes it from approvals, while the state
  // stays "running".
  u = s.feed(note("approval/resolved", parse(R"({"approvalId":"ap1","policyResult":"deny"})")), 108);
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->permission.clears());
  EXPECT_EQ(u->state, "running");
  EXPECT_EQ(s.active.kind, "thinking");
  EXPECT_FALSE(s.approvals.contains("ap1"));

  // Denying without feedback support, and a choice list with nothing that qualifies.
  s.approvals["x"] = parse(R"({"availableChoices":[{"choiceId":"reject","decision":"denied","acceptsFeedback":false}]})");
  // The only denying choice is "reject", which takes no feedback, and this approval has no
  // requirement to send; allowing finds no approved choice and gives nothing.
  auto d = s.respond("x", false, std::string("no"), 1);
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)["params"]["choiceId"], "reject");
  EXPECT_FALSE((*d)["params"].contains("feedback"));
  EXPECT_FALSE((*d)["params"].contains("requirementId"));
  EXPECT_FALSE(s.respond("x", true, std::nullopt, 1));

  // An approval without a requirement, updated without one, is unchanged too.
  Value bare = note("approval/request", parse(R"({"approvalId":"b1","toolName":"bash"})"));
  // An approval with no requirement gets an id ending in "~null" until an update names one.
  ASSERT_TRUE(s.feed(bare, 102));
  EXPECT_EQ(s.perm->id, "b1~null");
  EXPECT_FALSE(s.feed(note("approval/updated", parse(R"({"approvalId":"b1","note":2})")), 103));
  u = s.feed(note("approval/updated", parse(R"({"approvalId":"b1","currentRequirementId":{"sourceIndex":0}})")), 103);
  ASSERT_TRUE(u && u->permission.sets());
  EXPECT_EQ(u->permission.value.id, "b1~0");
}

// ---- Notifications ----

TEST(VonoFeed, StreamedTextSummariesAndTheActivity) {
  World w;
  auto s = w.ready(w.options());
  // Every delta here is fed at time 5.
  auto delta = [&](const Value& params) { return s.feed(note("item/delta", params), 5); };
  s.feed(note("turn/started", {{"turnId", "t1"}}), 5);
  // Deltas add up per item, and a delta with no field counts as text.
  auto u = delta({{"itemId", "a1"}, {"field", "text"}, {"delta", "Ech"}});
  EXPECT_EQ(u->text->text, "Ech");
  u = delta({{"itemId", "a1"}, {"delta", "o"}});
  EXPECT_EQ(u->text->text, "Echo");
  EXPECT_FALSE(u->text->final);
  u = s.feed(note("item/started", {{"item", {{"itemId", "a1"}, {"kind", "agentMessage"}}}}), 6);
  EXPECT_EQ(u->text->text, "");
  EXPECT_EQ(s.active.kind, "writing");
  // Only "summary.<n>" fields feed the summary; other fields give no update.
  EXPECT_FALSE(delta({{"itemId", "r1"}, {"field", "summaryX"}, {"delta", "ignored"}}));

  // Summaries: white space collapsed, cut to 400 units, fixed once longer.
  EXPECT_FALSE(delta({{"itemId", "r1"}, {"field", "summary.0"}, {"delta", "  a \n  b  "}}));
  // Runs of white space collapse to one space and the ends are trimmed.
  EXPECT_EQ(*s.active.view.get("sum"), "a b");
  delta({{"itemId", "r1"}, {"field", "summary.0"}, {"delta", std::string(500, 'x')}});
  const std::string sum = s.active.view.get("sum")->get<std::string>();
  // The summary is cut at 400 and then stays fixed, so later deltas do not change it.
  EXPECT_EQ(sum.size(), 400u);
  delta({{"itemId", "r1"}, {"field", "summary.0"}, {"delta", "more"}});
  EXPECT_EQ(*s.active.view.get("sum"), sum);
  // A new period of activity clears it; the next delta shows the fixed summary again.
  s.set_kind(std::nullopt, 6);
  // Clearing the kind and setting it again drops the summary from the view; the next delta brings
  // back the fixed text, not "again".
  s.set_kind("thinking", 6);
  EXPECT_EQ(s.active.view.get("sum"), nullptr);
  delta({{"itemId", "r1"}, {"field", "summary.0"}, {"delta", "again"}});
  ASSERT_NE(s.active.view.get("sum"), nullptr);
  EXPECT_EQ(*s.active.view.get("sum"), sum);
  s.set_kind("writing", 6);

  // A tool call while a permission is shown keeps that kind but shows the tool.
  s.perm = reducer::Perm{};
  // A permission is set, so a tool call keeps the kind awaiting_permission.
  s.set_kind("awaiting_permission", 7);
  u = s.feed(note("item/started", {{"item", {{"itemId", "c1"}, {"kind", "toolCall"}, {"tool", "bash"},
                                             {"args", R"({"command":"ls","description":"List"})"}}}}),
             8);
  EXPECT_EQ(u->tool, "Bash · List");
  EXPECT_EQ(s.active.kind, "awaiting_permission");
  EXPECT_EQ(*s.active.view.get("label"), "List");
  // tool_calls maps the item id to the host tool name and the call id, which is the item id when
  // callId is missing.
  EXPECT_EQ(s.tool_calls.at("c1"), (std::pair<std::string, std::string>{"bash", "c1"}));
  const auto lines = lines_of(w.transcript());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["vonoKey"], "use:c1");
  EXPECT_EQ(lines[0]["message"]["content"][0]["id"], "c1");  // no callId: the item id

  // Other kinds clear the tool from the view; the compaction item shows itself.
  s.set_kind("thinking", 9);
  // Any other kind removes the tool from the view.
  EXPECT_EQ(s.active.view.get("tool"), nullptr);
  u = s.feed(note("item/started", {{"item", {{"itemId", "k1"}, {"kind", "compaction"}}}}), 10);
  EXPECT_EQ(u->tool, "Compacting context");
  EXPECT_EQ(u->state, "running");
  EXPECT_EQ(*s.active.view.get("label"), "Compacting context");
  // A non-string item kind, an unknown method or a non-string method give no update.
  EXPECT_FALSE(s.feed(note("item/started", {{"item", {{"itemId", "x"}, {"kind", 3}}}}), 11));
  EXPECT_FALSE(s.feed(note("unknown/method", Value::object()), 11));
  EXPECT_FALSE(s.feed(parse(R"({"jsonrpc":"2.0","method":5})"), 11));
}

TEST(VonoFeed, ContextUsageAndLineTimes) {
  World w;
  auto s = w.session(w.options());  // no model yet
  // Before a model is known the count is stored but no transcript line is written.
  s.feed(note("session/contextUsage", {{"windowTokens", 200000}, {"usedTokens", 10}, {"viewCursor", "v0"}}), 1);
  EXPECT_EQ(s.ctx_used, 10);
  EXPECT_TRUE(lines_of(w.transcript()).empty());
  s = w.ready(w.options());
  // 250000 is above the 200000 window, so 0 is stored and no line is written.
  s.feed(note("session/contextUsage", {{"windowTokens", 200000}, {"usedTokens", 250000}}), 1);
  EXPECT_EQ(s.ctx_used, 0);
  Value usage = note("session/contextUsage", {{"usedTokens", 150000}, {"viewCursor", "v1"}});
  // emittedAtMs is rounded down to whole ms for the line's time (…123.9 gives …123); without it
  // the feed time is used.
  usage["emittedAtMs"] = 1765000000123.9;
  s.feed(usage, 1);
  // The window from the earlier report is kept when a report has none.
  s.feed(note("session/contextUsage", {{"usedTokens", 5}}), 1765000000999);
  EXPECT_EQ(s.ctx_used, 5);
  EXPECT_EQ(s.ctx_window, 200000);
  const auto lines = lines_of(w.transcript());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["vonoKey"], "ctx:v1");
  EXPECT_EQ(lines[0]["timestamp"], util::iso_from_ms(1765000000123));
  EXPECT_EQ(lines[0]["message"]["usage"], (Json{{"input_tokens", 150000}}));
  // No viewCursor gives the key ctx:undefined.
  EXPECT_EQ(lines[1]["vonoKey"], "ctx:undefined");
  EXPECT_EQ(lines[1]["timestamp"], util::iso_from_ms(1765000000999));
}

TEST(VonoFeed, ResponsesAndErrors) {
  World w;
  auto s = w.session(w.options());
  s.boot();
  testing::internal::CaptureStderr();
  // session/start refused: noted in the transcript, the session shows it waits.
  auto u = s.feed(parse(R"({"jsonrpc":"2.0","id":)" + std::to_string(kFirst + 1) +
                        R"(,"error":{"code":-1,"message":"boom"}})"),
                  1);
  // A refused session/start writes an error line keyed by its request id, shows awaiting_input
  // with no tool, and leaves the session unready.
  ASSERT_TRUE(u);
  EXPECT_EQ(u->tool, "");
  EXPECT_EQ(u->state, "awaiting_input");
  EXPECT_FALSE(s.ready);
  // An interrupt that fails is only reported; an unknown id is a "command".
  s.rpc("turn/interrupt", Value::object());
  // A string error is logged as it is; an id the session never sent is logged as "command".
  EXPECT_FALSE(s.feed(parse(R"({"jsonrpc":"2.0","id":)" + std::to_string(kFirst + 2) + R"(,"error":"nope"})"), 1));
  EXPECT_FALSE(s.feed(parse(R"({"jsonrpc":"2.0","id":99,"error":{"message":"x"}})"), 1));
  // Not an object, and "method":"" with an id: responses without effect.
  EXPECT_FALSE(s.feed(parse("[1,2]"), 1));
  // A non-object line, or an empty method with an id, has no effect.
  EXPECT_FALSE(s.feed(parse(R"({"jsonrpc":"2.0","id":7,"method":""})"), 1));
  EXPECT_TRUE(s.outbox.size() == 3u);  // only the handshake
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Vono session 01900000: session/start failed: {\"code\":-1,\"message\":\"boom\"}\n"
            "Vono session 01900000: turn/interrupt failed: nope\n"
            "Vono session 01900000: command failed: {\"message\":\"x\"}\n");
  const auto lines = lines_of(w.transcript());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["vonoKey"], "error:" + std::to_string(kFirst + 1));
  EXPECT_EQ(lines[0]["message"]["content"], "Vono reported an error during session/start: boom");

  // A resume answered without a result is still the handshake.
  auto o = w.options();
  o.resume = true;
  o.model = "vono-x";
  auto r = w.session(o);
  r.boot();
  // A resume answered with neither result nor error still completes the handshake, using the model
  // from the options and an empty mode.
  u = r.feed(parse(R"({"jsonrpc":"2.0","id":)" + std::to_string(kFirst + 1) + "}"), 1);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->init, (std::pair<std::string, std::string>{"vono-x", ""}));
  EXPECT_TRUE(r.ready);
  // The notification form of the handshake.
  auto n = w.session(w.options());
  // The session/started notification also completes the handshake.
  u = n.feed(note("session/started", {{"session", {{"modelId", "vono-swift-2"}}}}), 1);
  EXPECT_EQ(u->init, (std::pair<std::string, std::string>{"vono-swift-2", ""}));
  EXPECT_TRUE(n.ready);
}

// ---- Completion ----

TEST(VonoCompletion, ItemsBecomeTranscriptLines) {
  World w;
  auto s = w.ready(w.options());
  // Each completion is fed at time 50.
  auto done = [&](const Value& item) { return s.feed(note("item/completed", {{"item", item}}), 50); };
  // A userMessage's recordedAt becomes its line's timestamp.
  done(Value{{"itemId", "u1"}, {"kind", "userMessage"}, {"text", "hi"}, {"recordedAt", "R"}});
  // Summary parts are joined with newlines into one thinking line; an empty summary writes none.
  done(Value{{"itemId", "r1"}, {"kind", "reasoning"}, {"summary", Value::array({"a", "b"})}});
  done(Value{{"itemId", "r2"}, {"kind", "reasoning"}, {"summary", Value::array()}});
  s.feed(note("item/delta", {{"itemId", "a1"}, {"delta", "x "}}), 50);
  s.feed(note("item/delta", {{"itemId", "a1"}, {"delta", "y"}}), 50);
  // The agent message's text is the deltas added up and is marked final.
  auto u = done(Value{{"itemId", "a1"}, {"kind", "agentMessage"}});
  EXPECT_EQ(u->text->text, "x y");
  EXPECT_TRUE(u->text->final);
  // A blank text is still returned, but no transcript line is written for it.
  u = done(Value{{"itemId", "a2"}, {"kind", "agentMessage"}, {"text", "  "}});
  EXPECT_EQ(u->text->text, "  ");
  const char* edit_out = "edited src/a.txt\nchanged lines: 12-14, 30\n@@ -12,2 +12,3 @@\n ctx\n-old\n+new1\n+new2\n@@ -30 @@\n ctx30\n";
  // Each tool result is written as res:<id>, with tool_use_id taken from the start's callId. For
  // JSON output with a non-zero or non-numeric exit_code, "\n(exit code N)" is added and is_error
  // is set. Output that is not JSON is kept as it is. A "failed" status always sets is_error.
  struct Tool {
    const char* id;
    const char* tool;
    std::string args;
    std::string output;
    const char* status;
    std::string content;
    bool error;
    std::optional<std::string> result;
  } tools[] = {
      {"c1", "bash", R"({"command":"ls"})", R"({"output":"out","exit_code":2})", "completed", "out\n(exit code 2)", true,
       std::nullopt},
      {"c2", "bash", R"({"command":"ls"})", R"({"output":"fine","exit_code":0})", "completed", "fine", false, std::nullopt},
      {"c3", "bash_input", "{}", R"({"exit_code":"x"})", "completed", "\n(exit code x)", true, std::nullopt},
      {"c4", "bash", "{}", "plain text", "failed", "plain text", true, std::nullopt},
      {"c5", "edit_file", R"({"file_path":"src/a.txt"})", edit_out, "completed", edit_out, false,
       R"({"filePath":"/repo/src/a.txt","structuredPatch":[{"oldStart":12,"newStart":12,"oldLines":2,"newLines":3,"lines":[" ctx","-old","+new1","+new2"]},{"oldStart":30,"newStart":30,"oldLines":1,"newLines":1,"lines":[" ctx30"]}]})"},
      {"c6", "edit_file", R"({"file_path":"/b"})", "edited\n@@\n+x\n", "completed", "edited\n@@\n+x\n", false,
       R"({"filePath":"/b","structuredPatch":[{"oldStart":1,"newStart":1,"oldLines":0,"newLines":1,"lines":["+x"]}]})"},
      {"c7", "edit_file", R"({"file_path":"/b"})", "editedfile\n@@\n+x\n", "completed", "editedfile\n@@\n+x\n", false,
       std::nullopt},
      {"c8", "write_file", R"({"file_path":"n.txt","content":"hello\n"})", "wrote", "completed", "wrote", false,
       R"({"filePath":"/repo/n.txt","type":"create","content":"hello\n"})"},
      {"c9", "write_file", R"({"file_path":"n.txt"})", "x", "failed", "x", true, std::nullopt},
  };
  // A start line is written for each tool call, and each completion removes its entry from
  // tool_calls.
  for (const auto& t : tools) {
    s.feed(note("item/started", {{"item", {{"itemId", t.id}, {"kind", "toolCall"}, {"tool", t.tool},
                                           {"args", t.args}, {"callId", std::string("call-") + t.id}}}}),
           50);
    // The completion may leave out what the start said.
    u = done(Value{{"itemId", t.id}, {"kind", "toolCall"}, {"visibleOutput", t.output}, {"status", t.status},
                   {"args", t.args}});
    EXPECT_EQ(u->tool, "") << t.id;
  }
  const auto lines = lines_of(w.transcript());
  std::map<std::string, Json> by_key;
  for (const auto& l : lines) by_key[l["vonoKey"]] = l;
  // Keys a1, a2, c1… below follow the item ids with their kind's prefix.
  EXPECT_EQ(by_key["user:u1"]["timestamp"], "R");
  EXPECT_EQ(by_key["sum:r1"]["message"]["content"][0]["thinking"], "a\nb");
  EXPECT_FALSE(by_key.contains("sum:r2"));
  EXPECT_EQ(by_key["text:a1"]["message"]["content"][0]["text"], "x y");
  EXPECT_FALSE(by_key.contains("text:a2"));
  for (const auto& t : tools) {
    const Json& res = by_key["res:" + std::string(t.id)];
    const Json& block = res["message"]["content"][0];
    EXPECT_EQ(block["tool_use_id"], std::string("call-") + t.id) << t.id;
    EXPECT_EQ(block["content"], t.content) << t.id;
    EXPECT_EQ(block.contains("is_error"), t.error) << t.id;
    // edit_file adds the resolved path and a structured patch only when the output's first line is
    // "edited" or begins with "edited "; write_file adds a "create" result with the arguments'
    // content only when it completed.
    if (t.result)
      EXPECT_EQ(res["toolUseResult"].dump(), *t.result) << t.id;
    else
      EXPECT_FALSE(res.contains("toolUseResult")) << t.id;
  }
  EXPECT_TRUE(s.tool_calls.empty());
}

TEST(VonoCompletion, TurnEndsFailuresAndCompactionBySize) {
  ::unsetenv("TEV_VONO_COMPACT_TOKENS");
  ::unsetenv("TEV_VONO_NEN");
  World w;
  auto s = w.ready(w.options());
  auto end = [&](const Value& params) { return s.feed(note("turn/completed", params), 70); };
  // The window, permission, approvals and kind are set so the first turn end can be seen to clear
  // them.
  s.ctx_window = 200000;
  s.perm = reducer::Perm{};
  s.approvals["a"] = Value::object();
  s.set_kind("running", 60);
  auto u = end(Value{{"turnId", "t1"}, {"terminal", "failed"}, {"durationMs", 12}});
  ASSERT_TRUE(u);
  // A failed turn with no reason reports "reason unknown"; ctxMax is the window and usd is null.
  EXPECT_EQ(json::compact(*u->result),
            R"({"subtype":"failed","usd":null,"ctxMax":200000,"model":"vono-swift-2","error":"reason unknown"})");
  EXPECT_TRUE(u->permission.clears());
  EXPECT_EQ(u->state, "awaiting_input");
  EXPECT_TRUE(u->text->final);
  EXPECT_FALSE(s.perm);
  EXPECT_TRUE(s.approvals.empty());
  // After the turn the kind is cleared and since is the turn-end time.
  EXPECT_FALSE(s.active.kind);
  EXPECT_EQ(s.active.since, 70);
  // An empty reason gives no error field.
  u = end(Value{{"turnId", "t2"}, {"terminal", "failed"}, {"reason", ""}});
  EXPECT_FALSE(u->result->contains("error"));
  // A 250-character message is cut to 200 and ends with "…".
  u = end(Value{{"turnId", "t3"}, {"terminal", "failed"}, {"error", {{"message", std::string(250, 'r')}}}});
  EXPECT_EQ((*u->result)["error"], std::string(200, 'r') + "…");
  u = end(Value{{"turnId", "t4"}, {"terminal", "cancelled"}});
  EXPECT_FALSE(u->result->contains("error"));
  const auto keys = keys_of(w.transcript());
  // durationMs writes a turn-duration line. t2, with its empty reason, writes no failure line, and
  // a cancelled turn writes an interrupt line.
  EXPECT_EQ(keys, (std::vector<std::string>{"turn-failed:t1", "turn-duration:t1", "turn-failed:t3", "interrupt:t4"}));
  EXPECT_EQ(lines_of(w.transcript())[0]["message"]["content"], "The turn did not finish: reason unknown.");
  EXPECT_EQ(lines_of(w.transcript())[3]["message"]["content"], "[Request interrupted by user]");

  // One compaction request per turn id once the context reaches the limit.
  struct Case {
    // The limit comes from TEV_VONO_COMPACT_TOKENS, or from TEV_VONO_NEN when that is unset or
    // empty. A used count at or above the limit sends one session/compact per turn id, so 0 used
    // meets a limit of -1.
    const char* name;
    std::optional<std::string> tokens, older;
    double used;
    bool compacts;
  } cases[] = {
      {"default limit reached", std::nullopt, std::nullopt, 100000, true},
      {"default limit not reached", std::nullopt, std::nullopt, 99999, false},
      {"zero means the default", "0", std::nullopt, 99999, false},
      {"an empty setting counts as unset", "", "50000", 50000, true},
      {"the older name", std::nullopt, "50000", 49999, false},
      {"a negative limit", "-1", std::nullopt, 0, true},
  };
  for (const auto& c : cases) {
    for (auto [name, value] : {std::pair{"TEV_VONO_COMPACT_TOKENS", c.tokens}, std::pair{"TEV_VONO_NEN", c.older}})
      value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
    // A fresh session each case, so turn id t1 has not yet asked for compaction.
    auto t = w.ready(w.options());
    t.ctx_used = c.used;
    t.feed(note("turn/completed", {{"terminal", "completed"}}), 1);  // no turn id: never
    EXPECT_TRUE(t.outbox.empty()) << c.name;
    t.feed(note("turn/completed", {{"turnId", "t1"}, {"terminal", "completed"}}), 1);
    t.feed(note("turn/completed", {{"turnId", "t1"}, {"terminal", "completed"}}), 1);
    EXPECT_EQ(methods(t.outbox), c.compacts ? std::vector<std::string>{"session/compact"} : std::vector<std::string>{})
        << c.name;
    if (c.compacts) {
      // The compaction request comes right after the two handshake ids.
      EXPECT_EQ(t.outbox[0]["id"], kFirst + 2) << c.name;
    }
  }
  ::unsetenv("TEV_VONO_COMPACT_TOKENS");
  ::unsetenv("TEV_VONO_NEN");

  // The compaction item ends the activity and resets the count.
  s.ctx_used = 5;
  s.set_kind("thinking", 80);
  // Completing a compaction item ends the activity, marks the kind as changed, resets the used
  // count, and writes compact and compact-boundary lines.
  u = s.feed(note("item/completed", {{"item", {{"itemId", "k1"}, {"kind", "compaction"}}}}), 90);
  EXPECT_EQ(u->state, "awaiting_input");
  EXPECT_EQ(s.ctx_used, 0);
  EXPECT_FALSE(s.active.kind);
  EXPECT_TRUE(s.kind_changed);
  const auto after = keys_of(w.transcript());
  EXPECT_EQ(std::vector<std::string>(after.end() - 2, after.end()),
            (std::vector<std::string>{"compact:k1", "compact-boundary:k1"}));
}

// ---- The runner's agent ----

TEST(VonoAgent, TheRunnersAgentSpeaksForTheSession) {
  World w;
  auto session = std::make_unique<vono::VonoSession>(w.ready(w.options()));
  vono::VonoSession* s = session.get();
  // The agent owns the session and passes user, interrupt, control, feed, reply and respond on to
  // it.
  auto a = streams::Agent::vono(std::move(session));
  EXPECT_EQ(a.kind(), streams::Agent::Kind::vono);
  EXPECT_EQ(a.session(), s);
  auto line = a.user("hi", std::string_view("m-1"));
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["method"], "turn/start");
  auto interrupt = a.interrupt(5);
  ASSERT_TRUE(interrupt);
  EXPECT_EQ((*interrupt)["method"], "turn/interrupt");
  // The interrupt request carries two parameters.
  EXPECT_EQ((*interrupt)["params"].size(), 2u);
  // The control subtype "interrupt" is not handled by the session.
  EXPECT_FALSE(a.control("tev-1", parse(R"({"subtype":"interrupt"})")));
  EXPECT_TRUE(a.control("tev-2", parse(R"({"subtype":"cancel_async_message","message_uuid":"m-1"})")));
  a.feed(parse(R"({"jsonrpc":"2.0","id":"tev-2","result":{}})"), 1);
  EXPECT_EQ(json::compact(*a.reply("tev-2")), R"({"ok":true,"response":{"cancelled":true}})");
  // A reply can be taken only once.
  EXPECT_FALSE(a.reply("tev-2"));
  EXPECT_FALSE(a.respond("ap9~0", true, std::nullopt, std::nullopt, 1));

  // The activity view: due after 250 ms, or at once when the kind changed.
  std::int64_t at = 0;
  // Both flags are cleared so the setup above does not count.
  s->dirty = s->kind_changed = false;
  // Nothing is due while the view is unchanged.
  EXPECT_FALSE(a.take_active(1000, at));
  // A kind change makes the view due at once and records 1000 in at.
  s->set_kind("thinking", 1000);
  auto v = a.take_active(1000, at);
  ASSERT_TRUE(v && v->active.sets());
  EXPECT_EQ(v->active.value["kind"], "thinking");
  s->active.view.set("sum", Value("x"));
  s->dirty = true;
  // A change that is not a kind change waits 250 ms from the last view: 1100 is too soon and 1250
  // is due.
  EXPECT_FALSE(a.take_active(1100, at));
  EXPECT_TRUE(a.take_active(1250, at));
  // Clearing the kind gives an update that clears the activity.
  s->set_kind(std::nullopt, 1300);
  v = a.take_active(1300, at);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->active.clears());
}

}  // namespace
