// GET /api/live with 10 repositories of 20 live sessions each (every one with an indexed
// transcript), 300 closed records and streaming caches: the whole handler, and how long the
// engine lock is held in it. The version trial runs a small `claude --version` script each
// time, as the overview does.
#include "engine/live_overview.hpp"
#include "engine/sessions.hpp"
#include "frame/util.hpp"
#include "frame/web.hpp"
#include "housekeeping/claude_account.hpp"
#include "kinds/session_kind.hpp"
#include "transcripts/index_db.hpp"
#include "transcripts/transcripts.hpp"

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <vector>

namespace {

// 10 repositories × 20 sessions make 200 live records. The 300 closed records come on top.
constexpr int REPOS = 10;
constexpr int SESSIONS = 20;
constexpr int CLOSED = 300;

// Creates any missing parent folders, then writes text byte for byte.
void write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// sid_of(3, 5) gives "00000003-0000-4000-8000-000000000005". Closed records use r = 99 and live
// ones use r below 10, so the two sets never share an id.
std::string sid_of(int r, int s) { return fmt::format("{:08x}-0000-4000-8000-{:012x}", r, s); }

// A transcript of a few turns, the last one a minute ago.
std::string transcript_text(const std::string& cwd, const std::string& sid, std::int64_t now) {
  std::string out;
  for (int turn = 0; turn < 6; ++turn) {
    // Turn timestamps are now - 60000 - (6 - turn) × 30000 ms. Turn 0 lands 240 s ago and turn 5
    // lands 90 s ago, and the user and assistant lines of a turn share one time.
    const std::string ts = util::iso_from_ms(now - 60000 - (6 - turn) * 30000);
    out += json::compact(json::Value{{"type", "user"},
                                     {"timestamp", ts},
                                     {"cwd", cwd},
                                     {"sessionId", sid},
                                     {"message", {{"role", "user"}, {"content", fmt::format("Step {} of the importer work", turn)}}}}) +
           "\n";
    // Each assistant line carries 400 characters of text and a usage block whose input tokens rise
    // by one per turn.
    out += json::compact(json::Value{
               {"type", "assistant"},
               {"timestamp", ts},
               {"cwd", cwd},
               {"sessionId", sid},
               {"message",
                {{"model", "claude-sonnet-4"},
                 {"content", json::Value::array({{{"type", "text"}, {"text", std::string(400, 'w')}}})},
                 {"usage", {{"input_tokens", 1200 + turn}, {"cache_read_input_tokens", 40000}, {"output_tokens", 300}}}}}}) +
           "\n";
  }
  return out;
}

struct World {
  std::string root;
  std::string state;

  // Builds the state once: a fake claude binary, per-repository configs and transcripts, and an
  // engine filled with live and closed records. At the end it moves the engine into the shared
  // ENGINE.
  World() {
    root = (std::filesystem::temp_directory_path() / fmt::format("tev-overview-bench-{}", ::getpid())).string();
    state = root + "/state";
    const std::string bin = root + "/bin";
    const std::string account = root + "/account";
    std::filesystem::create_directories(state);
    // The script prints a fixed version line. PATH is set to this bin folder alone, so the version
    // trial runs this script and nothing else.
    write(bin + "/claude", "#!/bin/sh\necho '2.1.0 (Claude Code)'\n");
    ::chmod((bin + "/claude").c_str(), 0755);
    ::setenv("PATH", bin.c_str(), 1);
    ::setenv("CLAUDE_CONFIG_DIR", account.c_str(), 1);
    ::setenv("TEV_NAME_SESSIONS", "false", 1);
    // The account store, the transcript index and the session kind are opened against the state
    // folder before the engine is made.
    claude_account::open(state);
    index_db::open(state);
    session_kind::install(session_kind::KindStore::make(state, "claude", std::nullopt));

    const std::int64_t now = util::now_ms();
    json::Value rows = json::Value::array();
    // The engine is filled as a local value and moved into sessions::ENGINE only at the end.
    sessions::Engine engine = sessions::make_engine(state, state + "/hooks.json");
    live::Live& reg = engine.live;
    for (int r = 0; r < REPOS; ++r) {
      const std::string id = fmt::format("tv-{:03}", r);
      const std::string path = fmt::format("{}/code/project-{}", root, r);
      write(path + "/.tev/config.yaml",
            fmt::format("id: {}\nname: Project {}\npermission_mode: auto\nmodel: opus\n", id, r));
      rows.push_back({{"id", id}, {"path", path}, {"sessionDirs", json::Value::array()}});
      for (int s = 0; s < SESSIONS; ++s) {
        const std::string sid = sid_of(r, s);
        // Each transcript goes where transcripts::claude_transcript places it for that path and
        // id, and the live record points at that same file.
        const std::string t = transcripts::claude_transcript(path, sid);
        write(t, transcript_text(path, sid, now));
        // The pid comes from r and s. For example, r = 2 and s = 5 give 40205.
        live::Obj o = reg.launched_stream(sid, 40000 + r * 100 + s, id, path, "auto", "opus", std::string("medium"),
                                          std::nullopt, false, "", t);
        // Sessions with s % 3 == 0 (0, 3, 6 … 18, seven of 20) wait for input. The other 13 are
        // running, and every one shows the same tool.
        reg.set_at(*reg.index(sid), {{"state", json::Value(s % 3 ? "running" : "awaiting_input")},
                                     {"tool", json::Value("Bash · npm test")}});
        // Only odd s (10 of 20) get a streaming partial text. Every session gets an active entry.
        if (s % 2) reg.partial(sid, "Running the test suite again after the parser change.", false);
        reg.active(sid, json::Value{{"kind", "running"}, {"label", "Bash · npm test"}, {"since", now}});
      }
    }
    // Closed record c is dated now - 1 h - (300 - c) minutes. c = 0 lands 6 h ago and c = 299
    // lands 61 minutes ago, and its repository cycles through the 10 ids by c % 10.
    for (int c = 0; c < CLOSED; ++c)
      reg.closed.push_back({{"key", sid_of(99, c)},
                            {"sessionId", sid_of(99, c)},
                            {"repoId", fmt::format("tv-{:03}", c % REPOS)},
                            {"at", now - 3600000 - (CLOSED - c) * 60000},
                            {"by", "owner"},
                            {"why", "closed from the panel"}});
    // repos.json lists the 10 repositories, each with an empty sessionDirs array.
    write(state + "/repos.json", json::compact(json::Value{{"repos", rows}}));
    *sessions::ENGINE.lock() = std::move(engine);
  }

