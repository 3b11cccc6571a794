// The subject and body of a ledger commit, byte for byte.
#include "ledger/ledger_commit.hpp"

#include "support/tmp.hpp"

#include <gtest/gtest.h>

namespace {

using ledger_commit::LedgerFile;
using testsupport::write_file;

// One table row: the changed ledger files, each with its git status letter, and the exact subject
// and body the message must have.
struct Case {
  std::vector<LedgerFile> files;
  std::string subject, body;
};

TEST(CommitMessage, Table) {
  testsupport::TempDir tmp;
  const std::string root = tmp / "repo";
  // T-012 has a title and T-013 an empty one. DX-005 has front matter without a title, PIN-002 has
  // no front matter at all, and DX-099 is never written. The rows below expect "T-012 Fix login"
  // and "DX-004 Pick colours" from the titles, the id repeated for DX-005 and PIN-002, and a bare
  // id for T-013 and DX-099.
  write_file(root + "/.tev/tasks/T-012.md", "---\nid: T-012\ntitle: Fix login\n---\n");
  write_file(root + "/.tev/tasks/T-013.md", "---\nid: T-013\ntitle: \n---\n");
  write_file(root + "/.tev/proposals/DX-004-colours/README.md", "---\ntitle: Pick colours\n---\n");
  write_file(root + "/.tev/proposals/DX-005/README.md", "---\nstatus: writing\n---\n");
  write_file(root + "/.tev/pins/PIN-002/README.md", "no front matter\n");
  // The rows expect ids to sort as text, so T-013 comes before T-10 and T-10 before T-9. A report
  // under reports/T-012 folds into task T-012, so two files count as "1 task". Paths that match no
  // kind are listed relative to .tev, for example "deploy/a/b.md".
  const Case cases[] = {
      {{{".tev/tasks/T-012.md", 'M'}, {".tev/reports/T-012/one-pager.html", 'A'}},
       "tev: ledger · 1 task",
       "- T-012 Fix login"},
      {{{".tev/tasks/T-9.md", 'M'}, {".tev/tasks/T-10.md", 'A'}, {".tev/tasks/T-013.md", 'D'},
        {".tev/deploy/prod.md", 'M'}, {".tev/deploy/staging.md", 'M'}},
       "tev: ledger · 3 tasks, 2 deploy",
       "- T-013\n- T-10\n- T-9\n- prod\n- staging"},
      {{{".tev/config.yaml", 'M'}}, "tev: ledger · 1 other file", "- config.yaml"},
      {{{".tev/pins/PIN-002/index.html", 'M'}, {".tev/proposals/DX-005/README.md", 'A'},
        {".tev/proposals/DX-004/index.html", 'M'}, {".tev/proposals/DX-099/x", 'D'}},
       "tev: ledger · 3 proposals, 1 pin",
       "- DX-004 Pick colours\n- DX-005 DX-005\n- DX-099\n- PIN-002 PIN-002"},
      {{{".tev/knowledge/runs/RUN-7.md", 'A'}, {".tev/knowledge/runs/notes.md", 'A'},
        {".tev/knowledge/RUN-8.md", 'A'}, {".tev/knowledge/a/B12-x.md", 'A'}},
       "tev: ledger · 2 knowledge, 2 other files",
       "- B12\n- RUN-7\n- knowledge/RUN-8.md\n- knowledge/runs/notes.md"},
      {{{".tev/labs/L-3/a.md", 'M'}, {".tev/jobs/JOB-1.md", 'M'}, {".tev/jobs/JOB-2/x", 'M'}, {".tev/deploy/a/b.md", 'M'}},
       "tev: ledger · 1 lab, 2 jobs, 1 other file",
       "- L-3\n- JOB-1\n- JOB-2\n- deploy/a/b.md"},
      // Code-unit order puts U+FFxx after the astral characters that UTF-8 order puts last.
      {{{".tev/\xEF\xBC\xA1.md", 'A'}, {".tev/\xF0\x9F\x98\x80.md", 'A'}},
       "tev: ledger · 2 other files",
       "- \xF0\x9F\x98\x80.md\n- \xEF\xBC\xA1.md"},
  };
  for (const auto& c : cases) {
    // The names are built again for each row from the same files on disk, so no row sees state
    // left by another.
    auto names = ledger_commit::item_names(store::Store::make(root));
    auto msg = ledger_commit::ledger_commit_message(c.files, names);
    EXPECT_EQ(msg.subject, c.subject);
    EXPECT_EQ(msg.body, c.body);
  }
}

// The counts 60, 61 and 75 straddle the limit. The subject always counts all n files. The body
// keeps the first 60 lines and, past that, ends with one summary line; for 75 files that line is
// "… and 15 more".
TEST(CommitMessage, BodyKeepsSixtyLines) {
  testsupport::TempDir tmp;
  for (std::size_t n : {60u, 61u, 75u}) {
    std::vector<LedgerFile> files;
    // The numbers start at 1000 so every name has four digits. Text order then equals numeric
    // order, and the expected body can be built in loop order.
    for (std::size_t i = 0; i < n; ++i) files.push_back({".tev/notes/n" + std::to_string(1000 + i) + ".md", 'A'});
    // The store is an empty temporary folder, so no file has a title and each line is just the
    // path relative to .tev.
    auto names = ledger_commit::item_names(store::Store::make(tmp.path()));
    auto msg = ledger_commit::ledger_commit_message(files, names);
    EXPECT_EQ(msg.subject, "tev: ledger · " + std::to_string(n) + " other files");
    std::string want;
    for (std::size_t i = 0; i < std::min<std::size_t>(n, 60); ++i)
      want += (i ? "\n" : "") + std::string("- notes/n") + std::to_string(1000 + i) + ".md";
    if (n > 60) want += "\n- … and " + std::to_string(n - 60) + " more";
    EXPECT_EQ(msg.body, want);
  }
}

}  // namespace
