// Access checks, page tokens and Vietnamese error replies.
#include "frame/web.hpp"

#include <gtest/gtest.h>

namespace {

constexpr const char* TOKEN = "s3cret-Token_0123456789abcdefghij";

web::Ctx ctx_with(std::string token = TOKEN) {
  web::Ctx c;
  c.token = std::move(token);
  c.hosts = {"localhost", "127.0.0.1", "[::1]"};
  return c;
}

// One row of the refusal table. It holds the request method and headers, the expected status and
// text, and whether refusal is asked about a page.
struct Case {
  const char* name;
  const char* method;
  web::Headers headers;
  std::optional<std::pair<int, std::string>> refusal;  // nothing: allowed
  // This is passed as the third argument of refusal. Only the last two rows differ in it: a
  // cross-site navigation carrying the cookie is allowed when this is true and refused as "not
  // signed in" when it is false.
  bool for_page = false;
};

// A cookie pair holding exactly TOKEN. Rows use it alone, after another tev_token, or between
// other cookies with extra spaces.
const std::string COOKIE = std::string("tev_token=") + TOKEN;

// Reading the rows in order gives these rules. The Host check runs before anything else, so a
// valid token cannot rescue a missing or foreign Host. A non-empty x-tev-token decides on its own:
// it skips the cookie, fetch-site and Origin checks, and a wrong value gives "token does not
// match" without trying the cookie. On the cookie path, only the first tev_token counts, and its
// value is percent-decoded. Sec-Fetch-Site must be absent or "none", and requests other than GET
// and HEAD need an Origin equal, letter case included, to http or https plus the Host.
TEST(Access, RefusalTable) {
  // An empty optional means the request must be allowed.
  const std::optional<std::pair<int, std::string>> ok;
  const std::pair<int, std::string> not_signed{401, "not signed in"};
  const std::pair<int, std::string> mismatch{401, "token does not match"};
  const std::pair<int, std::string> wrong_host{403, "wrong Host"};
  const std::pair<int, std::string> wrong_origin{403, "wrong Origin"};
  const std::vector<Case> cases{
      {"no Host", "GET", {{"x-tev-token", TOKEN}}, wrong_host},
      {"foreign Host", "GET", {{"host", "evil.test"}, {"x-tev-token", TOKEN}}, wrong_host},
      {"Host not visible ASCII", "GET", {{"host", "localhost\x01"}, {"x-tev-token", TOKEN}}, wrong_host},
      {"nothing else", "GET", {{"host", "localhost:8790"}}, not_signed},
      {"token header", "GET", {{"host", "localhost:8790"}, {"x-tev-token", TOKEN}}, ok},
      {"token header skips cookie, fetch site and Origin",
       "POST",
       {{"host", "127.0.0.1:1"},
        {"x-tev-token", TOKEN},
        {"sec-fetch-site", "cross-site"},
        {"origin", "https://evil.test"}},
       ok},
      {"wrong token header beats a correct cookie",
       "GET",
       {{"host", "localhost"}, {"x-tev-token", "nope"}, {"cookie", COOKIE}},
       mismatch},
      {"token header one byte short", "GET", {{"host", "localhost"}, {"x-tev-token", std::string(TOKEN).substr(1)}},
       mismatch},
      {"empty token header falls through to the cookie", "GET",
       {{"host", "localhost"}, {"x-tev-token", ""}, {"cookie", COOKIE}}, ok},
      {"cookie among others", "GET",
       {{"host", "localhost"}, {"cookie", "a=1;  " + COOKIE + "; b=2"}}, ok},
      {"percent-encoded cookie", "GET",
       {{"host", "localhost"}, {"cookie", "tev_token=s3cret%2DToken_0123456789abcdefghij"}}, ok},
      {"cookie with a lone %", "GET", {{"host", "localhost"}, {"cookie", "tev_token=%"}}, not_signed},
      {"wrong cookie", "GET", {{"host", "localhost"}, {"cookie", "tev_token=x"}}, not_signed},
      {"first tev_token cookie counts", "GET",
       {{"host", "localhost"}, {"cookie", "tev_token=x; " + COOKIE}}, not_signed},
      {"cookie and same-site fetch", "GET",
       {{"host", "localhost"}, {"cookie", COOKIE}, {"sec-fetch-site", "same-site"}}, not_signed},
      {"cookie and cross-site fetch", "GET",
       {{"host", "localhost"}, {"cookie", COOKIE}, {"sec-fetch-site", "cross-site"}}, not_signed},
      {"cookie and fetch site none", "GET",
       {{"host", "localhost"}, {"cookie", COOKIE}, {"sec-fetch-site", "none"}}, ok},
      {"cookie HEAD needs no Origin", "HEAD", {{"host", "localhost"}, {"cookie", COOKIE}}, ok},
      {"cookie POST without Origin", "POST", {{"host", "localhost:8790"}, {"cookie", COOKIE}}, wrong_origin},
      {"cookie POST same origin", "POST",
       {{"host", "localhost:8790"}, {"cookie", COOKIE}, {"origin", "http://localhost:8790"}}, ok},
      {"cookie PUT same https origin", "PUT",
       {{"host", "localhost:8790"}, {"cookie", COOKIE}, {"origin", "https://localhost:8790"}}, ok},
      {"Origin differs in letter case", "POST",
       {{"host", "localhost:8790"}, {"cookie", COOKIE}, {"origin", "http://LOCALHOST:8790"}}, wrong_origin},
      {"Origin of another port", "POST",
       {{"host", "localhost:8790"}, {"cookie", COOKIE}, {"origin", "http://localhost:8791"}}, wrong_origin},
      {"page navigation from another site", "GET",
       {{"host", "localhost"}, {"cookie", COOKIE}, {"sec-fetch-site", "cross-site"}, {"sec-fetch-mode", "navigate"}},
       ok, true},
      {"navigation counts only for pages", "GET",
       {{"host", "localhost"}, {"cookie", COOKIE}, {"sec-fetch-site", "cross-site"}, {"sec-fetch-mode", "navigate"}},
       not_signed, false},
  };
  const web::Ctx ctx = ctx_with();
  for (const auto& c : cases) {
    web::Req req;
    req.method = c.method;
    req.headers = c.headers;
    // Every row goes through the same ctx, so results depend only on method, headers and for_page.
    auto r = web::refusal(ctx, req, c.for_page);
    if (!c.refusal) {
      // On an unexpected refusal, the failure message includes its text.
      EXPECT_FALSE(r) << c.name << ": " << (r ? r->text : "");
    } else {
      // ASSERT leaves the test at the first wrongly allowed row, so r is never dereferenced when
      // empty.
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->status, c.refusal->first) << c.name;
      EXPECT_EQ(r->text, c.refusal->second) << c.name;
    }
  }
}

