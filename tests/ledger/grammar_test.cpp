// The document grammar: front matter, flat YAML, nested and inline maps, sections, first
// paragraphs and the number rules.
#include "ledger/store.hpp"

#include "support/tmp.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(Grammar, ParseDocFrontMatterAndBody) {
  struct Case {
    std::string text;
    Pairs meta;
    std::string body;
  } cases[] = {
      {"---\nid: T-001\ntitle: Hi\n---\nbody\n", {{"id", "T-001"}, {"title", "Hi"}}, "body\n"},
      // CR LF: same keys and values; the body keeps its line ends.
      {"---\r\nid: T-001\r\ntitle: Hi\r\n---\r\nline 1\r\nline 2\r\n", {{"id", "T-001"}, {"title", "Hi"}},
       "line 1\r\nline 2\r\n"},
      // Two delimiter lines in a row: the second one is not a closer.
      {"---\n---\nx\n", {}, "---\n---\nx\n"},
      {"---\n\n---\nafter\n", {}, "after\n"},
      // A four-dash closer leaves one hyphen in the body; "--- x" leaves " x".
      {"---\na: 1\n----\nrest", {{"a", "1"}}, "-\nrest"},
      {"---\na: 1\n--- x\nrest", {{"a", "1"}}, " x\nrest"},
      {"---\na: 1\n---", {{"a", "1"}}, ""},
      // Nothing may precede the opening delimiter, and it must be exactly three hyphens.
      {"\xEF\xBB\xBF---\na: 1\n---\n", {}, "\xEF\xBB\xBF---\na: 1\n---\n"},
      {" ---\na: 1\n---\n", {}, " ---\na: 1\n---\n"},
      {"--- \na: 1\n---\n", {}, "--- \na: 1\n---\n"},
      {"----\na: 1\n---\n", {}, "----\na: 1\n---\n"},
      {"no front matter", {}, "no front matter"},
  };
  for (const auto& c : cases) {
    auto [meta, body] = store::parse_doc(c.text);
    EXPECT_EQ(meta.pairs(), c.meta) << c.text;
    EXPECT_EQ(body, c.body) << c.text;
  }
}

TEST(Grammar, KeyLines) {
  struct Case {
    std::string line;
    std::optional<std::string> value;  // of key "a"; nothing when the line is ignored
  } cases[] = {
      {"a: b#c", "b"},
      {"a: x  # comment", "x"},
      {"a:", ""},
      {"a:    ", ""},
      {"a: ''", ""},
      {"a: \"\"", ""},
      {"a: '", "'"},
      {"a: \"quoted\"", "quoted"},
      {"a: 'single'", "single"},
      {"a: \"mismatch'", "\"mismatch'"},
      {"a: \"inner \"quotes\" stay\"", "inner \"quotes\" stay"},
      {"a: \"Fix #12\"", "\"Fix"},  // the hash starts a comment even inside quotes
      {"a: see http://x/#frag", "see http://x/"},
      {"a:\tvalue\u3000", "value"},  // Unicode white space around the value
      {"a: back\\slash", "back\\slash"},
      {"a : b", std::nullopt},
      {"  a: b", std::nullopt},
      {"# a: b", std::nullopt},
      {"- a: b", std::nullopt},
  };
  for (const auto& c : cases) {
    auto meta = store::flat_yaml(c.line);
    auto got = meta.get("a");
    if (c.value) {
      ASSERT_TRUE(got) << c.line;
      EXPECT_EQ(*got, *c.value) << c.line;
    } else {
      EXPECT_TRUE(meta.empty()) << c.line;
    }
  }
  EXPECT_TRUE(store::flat_yaml("1a: b\n-a: b\n").empty());
  // U+FEFF is not white space in the grammar: it stays part of the value.
  EXPECT_EQ(store::flat_yaml("a: x\xEF\xBB\xBF").str("a"), "x\xEF\xBB\xBF");
}

TEST(Grammar, RepeatedKeysKeepTheLaterValueAtTheEarlierPlace) {
  auto [meta, body] = store::parse_doc("---\na: 1\nb: 2\na: 3\n---\n");
  EXPECT_EQ(meta.pairs(), (Pairs{{"a", "3"}, {"b", "2"}}));
}

TEST(Grammar, FlatYamlReadsEveryLine) {
  auto meta = store::flat_yaml("---\nid: tv-abc123\r\nname: \"My repo\"  # shown\n\nmode: ask\n  nested: x\n");
  EXPECT_EQ(meta.pairs(), (Pairs{{"id", "tv-abc123"}, {"name", "My repo"}, {"mode", "ask"}}));
}

TEST(Grammar, NestedMaps) {
  const std::string doc =
      "---\n"
      "title: x\n"
      "env:  # sets\n"
      "  A: 1\n"
      "  # an indented comment keeps the map open\n"
      "  B: \"two\"\n"
      "    C: deep\n"
      "other: y\n"
      "  D: lost\n"
      "lost:\n"
      "\n"
      "  E: after blank\n"
      "env:\n"
      "  F: again\n"
      "---\n";
  auto maps = store::nested_maps(doc);
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ(maps[0].first, "env");
  // The repeated head emptied the map in its first place.
  EXPECT_EQ(maps[0].second.pairs(), (Pairs{{"F", "again"}}));
  EXPECT_EQ(maps[1].first, "lost");
  EXPECT_TRUE(maps[1].second.empty());

  auto once = store::nested_maps("---\nenv:\n  A: 1\n  # c\n  B: \"two\"\n    C: deep\n---\n");
  ASSERT_EQ(once.size(), 1u);
  EXPECT_EQ(once[0].second.pairs(), (Pairs{{"A", "1"}, {"B", "two"}, {"C", "deep"}}));
  EXPECT_TRUE(store::nested_maps("env:\n  A: 1\n").empty());
}

