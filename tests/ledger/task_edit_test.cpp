// Task file edits: finding a task, status changes with their Progress line, new tasks
// from an owner's message.
#include "ledger/ledger_write.hpp"

#include "support/tmp.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

namespace {

using testsupport::read_file;
using testsupport::write_file;

class TaskFiles : public ::testing::Test {
 protected:
  testsupport::TempDir tmp;
  store::Store st = store::Store::make(tmp / "repo", tmp / "state/ids/r1");
  std::string task(const std::string& id) { return tmp / ("repo/.tev/tasks/" + id + ".md"); }
};

TEST_F(TaskFiles, TaskPath) {
  write_file(task("T-0123"), "x");
  EXPECT_EQ(ledger_write::task_path(st, "T-0123"), task("T-0123"));
  for (const char* id : {"T-12", "T-0124", "t-001", "T-001/../T-0123", ""})
    EXPECT_EQ(ledger_write::task_path(st, id).error(), std::string("no task ") + id) << id;
}

TEST_F(TaskFiles, StatusChangeWritesTheProgressLine) {
  write_file(task("T-001"), "---\nid: T-001\nstatus: ready\nstatus_note: x\n---\nBody.\n\n## Progress\n- 2026-01-01 · owner · created\n\n## Notes\nn\n");
  ASSERT_TRUE(ledger_write::set_task_status(st, "T-001", "in_progress", "agent-3", "picked up"));
  const std::string d = ledger_write::today();
  EXPECT_EQ(read_file(task("T-001")),
            "---\nid: T-001\nstatus: in_progress\nstatus_note: x\n---\nBody.\n\n## Progress\n"
            "- 2026-01-01 · owner · created\n- " + d + " · agent-3 · ready → in_progress, picked up\n\n## Notes\nn\n");

  // An empty reason ends the line with the new status; the summary sees the new entry.
  ASSERT_TRUE(ledger_write::set_task_status(st, "T-001", "done", "owner", ""));
  const std::string text = read_file(task("T-001"));
  EXPECT_NE(text.find("- " + d + " · owner · in_progress → done\n"), std::string::npos);
  auto sum = store::task_summary(text, "T-001.md", "x");
  EXPECT_EQ(sum["status"], "done");
  EXPECT_EQ(sum["updated"], d);
  EXPECT_EQ(sum["by"], "owner");
}

TEST_F(TaskFiles, StatusWithoutAStatusKey) {
  write_file(task("T-002"), "---\nid: T-002\n---\nBody\n");
  ASSERT_TRUE(ledger_write::set_task_status(st, "T-002", "ready", "owner", ""));
  EXPECT_EQ(read_file(task("T-002")),
            "---\nid: T-002\nstatus: ready\n---\nBody\n\n## Progress\n- " + ledger_write::today() +
                " · owner · undefined → ready\n");
}

TEST_F(TaskFiles, SameStatusTouchesNothing) {
  write_file(task("T-003"), "---\nstatus: done\n---\n");
  struct timespec old_times[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, task("T-003").c_str(), old_times, 0), 0);
  ASSERT_TRUE(ledger_write::set_task_status(st, "T-003", "done", "owner", "again"));
  struct stat after {};
  ASSERT_EQ(::stat(task("T-003").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, 1000000);
  EXPECT_EQ(read_file(task("T-003")), "---\nstatus: done\n---\n");
}

TEST_F(TaskFiles, StatusErrors) {
  write_file(task("T-004"), "no front matter\n");
  EXPECT_EQ(ledger_write::set_task_status(st, "T-004", "review", "o", "").error(), "unknown status: review");
  EXPECT_EQ(ledger_write::set_task_status(st, "T-004", "done", "o", "").error(), "file has no front matter");
  EXPECT_EQ(read_file(task("T-004")), "no front matter\n");
  EXPECT_EQ(ledger_write::set_task_status(st, "T-999", "done", "o", "").error(), "no task T-999");
}

TEST_F(TaskFiles, NewTaskFromMessageIsTheTemplate) {
  write_file(task("T-007"), "---\nid: T-007\n---\n");
  ledger_write::Message m;
  m.links = {"DX-004", "T-007"};
  m.title = "  Fix \"the\" #logo\n now ";
  m.goal = "M-002";
  m.body = "First line\r\nsecond line";
  m.by = "owner";
  m.context = "The owner wrote this on DX-004.";
  m.decided = "Keep the blue logo";
  m.decision = ".tev/decisions/D-001.md";
  m.note = "created from a note on DX-004";
  m.compare = true;
  auto id = ledger_write::task_from_message(st, m);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, "T-008");
  const std::string d = ledger_write::today();
  const std::string expected =
      "---\n"
      "id: T-008\n"
      "title: \"Fix the logo now\"\n"
      "status: ready\n"
      "kind: feature\n"
      "links: [DX-004, T-007]\n"
      "priority: 1\n"
      "created: " + d + "\n"
      "goal: M-002\n"
      "---\n"
      "## Business\n"
      "The owner wrote this on DX-004.\n"
      "\n"
      "> First line\n"
      "> second line\n"
      "\n"
      "## C\u00e1ch l\u00e0m\n"
      "- **[Ch\u1ed1t] Keep the blue logo**\n"
      "- To change what was decided, write a new decision that says which part it replaces of "
      "`.tev/decisions/D-001.md`; do not edit the old decision; pin the new one with `--replaces`. If there are "
      "several ways, write a new proposal.\n"
      "\n"
      "## Done when\n"
      "- [ ] **Owner's words:** do what the quote in Business says, or explain why not\n"
      "- [ ] **Decision:** if the words change what was decided, a new decision says which part it replaces; if "
      "not, say clearly nothing changed\n"
      "- [ ] **Compare again:** if a screen was changed, put the real version next to the template and note what "
      "still differs\n"
      "\n"
      "## Progress\n"
      "- " + d + " · owner · created from a note on DX-004\n";
  EXPECT_EQ(read_file(task("T-008")), expected);

