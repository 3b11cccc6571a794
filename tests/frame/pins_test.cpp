// The pin list of a repository.
#include "frame/routes.hpp"
#include "frame/util.hpp"
#include "support/tmp.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using testsupport::TempDir;
using testsupport::write_file;

// A temporary repository. pin writes a folder under .tev/pins with a README that opens with front
// matter, and also writes index.html unless page is nullopt.
struct Repo {
  TempDir tmp;
  store::Store store = store::Store::make(tmp / "repo");
  void pin(const std::string& folder, const std::string& readme, std::optional<std::string> page = "<p>page</p>") {
    const std::string dir = tmp / ("repo/.tev/pins/" + folder);
    std::filesystem::create_directories(dir);
    write_file(dir + "/README.md", readme);
    if (page) write_file(dir + "/index.html", *page);
  }
};

TEST(Pins, NoPinsFolderGivesAnEmptyList) {
  Repo r;
  // A repository with no pins folder yields an empty array, not an error.
  EXPECT_EQ(json::compact(routes::pin_list(r.store)), "[]");
}

TEST(Pins, Rows) {
  Repo r;
  const std::string digest = util::sha256_hex("<p>page</p>");
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Front matter supplies title, from, pinned and sha256. The summary is the first paragraph with
  // its line break joined into a space. intact compares the digest with the page's SHA-256.
  r.pin("PIN-001-full", "---\ntitle: The logo\nfrom: S-12\npinned: 2026-01-02\nsha256: " + digest +
                            "\n---\n\nFirst paragraph\nstill first.\n\nSecond.\n");
  // With no title, the id is used, which is the folder name up to its second dash; with no sha256
  // line, the pin counts as intact.
  r.pin("PIN-002-logo", "---\nfrom: S-1\n---\n\nNo title here.\n");
  r.pin("PIN-003-empty-title", "---\ntitle:\nsha256: " + upper + "\n---\n");
  // The page is missing, so the digest of an empty text matches.
  r.pin("PIN-004-no-page", "---\nsha256: " + util::sha256_hex("") + "\n---\n", std::nullopt);
  r.pin("PIN-005-changed", "---\nsha256: " + util::sha256_hex("<p>old</p>") + "\n---\n");
  // An empty digest counts as intact even though the page has content.
  r.pin("PIN-006-empty-digest", "---\nsha256:\n---\n", "<p>anything</p>");
  const auto rows = routes::pin_list(r.store);
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(json::compact(rows[0]),
            R"({"id":"PIN-001","title":"The logo","from":"S-12","pinned":"2026-01-02",)"
            R"("summary":"First paragraph still first.","intact":true,"file":".tev/pins/PIN-001-full/README.md"})");
  EXPECT_EQ(rows[1]["title"], "PIN-002");
  EXPECT_EQ(rows[1]["pinned"], "");
  EXPECT_EQ(rows[1]["intact"], true);
  EXPECT_EQ(rows[2]["title"], "PIN-003");
  EXPECT_EQ(rows[2]["intact"], false);  // the digest is compared letter case included
  EXPECT_EQ(rows[3]["intact"], true);   // a missing page is the empty text
  EXPECT_EQ(rows[4]["intact"], false);
  EXPECT_EQ(rows[5]["intact"], true);
}

TEST(Pins, DigitRunsOrderAsNumbers) {
  Repo r;
  // Folders sort with digit runs compared by value, so 999 comes before 1000, which plain text
  // order would reverse.
  r.pin("PIN-1000-b", "---\ntitle: b\n---\n");
  r.pin("PIN-999-a", "---\ntitle: a\n---\n");
  const auto rows = routes::pin_list(r.store);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["id"], "PIN-999");
  EXPECT_EQ(rows[1]["id"], "PIN-1000");
}

}  // namespace
