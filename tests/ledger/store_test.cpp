// Repository lookup through the registry, the ledger's folders and task summaries.
#include "ledger/store.hpp"

#include "support/tmp.hpp"

#include <gtest/gtest.h>

#include <type_traits>

#include <algorithm>
#include <filesystem>

namespace {

using testsupport::write_file;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Keeps the ids in the order folder_items returned them, so comparing the list also checks that
// order.
std::vector<std::string> ids_of(const std::vector<store::FolderItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.id);
  return out;
}

// Each test gets a fresh temporary tree: the state folder holds repos.json, and repo() writes a
// .tev/config.yaml under its own folder and returns that folder as the root.
class Registry : public ::testing::Test {
 protected:
  testsupport::TempDir tmp;
  std::string state = tmp / "state";
  // The text is written as given, so a test can store broken JSON.
  void registry(const std::string& json) { write_file(state + "/repos.json", json); }
  std::string repo(const std::string& name, const std::string& config) {
    std::string root = tmp / name;
    write_file(root + "/.tev/config.yaml", config);
    return root;
  }
};

// A registry row is used only when the repo's config carries the same id. Rows whose config has
// another id, no id or an empty id are never found, and lookup is case sensitive.
TEST_F(Registry, FoundOnlyWhenTheSettingsCarryTheSameId) {
  std::string good = repo("good", "id: tv-good01\nname: Good\n");
  std::string changed = repo("changed", "id: tv-other\n");
  std::string lost = repo("lost", "name: no id\n");
  std::string empty = repo("empty", "id: \"\"\n");
  registry(R"({"repos": [
    {"id": "tv-good01", "path": ")" + good + R"(", "sessionDirs": ["/a", 3, "/b", null]},
    {"id": "tv-changed", "path": ")" + changed + R"("},
    {"id": "tv-lost", "path": ")" + lost + R"("},
    {"id": "", "path": ")" + empty + R"("}
  ]})");

  auto found = store::repo_store(state, "tv-good01");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first.path, good);
  // Entries of sessionDirs that are not strings, here 3 and null, are dropped.
  EXPECT_EQ(found->first.session_dirs, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(found->second.root, good);
  EXPECT_EQ(found->second.dir, good + "/.tev");
  // The ids folder sits under the state folder, named by the id, not inside the repo.
  EXPECT_EQ(found->second.ids, state + "/ids/tv-good01");

  EXPECT_FALSE(store::repo_store(state, "tv-changed"));
  EXPECT_FALSE(store::repo_store(state, "tv-other"));  // the new id is not registered
  EXPECT_FALSE(store::repo_store(state, "tv-lost"));
  EXPECT_FALSE(store::repo_store(state, ""));
  EXPECT_FALSE(store::repo_store(state, "tv-GOOD01"));

  // Listing all stores applies the same id check, so only the good repo remains; named_stores
  // takes its name from the config's name key.
  auto all = store::registered_stores(state);
  ASSERT_EQ(all.size(), 1u);
  auto named = store::named_stores(state);
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(std::get<1>(named[0]), "Good");
}

// With two rows for one id, the earlier row's path is used.
TEST_F(Registry, FirstRowWithTheIdWins) {
  std::string a = repo("a", "id: dup\n");
  std::string b = repo("b", "id: dup\n");
  registry(R"({"repos": [{"id": "dup", "path": ")" + a + R"("}, {"id": "dup", "path": ")" + b + R"("}]})");
  auto found = store::repo_store(state, "dup");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->second.root, a);
}

// A missing file, empty or invalid text, a repos value that is not an array, a top-level array and
// a missing repos key all give no rows.
TEST_F(Registry, BrokenRegistriesHaveNoRows) {
  EXPECT_TRUE(store::repo_entries(state).empty());  // missing
  for (const char* text : {"", "not json", "{\"repos\": {}}", "[1, 2]", "{\"other\": []}"}) {
    registry(text);
    EXPECT_TRUE(store::repo_entries(state).empty()) << text;
  }
  // Items that are not objects, or whose id is not a string, still become rows with an empty id,
  // and a path is still read where one is given.
  registry(R"({"repos": [7, {"id": 5, "path": "/p"}]})");
  auto rows = store::repo_entries(state);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "");
  EXPECT_EQ(rows[1].id, "");
  EXPECT_EQ(rows[1].path, "/p");
}

