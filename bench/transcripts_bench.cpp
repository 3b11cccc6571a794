// Transcript index speed: cold indexing, an append to a long transcript, a full-text query
// with snippets, and a warm listing of a repository's sessions.
#include "transcript_corpus.hpp"

#include <fmt/format.h>

#include "transcripts/index_db.hpp"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

namespace fs = std::filesystem;

namespace {

// One scratch folder for the whole run, removed at exit.
const std::string& scratch() {
  // Initialized once; mkdtemp needs a writable buffer, hence tmpl.data(); the process aborts if no
  // folder can be made, and the atexit handler calls scratch() again, which returns the path
  // already built.
  static const std::string dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "tev-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(scratch(), ec);
    });
    return tmpl;
  }();
  return dir;
}

void remove_db(const std::string& path) {
  // Removes the database file and its -wal and -shm companions; fs::remove returns false without
  // throwing when a file is absent.
  for (const char* s : {"", "-wal", "-shm"}) fs::remove(path + s);
}

std::uint64_t file_size(const std::string& p) { return fs::file_size(p); }

// ~200 MB in 16 transcripts of realistic sessions, a few lines of several megabytes among them.
const std::vector<std::string>& cold_corpus() {
  // Built once: 16 files of at least 12 MiB each, with distinct seeds and session ids, under a
  // folder named like an encoded project path.
  static const std::vector<std::string> files = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 16; ++i) {
      corpus::Options o;
      o.seed = static_cast<std::uint64_t>(i + 1);
      o.session = fmt::format("00000000-0000-4000-8000-{:012d}", i);
      o.huge_line_rate = 0.0004;
      std::string path = fmt::format("{}/cold/-home-dev-project/{}.jsonl", scratch(), o.session);
      corpus::write_transcript(path, 12u << 20, o);
      out.push_back(path);
    }
    return out;
  }();
  return files;
}