  ~World() {
    // The shared engine is reset before its files are removed.
    sessions::ENGINE.lock()->reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

World& world() {
  // A function-local static: the world is built on first use, shared by both benchmarks, and torn
  // down at program exit.
  static World w;
  return w;
}

void report(benchmark::State& state, const std::vector<double>& hold_us, double gather_ms, double assemble_ms) {
  std::vector<double> sorted = hold_us;
  std::sort(sorted.begin(), sorted.end());
  const double n = static_cast<double>(sorted.size());
  double sum = 0;
  for (double h : sorted) sum += h;
  // at(q) picks index q × (n - 1), rounded down. With 100 samples, p50 is index 49 and p99 is
  // index 98.
  auto at = [&](double q) { return sorted[static_cast<std::size_t>(q * (n - 1))]; };
  state.counters["lock_hold_us_mean"] = sum / n;
  state.counters["lock_hold_us_p50"] = at(0.5);
  state.counters["lock_hold_us_p99"] = at(0.99);
  state.counters["lock_hold_us_max"] = sorted.back();
  // gather_ms and assemble_ms arrive as sums over all iterations, so dividing by the sample count
  // gives per-call means.
  state.counters["gather_ms_mean"] = gather_ms / n;
  state.counters["assemble_ms_mean"] = assemble_ms / n;
}

// The handler as the route runs it: the snapshot and its compact JSON reply.
void BM_LiveOverview(benchmark::State& state) {
  World& w = world();
  std::vector<double> holds;
  double gather = 0, assemble = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    live_overview::Timings t;
    // build fills t with the lock hold, gather and assemble durations of this call. web::json then
    // makes the compact reply body.
    web::Reply reply = web::json(live_overview::build(w.state, &t));
    bytes = reply.body.size();
    benchmark::DoNotOptimize(reply);
    // Each hold is kept in microseconds for the percentiles. Gather and assemble only need totals.
    holds.push_back(std::chrono::duration<double, std::micro>(t.hold).count());
    gather += std::chrono::duration<double, std::milli>(t.gather).count();
    assemble += std::chrono::duration<double, std::milli>(t.assemble).count();
  }
  report(state, holds, gather, assemble);
  // bytes holds the size from the last iteration, shown in KiB.
  state.counters["reply_kib"] = static_cast<double>(bytes) / 1024;
}
BENCHMARK(BM_LiveOverview)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The route row itself (sessions::overview), for comparison with the above.
void BM_LiveOverviewRoute(benchmark::State& state) {
  World& w = world();
  auto ctx = std::make_shared<web::Ctx>();
  // The route reads the same state folder the World wrote.
  ctx->state_dir = w.state;
  web::CtxPtr c = ctx;
  web::Req req;
  req.method = "GET";
  for (auto _ : state) {
    auto r = sessions::overview(c, req);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LiveOverviewRoute)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