// Legacy keys are renamed and their values mapped; for example, che_do: hoi becomes
// permission_mode: ask and bat becomes true. Keys that keep their name stay in place. Renamed keys
// come after them, and not in input order, since che_do was first.
TEST(StoreConfig, LegacyNamesAreUpgraded) {
  testsupport::TempDir tmp;
  write_file(tmp / ".tev/config.yaml",
             "che_do: hoi\nid: x\nloai_phien: vono\ncontributor_vono: bat\nkiem_lai_lenh: npm test\n");
  auto meta = store::Store::make(tmp.path()).config();
  EXPECT_EQ(meta.pairs(), (Pairs{{"id", "x"},
                                 {"contributor_vono", "true"},
                                 {"session_kind", "vono"},
                                 {"permission_mode", "ask"},
                                 {"recheck_commands", "npm test"}}));

  // When the new key is already present, the legacy key is dropped. The new key keeps its own
  // value, which is still mapped: bo-qua becomes bypass.
  write_file(tmp / ".tev/config.yaml", "permission_mode: bo-qua\nche_do: hoi\ncontributor_vono: tat\n");
  EXPECT_EQ(store::Store::make(tmp.path()).config().pairs(),
            (Pairs{{"permission_mode", "bypass"}, {"contributor_vono", "false"}}));

  // A repo with no config file gives an empty config.
  EXPECT_TRUE(store::Store::make(tmp / "nowhere").config().empty());
}

TEST(StoreConfig, AValueReadFromATemporaryConfigIsItsOwnCopy) {
  // A view into a config that only lives for the expression would dangle right after it.
  static_assert(std::is_same_v<decltype(store::Meta{}.get("id")), std::optional<std::string>>);
  testsupport::TempDir tmp;
  write_file(tmp / ".tev/config.yaml", "id: tv-001\nmain: trunk\n");
  // The store and its config are temporaries gone at the end of this statement, so id must hold
  // its own text afterwards.
  auto id = store::Store::make(tmp.path()).config().get("id");
  const auto again = store::Store::make(tmp.path()).config();  // may reuse the freed memory
  EXPECT_EQ(id, "tv-001");
  EXPECT_EQ(again.get("main"), "trunk");
}

// Each Meta is built by set in the given order. A mapped value changes (tu-dong to auto), an
// unmapped one (plan) stays, a renamed key is appended after the rest, and a legacy key is dropped
// when its new name is already set.
TEST(StoreConfig, UpgradeTable) {
  struct Case {
    Pairs in, out;
  } cases[] = {
      {{{"permission_mode", "tu-dong"}}, {{"permission_mode", "auto"}}},
      {{{"permission_mode", "plan"}}, {{"permission_mode", "plan"}}},
      {{{"tu_dong_dong_phien", "30"}, {"a", "1"}}, {{"a", "1"}, {"auto_close_minutes", "30"}}},
      {{{"kiem_lai_script", "test"}, {"recheck_scripts", "lint"}}, {{"recheck_scripts", "lint"}}},
  };
  for (const auto& c : cases) {
    store::Meta m;
    for (const auto& [k, v] : c.in) m.set(k, v);
    EXPECT_EQ(store::upgrade_repo_config(m).pairs(), c.out);
  }
}

