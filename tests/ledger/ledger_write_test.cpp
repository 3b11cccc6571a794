// Writing primitives: text edits read back through the grammar, files, error texts, the
// pretty writer and the ECMAScript string rules.
#include "ledger/ledger_write.hpp"

#include "support/tmp.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>

namespace {

using testsupport::read_file;
using testsupport::write_file;
using Fields = std::vector<std::pair<std::string, std::string>>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Lists the entry names directly inside dir, sorted, so a test can compare the whole directory
// against an exact list and catch a leftover temporary file.
std::vector<std::string> dir_names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Whatever the grammar in store::parse_doc decides for each document (CRLF, an empty block, a
// four-dash closer, a space after the opener, text before it, no closer), front_matter must find a
// block in exactly the same cases and end it at the same place.
TEST(FrontMatter, AcceptsWhatTheGrammarReads) {
  for (const char* doc : {"---\na: 1\n---\nb", "---\r\na: 1\r\n---\r\nb", "---\n\n---\n", "---\na: 1\n----\n",
                          "---\n---\n", "--- \na\n---\n", "x\n---\na\n---\n", "---\na: 1\n"}) {
    auto fm = ledger_write::front_matter(doc);
    auto [meta, body] = store::parse_doc(doc);
    // parse_doc hands back the whole input as body when it finds no front matter, so a shorter
    // body is the sign that it found one.
    const bool grammar_has_one = std::string_view(doc) != body;
    EXPECT_EQ(fm.has_value(), grammar_has_one) << doc;
    if (fm) {
      // The grammar's body starts after the same closer (and at most one CR and one LF).
      std::string_view after = std::string_view(doc).substr(fm->second);
      // Strip one CR, then one LF, so both CRLF and LF closers land on the body's first byte.
      if (after.starts_with("\r")) after.remove_prefix(1);
      if (after.starts_with("\n")) after.remove_prefix(1);
      EXPECT_EQ(body, after) << doc;
    }
  }
  // Worked offsets: the opener plus CRLF is 5 bytes and each field line plus CRLF is 6, so the
  // closer fills bytes 17 to 19 and the offset 20 points just past it. The inner text drops the
  // CRLF before the closer.
  auto fm = ledger_write::front_matter("---\r\na: 1\r\nb: 2\r\n---\r\nbody");
  ASSERT_TRUE(fm);
  EXPECT_EQ(fm->first, "a: 1\r\nb: 2");
  EXPECT_EQ(fm->second, 20u);
}

// The first line of an existing key is rewritten in place, while a longer key such as status_note
// is left alone. A missing key is added just before the closer, and keys are added in the order
// given. Comments, blank lines and later duplicates stay. CRLF lines inside the block come back as
// LF while the body keeps its CRLF. An empty value still gets the space after the colon.
TEST(SetFields, Edits) {
  struct Case {
    std::string text;
    Fields fields;
    std::string out;
  } cases[] = {
      {"---\nid: T-001\nstatus: idea\nstatus_note: keep\n---\nbody\n", {{"status", "done"}},
       "---\nid: T-001\nstatus: done\nstatus_note: keep\n---\nbody\n"},
      {"---\nstatus_note: keep\n---\nbody\n", {{"status", "done"}},
       "---\nstatus_note: keep\nstatus: done\n---\nbody\n"},
      {"---\n# comment\na: 1\n\na: 2\n---\n", {{"a", "x"}, {"b", ""}}, "---\n# comment\na: x\n\na: 2\nb: \n---\n"},
      {"---\r\na: 1\r\n---\r\nbody\r\n", {{"a", "2"}}, "---\na: 2\n---\r\nbody\r\n"},
      {"---\na: 1\n----\nrest", {{"a", "2"}}, "---\na: 2\n----\nrest"},
  };
  for (const auto& c : cases) {
    auto got = ledger_write::set_fields(c.text, c.fields);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.out) << c.text;
  }
  // One bad value rejects the whole edit, even when an earlier field was fine. The message names
  // the key, not the value.
  EXPECT_EQ(ledger_write::set_fields("no front matter", {{"a", "1"}}).error(), "file has no front matter");
  EXPECT_EQ(ledger_write::set_fields("---\na: 1\n---\n", {{"a", "ok"}, {"title", "x\ry"}}).error(),
            "value title must not contain line breaks");
}

// Values are written as given, so the reader removes the quotes and cuts at "#". A caller that
// needs those characters kept must not count on set_fields to protect them.
TEST(SetFields, ValuesReadBackThroughTheGrammar) {
  auto text = ledger_write::set_fields("---\nid: T-001\n---\n## Progress\n",
                                       {{"title", "Plain words"}, {"quoted", "\"x\""}, {"hash", "before # after"}});
  ASSERT_TRUE(text);
  auto [meta, body] = store::parse_doc(*text);
  EXPECT_EQ(meta.str("title"), "Plain words");
  EXPECT_EQ(meta.str("quoted"), "x");
  EXPECT_EQ(meta.str("hash"), "before");  // the grammar reads "#" as a comment
  EXPECT_EQ(body, "## Progress\n");
}

// Removal drops every line whose key is exactly claim, wherever it sits in the block, and keeps
// claimed. Text without front matter comes back unchanged, even when a body line looks like the
// key.
TEST(RemoveField, DropsEveryLineOfTheKey) {
  EXPECT_EQ(ledger_write::remove_field("---\nclaim: a\nid: 1\nclaim: b\nclaimed: c\n---\nx", "claim"),
            "---\nid: 1\nclaimed: c\n---\nx");
  EXPECT_EQ(ledger_write::remove_field("plain\nclaim: a\n", "claim"), "plain\nclaim: a\n");
}

TEST(AppendToSection, Cases) {
  struct Case {
    std::string text, out;
  } cases[] = {
      // Empty section followed, after a blank line, by the next heading.
      {"## Progress\n\n## Next\nx\n", "## Progress\n\n- new\n\n## Next\nx\n"},
      // Missing section: trimmed text, blank line, heading, line, LF.
      {"---\na: 1\n---\nbody\n\n\n", "---\na: 1\n---\nbody\n\n## Progress\n- new\n"},
      {"", "\n\n## Progress\n- new\n"},
      // Section at the end: after its last non-blank line.
      {"## Progress\n- old\n\n\n", "## Progress\n- old\n- new\n"},
      {"## Progress", "## Progress\n- new\n"},
      // An empty section that ends the text: the heading ends at the run's last line break, so
      // the blank lines under it stay and no new one is added.
      {"## Progress\n", "## Progress\n- new\n"},
      {"# T\n## Progress  \n\n", "# T\n## Progress  \n\n- new\n"},
      // Followed by another: exactly one blank line before the next heading.
      {"## Progress\n- old\n## Done when\n- [ ] a\n", "## Progress\n- old\n- new\n\n## Done when\n- [ ] a\n"},
      {"## Progress\n- old\n\n\n\n## Done when\n", "## Progress\n- old\n- new\n\n## Done when\n"},
      // Blank lines between heading and first line stay; trailing spaces after the title are allowed.
      {"## Progress  \n\n- old\n", "## Progress  \n\n- old\n- new\n"},
      // Not the heading: more words, a colon, a deeper level.
      {"## Progress notes\n- a\n", "## Progress notes\n- a\n\n## Progress\n- new\n"},
      {"## Progress:\n", "## Progress:\n\n## Progress\n- new\n"},
      {"### Progress\n", "### Progress\n\n## Progress\n- new\n"},
      // The first matching heading wins.
      {"## Progress\n- a\n## Progress\n- b\n", "## Progress\n- a\n- new\n\n## Progress\n- b\n"},
  };
  // Every case appends the same line to the section titled Progress, so only the surrounding text
  // varies.
  for (const auto& c : cases) EXPECT_EQ(ledger_write::append_to_section(c.text, "Progress", "- new"), c.out) << c.text;
}

// The expected section text has no trailing line break, and the following section keeps its own
// lines, so the appended line sits at the end of Progress and nowhere else.
TEST(AppendToSection, ReadsBackAsTheLastLineOfTheSection) {
  std::string text = "---\nid: T-1\n---\n## Progress\n- 2026-01-01 · a · x\n## Done when\n- [ ] y\n";
  text = ledger_write::append_to_section(text, "Progress", "- 2026-01-02 · b · z");
  auto [meta, body] = store::parse_doc(text);
  auto sections = store::split_sections(body);
  EXPECT_EQ(store::section(sections, "Progress"), "- 2026-01-01 · a · x\n- 2026-01-02 · b · z");
  EXPECT_EQ(store::section(sections, "Done when"), "- [ ] y");
}

// A comment after the value and whitespace survives, while "ask#x" and a value made only of a
// comment are replaced whole. An indented line does not count as the key, and neither does
// "modes". A missing key goes on a new last line, adding the LF the text lacked.
TEST(SetYamlLine, Cases) {
  struct Case {
    std::string text, key, value, out;
  } cases[] = {
      {"mode: ask  # old\nx: 1\n", "mode", "auto", "mode: auto  # old\nx: 1\n"},
      {"mode:ask#x\n", "mode", "auto", "mode: auto\n"},
      {"mode: # only a comment\n", "mode", "auto", "mode: auto\n"},
      {"mode:   ask\t# c\r\nnext: 1", "mode", "plan", "mode: plan\t# c\r\nnext: 1"},
      {"a: 1", "mode", "auto", "a: 1\nmode: auto\n"},
      {"a: 1\n", "mode", "auto", "a: 1\nmode: auto\n"},
      {"", "mode", "auto", "mode: auto\n"},
      {"  mode: ask\n", "mode", "auto", "  mode: ask\nmode: auto\n"},
      {"modes: x\nmode: y\n", "mode", "z", "modes: x\nmode: z\n"},
  };
  for (const auto& c : cases) {
    auto got = ledger_write::set_yaml_line(c.text, c.key, c.value);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.out) << c.text;
    // Each result is also read back through store::flat_yaml and must yield the value just
    // written.
    EXPECT_EQ(store::flat_yaml(*got).str(c.key), c.value) << c.text;
  }
  // A lone CR ends a line here; only the first line of a repeated key changes.
  EXPECT_EQ(*ledger_write::set_yaml_line("a: 1\rmode: y", "mode", "z"), "a: 1\rmode: z");
  EXPECT_EQ(*ledger_write::set_yaml_line("mode: a\nmode: b\n", "mode", "c"), "mode: c\nmode: b\n");
  // Error texts name only the key, even when it is the value that is refused, as with the "#" in
  // the next check.
  EXPECT_EQ(ledger_write::set_yaml_line("", "1mode", "x").error(), "invalid config key or value: 1mode");
  EXPECT_EQ(ledger_write::set_yaml_line("", "mode", "a#b").error(), "invalid config key or value: mode");
  // An empty key, a dotted key and a value holding a line break are also refused.
  EXPECT_FALSE(ledger_write::set_yaml_line("", "", "x"));
  EXPECT_FALSE(ledger_write::set_yaml_line("", "a.b", "x"));
  EXPECT_FALSE(ledger_write::set_yaml_line("", "mode", "a\nb"));
}

