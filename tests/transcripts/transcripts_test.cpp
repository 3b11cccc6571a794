/*
 * Unit tests for the transcript helpers. parse_lines splits JSONL bytes into offset-tagged values.
 * head and context_of read a file's opening fields and latest usage. The text helpers convert, cut
 * and clean values and prompts. turn_start decides which lines open a turn. tool_title and
 * patch_count summarise tool calls. build_turns groups lines into numbered turns and attaches each
 * tool result to the call it answers, even across turns. J parses test JSON, and lines_of gives
 * values the offsets parse_lines would.
 */
#include "transcripts/transcripts.hpp"

#include "support/tmp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace transcripts;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// Throws on a parse failure, so a typo in a table shows up as an error rather than a null value.
json::Value J(std::string_view text) {
  auto v = json::parse(text);
  if (!v) throw std::runtime_error("bad test JSON: " + std::string(text));
  return *v;
}

// Assumes one newline after each text, so texts of 5 and 3 bytes sit at offsets 0 and 6.
std::vector<Line> lines_of(const std::vector<std::string>& texts) {
  std::vector<Line> out;
  std::uint64_t off = 0;
  for (const auto& t : texts) {
    out.push_back(Line{off, J(t)});
    off += t.size() + 1;
  }
  return out;
}

}  // namespace

// ---- lines ----

TEST(ParseLines, OffsetsEndAndSkippedLines) {
  struct Case {
    std::string bytes;
    std::uint64_t base;
    std::vector<std::pair<std::uint64_t, std::string>> lines;  // offset, compact value
    std::uint64_t end;
  };
  // In the first row, "1" sits at 100 and the blank line at 102 is skipped. "2" sits at 103. "3"
  // has no newline, so end stops at 105 and that half-written line waits for a later read. In the
  // dropped-lines row, "s" begins at byte 15, after lines of 2, 4 and 9 bytes. Escaped lone
  // surrogates and invalid raw bytes become U+FFFD, and an escaped pair becomes one four-byte
  // UTF-8 character.
  const std::vector<Case> cases = {
      {"1\n\n2\n3", 100, {{100, "1"}, {103, "2"}}, 105},
      {"", 7, {}, 7},
      {"{\"a\":1}", 0, {}, 0},                                    // half-written: waits
      {"{\"a\":1}\n", 10, {{10, "{\"a\":1}"}}, 18},
      {"[1,2]\r\n", 0, {{0, "[1,2]"}}, 7},                        // a trailing CR is white space
      {"\r\n   \nnot json\n\"s\"\n", 0, {{15, "\"s\""}}, 19},  // blank, CR-only, bad lines dropped
      {"{\"a\":\"\\ud800\"}\n", 0, {{0, "{\"a\":\"\xEF\xBF\xBD\"}"}}, 15},
      {"{\"a\":\"\\ud83d\\ude00\"}\n", 0, {{0, "{\"a\":\"\xF0\x9F\x98\x80\"}"}}, 21},
      {"{\"a\":\"x\xFFy\"}\n", 0, {{0, "{\"a\":\"x\xEF\xBF\xBDy\"}"}}, 12},
  };
  for (const auto& c : cases) {
    auto p = parse_lines(c.bytes, c.base);
    EXPECT_EQ(p.end, c.end) << c.bytes;
    ASSERT_EQ(p.lines.size(), c.lines.size()) << c.bytes;
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_EQ(p.lines[i].off, c.lines[i].first) << c.bytes;
      EXPECT_EQ(json::compact(p.lines[i].value), c.lines[i].second) << c.bytes;
    }
  }
}

// Object keys keep their file order, so the key "1" stays last.
TEST(ParseLines, KeysKeepFileOrder) {
  auto p = parse_lines("{\"z\":1,\"a\":2,\"1\":3}\n", 0);
  ASSERT_EQ(p.lines.size(), 1u);
  EXPECT_EQ(json::compact(p.lines[0].value), "{\"z\":1,\"a\":2,\"1\":3}");
}