// Task files are T- followed by at least three digits and .md. T-01.md, lowercase t-001.md, the
// .bak copy and notes.md are left out. Names sort as text, so T-1000.md comes before T-101.md.
TEST(StoreFolders, TaskFiles) {
  testsupport::TempDir tmp;
  for (const char* n : {"T-01.md", "t-001.md", "T-001.md.bak", "notes.md", "T-101.md", "T-1000.md", "T-0001.md", "T-002.md"})
    write_file(tmp / (std::string(".tev/tasks/") + n), "x");
  // A folder with a task-like name is still listed by task_files.
  std::filesystem::create_directories(tmp / ".tev/tasks/T-003.md");
  auto s = store::Store::make(tmp.path());
  std::vector<std::string> names;
  for (const auto& [name, path] : s.task_files()) {
    names.push_back(name);
    EXPECT_EQ(path, tmp / (".tev/tasks/" + name));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"T-0001.md", "T-002.md", "T-003.md", "T-1000.md", "T-101.md"}));
  // The folder named like a task cannot be read and is left out of the summaries.
  auto sums = s.task_summaries();
  // Five listed names minus the folder give four summaries.
  ASSERT_EQ(sums.size(), 4u);
  EXPECT_EQ(sums[0]["file"], ".tev/tasks/T-0001.md");
  EXPECT_TRUE(store::Store::make(tmp / "none").task_files().empty());
}

// An item is a folder named DX- plus at least three digits, optionally followed by - and more.
// DX-07, lowercase dx-011 and the plain file DX-009.md are not items. The id comes from the README
// front matter when it has one, so DX-900-named becomes DX-008, and otherwise from the folder
// name. Items come in numeric order 7, 8, 9, 10, where byte order would put DX-0009 first.
TEST(StoreFolders, FolderItems) {
  testsupport::TempDir tmp;
  write_file(tmp / ".tev/proposals/DX-007-x/README.md", "---\ntitle: seven\n---\n# Head\n\nSeven summary.\n");
  write_file(tmp / ".tev/proposals/DX-007-x/index.html", "<html>7</html>");
  write_file(tmp / ".tev/proposals/DX-900-named/README.md", "---\nid: DX-008\n---\n");
  write_file(tmp / ".tev/proposals/DX-010/README.md", "no front matter\n");
  std::filesystem::create_directories(tmp / ".tev/proposals/DX-0009");  // no README at all
  std::filesystem::create_directories(tmp / ".tev/proposals/DX-07");
  std::filesystem::create_directories(tmp / ".tev/proposals/dx-011");
  write_file(tmp / ".tev/proposals/DX-009.md", "a file, not an item");
  auto items = store::Store::make(tmp.path()).folder_items("proposals");
  EXPECT_EQ(ids_of(items), (std::vector<std::string>{"DX-007", "DX-008", "DX-0009", "DX-010"}));
  // The summary skips front matter and the heading and takes the first paragraph; page holds
  // index.html's text.
  EXPECT_EQ(items[0].summary, "Seven summary.");
  EXPECT_EQ(items[0].page, "<html>7</html>");
  EXPECT_EQ(items[0].meta.str("title"), "seven");
  EXPECT_EQ(items[0].path, tmp / ".tev/proposals/DX-007-x");
  // items[2] is DX-0009, with no README or index.html, so page and meta are empty.
  EXPECT_EQ(items[2].page, "");
  EXPECT_TRUE(items[2].meta.empty());
  // Without front matter, the body is the whole README text.
  EXPECT_EQ(items[3].body, "no front matter\n");
  EXPECT_TRUE(store::Store::make(tmp.path()).folder_items("pins").empty());
}

// An id matches an entry whose name equals it or continues with -, whether file or folder. DX-004
// finds DX-004-logo, while DX-045, DX-04 and lowercase dx-004 find nothing. An id with a path part
// and a kind folder that does not exist both give nothing.
TEST(StoreFolders, DirOf) {
  testsupport::TempDir tmp;
  std::filesystem::create_directories(tmp / ".tev/proposals/DX-004-logo");
  std::filesystem::create_directories(tmp / ".tev/proposals/DX-0045");
  write_file(tmp / ".tev/proposals/DX-005", "a file counts too");
  auto s = store::Store::make(tmp.path());
  EXPECT_EQ(s.dir_of("proposals", "DX-004"), tmp / ".tev/proposals/DX-004-logo");
  EXPECT_EQ(s.dir_of("proposals", "DX-005"), tmp / ".tev/proposals/DX-005");
  EXPECT_FALSE(s.dir_of("proposals", "DX-045"));
  EXPECT_FALSE(s.dir_of("proposals", "dx-004"));
  EXPECT_FALSE(s.dir_of("proposals", "DX-04"));
  EXPECT_FALSE(s.dir_of("proposals", "../DX-004"));
  EXPECT_FALSE(s.dir_of("pins", "DX-004"));
}