// io_error joins the errno's code and text, the operation and the quoted path. EPERM is reported
// with the EACCES text.
TEST(IoError, FixedTexts) {
  EXPECT_EQ(ledger_write::io_error(ENOENT, "open", "/x/T-001.md"), "ENOENT: no such file or directory, open '/x/T-001.md'");
  EXPECT_EQ(ledger_write::io_error(EACCES, "mkdir", "/p"), "EACCES: permission denied, mkdir '/p'");
  EXPECT_EQ(ledger_write::io_error(EPERM, "rename", "/p"), "EACCES: permission denied, rename '/p'");
  EXPECT_EQ(ledger_write::io_error(EEXIST, "open", "/p"), "EEXIST: file already exists, open '/p'");
  // Codes without a fixed text fall back to the system message and the number in parentheses.
  EXPECT_EQ(ledger_write::io_error(EISDIR, "open", "/p"), "Is a directory (os error 21), open '/p'");
}

// A failed read reports through the same io_error form, with the operation open.
TEST(Files, ReadMissingFile) {
  testsupport::TempDir tmp;
  EXPECT_EQ(ledger_write::read(tmp / "T-001.md").error(),
            "ENOENT: no such file or directory, open '" + (tmp / "T-001.md") + "'");
}

// After the replace, the target is the only entry, so the temporary file does not outlive a
// successful write.
TEST(Files, WriteAtomicLeavesNoTemporaryFile) {
  testsupport::TempDir tmp;
  write_file(tmp / "a.json", "old");
  ASSERT_TRUE(ledger_write::write_atomic(tmp / "a.json", "new"));
  EXPECT_EQ(read_file(tmp / "a.json"), "new");
  EXPECT_EQ(dir_names(tmp.path()), (std::vector<std::string>{"a.json"}));
}