// With an empty configured token, an empty cookie value is still refused. secret_equals is false
// for two empty strings, for an empty second string, and for unequal lengths even when one string
// is a prefix of the other.
TEST(Access, AnEmptyTokenNeverMatches) {
  const web::Ctx ctx = ctx_with("");
  web::Req req;
  req.method = "GET";
  req.headers = {{"host", "localhost"}, {"cookie", "tev_token="}};
  auto r = web::refusal(ctx, req, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "not signed in");
  EXPECT_FALSE(web::secret_equals("", ""));
  EXPECT_FALSE(web::secret_equals("a", ""));
  EXPECT_TRUE(web::secret_equals("ab", "ab"));
  EXPECT_FALSE(web::secret_equals("ab", "ac"));
  EXPECT_FALSE(web::secret_equals("ab", "abc"));
}

// check turns a refusal into a full reply with the status and a JSON body of the form {"error":
// text}. It returns nothing once the token header makes the request allowed.
TEST(Access, CheckGivesTheErrorReply) {
  web::Req req;
  req.method = "GET";
  req.headers = {{"host", "localhost"}};
  auto r = web::check(ctx_with(), req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, R"({"error":"not signed in"})");
  // Comparing with the headers of fail("x", 401) ties check to fail's headers without listing
  // them.
  EXPECT_EQ(r->headers, web::fail("x", 401).headers);
  req.headers.emplace_back("x-tev-token", TOKEN);
  EXPECT_FALSE(web::check(ctx_with(), req));
}

