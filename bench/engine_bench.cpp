// The engine's hot paths under its lock: one tick over 30 idle sessions (no new output,
// liveness checked on every 20th tick), and live.json with 30 sessions: the snapshot taken
// under the lock and the whole save through the writer thread.
#include "engine/sessions.hpp"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

constexpr int SESSIONS = 30;

std::string sid_of(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-51d3-4a5e-9d0c-%012x", n, n);
  return buf;
}

live::Obj typical_session(int n) {
  live::Obj o;
  o.set("key", "repo-1:" + sid_of(n).substr(0, 8));
  o.set("sessionId", sid_of(n));
  o.set("repoId", "repo-1");
  o.set("dir", "/Users/owner/code/project");
  o.set("via", "stream");
  o.set("kind", "claude");
  o.set("mode", "auto");
  o.set("model", "claude-sonnet-4");
  o.set("effort", "medium");
  o.set("state", "awaiting_input");
  o.set("title", "Make the importer accept the new column layout");
  o.set("tool", "");
  o.set("pid", static_cast<std::int64_t>(::getpid()));
  o.set("turns", 7);
  o.set("transcript", "/Users/owner/.claude/projects/-Users-owner-code-project/" + sid_of(n) + ".jsonl");
  o.set("permission", nullptr);
  o.set("started", 1733900000000);
  o.set("updated", 1733900000000 + n);
  o.set("since", 1733900000000);
  return o;
}

struct Folder {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("tev-engine-bench-" + std::to_string(::getpid()));
  Folder() { std::filesystem::create_directories(path / "stream"); }
  ~Folder() { std::filesystem::remove_all(path); }
};

// 30 sessions attached to runners whose process (this one) lives and whose output files
// hold a finished turn that has been read already.
void BM_TickThirtyIdleSessions(benchmark::State& state) {
  Folder dir;
  sessions::Engine e = sessions::make_engine(dir.path.string(), (dir.path / "hooks.json").string());
  for (int i = 0; i < SESSIONS; ++i) {
    e.live.sessions.push_back(typical_session(i));
    auto paths = streams::stream_paths(dir.path.string(), sid_of(i));
    std::ofstream(paths.out) << R"({"type":"system","subtype":"status","status":"requesting"})" << "\n"
                             << R"({"type":"result","subtype":"success"})" << "\n";
    e.attach(sid_of(i), ::getpid(), paths, 0, streams::Agent::claude(), false);
  }
  std::mutex engine_lock;
  const auto seq = e.live.seq;
  for (auto _ : state) {
    std::lock_guard lk(engine_lock);
    e.tick();
  }
  if (e.live.seq != seq || e.runs.size() != SESSIONS) state.SkipWithError("an idle tick changed something");
  e.live.flush();
}
BENCHMARK(BM_TickThirtyIdleSessions)->Unit(benchmark::kMicrosecond);

// What the engine lock covers per numbered event for live.json: the snapshot.
void BM_LiveJsonSnapshotThirty(benchmark::State& state) {
  Folder dir;
  live::Live reg((dir.path / "live.json").string());
  for (int i = 0; i < SESSIONS; ++i) reg.sessions.push_back(typical_session(i));
  for (auto _ : state) reg.save();
  reg.flush();
}
BENCHMARK(BM_LiveJsonSnapshotThirty)->Unit(benchmark::kMicrosecond);

// One whole save: the snapshot, then the writer thread's pretty text, temporary file and
// rename, waited for.
void BM_LiveJsonSaveAndWriteThirty(benchmark::State& state) {
  Folder dir;
  live::Live reg((dir.path / "live.json").string());
  for (int i = 0; i < SESSIONS; ++i) reg.sessions.push_back(typical_session(i));
  for (auto _ : state) {
    reg.save();
    reg.flush();
  }
}
BENCHMARK(BM_LiveJsonSaveAndWriteThirty)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