// Depth 0 lists only .md files directly in the folder; depth 1 adds one level of subfolders but
// not deeper. a.md.txt and the link link.md are not listed, and the order is not fixed, hence the
// sort.
TEST(StoreFolders, Mds) {
  testsupport::TempDir tmp;
  write_file(tmp / ".tev/knowledge/a.md", "a");
  write_file(tmp / ".tev/knowledge/a.md.txt", "no");
  write_file(tmp / ".tev/knowledge/area/x.md", "x");
  write_file(tmp / ".tev/knowledge/area/deeper/y.md", "y");
  std::filesystem::create_symlink(tmp / ".tev/knowledge/a.md", tmp / ".tev/knowledge/link.md");
  auto s = store::Store::make(tmp.path());
  auto flat = s.mds("knowledge", 0);
  EXPECT_EQ(flat, (std::vector<std::string>{tmp / ".tev/knowledge/a.md"}));
  auto deep = s.mds("knowledge", 1);
  std::sort(deep.begin(), deep.end());
  EXPECT_EQ(deep, (std::vector<std::string>{tmp / ".tev/knowledge/a.md", tmp / ".tev/knowledge/area/x.md"}));
  EXPECT_TRUE(s.mds("jobs", 0).empty());
}

// The root and the slash after it are cut. A path that only shares the root's text, like
// /repo/rootless, comes back whole, and an invalid UTF-8 byte becomes U+FFFD.
TEST(StoreFolders, Rel) {
  auto s = store::Store::make("/repo/root");
  EXPECT_EQ(s.rel("/repo/root/.tev/tasks/T-001.md"), ".tev/tasks/T-001.md");
  EXPECT_EQ(s.rel("/repo/root"), "");
  EXPECT_EQ(s.rel("/repo/rootless/x"), "/repo/rootless/x");
  EXPECT_EQ(s.rel("/elsewhere/x\xff"), "/elsewhere/x\uFFFD");
  EXPECT_EQ(store::Store::make("/").rel("/a/b"), "a/b");
}

// ---- Task summaries ----

TEST(TaskSummary, FileWithoutFrontMatter) {
  // With no front matter, the id is the file name without .md, status defaults to idea, and the
  // summary is the body's first paragraph.
  auto s = store::task_summary("just words\n", "T-004.md", ".tev/tasks/T-004.md");
  EXPECT_EQ(json::compact(s),
            R"({"id":"T-004","title":"","status":"idea","kind":"","links":[],"created":"","updated":"","repo":[],)"
            R"("by":"","progress":{"done":0,"total":0},"claim":null,"deferredOn":"","priority":null,"goal":"",)"
            R"("summary":"just words","file":".tev/tasks/T-004.md"})");
}

// can: links become needs: and quotes are removed, repo splits on commas, and claim splits into
// session and time. updated is the date of the last Progress entry with a plain date, so the
// T10:00 line is skipped, and by is the first entry's author. Done when counts checkbox items,
// including the indented one and capital X but not the empty one: 2 of 3. The summary joins the
// first paragraph's lines with a space.
TEST(TaskSummary, FullTask) {
  const std::string text =
      "---\n"
      "id: T-012\n"
      "title: \"Make it fast\"\n"
      "status: in_progress\n"
      "kind: feature\n"
      "links: [can:T-003, \"DX-002\"]\n"
      "created: 2026-02-27\n"
      "repo: api, web\n"
      "claim: live-7 · 2026-03-05T10:00:00.000Z\n"
      "deferredOn: T-009\n"
      "priority: 2.5\n"
      "goal: M-001\n"
      "---\n"
      "Why it matters.\nStill first.\n\nLater.\n"
      "## Done when\n"
      "- [x] one\n"
      "- [ ] two\n"
      "  - [X] indented\n"
      "- [x]\n"
      "## Progress\n"
      "- 2026-03-01 · owner · created\n"
      "- 2026-03-03T10:00 · agent · not an entry\n"
      "- 2026-03-05 · agent · moved\n";
  auto s = store::task_summary(text, "T-012.md", ".tev/tasks/T-012.md");
  EXPECT_EQ(json::compact(s),
            R"({"id":"T-012","title":"Make it fast","status":"in_progress","kind":"feature",)"
            R"("links":["needs:T-003","DX-002"],"created":"2026-02-27","updated":"2026-03-05","repo":["api","web"],)"
            R"("by":"owner","progress":{"done":2,"total":3},)"
            R"("claim":{"session":"live-7","at":"2026-03-05T10:00:00.000Z"},"deferredOn":"T-009","priority":2.5,)"
            R"("goal":"M-001","summary":"Why it matters. Still first.","file":".tev/tasks/T-012.md"})");
}

