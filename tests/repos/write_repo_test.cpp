// Reading and saving the repository registry file.
#include "repos/write_repo.hpp"

#include "ledger/store.hpp"
#include "support/tmp.hpp"

#include <gtest/gtest.h>

namespace {

using testsupport::read_file;
using testsupport::write_file;

// A missing repos.json must read as an empty list, not an error, and the first save must create it
// with two-space indentation, keys in insertion order and a trailing newline. store::repo_entries
// then has to read the same file.
TEST(Registry, MissingFileIsEmptyAndTheFirstSaveCreatesIt) {
  testsupport::TempDir tmp;
  auto rows = write_repo::registry(tmp.path());
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  json::Value row = json::Value::parse(R"({"id":"tv-abc123","path":"/r","added":"2026-01-01T00:00:00.000Z"})");
  ASSERT_TRUE(write_repo::save_registry(tmp.path(), {row}));
  EXPECT_EQ(read_file(tmp / "repos.json"),
            "{\n  \"repos\": [\n    {\n      \"id\": \"tv-abc123\",\n      \"path\": \"/r\",\n"
            "      \"added\": \"2026-01-01T00:00:00.000Z\"\n    }\n  ]\n}\n");
  auto back = write_repo::registry(tmp.path());
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0], row);
  EXPECT_EQ(store::repo_entries(tmp.path())[0].id, "tv-abc123");
}

TEST(Registry, RowsKeepTheirOtherKeys) {
  testsupport::TempDir tmp;
  // One row carries keys beyond id and path, and the second element is a bare number. Both must
  // come back byte for byte after a read and save round trip, compared in compact form.
  write_file(tmp / "repos.json", R"({"repos":[{"id":"a","path":"/a","pinned":1,"extra":{"x":[1,2]}},7]})");
  auto rows = write_repo::registry(tmp.path());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  ASSERT_TRUE(write_repo::save_registry(tmp.path(), *rows));
  EXPECT_EQ(json::compact(*json::parse(read_file(tmp / "repos.json"))),
            R"({"repos":[{"id":"a","path":"/a","pinned":1,"extra":{"x":[1,2]}},7]})");
}

TEST(Registry, ShapesWithoutRowsReadEmpty) {
  testsupport::TempDir tmp;
  // Each of these texts parses as JSON but has no "repos" array, so registry must succeed with
  // zero rows rather than fail.
  for (const char* text : {"[]", "{}", R"({"repos": {"a": 1}})", "null"}) {
    write_file(tmp / "repos.json", text);
    auto rows = write_repo::registry(tmp.path());
    ASSERT_TRUE(rows) << text;
    EXPECT_TRUE(rows->empty()) << text;
  }
}

TEST(Registry, UnparsableRegistryIsNeverOverwritten) {
  testsupport::TempDir tmp;
  const std::string broken = R"({"repos": [{"id": "a", "path": "/a"},)";
  write_file(tmp / "repos.json", broken);
  auto rows = write_repo::registry(tmp.path());
  ASSERT_FALSE(rows);
  EXPECT_NE(rows.error().find("parse error"), std::string::npos) << rows.error();
  // Saving even an empty list over a file that failed to parse must fail with "was not replaced"
  // and leave the broken text untouched.
  auto saved = write_repo::save_registry(tmp.path(), {});
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("was not replaced"), std::string::npos) << saved.error();
  EXPECT_EQ(read_file(tmp / "repos.json"), broken);
}

TEST(Registry, UnreadableRegistryReadsEmptyButIsKept) {
  testsupport::TempDir tmp;
  // A folder in the file's place cannot be read as text (and stat still sees it).
  write_file(tmp / "repos.json/x", "");
  // The folder standing in for the file reads as empty rows. Saving still fails with the open
  // error, so the folder and its contents survive.
  auto rows = write_repo::registry(tmp.path());
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  auto saved = write_repo::save_registry(tmp.path(), {});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Is a directory (os error 21), open '")) << saved.error();
  EXPECT_TRUE(testsupport::exists(tmp / "repos.json/x"));
}

}  // namespace