TEST(Grammar, FlowMap) {
  struct Case {
    std::string text;
    Pairs out;
  } cases[] = {
      {"{}", {}},
      {"{ , }", {}},
      {"{a: 1, b: \"x, y\"}", {{"a", "1"}, {"b", "x, y"}}},
      {"  {a:b:c}  ", {{"a", "b:c"}}},
      {"{'k:1': v}", {{"k:1", "v"}}},
      {"{a: 1}}", {{"a", "1}"}}},
      {"x {a: 1}", {}},
      {"{a: 1,\nb: 2}", {}},
      {"{a: 1, novalue, b: 2}", {{"a", "1"}, {"b", "2"}}},
      {"{a: 1, a: 2}", {{"a", "2"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(store::flow_map(c.text).pairs(), c.out) << c.text;
}

TEST(Grammar, SplitSections) {
  auto none = store::split_sections("just text\n### Deep\n##NoSpace\n");
  EXPECT_TRUE(none.empty());

  auto s = store::split_sections("intro dropped\n## One  \r\nbody 1\n### Sub\nstill one\n\n## Two\n```\n## Three\n```\n## End");
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].title, "One");
  EXPECT_EQ(s[0].body, "body 1\n### Sub\nstill one");
  EXPECT_EQ(s[1].title, "Two");
  EXPECT_EQ(s[1].body, "```");
  EXPECT_EQ(s[2].title, "Three");  // a heading inside a code fence still opens a section
  EXPECT_EQ(s[3].title, "End");
  EXPECT_EQ(s[3].body, "");
  EXPECT_EQ(store::section(s, "Two"), "```");
  EXPECT_EQ(store::section(s, "two"), "");
}

TEST(Grammar, FirstPara) {
  struct Case {
    std::string body, out;
  } cases[] = {
      {"# Title\n\nFirst  line\nsecond\tline\n\nSecond para", "First line second line"},
      {"", ""},
      {"# Only\n## Headings\n", ""},
      {"\n\n  text \u00A0 here  \n \t \nnext", "text here"},
      {"a\n#comment\nb", "a"},  // the removed line leaves a paragraph break
  };
  for (const auto& c : cases) EXPECT_EQ(store::first_para(c.body), c.out) << c.body;
}

TEST(Grammar, JsNumber) {
  EXPECT_EQ(store::js_number(3.0), json::Value(3));
  EXPECT_TRUE(store::js_number(3.0).is_number_integer());
  EXPECT_TRUE(store::js_number(-0.0).is_number_integer());
  EXPECT_EQ(store::js_number(-0.0).get<std::int64_t>(), 0);
  EXPECT_TRUE(store::js_number(9006999999999999.0).is_number_integer());
  EXPECT_TRUE(store::js_number(9007000000000000.0).is_number_float());
  EXPECT_TRUE(store::js_number(2.5).is_number_float());
  EXPECT_TRUE(store::js_number(std::nan("")).is_null());
  EXPECT_TRUE(store::js_number(std::numeric_limits<double>::infinity()).is_null());
}

TEST(Grammar, FiniteNumber) {
  for (const char* yes : {" 12 ", "-1.5e3", ".5", "1.", "+2", "1e-400", "0"}) EXPECT_TRUE(store::finite_number(yes)) << yes;
  for (const char* no : {"", "  ", "abc", "1,5", "0x10", "inf", "NaN", "1e400", ".", "1e", "--1", "1 2"})
    EXPECT_FALSE(store::finite_number(no)) << no;
  EXPECT_EQ(store::decimal_number("-1.5e3"), -1500.0);
  EXPECT_TRUE(std::isinf(*store::decimal_number("Infinity")));
}

TEST(Grammar, TextsGivenDirectlyWithInvalidUtf8AreNotMisread) {
  // read_text never yields such texts; a caller passing raw bytes gets no sections rather
  // than matches found in the middle of a broken character.
  EXPECT_TRUE(store::split_sections("## One\n\xff\n## Two\n").empty());
  auto ok = store::split_sections("## \u00e9\n\U0001F600\n## Two\n");
  ASSERT_EQ(ok.size(), 2u);
  EXPECT_EQ(ok[0].title, "\u00e9");
  EXPECT_EQ(ok[0].body, "\U0001F600");
}

TEST(Grammar, ReadTextReplacesInvalidUtf8) {
  testsupport::TempDir tmp;
  testsupport::write_file(tmp / "bad.md", "a\xff" "b\r\n\xEF\xBB\xBFkeep");
  auto text = store::read_text(tmp / "bad.md");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "a\uFFFD" "b\r\n\xEF\xBB\xBFkeep");
  auto missing = store::read_text(tmp / "missing.md");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().value(), ENOENT);
}

}  // namespace