TEST(FixLoneSurrogates, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("\ud800")", R"("\ufffd")"},
      {R"("\uD83D\uDE00")", R"("\uD83D\uDE00")"},
      {R"("\udc00x")", R"("\ufffdx")"},
      {R"("\ud800\u0041")", R"("\ufffd\u0041")"},
      {R"("\ud800\ud800\udc00")", R"("\ufffd\ud800\udc00")"},
      {R"("\u0041\uZZZZ")", R"("\u0041\uZZZZ")"},
      // The scan does not look before the backslash.
      {R"("\\ud800")", R"("\\ufffd")"},
      {R"("\ud80")", R"("\ud80")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(fix_lone_surrogates(in), want) << in;
}

// Returns bytes from the first offset up to, but not including, the second, clipped at the end of
// the file; 8 to 100 of ten bytes gives "89". An empty or reversed range and a missing file both
// give "".
TEST(ReadRange, BoundsAndMissingFile) {
  TempDir t;
  write_file(t / "f", "0123456789");
  EXPECT_EQ(read_range(t / "f", 2, 5), "234");
  EXPECT_EQ(read_range(t / "f", 8, 100), "89");
  EXPECT_EQ(read_range(t / "f", 5, 5), "");
  EXPECT_EQ(read_range(t / "f", 6, 2), "");
  EXPECT_EQ(read_range(t / "missing", 0, 10), "");
}

// The first line's empty cwd is skipped, so cwd comes from the second line. session is expected
// empty: the "s0" of the skipped line is not used, and the number 5 gives no id.
TEST(Head, FirstTruthyCwdAndSessionId) {
  TempDir t;
  write_file(t / "a.jsonl", "{\"cwd\":\"\",\"sessionId\":\"s0\"}\n{\"cwd\":\"/w\",\"sessionId\":5}\n");
  auto h = head(t / "a.jsonl");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->cwd, "/w");
  EXPECT_EQ(h->session, "");

  // A file whose only line lacks its newline gives no head, and so does a missing file.
  write_file(t / "b.jsonl", "{\"cwd\":\"/w\",\"sessionId\":\"s\"}");
  EXPECT_FALSE(head(t / "b.jsonl"));
  EXPECT_FALSE(head(t / "missing.jsonl"));
}

// Filler lines of about 1030 bytes, up to 300000 bytes in all, push the cwd line past the first
// 262144 bytes, so head must read further to find it.
TEST(Head, GrowsItsWindowPastTheFirst256KiB) {
  TempDir t;
  std::string text;
  const std::string filler = "{\"type\":\"x\",\"pad\":\"" + std::string(1000, 'p') + "\"}\n";
  while (text.size() < 300000) text += filler;
  text += "{\"cwd\":\"/deep\",\"sessionId\":\"abc\"}\n";
  write_file(t / "a.jsonl", text);
  auto h = head(t / "a.jsonl");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->cwd, "/deep");
  EXPECT_EQ(h->session, "abc");
}

// Takes the usage of the newest assistant line that is neither a side chain nor the <synthetic>
// model. tokens adds input, cache creation and cache read, with null counted as 0: 10 + 0 + 5 =
// 15.
TEST(ContextOf, NewestUsageCompactionAndSynthetic) {
  TempDir t;
  const std::string a1 =
      R"({"type":"assistant","message":{"model":"m1","usage":{"input_tokens":10,"cache_creation_input_tokens":null,"cache_read_input_tokens":5}}})";
  const std::string side =
      R"({"type":"assistant","isSidechain":true,"message":{"model":"side","usage":{"input_tokens":1}}})";
  const std::string synth = R"({"type":"assistant","message":{"model":"<synthetic>","usage":{"input_tokens":1}}})";
  const std::string compact = R"({"type":"system","subtype":"compact_boundary"})";

  write_file(t / "a.jsonl", a1 + "\n" + side + "\n" + synth + "\n");
  EXPECT_EQ(json::compact(context_of(t / "a.jsonl")), R"({"model":"m1","tokens":15})");

  // After a compact_boundary, the model stays but tokens become null.
  write_file(t / "b.jsonl", a1 + "\n" + compact + "\n" + synth + "\n");
  EXPECT_EQ(json::compact(context_of(t / "b.jsonl")), R"({"model":"m1","tokens":null})");

  write_file(t / "c.jsonl",
             R"({"type":"assistant","message":{"model":"m","usage":{"input_tokens":"7"}}})"
             "\n");
  // A token count given as a string also gives null tokens.
  EXPECT_EQ(json::compact(context_of(t / "c.jsonl")), R"({"model":"m","tokens":null})");

  // A line without its newline is not read, so the result is null, as it is for a missing file.
  write_file(t / "d.jsonl", a1);  // no final line break
  EXPECT_TRUE(context_of(t / "d.jsonl").is_null());
  EXPECT_TRUE(context_of(t / "missing.jsonl").is_null());
}

// Results are cached by file size. The m2 line has the same byte length as the m1 line, so the old
// value comes back, and only growth makes the file be read again.
TEST(ContextOf, CachedBySizeAndRecomputedWhenTheFileGrows) {
  TempDir t;
  auto line = [](std::string model, int n) {
    return R"({"type":"assistant","message":{"model":")" + model + R"(","usage":{"input_tokens":)" +
           std::to_string(n) + "}}}\n";
  };
  write_file(t / "a.jsonl", line("m1", 11));
  EXPECT_EQ(json::compact(context_of(t / "a.jsonl")), R"({"model":"m1","tokens":11})");
  write_file(t / "a.jsonl", line("m2", 22));  // same size: the cached value stands
  EXPECT_EQ(json::compact(context_of(t / "a.jsonl")), R"({"model":"m1","tokens":11})");
  write_file(t / "a.jsonl", line("m2", 22) + line("m3", 333));
  EXPECT_EQ(json::compact(context_of(t / "a.jsonl")), R"({"model":"m3","tokens":333})");
}