// A directory standing at the target makes the final rename fail. The temporary file, named after
// the target plus ".tmp-" and the process id, stays beside it with the new content. The error
// names that temporary path, and the directory is untouched.
TEST(Files, FailedRenameLeavesTheTemporaryFileBeside) {
  testsupport::TempDir tmp;
  write_file(tmp / "a.json/inside", "a folder stands where the file should go");
  auto r = ledger_write::write_atomic(tmp / "a.json", "x");
  const std::string tmp_name = "a.json.tmp-" + std::to_string(::getpid());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().ends_with(", rename '" + (tmp / tmp_name) + "'")) << r.error();
  EXPECT_EQ(read_file(tmp / tmp_name), "x");
  EXPECT_EQ(read_file(tmp / "a.json/inside"), "a folder stands where the file should go");

  // With the parent directory missing, the failure comes earlier, when the temporary file is
  // opened.
  auto no_dir = ledger_write::write_atomic(tmp / "missing/b.json", "x");
  EXPECT_EQ(no_dir.error(), "ENOENT: no such file or directory, open '" + (tmp / "missing/b.json.tmp-") +
                                std::to_string(::getpid()) + "'");
}

// Eight threads each write the same path 50 times. Every call must succeed, and no temporary file
// may be left afterwards.
TEST(Files, ConcurrentWritersOfOnePathDoNotShareTheTemporaryFile) {
  testsupport::TempDir tmp;
  const std::string target = tmp / "state.json";
  std::vector<std::string> contents;
  // Each thread's text has its own length and letter (thread 3 writes 23000 'd'), so a torn or
  // mixed file would match none of them.
  for (int t = 0; t < 8; ++t) contents.push_back(std::string(20000 + t * 1000, static_cast<char>('a' + t)));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i)
        if (!ledger_write::write_atomic(target, contents[static_cast<std::size_t>(t)])) ++failures;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string final_text = read_file(target);
  // The final file must equal one thread's full text.
  EXPECT_NE(std::find(contents.begin(), contents.end(), final_text), contents.end());
  EXPECT_EQ(dir_names(tmp.path()), (std::vector<std::string>{"state.json"}));
}