void BM_ColdIndex(benchmark::State& state) {
  // Argument 0 opens an in-memory database (nullopt) and argument 1 opens a file database.
  const bool on_file = state.range(0) == 1;
  const auto& files = cold_corpus();
  std::uint64_t bytes = 0;
  for (const auto& f : files) bytes += file_size(f);
  const std::string db = scratch() + "/cold.sqlite";
  for (auto _ : state) {
    // Deleting the database is untimed, so every iteration starts empty while opening and indexing
    // are timed.
    state.PauseTiming();
    remove_db(db);
    state.ResumeTiming();
    auto c = index_db::Connection::open(on_file ? std::optional<std::string>(db) : std::nullopt);
    for (const auto& f : files) index_db::update(*c, f);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_ColdIndex)->ArgName("file")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Writes and indexes a 200 MiB transcript before the loop, so the loop times only the incremental
// update after each 1 MiB append.
void BM_Append1MB(benchmark::State& state) {
  const std::string path = scratch() + "/append/-home-dev-project/long.jsonl";
  const std::string db = scratch() + "/append.sqlite";
  corpus::Options o;
  o.seed = 99;
  o.huge_line_rate = 0.0004;
  corpus::Writer w(o);
  {
    fs::create_directories(fs::path(path).parent_path());
    std::string text;
    text.reserve(210u << 20);
    w.append(text, 200u << 20);
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  remove_db(db);
  auto c = index_db::Connection::open(db);
  index_db::update(*c, path);
  std::size_t appended = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string more;
    // Seeding by bytes appended so far makes each chunk different; a huge rate of 0 keeps each
    // chunk near 1 MiB, and cwd and session keep their defaults.
    corpus::Writer tail(corpus::Options{.seed = 1000 + appended, .huge_line_rate = 0});
    tail.append(more, 1u << 20);
    appended += more.size();
    // Generating and appending are paused, so the next update call is the only timed work.
    std::ofstream(path, std::ios::binary | std::ios::app).write(more.data(), static_cast<std::streamsize>(more.size()));
    state.ResumeTiming();
    index_db::update(*c, path);
  }
  state.counters["appended_MB_each"] = static_cast<double>(appended) / 1e6 / static_cast<double>(state.iterations());
  state.counters["file_MB"] = static_cast<double>(file_size(path)) / 1e6;
}
BENCHMARK(BM_Append1MB)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// 100,000 full-text rows of one session, words drawn from a Zipf-like vocabulary.
struct SearchDb {
  std::unique_ptr<index_db::Connection> c;
  std::string path = "/home/dev/.claude/projects/-home-dev-project/s.jsonl";
  std::vector<std::string> vocab;
};

SearchDb& search_db() {
  // 20000 random lowercase words of 3 + i % 7 letters, so word 0 has 3 letters and word 6 has 9.
  static SearchDb s = [] {
    SearchDb d;
    const std::string file = scratch() + "/search.sqlite";
    remove_db(file);
    d.c = index_db::Connection::open(file);
    std::mt19937_64 rng(7);
    for (int i = 0; i < 20000; ++i) {
      std::string w;
      for (int k = 0; k < 3 + i % 7; ++k) w.push_back(static_cast<char>('a' + (rng() % 26)));
      d.vocab.push_back(w);
    }
    // Word 40 is replaced so a query for "cafe" without the accent can exercise accent folding.
    d.vocab[40] = "café";
    std::vector<double> weights(d.vocab.size());
    // The weight is 1/(i+1), so word 0 is ten times as likely as word 9, and rare ranks like 4000
    // appear in few rows.
    for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = 1.0 / static_cast<double>(i + 1);
    std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
    // Inserting all 100000 rows inside one transaction keeps the build fast.
    d.c->exec("BEGIN");
    for (int row = 0; row < 100000; ++row) {
      std::string text;
      const int n = 10 + static_cast<int>(rng() % 140);
      for (int k = 0; k < n; ++k) {
        if (k) text.push_back(' ');
        text += d.vocab[pick(rng)];
      }
      // row / 8 groups eight rows under each idx, giving idx 0 to 12499, all under one path.
      index_db::insert_fts(*d.c, d.path, row / 8, text);
    }
    d.c->exec("COMMIT");
    return d;
  }();
  return s;
}

void BM_Search(benchmark::State& state) {
  auto& d = search_db();
  // Term ranks: 40 ("café", asked without the accent), 400, 4000, and a common pair.
  const std::vector<std::string> queries = {"\"cafe\"", "\"" + d.vocab[400] + "\"", "\"" + d.vocab[4000] + "\"",
                                            "\"" + d.vocab[5] + "\" \"" + d.vocab[9] + "\""};
  const std::string& q = queries[static_cast<std::size_t>(state.range(0))];
  const std::string sql =
      "select idx, snippet(fts, 2, '[', ']', '\xE2\x80\xA6', 12) as snippet from fts where path = ? and fts match ? "
      "order by rank limit ?";
  std::size_t hits = 0;
  for (auto _ : state) {
    // The statement is reused from the connection's cache, and the limit of 50 caps hits.
    auto st = d.c->cached(sql);
    st.bind(1, d.path).bind(2, q).bind(3, std::int64_t(50));
    hits = 0;
    while (st.row()) {
      benchmark::DoNotOptimize(index_db::sql_value(st.raw(), 0));
      benchmark::DoNotOptimize(st.text(1));
      ++hits;
    }
  }
  // Counted after timing, across all paths, as a counter; -1 means no row came back.
  auto count = d.c->prepare("select count(*) from fts where fts match ?");
  count.bind(1, q);
  state.counters["matching_rows"] = count.row() ? static_cast<double>(count.integer(0)) : -1;
  state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_Search)->ArgName("query")->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_SessionsInWarm(benchmark::State& state) {
  static const std::string root = scratch() + "/sessions";
  static const std::string repo = "/home/dev/project";
  static bool made = [] {
    ::setenv("CLAUDE_CONFIG_DIR", (root + "/account").c_str(), 1);
    fs::create_directories(root + "/state");
    index_db::open(root + "/state");
    for (int i = 0; i < 500; ++i) {
      corpus::Options o;
      o.seed = static_cast<std::uint64_t>(i + 1);
      // One session in ten uses the repo itself as cwd and the rest use pkg1 to pkg9 below it;
      // made is true only if all 500 are listed for the repo.
      o.cwd = i % 10 == 0 ? repo : fmt::format("{}/pkg{}", repo, i % 10);
      o.session = fmt::format("10000000-0000-4000-8000-{:012d}", i);
      o.huge_line_rate = 0;
      corpus::write_transcript(fmt::format("{}/account/projects/{}/{}.jsonl", root, transcripts::project_folder(o.cwd),
                                           o.session),
                               16u << 10, o);
    }
    // This first call does the indexing, so the timed loop measures warm listings only.
    return index_db::sessions_in(root + "/state", repo, {}).size() == 500;  // indexes them
  }();
  // made is static, so a failed setup skips every later run of this benchmark as well.
  if (!made) state.SkipWithError("corpus not listed");
  std::size_t n = 0;
  for (auto _ : state) n = index_db::sessions_in(root + "/state", repo, {}).size();
  state.counters["sessions"] = static_cast<double>(n);
}
BENCHMARK(BM_SessionsInWarm)->Unit(benchmark::kMillisecond);

}  // namespace