// ---- text and value helpers ----

TEST(ProjectFolder, Table) {
  // Slashes, dots, underscores and each non-ASCII UTF-16 unit become '-'. Each two-byte letter
  // gives one dash, and the four-byte character, a surrogate pair, gives two, so it turns "/x/"
  // into "-x---". Runs of dashes are not merged, as "/a//b" shows.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/Users/ann/my.app", "-Users-ann-my-app"},
      {"/a/b_c/\xC3\x9Cn\xC3\xAF", "-a-b-c--n-"},
      {"/x/\xF0\x9F\x98\x80", "-x---"},
      {"/a//b", "-a--b"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(project_folder(in), want) << in;
}

TEST(Locations, TranscriptPaths) {
  // vono transcripts sit at <state>/chat-vono/<project folder>/<id>.jsonl; subagents_dir drops
  // .jsonl and appends /subagents.
  EXPECT_EQ(vono_transcript("/s", "/w/x", "id1"), "/s/chat-vono/-w-x/id1.jsonl");
  EXPECT_EQ(subagents_dir("/p/-w/abc.jsonl"), "/p/-w/abc/subagents");
}

// Lengths count UTF-16 units, so the four-byte character takes units 1 and 2. A cut at 2 would
// split the pair, so the character is left out; a cut at 3 keeps it whole.
TEST(JsSlice, NeverSplitsACharacter) {
  const std::string s = "a\xF0\x9F\x98\x80" "b";
  EXPECT_EQ(js_slice(s, 0), "");
  EXPECT_EQ(js_slice(s, 1), "a");
  EXPECT_EQ(js_slice(s, 2), "a");
  EXPECT_EQ(js_slice(s, 3), "a\xF0\x9F\x98\x80");
  EXPECT_EQ(js_slice(s, 10), s);
}

// Arrays are flattened and joined with commas, with null as empty text. Any object gives "[object
// Object]". Numbers keep the text they were written with (2.0, 1e300).
TEST(JsString, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[1,null,[2,3]]", "1,,2,3"}, {"1.5", "1.5"},     {"2.0", "2.0"},   {"-7", "-7"},
      {"{}", "[object Object]"},    {"null", ""},       {"true", "true"}, {"\"x\"", "x"},
      {"[{}]", "[object Object]"},  {"1e300", "1e300"}, {"[]", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(js_string(J(in)), want) << in;
}

// Empty arrays and objects and the string "0" are truthy. Every zero number including -0.0, the
// empty string, null, false and a null pointer are not.
TEST(Truthy, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"[]", true},  {"{}", true},     {"\"0\"", true}, {"0.0", false}, {"-0.0", false}, {"0", false},
      {"1", true},   {"\"\"", false},  {"null", false}, {"false", false}, {"true", true}, {"0.5", true},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(truthy(J(in)), want) << in;
  EXPECT_FALSE(truthy(nullptr));
}

// Text blocks are joined with newlines, and an image adds "[image]". Other block types, bare
// strings and empty or missing text are skipped. A numeric text is converted ("5"). Content that
// is neither a string nor an array gives "".
TEST(TextOf, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([{"type":"text","text":"a"},{"type":"image"},{"type":"tool_use","name":"x"}])", "a\n[image]"},
      {R"("plain")", "plain"},
      {R"([{"type":"text","text":""},{"type":"text","text":5},"x",{"type":"text"}])", "5"},
      {"7", ""},
      {"null", ""},
  };
  for (const auto& [in, want] : cases) {
    auto v = J(in);
    EXPECT_EQ(text_of(&v), want) << in;
  }
  EXPECT_EQ(text_of(nullptr), "");
}

TEST(PromptCleanUp, UnpasteDropTevLineDropAttach) {
  // unpaste removes pasted_content tags and keeps their body.
  EXPECT_EQ(unpaste("a <pasted_content id=\"1\">body</pasted_content> b"), "a body b");
  // drop_tev_line removes a "[tev · …]" line only when it is the very first line and a blank line
  // follows. A tag holding a second ']' leaves the text as is.
  EXPECT_EQ(drop_tev_line("[tev \xC2\xB7 T-012] review this\n\nthe prompt"), "the prompt");
  EXPECT_EQ(drop_tev_line("x\n[tev \xC2\xB7 T-012] r\n\nthe prompt"), "x\n[tev \xC2\xB7 T-012] r\n\nthe prompt");
  EXPECT_EQ(drop_tev_line("[tev \xC2\xB7 T-012] r\nno blank line"), "[tev \xC2\xB7 T-012] r\nno blank line");
  EXPECT_EQ(drop_tev_line("[tev \xC2\xB7 a]b] r\n\nx"), "[tev \xC2\xB7 a]b] r\n\nx");

  // drop_attach cuts at the last notice, which must start after a newline and end with one, and
  // trims the whitespace before it, so "do it  \n" becomes "do it".
  const std::string notice = "\nAttachments (read with the Read tool):\n";
  EXPECT_EQ(drop_attach("do it  \n" + notice + "/tmp/a.png"), "do it");
  EXPECT_EQ(drop_attach("a" + notice + "b" + notice + "c"), "a" + notice + "b");
  EXPECT_EQ(drop_attach("keep\nAttachments (read with the Read tool):"), "keep\nAttachments (read with the Read tool):");
}