// write_new reports EEXIST and leaves the existing file as it was. A fresh file gets mode 0666
// minus the process umask.
TEST(Files, WriteNewRefusesAnExistingPath) {
  testsupport::TempDir tmp;
  write_file(tmp / "T-001.md", "original");
  EXPECT_EQ(ledger_write::write_new(tmp / "T-001.md", "other").error(),
            "EEXIST: file already exists, open '" + (tmp / "T-001.md") + "'");
  EXPECT_EQ(read_file(tmp / "T-001.md"), "original");
  ASSERT_TRUE(ledger_write::write_new(tmp / "T-002.md", "fresh"));
  EXPECT_EQ(read_file(tmp / "T-002.md"), "fresh");
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "T-002.md").c_str(), &st), 0);
  // The umask can only be read by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the expected mode is 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

// mkdir_all creates every missing level. It succeeds again on an existing directory, with or
// without a trailing slash. A plain file at the path gives EEXIST, and a path under a file gives
// the "Not a directory" form.
TEST(Files, MkdirAll) {
  testsupport::TempDir tmp;
  ASSERT_TRUE(ledger_write::mkdir_all(tmp / "a/b/c"));
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "a/b/c"));
  EXPECT_TRUE(ledger_write::mkdir_all(tmp / "a/b/c"));
  EXPECT_TRUE(ledger_write::mkdir_all(tmp / "a/b/c/"));
  write_file(tmp / "file", "x");
  EXPECT_EQ(ledger_write::mkdir_all(tmp / "file").error(), "EEXIST: file already exists, mkdir '" + (tmp / "file") + "'");
  EXPECT_EQ(ledger_write::mkdir_all(tmp / "file/sub").error(),
            "Not a directory (os error 20), mkdir '" + (tmp / "file/sub") + "'");
}

