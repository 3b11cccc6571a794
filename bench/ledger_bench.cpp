// Task listings (read, parse and summarise every task file of a repository) and the pretty
// JSON writer on a large value.
#include "ledger/ledger_write.hpp"
#include "ledger/store.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// A task file of about 4 KB with front matter, a summary, Done when items and Progress.
std::string task_text(int n) {
  // The front matter fields come from n. For n = 7 it gives id T-007, links can:T-003 and DX-007,
  // created day 08, claim live-7, priority 2 and goal M-007.
  std::string t = fmt::format(
      "---\nid: T-{:03}\ntitle: \"Task number {} with a longer title\"\nstatus: in_progress\nkind: feature\n"
      "links: [can:T-{:03}, DX-{:03}]\ncreated: 2026-02-{:02}\nrepo: api, web\n"
      "claim: live-{} · 2026-03-05T10:00:00.000Z\npriority: {}\ngoal: M-00{}\n---\n",
      n, n, n / 2, n % 50, n % 28 + 1, n, n % 5, n % 9);
  t += "Why this matters: the owner wants the listing to stay fast even with many tasks in it.\n"
       "It spans two lines of the first paragraph.\n\n";
  t += "## Business\n";
  while (t.size() < 2000) t += "Some business text that explains the task in plain words, line after line.\n";
  t += "\n## Done when\n";
  // An item is checked when i % 3 is 0, so items 0, 3, 6 and 9 are checked: 4 of the 12.
  for (int i = 0; i < 12; ++i) t += fmt::format("- [{}] item {} is checked by a command\n", i % 3 ? ' ' : 'x', i);
  t += "\n## Progress\n";
  // The Progress lines repeat until the text reaches 4000 bytes. Their day runs 2, 3 … 28, 1, 2 …,
  // so it always stays between 1 and 28.
  int day = 1;
  while (t.size() < 4000) t += fmt::format("- 2026-03-{:02} · agent-{} · moved things along a little\n", day++ % 28 + 1, n);
  return t;
}

struct Repo {
  std::string root;
  std::vector<std::string> texts;
  Repo() {
    char tmpl[] = "/tmp/tev-ledger-bench-XXXXXX";
    // mkdtemp fills in the XXXXXX in tmpl and returns that buffer. root copies it while tmpl is
    // still in scope.
    root = ::mkdtemp(tmpl);
    std::filesystem::create_directories(root + "/.tev/tasks");
    for (int n = 1; n <= 1000; ++n) {
      texts.push_back(task_text(n));
      // Binary mode writes the bytes unchanged, so each file matches texts[n-1]. The parse-only
      // benchmark uses those texts instead of reading the files.
      std::ofstream(fmt::format("{}/.tev/tasks/T-{:03}.md", root, n), std::ios::binary) << texts.back();
    }
  }
  ~Repo() { std::filesystem::remove_all(root); }
};

Repo& repo() {
  // A function-local static: the 1000 files are written on first use, shared by all three
  // benchmarks, and removed when the program exits.
  static Repo r;
  return r;
}

void BM_TaskSummaries1000Files(benchmark::State& state) {
  auto st = store::Store::make(repo().root);
  for (auto _ : state) {
    auto rows = st.task_summaries();
    benchmark::DoNotOptimize(rows);
    if (rows.size() != 1000) state.SkipWithError("wrong row count");
  }
}
BENCHMARK(BM_TaskSummaries1000Files)->Unit(benchmark::kMillisecond);

void BM_TaskSummaryParseOnly1000(benchmark::State& state) {
  const auto& texts = repo().texts;
  for (auto _ : state)
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // Every text is passed with the same file name and path. Only the content changes, so this
      // times parsing alone, without directory listing or file reads.
      auto row = store::task_summary(texts[i], "T-001.md", ".tev/tasks/T-001.md");
      benchmark::DoNotOptimize(row);
    }
}
BENCHMARK(BM_TaskSummaryParseOnly1000)->Unit(benchmark::kMillisecond);

void BM_PrettyLargeValue(benchmark::State& state) {
  json::Value list = json::Value::array();
  // The value is built once, before the timed loop, from a real listing of the same 1000 files.
  for (auto& row : store::Store::make(repo().root).task_summaries()) list.push_back(std::move(row));
  json::Value top = json::Value::object();
  top["tasks"] = std::move(list);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = ledger_write::pretty(top, 2);
    // Every iteration writes the same value, so the last size stands for all of them. It is
    // multiplied by the iteration count afterwards.
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["output_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PrettyLargeValue)->Unit(benchmark::kMillisecond);

}  // namespace