// ---- turn starts ----

TEST(TurnStart, Table) {
  struct Case {
    std::string line;
    std::optional<std::pair<TurnKind, std::string>> want;
  };
  const std::string cmd =
      R"(<command-message>review</command-message><command-name>/review</command-name><command-args> T-012 </command-args>)";
  auto user = [](std::string content_json, std::string extra = "") {
    return R"({"type":"user")" + extra + R"(,"message":{"content":)" + content_json + "}}";
  };
  // Slash commands become "/name args", with args trimmed, a missing slash added and blank args
  // dropped. Interrupts, tool results, local command output, meta, side-chain and assistant lines
  // start no turn, even with a human origin. Empty content starts a turn only with a human origin
  // or as a compact summary. A channel origin gives a Notification with the raw text. Other text
  // is trimmed and unwrapped from pasted_content.
  const std::vector<Case> table = {
      {user(json::quote(cmd)), std::pair{TurnKind::Human, std::string("/review T-012")}},
      {user(json::quote("<command-name>review</command-name><command-args> T-012 </command-args>")),
       std::pair{TurnKind::Human, std::string("/review T-012")}},
      {user(json::quote("<command-name>review</command-name><command-args>  </command-args>")),
       std::pair{TurnKind::Human, std::string("/review")}},
      {user(R"([{"type":"tool_result","tool_use_id":"t"},{"type":"text","text":"hi"}])"), std::nullopt},
      {user(json::quote("[Request interrupted by user]"), R"(,"origin":{"kind":"human"})"), std::nullopt},
      {user(json::quote("[Request interrupted by user for tool use]")), std::nullopt},
      {user(json::quote(""), R"(,"isCompactSummary":true)"), std::pair{TurnKind::Compact, std::string("")}},
      {user(json::quote(""), R"(,"origin":{"kind":"human"})"), std::pair{TurnKind::Human, std::string("")}},
      {user(json::quote("<local-command-stdout>x</local-command-stdout>")), std::nullopt},
      {user(json::quote("<ch>hello</ch>"), R"(,"origin":{"kind":"channel"})"),
       std::pair{TurnKind::Notification, std::string("<ch>hello</ch>")}},
      {user(json::quote("")), std::nullopt},
      {user(json::quote("  fix the bug \n")), std::pair{TurnKind::Human, std::string("fix the bug")}},
      {user(json::quote("see <pasted_content n=1>log</pasted_content>")),
       std::pair{TurnKind::Human, std::string("see log")}},
      {user(json::quote("hi"), R"(,"isMeta":true)"), std::nullopt},
      {user(json::quote("hi"), R"(,"isSidechain":true)"), std::nullopt},
      {R"({"type":"assistant","message":{"content":"hi"}})", std::nullopt},
      {user(R"([{"type":"text","text":"look"},{"type":"image"}])"),
       std::pair{TurnKind::Human, std::string("look\n[image]")}},
  };
  for (const auto& c : table) {
    auto got = turn_start(J(c.line));
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->kind, c.want->first) << c.line;
    EXPECT_EQ(got->text, c.want->second) << c.line;
  }
}

