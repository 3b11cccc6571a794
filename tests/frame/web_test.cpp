/*
 * Checks the web reply and request helpers. Every reply starts with content-type, cache-control
 * and x-content-type-options, and with() replaces a header by moving it to the end. Error and JSON
 * replies set the status and a JSON body, and request JSON parsing accepts surrounding white
 * space. Header lookup ignores case, and Host values are matched against an allowed set built from
 * fixed names, the machine name and a TEV_DOMAIN list. The last test shows into_response refusing
 * status codes and header values that cannot be sent.
 */
#include "frame/web.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(Web, EveryReplyStartsWithTheThreeStandardHeaders) {
  auto r = web::Reply::make(200, "text/plain", "x");
  EXPECT_EQ(r.headers, (Headers{{"content-type", "text/plain"},
                                {"cache-control", "no-store"},
                                {"x-content-type-options", "nosniff"}}));
  // with() on a name already present drops the old entry and appends the new one, so cache-control
  // moves from second place to last.
  auto moved = std::move(r).with("cache-control", "max-age=1");
  EXPECT_EQ(moved.headers, (Headers{{"content-type", "text/plain"},
                                    {"x-content-type-options", "nosniff"},
                                    {"cache-control", "max-age=1"}}));
  // Names match byte for byte only.
  auto other = web::Reply::make(200, "a", "").with("Cache-Control", "x");
  // The three standard headers plus the differently cased one make four entries.
  EXPECT_EQ(other.headers.size(), 4u);
}

TEST(Web, ErrorBodies) {
  auto r = web::fail("", 404);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":""})");
  EXPECT_EQ(web::fail("a \"b\" \u00e9", 400).body, R"({"error":"a \"b\" )" "\u00e9\"}");
  EXPECT_EQ(web::fail("x", 400).headers[0].second, "application/json; charset=utf-8");
  auto created = web::json_status(json::Value{{"ok", true}}, 201);
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.body, R"({"ok":true})");
  // json_status with 201 differs from json only in the status, so the headers compare equal.
  EXPECT_EQ(created.headers, web::json(json::Value{{"ok", true}}).headers);
  EXPECT_EQ(web::html("<p>", 503).headers[0].second, "text/html; charset=utf-8");
}

TEST(Web, JsonBody) {
  web::Req req;
  // An empty body, valid JSON followed by more text, and bytes that are not valid UTF-8 are each
  // refused with the same message.
  for (const char* bad : {"", "null x", "\xff\xfe"}) {
    req.body = bad;
    auto v = req.json_body();
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(v.error(), "request body is not JSON");
  }
  // Spaces, CR and LF before and after the object are accepted.
  req.body = " \n {\"a\": 1}\r\n ";
  auto v = req.json_body();
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["a"], 1);
}

TEST(Web, HeaderLookupIgnoresCaseAndTakesTheFirst) {
  web::Req req;
  // The two entries differ only in case, and lookup returns the value of the earlier one.
  req.headers = {{"x-a", "1"}, {"X-A", "2"}};
  ASSERT_TRUE(req.header("X-a"));
  EXPECT_EQ(*req.header("X-a"), "1");
  EXPECT_EQ(req.header("x-b"), nullptr);
}

TEST(Web, HostNames) {
  std::set<std::string> hosts{"localhost", "127.0.0.1", "[::1]", "studio", "studio.local"};
  struct Case {
    const char* host;
    bool ok;
  } cases[] = {{"localhost", true},      {"LOCALHOST:8790", true}, {"127.0.0.1:1", true},
               {"[::1]:8790", true},     {"[::1]", true},          {"localhost:", false},
               {"::1", false},           {"", false},              {"Studio.local:80", true},
               {"studio", true},         {"evil.com", false},      {"localhost:80x", false}};
  // Names match whatever their case, and a port is accepted only when digits follow the colon, so
  // "localhost:" and "localhost:80x" fail; a bare ::1 fails even though [::1] with or without a
  // port passes.
  for (const auto& c : cases) EXPECT_EQ(web::host_in(hosts, c.host), c.ok) << c.host;
}

TEST(Web, AllowedHostsIncludeMachineNameAndDomains) {
  ::setenv("TEV_DOMAIN", " Dev.Example , other.test,, ", 1);
  // The expectations below show TEV_DOMAIN read as a comma list, with each entry trimmed and
  // lower-cased and empty entries dropped.
  auto hosts = web::allowed_hosts();
  ::unsetenv("TEV_DOMAIN");
  EXPECT_TRUE(hosts.contains("localhost"));
  EXPECT_TRUE(hosts.contains("[::1]"));
  EXPECT_TRUE(hosts.contains("dev.example"));
  EXPECT_TRUE(hosts.contains("other.test"));
  EXPECT_FALSE(hosts.contains(""));
  char name[256] = {};
  ::gethostname(name, sizeof name);
  std::string n(name);
  for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Derives the expected names the same way: the host name lower-cased with a trailing .local
  // removed, after which both the bare form and the .local form must be present.
  if (n.ends_with(".local")) n.resize(n.size() - 6);
  EXPECT_TRUE(hosts.contains(n));
  EXPECT_TRUE(hosts.contains(n + ".local"));
  // A domain from TEV_DOMAIN matches whatever its case and whatever its port.
  EXPECT_TRUE(web::host_in(hosts, "DEV.example:9000"));
}

}  // namespace

namespace {

TEST(Web, RepliesThatCannotBeSentAreRefused) {
  // A CR LF inside a header value, a status such as 42, and control bytes each make into_response
  // throw runtime_error.
  EXPECT_THROW(web::fail("x", 200).with("x-a", "b\r\nset-cookie: evil").into_response(), std::runtime_error);
  EXPECT_THROW(web::fail("x", 42).into_response(), std::runtime_error);
  for (const char* value : {"a\x01b", "a\x7f", "a\x1b[0m"})
    EXPECT_THROW(web::fail("x", 400).with("x-a", value).into_response(), std::runtime_error) << value;
  // Tabs and bytes above ASCII (UTF-8 file names) are valid header bytes.
  EXPECT_NO_THROW(web::fail("x", 400).with("x-a", "a\tb \xc3\xa9").into_response());
  // A valid reply keeps its status, and the added header stays last.
  auto r = web::fail("x", 400).with("x-a", "b").into_response();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.headers.back(), (std::pair<std::string, std::string>{"x-a", "b"}));
}

}  // namespace