TEST(Pretty, OrderAndNumbers) {
  json::Value obj = json::Value::object();
  obj["b"] = 1;
  obj["10"] = 2;
  obj["a"] = 3;
  obj["2"] = 4;
  // Keys that read as integer indices come first in ascending numeric order, so "2" comes before
  // "10". Other keys follow in insertion order.
  EXPECT_EQ(ledger_write::pretty(obj, 2), "{\n  \"2\": 4,\n  \"10\": 2,\n  \"b\": 1,\n  \"a\": 3\n}");
  // Numbers print as ECMAScript does. Whole values have no ".0" and negative zero prints as 0.
  // Plain digits are used up to 1e20, and exponent form at 1e21 and above or for small values such
  // as 1.5e-6.
  EXPECT_EQ(ledger_write::pretty(json::Value(5.0), 2), "5");
  EXPECT_EQ(ledger_write::pretty(json::Value(-0.0), 2), "0");
  EXPECT_EQ(ledger_write::pretty(json::Value(0.5), 2), "0.5");
  EXPECT_EQ(ledger_write::pretty(json::Value(1e21), 2), "1e21");
  EXPECT_EQ(ledger_write::pretty(json::Value(1e20), 2), "100000000000000000000");
  EXPECT_EQ(ledger_write::pretty(json::Value(1.5e-6), 2), "1.5e-6");
  EXPECT_EQ(ledger_write::pretty(json::Value::object(), 2), "{}");
  EXPECT_EQ(ledger_write::pretty(json::Value::array(), 1), "[]");
  json::Value nested = json::Value::parse(R"({"k":[1,{"x":null}],"s":"a\"\\/\u0001\n\u00e9"})");
  EXPECT_EQ(ledger_write::pretty(nested, 1),
            "{\n \"k\": [\n  1,\n  {\n   \"x\": null\n  }\n ],\n \"s\": \"a\\\"\\\\/\\u0001\\n\u00e9\"\n}");
}