// Notification text is cut to its first 300 UTF-16 units; all of them are ASCII here, so that is
// 300 of the 403 bytes.
TEST(TurnStart, NotificationTextIsCutTo300Units) {
  std::string long_text = "<x>" + std::string(400, 'a');
  auto got = turn_start(J(R"({"type":"user","origin":{"kind":"channel"},"message":{"content":)" +
                          json::quote(long_text) + "}}"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, long_text.substr(0, 300));
}

// notification prefers the trimmed summary and keeps it whole even at 500 characters. A blank
// summary falls back to the tag-free text with whitespace runs collapsed, giving "done a b". A
// task-notification origin uses this text for the turn.
TEST(Notification, SummaryOrTagFreeText) {
  const std::string blank = "<task-notification><summary>   </summary><status>done</status> a\n\n b</task-notification>";
  EXPECT_EQ(notification(blank), "done a b");
  const std::string real = "<task-notification><summary> " + std::string(500, 's') + " </summary></task-notification>";
  EXPECT_EQ(notification(real), std::string(500, 's'));
  auto got = turn_start(J(R"({"type":"user","origin":{"kind":"task-notification"},"message":{"content":)" +
                          json::quote(blank) + "}}"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, TurnKind::Notification);
  EXPECT_EQ(got->text, "done a b");
}

// Both tags are needed. Values are trimmed, and the keys come out as toolUseId then status,
// although the status tag comes first in the input.
TEST(TaskOf, BothTagsInAnyOrder) {
  auto t = task_of("<status> completed </status> text <tool-use-id> abc </tool-use-id>");
  ASSERT_TRUE(t);
  EXPECT_EQ(json::compact(*t), R"({"toolUseId":"abc","status":"completed"})");
  EXPECT_FALSE(task_of("<tool-use-id>abc</tool-use-id>"));
}

// ---- tool titles ----

TEST(ToolTitle, Table) {
  struct Case {
    std::string name, input;
    std::optional<std::string> cwd;
    std::string title;
    std::optional<std::string> file;  // compact JSON
  };
  // Bash uses a non-empty description, else the command's first line. Path tools show the path
  // relative to cwd, but show the absolute path when it lies outside cwd, when there is no cwd, or
  // when cwd ends in a slash. An empty file_path falls back to path. An empty title falls back to
  // the tool name while file keeps the path. Grep and Glob join pattern and relative path with " ·
  // ". AskUserQuestion adds "(+n)" for the other questions. Other tools take a string value ("y"
  // over "b"), cut to 120 characters.
  const std::vector<Case> cases = {
      {"Bash", R"({"description":"","command":"ls -la\nwc -l"})", "/w", "ls -la", std::nullopt},
      {"Bash", R"({"description":"List files","command":"ls"})", "/w", "List files", std::nullopt},
      {"Bash", R"({})", "/w", "", std::nullopt},
      {"Read", R"({"file_path":"/w/src/a.ts"})", "/w", "src/a.ts", R"("/w/src/a.ts")"},
      {"Read", R"({"file_path":"/w/src/a.ts"})", "/x", "/w/src/a.ts", R"("/w/src/a.ts")"},
      {"Read", R"({"file_path":"/w/src/a.ts"})", std::nullopt, "/w/src/a.ts", R"("/w/src/a.ts")"},
      {"Read", R"({"file_path":"/w/src/a.ts"})", "/w/", "/w/src/a.ts", R"("/w/src/a.ts")"},
      {"Edit", R"({"file_path":"","path":"/w/b"})", "/w", "b", R"("/w/b")"},
      {"Write", R"({"content":"x"})", "/w", "Write", std::nullopt},
      {"Edit", R"({"file_path":"/w/"})", "/w", "Edit", R"("/w/")"},
      {"NotebookEdit", R"({"notebook_path":"/w/n.ipynb"})", "/w", "n.ipynb", R"("/w/n.ipynb")"},
      {"Grep", R"({"pattern":"TODO","path":"/w/src"})", "/w", "TODO \xC2\xB7 src", std::nullopt},
      {"Glob", R"({"pattern":null,"path":"/elsewhere"})", "/w", " \xC2\xB7 /elsewhere", std::nullopt},
      {"Task", R"({"description":"Scan"})", std::nullopt, "Scan", std::nullopt},
      {"Agent", R"({"description":0})", std::nullopt, "", std::nullopt},
      {"Skill", R"({"skill":"pdf"})", std::nullopt, "pdf", std::nullopt},
      {"WebFetch", R"({"url":"https://e.org"})", std::nullopt, "https://e.org", std::nullopt},
      {"WebSearch", R"({"query":"sqlite fts5"})", std::nullopt, "sqlite fts5", std::nullopt},
      {"AskUserQuestion", R"({"questions":[{"question":"Q1?"},{"question":"Q2?"},{}]})", std::nullopt, "Q1? (+2)",
       std::nullopt},
      {"AskUserQuestion", R"({"questions":[{"question":"Only?"}]})", std::nullopt, "Only?", std::nullopt},
      {"AskUserQuestion", R"({"questions":[]})", std::nullopt, "", std::nullopt},
      {"mcp__x", R"({"b":"x","1":"y"})", std::nullopt, "y", std::nullopt},
      {"mcp__x", R"({"n":3})", std::nullopt, "", std::nullopt},
      {"mcp__x", R"({"s":")" + std::string(130, 'z') + R"("})", std::nullopt, std::string(120, 'z'), std::nullopt},
      {"bash", R"({"command":"ls"})", std::nullopt, "ls", std::nullopt},  // names compare exactly
  };
  for (const auto& c : cases) {
    auto input = J(c.input);
    auto got = tool_title(c.name, &input, c.cwd ? std::optional<std::string_view>(*c.cwd) : std::nullopt);
    EXPECT_EQ(got.title, c.title) << c.name << " " << c.input;
    ASSERT_EQ(got.file.has_value(), c.file.has_value()) << c.name << " " << c.input;
    if (got.file) {
      EXPECT_EQ(json::compact(*got.file), *c.file);
    }
  }
  // With no input, the title is the tool name.
  EXPECT_EQ(tool_title("Read", nullptr, std::nullopt).title, "Read");
}

TEST(Relative, Table) {
  // Works lexically: . and .. in cwd are resolved first, climbing out gives "..", and the same
  // folder with a trailing slash gives "".
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"/w", "/w/src/a.ts", "src/a.ts"},
      {"/a/b", "/a/c/d", "../c/d"},
      {"/w", "/w/", ""},
      {"/w/./x/../y", "/w/y/z", "z"},
      {"/a/b/c", "/a", "../.."},
  };
  for (const auto& [cwd, path, want] : cases) EXPECT_EQ(relative(cwd, path), want) << cwd << " " << path;
}

// ---- turns ----

TEST(PatchCount, Table) {
  // Counts lines starting with '+' and '-' across every hunk, skipping other entries and any lines
  // value that is not an array. A create counts its content lines split at newlines, so "x\ny\n"
  // gives 3 and "" gives 1. An empty patch counts only for a create, and a non-object gives none.
  const std::vector<std::pair<std::string, std::optional<std::pair<int, int>>>> cases = {
      {R"({"structuredPatch":[{"lines":["+a","+b","-c","","d",5]}]})", std::pair{2, 1}},
      {R"({"structuredPatch":[{"lines":[" a"]},{"lines":"x"},{"lines":["-z"]}]})", std::pair{0, 1}},
      {R"({"type":"create","content":"x\ny\n"})", std::pair{3, 0}},
      {R"({"type":"create","content":""})", std::pair{1, 0}},
      {R"({"structuredPatch":[],"type":"update"})", std::nullopt},
      {R"({"structuredPatch":[],"type":"create","content":"a"})", std::pair{1, 0}},
      {R"("text")", std::nullopt},
  };
  for (const auto& [in, want] : cases) {
    auto v = J(in);
    auto got = patch_count(&v);
    ASSERT_EQ(got.has_value(), want.has_value()) << in;
    if (got) {
      EXPECT_EQ(got->added, want->first) << in;
      EXPECT_EQ(got->removed, want->second) << in;
    }
  }
  EXPECT_FALSE(patch_count(nullptr));
}

// Lines before the first turn start make a system turn with no items. Numbering starts at the base
// (4), and a timestamp keeps its JSON type (the number 7).
TEST(BuildTurns, LeadingLinesGetASystemTurnAndNumbersStartAtBase) {
  auto turns = build_turns(lines_of({R"({"type":"summary","summary":"x"})",
                                     R"({"type":"user","timestamp":"t1","message":{"content":"hello"}})"}),
                           4);
  EXPECT_EQ(json::compact(turns_json(turns)),
            R"([{"idx":4,"ts":"","by":"system","items":[]},)"
            R"({"idx":5,"ts":"t1","by":"human","items":[{"k":"user","ts":"t1","text":"hello"}]}])");

  auto direct = build_turns(lines_of({R"({"type":"user","timestamp":7,"message":{"content":"go"}})"}), 2);
  EXPECT_EQ(json::compact(turns_json(direct)),
            R"([{"idx":2,"ts":7,"by":"human","items":[{"k":"user","ts":7,"text":"go"}]}])");
}

// Everything here falls in one turn. Thinking is trimmed into a "sum" item, whitespace-only
// thinking and text are dropped, and other text stays untrimmed. e1 and b1 share one result line,
// so both get its patch counts and bg7. dur is result time minus call time: 3.5 s - 1 s = 2500 ms.
// The result for the unknown id "nobody" is dropped. Inputs are pretty-printed with a one-space
// indent, and a null input becomes "{}".
TEST(BuildTurns, EveryItemKindAndToolResultKey) {
  const std::string big(4001, 'r');
  const std::vector<std::string> texts = {
      R"({"type":"user","timestamp":"2025-01-01T00:00:00.000Z","message":{"content":"start"}})",
      R"({"type":"assistant","timestamp":"2025-01-01T00:00:01.000Z","cwd":"/w","message":{"content":[)"
      R"({"type":"thinking","thinking":"  plan  "},{"type":"thinking","thinking":"  "},)"
      R"({"type":"text","text":" reply "},{"type":"text","text":"\n"},)"
      R"({"type":"tool_use","id":"e1","name":"Edit","input":{"file_path":"/w/a.ts","old_string":"x"}},)"
      R"({"type":"tool_use","id":"b1","name":"Bash","input":{"command":"bun test"}},)"
      R"({"type":"tool_use","id":"q1","name":"AskUserQuestion","input":{"questions":[{"question":"Which?"}]}},)"
      R"({"type":"tool_use","id":"g1","name":"Task","input":{"description":"dig"}},)"
      R"({"type":"tool_use","id":"w1","name":"Write","input":null}]}})",
      R"({"type":"user","timestamp":"2025-01-01T00:00:03.500Z","message":{"content":[)"
      R"({"type":"tool_result","tool_use_id":"e1","content":"ok"},)"
      R"({"type":"tool_result","tool_use_id":"b1","is_error":1,"content":"Ran 12 tests across 3 files.\n\n 11 pass\n 1 fail\n 0 errors\n"},)"
      R"({"type":"tool_result","tool_use_id":"nobody","content":"ignored"}]},)"
      R"("toolUseResult":{"structuredPatch":[{"lines":["+a","+b","-c"," d"]}],"backgroundTaskId":"bg7"}})",
      R"({"type":"user","timestamp":"2025-01-01T00:00:01.000Z","message":{"content":[)"
      R"({"type":"tool_result","tool_use_id":"q1","content":[{"type":"text","text":"answered"},)"
      R"({"type":"image","source":{"type":"base64","data":"AAA"}},{"type":"image","source":{"type":"url","data":"x"}}]}]},)"
      R"("toolUseResult":{"answers":{"Which?":"A","Multi?":["x"]}}})",
      R"({"type":"user","timestamp":"x","message":{"content":[{"type":"tool_result","tool_use_id":"g1","content":")" +
          big + R"("}]},"toolUseResult":{"agentId":"ag1","status":null,"totalToolUseCount":4,"totalDurationMs":"9"}})",
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"w1","content":"made"}]},)"
      R"("toolUseResult":{"type":"create","content":"x\ny\n","filePath":"/w/n.ts"}})",
      R"({"type":"user","message":{"content":"[Request interrupted by user]"}})",
      R"({"type":"system","subtype":"turn_duration","durationMs":1234})",
      R"({"type":"assistant","isSidechain":true,"message":{"content":[{"type":"text","text":"hidden"}]}})",
      R"({"type":"attachment","timestamp":"t9","attachment":{"type":"queued_command","humanTurn":true,"prompt":"next <pasted_content>p</pasted_content>"}})",
      R"({"type":"attachment","attachment":{"type":"queued_command","humanTurn":false,"prompt":"no"}})",
  };
  auto turns = build_turns(lines_of(texts), 0);
  ASSERT_EQ(turns.size(), 1u);
  auto t = turns[0].to_json();
  EXPECT_EQ(t["durationMs"], 1234);
  const auto& items = t["items"];
  ASSERT_EQ(items.size(), 10u);  // nothing from the sub-agent line or the non-human queued one
  EXPECT_EQ(json::compact(items[1]), R"({"k":"sum","ts":"2025-01-01T00:00:01.000Z","text":"plan"})");
  EXPECT_EQ(json::compact(items[2]), R"({"k":"text","ts":"2025-01-01T00:00:01.000Z","text":" reply "})");
  EXPECT_EQ(json::compact(items[3]),
            R"({"k":"tool","ts":"2025-01-01T00:00:01.000Z","id":"e1","name":"Edit","title":"a.ts",)"
            R"("input":"{\n \"file_path\": \"/w/a.ts\",\n \"old_string\": \"x\"\n}","file":"/w/a.ts",)"
            R"("result":"ok","added":2,"removed":1,"dur":2500,"bg":"bg7"})");  // the line's result object serves each block
  EXPECT_EQ(json::compact(items[4]),
            R"({"k":"tool","ts":"2025-01-01T00:00:01.000Z","id":"b1","name":"Bash","title":"bun test",)"
            R"("input":"{\n \"command\": \"bun test\"\n}","result":"Ran 12 tests across 3 files.\n\n 11 pass\n 1 fail\n 0 errors\n",)"
            R"("test":{"pass":11,"fail":1},"error":true,"added":2,"removed":1,"dur":2500,"bg":"bg7"})");
  // Only the base64 image counts in imgs. ask pairs only the questions in the call's input with
  // their answers, so "Multi?" is left out. No dur, since the result is not later than the call.
  EXPECT_EQ(json::compact(items[5]),
            R"({"k":"tool","ts":"2025-01-01T00:00:01.000Z","id":"q1","name":"AskUserQuestion","title":"Which?",)"
            R"("input":"{\n \"questions\": [\n  {\n   \"question\": \"Which?\"\n  }\n ]\n}",)"
            R"("result":"answered\n[image]\n[image]","imgs":1,"ask":[{"q":"Which?","a":"A"}]})");
  // Agent results are cut at 4000 characters and flagged truncated. The agent's null status
  // becomes "", and steps come from totalToolUseCount.
  const auto& agent_item = items[6];
  EXPECT_EQ(agent_item["result"].get<std::string>(), std::string(4000, 'r'));
  EXPECT_EQ(agent_item["truncated"], true);
  EXPECT_FALSE(agent_item.contains("dur"));  // "x" is no date
  EXPECT_EQ(json::compact(agent_item["agent"]), R"({"id":"ag1","status":"","steps":4})");
  EXPECT_EQ(json::compact(items[7]),
            R"({"k":"tool","ts":"2025-01-01T00:00:01.000Z","id":"w1","name":"Write","title":"Write","input":"{}",)"
            R"("result":"made","added":3,"removed":0})");
  // The interrupt adds an item without starting a turn. Of the queued commands, only the humanTurn
  // one is added, with its prompt unwrapped.
  EXPECT_EQ(json::compact(items[8]), R"({"k":"interrupt","ts":""})");
  EXPECT_EQ(json::compact(items[9]), R"({"k":"user","ts":"t9","text":"next p","queued":true})");
}

