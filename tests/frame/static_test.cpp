// The built web panel's files.
#include "frame/web.hpp"
#include "support/tmp.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace {

using testsupport::TempDir;
using testsupport::write_file;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Builds a panel folder in a temporary directory, with traps just outside it: a file beside the
// folder, a sibling folder whose name starts with the same letters, and two links, one leading out
// and one staying in.
struct Dist {
  TempDir tmp;
  web::Ctx ctx;
  Dist() {
    ctx.web_dist = tmp / "dist";
    std::filesystem::create_directories(tmp / "dist/assets");
    std::filesystem::create_directories(tmp / "dist/sub/folder");
    write_file(tmp / "dist/index.html", "<html>panel</html>");
    write_file(tmp / "dist/assets/app.js", "console.log(1)");
    write_file(tmp / "dist/favicon.ico", "ico");
    write_file(tmp / "dist/LOGO.PNG", "png");
    write_file(tmp / "dist/.env", "A=1");
    write_file(tmp / "dist/a b.txt", "spaced");
    write_file(tmp / "secret.txt", "outside");
    // The sibling shares the prefix "dist", so a check that compared path strings by prefix alone
    // would let it through.
    std::filesystem::create_directories(tmp / "dist-other");
    write_file(tmp / "dist-other/x.txt", "sibling");
    std::filesystem::create_symlink(tmp / "secret.txt", tmp / "dist/link.txt");
    std::filesystem::create_symlink(tmp / "dist/favicon.ico", tmp / "dist/inside.ico");
  }
  // Flattens the optional reply into a pair. An empty result becomes a default reply labelled
  // "nothing", which no route label uses, so tests can tell it apart from the index fallback.
  std::pair<web::Reply, std::string> get(std::string_view path) {
    auto r = web::static_file(ctx, path);
    if (!r) return {web::Reply{}, "nothing"};
    return {std::move(r->first), std::string(r->second)};
  }
};

// Files under assets get the label "/assets/:file" and a long immutable cache, with no nosniff
// header, unlike the other replies.
TEST(StaticFiles, AssetsAreCachedForAYear) {
  Dist d;
  auto [r, label] = d.get("/assets/app.js");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "console.log(1)");
  EXPECT_EQ(label, "/assets/:file");
  EXPECT_EQ(r.headers, (Headers{{"content-type", "text/javascript;charset=utf-8"},
                                {"cache-control", "public, max-age=31536000, immutable"}}));
}

TEST(StaticFiles, OtherFilesKeepTheStandardHeaders) {
  Dist d;
  auto [r, label] = d.get("/favicon.ico");
  EXPECT_EQ(label, "/:file");
  EXPECT_EQ(r.body, "ico");
  EXPECT_EQ(r.headers, (Headers{{"content-type", "image/x-icon"},
                                {"cache-control", "no-store"},
                                {"x-content-type-options", "nosniff"}}));
  // Extensions match without regard to case. A name that is only a leading dot and a word has no
  // extension. The request path is percent-decoded before lookup, so "%20" finds the name with a
  // space.
  EXPECT_EQ(d.get("/LOGO.PNG").first.headers[0].second, "image/png");
  EXPECT_EQ(d.get("/.env").first.headers[0].second, "application/octet-stream");
  EXPECT_EQ(d.get("/a%20b.txt").first.body, "spaced");
  // A link that stays inside the panel folder is served.
  EXPECT_EQ(d.get("/inside.ico").first.body, "ico");
}

TEST(StaticFiles, EverythingElseGetsTheIndexPage) {
  Dist d;
  for (const char* path : {"/", "/some/panel/route", "/sub/folder", "/sub", "/link.txt", "/../secret.txt",
                           "/assets/../../secret.txt", "/%2e%2e/secret.txt", "/..%2fsecret.txt",
                           "/..%2Fdist-other/x.txt", "/%2Fetc%2Fpasswd", "/index.html%00.png", "//etc/passwd"}) {
    auto [r, label] = d.get(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, "<html>panel</html>") << path;
    EXPECT_EQ(label, "/*") << path;
    EXPECT_EQ(r.headers, (Headers{{"content-type", "text/html; charset=utf-8"},
                                  {"cache-control", "no-store"},
                                  {"x-content-type-options", "nosniff"}}))
        << path;
  }
}