  auto sum = store::task_summary(expected, "T-008.md", "x");
  EXPECT_EQ(sum["title"], "Fix the logo now");
  EXPECT_EQ(sum["links"], json::Value::parse(R"(["DX-004","T-007"])"));
  EXPECT_EQ(sum["progress"], json::Value::parse(R"({"done":0,"total":3})"));
  EXPECT_EQ(sum["goal"], "M-002");
}

TEST_F(TaskFiles, NewTaskWithoutGoalDecisionOrCompare) {
  ledger_write::Message m;
  m.title = "Short";
  m.by = "owner";
  m.context = "c";
  m.decided = "d";
  m.note = "n";
  auto id = ledger_write::task_from_message(st, m);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, "T-001");
  const std::string text = read_file(task("T-001"));
  const std::string d = ledger_write::today();
  EXPECT_NE(text.find("links: []\npriority: 1\ncreated: " + d + "\n---\n## Business\nc\n\n> \n\n"), std::string::npos);
  EXPECT_NE(text.find("which part it replaces; do not edit"), std::string::npos);
  EXPECT_NE(text.find("nothing changed\n\n## Progress\n- " + d + " · owner · n\n"), std::string::npos);
  EXPECT_EQ(text.find("goal:"), std::string::npos);

  // The same message again gives the next id; nothing is written twice.
  auto again = ledger_write::task_from_message(st, m);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "T-002");
  EXPECT_EQ(read_file(task("T-001")), text);
}

TEST_F(TaskFiles, LongTitlesAreCut) {
  ledger_write::Message m;
  std::string title(200, 'x');
  title[109] = ' ';  // the cut lands after a space, which is trimmed before the ellipsis
  m.title = title;
  auto id = ledger_write::task_from_message(st, m);
  ASSERT_TRUE(id);
  auto [meta, body] = store::parse_doc(read_file(task(*id)));
  EXPECT_EQ(meta.str("title"), std::string(109, 'x') + "\u2026");

  std::string emoji;
  for (int i = 0; i < 60; ++i) emoji += "\U0001F600";  // 120 UTF-16 units
  m.title = emoji;
  auto id2 = ledger_write::task_from_message(st, m);
  ASSERT_TRUE(id2);
  auto [meta2, body2] = store::parse_doc(read_file(task(*id2)));
  std::string cut;
  for (int i = 0; i < 55; ++i) cut += "\U0001F600";
  EXPECT_EQ(meta2.str("title"), cut + "\u2026");
  const std::string exact(110, 'y');  // exactly 110 units stays whole
  m.title = exact;
  auto id3 = ledger_write::task_from_message(st, m);
  auto [meta3, body3] = store::parse_doc(read_file(task(*id3)));
  EXPECT_EQ(meta3.str("title"), std::string(110, 'y'));
}

TEST_F(TaskFiles, FailedCreationKeepsTheIdReserved) {
  // A task file appears behind the reservation's back: create-new refuses to overwrite it.
  std::filesystem::create_directories(tmp / "repo/.tev/tasks");
  ledger_write::Message m;
  m.title = "t";
  ASSERT_EQ(*ledger_write::task_from_message(st, m), "T-001");
  std::filesystem::remove(task("T-001"));
  EXPECT_EQ(*ledger_write::task_from_message(st, m), "T-002");  // T-001's marker remains
  EXPECT_TRUE(testsupport::exists(tmp / "state/ids/r1/T-001"));
}

}  // namespace