// kit_token must return 32 lowercase hex characters and be deterministic. Changing any one of its
// four arguments must change the result.
TEST(Access, PageTokens) {
  const auto t = web::kit_token("tok", "tv-001", "p", "DX-001");
  EXPECT_EQ(t.size(), 32u);
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(t, web::kit_token("tok", "tv-001", "p", "DX-001"));
  EXPECT_NE(t, web::kit_token("tok2", "tv-001", "p", "DX-001"));
  EXPECT_NE(t, web::kit_token("tok", "tv-002", "p", "DX-001"));
  EXPECT_NE(t, web::kit_token("tok", "tv-001", "pin", "DX-001"));
  EXPECT_NE(t, web::kit_token("tok", "tv-001", "p", "DX-002"));
}

// With x-tev-lang "vi", only the string value of "error" is replaced by Vietnamese text. Other
// keys, their order, the status and the headers stay as they were, and replies built by fail are
// translated too.
TEST(Localize, TranslatesTheErrorOfJsonErrorReplies) {
  web::Req vi;
  vi.headers = {{"x-tev-lang", "vi"}};
  auto r = web::localize(web::json_status(json::Value{{"error", "no such route"}, {"more", 1}}, 404), vi);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"error\":\"kh\u00f4ng c\u00f3 \u0111\u01b0\u1eddng n\u00e0y\",\"more\":1}");
  EXPECT_EQ(r.headers, web::fail("x", 404).headers);
  EXPECT_EQ(web::localize(web::fail("empty note", 400), vi).body,
            "{\"error\":\"ghi ch\u00fa tr\u1ed1ng\"}");
}

// The body stays byte for byte unchanged when the language is "en", "VI" or absent, since the
// match is exact and case-sensitive. It also stays unchanged when the status is 200, the content
// type is HTML, "error" is not a string, the body is not JSON, or the body is a top-level array.
TEST(Localize, LeavesEverythingElseAlone) {
  web::Req vi, en, upper, none;
  vi.headers = {{"x-tev-lang", "vi"}};
  en.headers = {{"x-tev-lang", "en"}};
  upper.headers = {{"x-tev-lang", "VI"}};
  const auto err = web::json_status(json::Value{{"error", "no such route"}, {"more", 1}}, 404);
  // Each request that does not ask for "vi" is checked against the same error reply.
  for (const web::Req* req : {&en, &upper, &none}) EXPECT_EQ(web::localize(err, *req).body, err.body);
  const auto ok = web::json_status(json::Value{{"error", "no such route"}}, 200);
  EXPECT_EQ(web::localize(ok, vi).body, ok.body);
  const auto html = web::Reply::make(404, "text/html", R"({"error":"no such route"})");
  EXPECT_EQ(web::localize(html, vi).body, html.body);
  const auto number = web::json_status(json::Value{{"error", 5}}, 400);
  EXPECT_EQ(web::localize(number, vi).body, number.body);
  const auto not_json = web::Reply::make(400, web::JSON_TYPE, "no such route");
  EXPECT_EQ(web::localize(not_json, vi).body, not_json.body);
  const auto array = web::Reply::make(400, web::JSON_TYPE, R"(["no such route"])");
  EXPECT_EQ(web::localize(array, vi).body, array.body);
}

}  // namespace