// A turn_duration line without durationMs clears the earlier value. Results met in a later turn
// still fill items of the first turn. The later t1 result replaces the earlier one while error
// stays true, and its dur is 4 s after the call. Test counts add every pass line (3 + 2 = 5) and
// read "1 errors" as err 1 with fail 0.
TEST(BuildTurns, ResultsEdgeRules) {
  const std::string exact(4000, 'e');
  const std::vector<std::string> texts = {
      R"({"type":"user","timestamp":"2025-01-01T00:00:00.000Z","message":{"content":"one"}})",
      R"({"type":"assistant","timestamp":"2025-01-01T00:00:00.000Z","message":{"content":[)"
      R"({"type":"tool_use","id":"t1","name":"Bash","input":{"command":"x"}},)"
      R"({"type":"tool_use","id":"t2","name":"Bash","input":{"command":"y"}}]}})",
      R"({"type":"system","subtype":"turn_duration","durationMs":5})",
      R"({"type":"system","subtype":"turn_duration"})",
      R"({"type":"user","timestamp":"2025-01-01T00:00:02.000Z","message":{"content":"two"}})",
      // Results in a later turn complete items of the earlier turn.
      R"({"type":"user","timestamp":"2025-01-01T00:00:00.000Z","message":{"content":[)"
      R"({"type":"tool_result","tool_use_id":"t1","is_error":true,"content":"first"},)"
      R"({"type":"tool_result","tool_use_id":"t2","content":")" + exact + R"("}]}})",
      R"({"type":"user","timestamp":"2025-01-01T00:00:04.000Z","message":{"content":[)"
      R"({"type":"tool_result","tool_use_id":"t1","content":"Ran 1 test across 1 file.\n3 pass\n 2 pass\n1 errors"}]}})",
  };
  auto turns = build_turns(lines_of(texts), 0);
  ASSERT_EQ(turns.size(), 2u);
  auto first = turns[0].to_json();
  EXPECT_FALSE(first.contains("durationMs"));  // cleared by the line without a duration
  const auto& t1 = first["items"][1];
  EXPECT_EQ(json::compact(t1),
            R"({"k":"tool","ts":"2025-01-01T00:00:00.000Z","id":"t1","name":"Bash","title":"x",)"
            R"("input":"{\n \"command\": \"x\"\n}","result":"Ran 1 test across 1 file.\n3 pass\n 2 pass\n1 errors",)"
            R"("error":true,"test":{"pass":5,"fail":0,"err":1},"dur":4000})");
  // Exactly 4000 characters is not cut, and a result stamped at the call's own time gets no dur.
  const auto& t2 = first["items"][2];
  EXPECT_EQ(t2["result"].get<std::string>(), exact);
  EXPECT_FALSE(t2.contains("truncated"));
  EXPECT_FALSE(t2.contains("dur"));  // same time as the call
}

