// Page checks: outside loads, titles, thick left borders, comparison dates and the pages
// of a folder.
#include "ledger/present.hpp"

#include "support/tmp.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace {

using testsupport::write_file;
using V = std::vector<std::string>;

// Outside addresses come from src, href, object data, video poster and CSS url() or @import. Tag
// and attribute names may be in any case and values quoted or not. Relative paths, data: URLs and
// addresses that only appear inside script code are not counted, and a repeated address is listed
// once. The expected list is not in document order: the poster address comes before the object
// data address.
TEST(Present, PageLoads) {
  // 24 prefix characters plus 46 make 70, so the result keeps the first 57 characters and adds
  // "…".
  const std::string long_addr = "https://cdn.example.com/" + std::string(46, 'a');  // 70 characters
  struct Case {
    std::string html;
    V want;
  } cases[] = {
      {R"(<img src="https://a.example/x.png"><link rel=stylesheet href='//b.example/s.css'>)",
       {"https://a.example/x.png", "//b.example/s.css"}},
      {R"(<script src="https://a.example/x.js"></script><img alt="" src="https://a.example/x.js">)",
       {"https://a.example/x.js"}},
      {R"(<img src="pic.png"><img src="data:image/png;base64,AAA"><script>fetch("https://x.example")</script>)", {}},
      {"<IMG SRC=" + long_addr + ">", {long_addr.substr(0, 57) + "…"}},
      {R"(<style>@import url("https://f.example/a.css"); .x{background:url( //g.example/b.png )}</style>)",
       {"https://f.example/a.css", "//g.example/b.png"}},
      {R"(<object data="http://o.example/x.svg"></object><video poster='https://v.example/p.jpg'>)",
       {"https://v.example/p.jpg", "http://o.example/x.svg"}},
  };
  for (const auto& c : cases) EXPECT_EQ(present::page_loads(c.html), c.want) << c.html;
}

TEST(Present, ThickLeft) {
  // Only widths of 3 px or more count: 2px and 2.9px fall short, and 3px red is the single hit.
  EXPECT_EQ(present::thick_left("border-left: 2px solid; border-left:2.9px; border-left: 3px solid red"), 1u);
  // Names and units match in any case and spaces may sit around the colon, so 12.5PX counts; an em
  // width and the all-side border shorthand do not.
  EXPECT_EQ(present::thick_left("BORDER-LEFT-WIDTH : 12.5PX; border-left: 4em; border: 5px solid"), 1u);
}

TEST(Present, PageProblems) {
  // A problem names the page by the last part of its path only.
  const std::string thick = "<title>T</title><div style=\"border-left: 4px solid\"></div>";
  EXPECT_EQ(present::page_problems(".tev/reports/T-001/a.html", thick),
            V{"page a.html: 1 place(s) use a coloured left border of 3 px or more; use a label, a light background or "
              "a full four-side border"});
  EXPECT_EQ(present::page_problems("x/b.html", ""), V{"page b.html: missing <title>"});
  // An empty or blank title counts as missing, and so does a title tag that carries attributes.
  for (const char* t : {"<title></title>", "<title>   </title>", "<title lang=en>T</title>"})
    EXPECT_EQ(present::page_problems("b.html", t), V{"page b.html: missing <title>"}) << t;
  EXPECT_EQ(present::page_problems("b.html", "<TITLE> Report </TITLE>"), V{});
  std::string five = "<title>x</title>";
  for (int i = 1; i <= 5; ++i) five += "<img src=\"https://e.example/" + std::to_string(i) + "\">";
  // Five outside addresses: the first three are named and the other two are counted as +2.
  EXPECT_EQ(present::page_problems("c.htm", five),
            V{"page c.htm: loads from outside (https://e.example/1, https://e.example/2, https://e.example/3 +2); a "
              "page must be self-contained"});
}

TEST(Present, PageComparison) {
  // The value is the trimmed content of a meta named tev-compared-on or tev-doi-chieu, with
  // attributes in any order and case.
  EXPECT_EQ(present::page_comparison(R"(<meta charset="utf-8"><meta name="tev-compared-on" content="  2026-03-01 ">)"),
            "2026-03-01");
  EXPECT_EQ(present::page_comparison(R"(<META content='v2' NAME='tev-doi-chieu'>)"), "v2");
  // The first matching meta decides; it has no content, so the result is empty even though a later
  // one has content.
  EXPECT_EQ(present::page_comparison(R"(<meta name="tev-compared-on"><meta name="tev-compared-on" content="x">)"), "");
  EXPECT_EQ(present::page_comparison(R"(<meta name="other" content="x">)"), "");
}

// Pages are the folder's .html and .htm files, with the extension in any case. They are listed in
// byte order, so uppercase names come first, as paths under the repository root. The .md file and
// a folder named c.html are skipped, while a link to a file outside the folder is kept. Names in
// the last argument are left out. Each page must be named in the md text.
TEST(Present, PageCheckOfAFolder) {
  testsupport::TempDir tmp;
  const std::string dir = tmp / "repo/.tev/reports/T-001";
  write_file(dir + "/a.html", "<title>A</title>");
  write_file(dir + "/B.HTM", "<p>no title</p>");
  write_file(dir + "/notes.md", "x");
  write_file(dir + "/one-pager.html", "<p>left out</p>");
  write_file(tmp / "elsewhere.html", "<title>L</title>");
  std::filesystem::create_directories(dir + "/c.html");
  ASSERT_EQ(::symlink((tmp / "elsewhere.html").c_str(), (dir + "/link.html").c_str()), 0);
  auto st = store::Store::make(tmp / "repo");
  auto got = present::page_check(st, dir, "see a.html and B.HTM", {"one-pager.html"});
  EXPECT_EQ(got.pages, (V{".tev/reports/T-001/B.HTM", ".tev/reports/T-001/a.html", ".tev/reports/T-001/link.html"}));
  EXPECT_EQ(got.problems,
            (V{"page B.HTM: missing <title>",
               "page link.html: the md does not mention the page name; write “Page: link.html” on the section or "
               "item that should show the page"}));
  // The search is case sensitive.
  got = present::page_check(st, dir, "A.HTML b.htm link.html", {});
  // With nothing left out, one-pager.html makes four pages and, being unmentioned, ends the
  // problem list.
  EXPECT_EQ(got.pages.size(), 4u);
  EXPECT_EQ(got.problems.back(),
            "page one-pager.html: the md does not mention the page name; write “Page: one-pager.html” on the section "
            "or item that should show the page");
  // A folder that does not exist gives no pages.
  EXPECT_EQ(present::page_check(st, tmp / "missing", "", {}).pages, V{});
}

}  // namespace