// Cut-short escapes, non-hex escapes and bytes that are not valid UTF-8 give no reply at all, not
// the index page.
TEST(StaticFiles, UndecodablePathsGetNothing) {
  Dist d;
  for (const char* path : {"/%", "/a%zz", "/%ff"}) EXPECT_EQ(d.get(path).second, "nothing") << path;
}

// With no built folder, every path, assets included, gets a 503 page under the catch-all label.
TEST(StaticFiles, NotBuiltPage) {
  TempDir tmp;
  web::Ctx ctx;
  ctx.web_dist = tmp / "missing";
  for (const char* path : {"/", "/x/y", "/assets/app.js"}) {
    auto r = web::static_file(ctx, path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->first.status, 503);
    EXPECT_EQ(r->second, "/*");
    EXPECT_EQ(r->first.body,
              "<p>The web app is not built. Run <code>bun run web:build</code>, or <code>bun run web:dev</code> "
              "while developing.</p>");
    EXPECT_EQ(r->first.headers[0].second, "text/html; charset=utf-8");
  }
}

// file_in returns the canonical path of a regular file under the canonical root, and a link is
// followed to its target. An empty name, the root itself, a directory, an absolute path elsewhere
// or a climb into the sibling all give nothing.
TEST(StaticFiles, FileInResolvesLinksAndStaysInside) {
  Dist d;
  const std::string root = d.tmp / "dist";
  auto canon = std::filesystem::canonical(root).string();
  EXPECT_EQ(web::file_in(root, "favicon.ico"), canon + "/favicon.ico");
  EXPECT_EQ(web::file_in(root, "inside.ico"), canon + "/favicon.ico");
  EXPECT_EQ(web::file_in(root, "link.txt"), std::nullopt);
  EXPECT_EQ(web::file_in(root, ""), std::nullopt);
  EXPECT_EQ(web::file_in(root, "."), std::nullopt);
  EXPECT_EQ(web::file_in(root, "assets"), std::nullopt);
  EXPECT_EQ(web::file_in(root, d.tmp / "secret.txt"), std::nullopt);
  EXPECT_EQ(web::file_in(root, "../dist-other/x.txt"), std::nullopt);
  // An absolute path inside the folder names that file.
  EXPECT_EQ(web::file_in(root, canon + "/favicon.ico"), canon + "/favicon.ico");
  // A root reached through a link is compared in its canonical form.
  std::filesystem::create_directory_symlink(root, d.tmp / "via");
  EXPECT_EQ(web::file_in(d.tmp / "via", "favicon.ico"), canon + "/favicon.ico");
}

// Only the text after the last dot of the last path part counts, without case. No dot, a lone
// leading dot or an empty extension give the binary type. "..png" is still png because its last
// dot is not the first character.
TEST(StaticFiles, MimeTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.html", "text/html;charset=utf-8"},   {"a.HTM", "text/html;charset=utf-8"},
      {"a.mjs", "text/javascript;charset=utf-8"}, {"a.tsx", "text/javascript;charset=utf-8"},
      {"a.css", "text/css;charset=utf-8"},     {"a.map", "application/json;charset=utf-8"},
      {"a.txt", "text/plain;charset=utf-8"},   {"a.md", "text/markdown"},
      {"a.yml", "text/yaml"},                  {"a.webmanifest", "application/manifest+json"},
      {"a.wasm", "application/wasm"},          {"a.svg", "image/svg+xml"},
      {"a.JPEG", "image/jpeg"},                {"a.woff2", "font/woff2"},
      {"a.mov", "video/quicktime"},            {"a.wav", "audio/x-wav"},
      {"a.tar.gz", "application/octet-stream"}, {"Makefile", "application/octet-stream"},
      {".env", "application/octet-stream"},    {"dir.js/file", "application/octet-stream"},
      {"a.", "application/octet-stream"},      {"..png", "image/png"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(web::mime(path), type) << path;
}

}  // namespace