// A task-notification opening line gives a system turn whose note carries the summary and the task
// tags. Pass and fail lines without a "Ran" line give no test field. A compact summary opens a
// turn by "compact".
TEST(BuildTurns, NotesCompactionsAndPassLinesWithoutRanLine) {
  const std::string note =
      "<task-notification><tool-use-id>tu9</tool-use-id><status>completed</status><summary>Done it</summary></task-notification>";
  const std::vector<std::string> texts = {
      R"({"type":"user","timestamp":"a","origin":{"kind":"task-notification"},"message":{"content":)" +
          json::quote(note) + "}}",
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"z","name":"Bash","input":{"command":"t"}}]}})",
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"z","content":"4 pass\n0 fail"}]}})",
      R"({"type":"user","timestamp":"b","isCompactSummary":true,"message":{"content":"Summary here"}})",
  };
  auto turns = build_turns(lines_of(texts), 0);
  ASSERT_EQ(turns.size(), 2u);
  auto a = turns[0].to_json(), b = turns[1].to_json();
  EXPECT_EQ(a["by"], "system");
  EXPECT_EQ(json::compact(a["items"][0]),
            R"({"k":"note","ts":"a","text":"Done it","task":{"toolUseId":"tu9","status":"completed"}})");
  EXPECT_FALSE(a["items"][1].contains("test"));
  EXPECT_EQ(json::compact(b), R"({"idx":1,"ts":"b","by":"compact","items":[{"k":"compact","ts":"b","text":"Summary here"}]})");
}