TEST(TaskSummary, FieldRules) {
  // Wraps one front matter line into a task named T-100.md with no body.
  auto sum = [](const std::string& fm) {
    return store::task_summary("---\n" + fm + "\n---\n", "T-100.md", "x");
  };
  // An empty status gives idea, and an empty id falls back to the file name.
  EXPECT_EQ(sum("status:")["status"], "idea");
  EXPECT_EQ(sum("id:")["id"], "T-100");
  EXPECT_EQ(sum("id: T-7")["id"], "T-7");
  // created stands in for updated when there is no Progress entry.
  EXPECT_EQ(sum("created: 2026-01-01")["updated"], "2026-01-01");

  // Brackets are optional, empty items are dropped and quotes are removed.
  struct Links {
    std::string value;
    std::vector<std::string> out;
  } links[] = {
      {"links: []", {}},
      {"links: T-001", {"T-001"}},
      {"links: T-001, T-002", {"T-001", "T-002"}},
      {"links: [T-001, , 'T-002']", {"T-001", "T-002"}},
      {"links: [can:, cannot]", {"needs:", "cannot"}},
  };
  for (const auto& c : links) EXPECT_EQ(sum(c.value)["links"], json::Value(c.out)) << c.value;

  // A claim becomes an object only with exactly one space on each side of the dot and no space
  // inside either part; whitespace around the whole value is trimmed.
  struct Claim {
    std::string value;
    bool object;
  } claims[] = {
      {"claim: s1 · 2026-03-05T10:00:00Z", true},
      {"claim:   s1 · t1  ", true},
      {"claim: s1  · t1", false},
      {"claim: s 1 · t1", false},
      {"claim: s1 · t 1", false},
      {"claim: s1-t1", false},
  };
  for (const auto& c : claims) EXPECT_EQ(sum(c.value)["claim"].is_object(), c.object) << c.value;

  // A finite number stays a number, and a whole value like 1.0 becomes an integer. Text, inf, a
  // value beyond double range and an empty value give null.
  struct Priority {
    std::string value;
    json::Value out;
  } priorities[] = {
      {"priority: 1", 1},     {"priority: 1.0", 1},      {"priority: 0.5", 0.5},  {"priority: -3", -3},
      {"priority: abc", nullptr}, {"priority: inf", nullptr}, {"priority: 1e400", nullptr}, {"priority:", nullptr},
  };
  for (const auto& c : priorities) {
    auto p = sum(c.value)["priority"];
    EXPECT_EQ(json::compact(p), json::compact(c.out)) << c.value;
  }
  EXPECT_TRUE(sum("priority: 1.0")["priority"].is_number_integer());
}

// Only the can: prefix changes; cannot has no colon after can, so it stays.
TEST(TaskSummary, UpgradeTaskLink) {
  EXPECT_EQ(store::upgrade_task_link("can:T-004"), "needs:T-004");
  EXPECT_EQ(store::upgrade_task_link("can:"), "needs:");
  EXPECT_EQ(store::upgrade_task_link("cannot"), "cannot");
  EXPECT_EQ(store::upgrade_task_link(""), "");
}

}  // namespace
