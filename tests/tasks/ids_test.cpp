// Id schemes and reservation.
#include "tasks/ids.hpp"

#include "support/tmp.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

namespace {

using testsupport::write_file;

// Each test gets a fresh folder with a repo and a marker folder; the store is made with both, so
// each reservation leaves a marker file named after its id.
class Ids : public ::testing::Test {
 protected:
  testsupport::TempDir tmp;
  std::string markers = tmp / "state/ids/r1";
  store::Store st = store::Store::make(tmp / "repo", markers);
  // Writes the repo config, which scheme_for reads for per-kind settings such as id_pad_goal.
  void config(const std::string& text) { write_file(tmp / "repo/.tev/config.yaml", text); }
};

TEST_F(Ids, Kinds) {
  for (const char* k : {"task", "proposal", "pin", "goal", "lab", "knowledge"}) EXPECT_TRUE(ids::is_kind(k)) << k;
  EXPECT_FALSE(ids::is_kind("Task"));
  EXPECT_FALSE(ids::is_kind("report"));
  auto k = ids::scheme_for(st, "knowledge");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->prefix, "K");
  EXPECT_EQ(k->folder, "knowledge/facts");
  EXPECT_EQ(ids::reserve(st, "report").error(), "unknown kind: report");
}

TEST_F(Ids, WidthSetting) {
  struct Case {
    std::string value;
    unsigned width;
  } cases[] = {{"5", 5}, {"8", 8}, {"1", 1}, {"9", 3}, {"0", 3}, {"x", 3}, {"2.5", 3}, {"", 3},
               {"0x4", 4}, {"4.0", 4}, {" 6 ", 6}, {"inf", 3}, {"Infinity", 3}, {"-2", 3}};
  // Expected: whole numbers 1 to 8 set the width, also written in hex, with a zero fraction or
  // surrounded by spaces; 9, 0, fractions, infinities, negatives, text and empty keep the default
  // 3.
  for (const auto& c : cases) {
    config("id_pad_goal: \"" + c.value + "\"\n");
    EXPECT_EQ(ids::scheme_for(st, "goal")->width, c.width) << c.value;
  }
  // The goal width leaves other kinds at 3, and reserve pads with it: the existing M-00006 file
  // gives M-00007.
  config("id_pad_goal: 5\n");
  EXPECT_EQ(ids::scheme_for(st, "task")->width, 3u);
  std::filesystem::create_directories(tmp / "repo/.tev/goals");
  write_file(tmp / "repo/.tev/goals/M-00006-old.md", "");
  EXPECT_EQ(*ids::reserve(st, "goal"), "M-00007");
}

TEST_F(Ids, FirstTaskAndMarkers) {
  EXPECT_EQ(*ids::reserve(st, "task"), "T-001");
  EXPECT_TRUE(testsupport::exists(markers + "/T-001"));
  // Nothing was written for T-001, yet its number is never handed out again.
  EXPECT_EQ(*ids::reserve(st, "task"), "T-002");
}

TEST_F(Ids, HighestOfItemsAndMarkers) {
  write_file(tmp / "repo/.tev/tasks/T-009.md", "");
  // The highest number across item files and markers wins: T-011 beats T-009, giving T-012. DX-050
  // sits in the same marker folder but counts only for its own prefix.
  for (const char* m : {"T-010", "T-011", "DX-050"}) write_file(markers + "/" + m, "");
  EXPECT_EQ(*ids::reserve(st, "task"), "T-012");
  EXPECT_EQ(*ids::reserve(st, "proposal"), "DX-051");
}

TEST_F(Ids, WhichNamesCount) {
  // T-012, T-013-old and T-14 count, so 14 is the highest and T-015 follows. If T-099a or T-095_x
  // counted, the result would be higher, so a letter or underscore after the digits rules a name
  // out, as do lower case, TX and T-_.
  for (const char* n : {"T-012.md", "T-013-old", "T-14", "T-099a.md", "t-098.md", "TX-097", "T-_096", "T-095_x"})
    write_file(tmp / "repo/.tev/tasks" / std::filesystem::path(n), "");
  EXPECT_EQ(*ids::reserve(st, "task"), "T-015");
}

TEST_F(Ids, DeletedItemsDoNotGiveTheirNumberBack) {
  ASSERT_EQ(*ids::reserve(st, "task"), "T-001");
  write_file(tmp / "repo/.tev/tasks/T-001.md", "");
  std::filesystem::remove(tmp / "repo/.tev/tasks/T-001.md");
  EXPECT_EQ(*ids::reserve(st, "task"), "T-002");
}

TEST_F(Ids, WithoutMarkerFolderOnlyItemsCount) {
  // A store made without a marker folder records nothing, so the same id comes back until an item
  // file exists, and no state folder is created.
  auto plain = store::Store::make(tmp / "repo");
  EXPECT_EQ(*ids::reserve(plain, "pin"), "PIN-001");
  EXPECT_EQ(*ids::reserve(plain, "pin"), "PIN-001");  // nothing was written in between
  EXPECT_FALSE(std::filesystem::exists(tmp / "state"));
}

TEST_F(Ids, WideNumbersAreWrittenWhole) {
  // Padding is a minimum width: 1000 keeps all four digits.
  write_file(tmp / "repo/.tev/tasks/T-999.md", "");
  EXPECT_EQ(*ids::reserve(st, "task"), "T-1000");
}

TEST_F(Ids, MarkerFolderErrors) {
  // A file where the marker folder's parent should be makes reserve fail with the system message
  // and the marker path.
  write_file(tmp / "state/ids", "a file where the folder should be");
  auto r = ids::reserve(st, "task");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not a directory (os error 20), mkdir '" + markers + "'");
}

TEST_F(Ids, ConcurrentReservationsNeverShareAnId) {
  // 8 threads each reserve 25 lab ids on one store; all 200 must succeed and all must differ.
  std::vector<std::vector<std::string>> got(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < got.size(); ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        auto id = ids::reserve(st, "lab");
        if (id) got[t].push_back(*id);
      }
    });
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  std::size_t n = 0;
  for (const auto& g : got) {
    n += g.size();
    all.insert(g.begin(), g.end());
  }
  EXPECT_EQ(n, 200u);
  EXPECT_EQ(all.size(), 200u);
}

}  // namespace