// today must follow the TZ setting rather than UTC. The previous TZ is saved first so it can be
// restored.
TEST(Dates, TodayIsTheLocalDate) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  // Fourteen hours east of UTC: the local date is ahead of the UTC date for most of the day.
  ::setenv("TZ", "XYZ-14", 1);
  ::tzset();
  // Adding 50400 seconds and formatting with gmtime gives the date at fourteen hours east without
  // relying on the local-time functions under test.
  std::time_t now = std::time(nullptr) + 14 * 3600;
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char expected[16];
  std::strftime(expected, sizeof expected, "%Y-%m-%d", &utc);
  EXPECT_EQ(ledger_write::today(), expected);
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
  // Only the shape of now_iso is checked: 24 characters, the length of a date, a "T", a time with
  // milliseconds, and a final "Z".
  auto iso = ledger_write::now_iso();
  EXPECT_EQ(iso.size(), 24u);
  EXPECT_EQ(iso.back(), 'Z');
}

// Lengths count UTF-16 code units: a character outside the basic plane counts 2 and é counts 1.
TEST(JsText, LengthsAndSlices) {
  EXPECT_EQ(ledger_write::js_len("\U0001F600"), 2u);
  EXPECT_EQ(ledger_write::js_len("a\u00e9"), 2u);
  // A cut that would split a surrogate pair drops the whole character. A limit of 1 on the emoji
  // gives "", and a limit of 3 on "a😀b" keeps "a" and the emoji.
  EXPECT_EQ(ledger_write::js_slice("\U0001F600", 1), "");
  EXPECT_EQ(ledger_write::js_slice("a\U0001F600b", 3), "a\U0001F600");
  // U+FEFF counts as a space and U+0085 does not.
  EXPECT_TRUE(ledger_write::js_space(0xFEFF));
  EXPECT_FALSE(ledger_write::js_space(0x85));
}

TEST(JsText, CollapseSpaces) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  a \t\n b  ", "a b"},
      {"\xEF\xBB\xBF" "a\u3000\u3000b", "a b"},
      {"\u0085a b\u0085", "a b"},
      {"a\xEF\xBB\xBF" "b", "a\xEF\xBB\xBF" "b"},
      {"", ""},
  };
  // The cases fix what is trimmed and collapsed: a leading BOM and a run of U+3000 go, U+0085 at
  // either end goes, and a BOM between two letters stays as it is.
  for (const auto& c : cases) EXPECT_EQ(ledger_write::collapse_spaces(c.in), c.out) << c.in;
}

TEST(JsText, SlugChars) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\u1EA4n \u0110\u1ED9! ", "an-do-"},
      {" Leading", "-leading"},
      {"Hello, World 42", "hello-world-42"},
      {"e\u0301te\u0301", "ete"},     // combining marks produce nothing
      {"\u00C5ngstr\u00F6m", "angstrom"},
      {"\u0111\u00DF\u4E2D", "d-"},  // ß and CJK have no ASCII base letter
      {"a--b__c", "a-b-c"},
      {"\U0001F600x", "-x"},
  };
  // Letters are lowercased and reduced to their ASCII base letter. Each run of other characters,
  // underscores included, becomes a single "-", also at either end. For example, "Ấn Độ! " gives
  // "an-do-", and "ß" followed by a CJK character yields one "-".
  for (const auto& c : cases) EXPECT_EQ(ledger_write::slug_chars(c.in), c.out) << c.in;
}

TEST(JsText, Field) {
  auto obj = json::Value::parse(R"({"s":"text","n":3,"f":2.5,"b":true,"z":null,"a":[1,"x"]})");
  EXPECT_EQ(ledger_write::field(obj, "s"), "text");
  EXPECT_EQ(ledger_write::field(obj, "n"), "3");
  EXPECT_EQ(ledger_write::field(obj, "f"), "2.5");
  EXPECT_EQ(ledger_write::field(obj, "b"), "true");
  EXPECT_EQ(ledger_write::field(obj, "z"), "");
  // Strings come back raw and numbers in ECMAScript form. Booleans come back as words, null and
  // missing keys as empty text, and arrays as their items joined by commas.
  EXPECT_EQ(ledger_write::field(obj, "a"), "1,x");
  EXPECT_EQ(ledger_write::field(obj, "missing"), "");
}

}  // namespace
