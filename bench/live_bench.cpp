// Fan-out of live events: how long the engine lock is held per event, and how fast events
// reach 50 web clients; the replay a connecting client gets from the 500-event ring.
#include "engine/live.hpp"
#include "engine/sessions.hpp"
#include "frame/routes.hpp"
#include "frame/ws.hpp"

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int CLIENTS = 50;
constexpr int EVENTS = 1000;

// A live record of typical size: about twenty keys.
live::Obj typical_session() {
  live::Obj o;
  o.set("key", "repo-1:0b7c6a2e");
  o.set("sessionId", "0b7c6a2e-51d3-4a5e-9d0c-3f1f2b9a8c77");
  o.set("repoId", "repo-1");
  o.set("cwd", "/Users/owner/code/project");
  o.set("via", "stream");
  o.set("kind", "claude");
  o.set("model", "claude-sonnet-4");
  o.set("effort", "medium");
  o.set("state", "running");
  o.set("title", "Make the importer accept the new column layout");
  o.set("task", "T-042");
  o.set("pid", 48213);
  o.set("turns", 7);
  o.set("tokensIn", 182331);
  o.set("tokensOut", 9121);
  o.set("cost", 1.8734);
  o.set("lastText", "Running the test suite again after the parser change.");
  o.set("started", 1733900000000);
  o.set("updated", 1733900000000);
  o.set("since", 1733900000000);
  return o;
}

// Time the engine lock is held, per event: wall clock (mean, median, 99th percentile) and
// the emitting thread's own processor time.
struct Holds {
  std::vector<double> wall_us;
  std::int64_t cpu_ns = 0;
};

std::int64_t thread_cpu_ns() {
  timespec ts;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Emits EVENTS "live" events, each under a mutex standing in for the engine lock.
void emit_all(live::Live& reg, std::mutex& engine_lock, Holds& holds) {
  for (int i = 0; i < EVENTS; ++i) {
    std::lock_guard lk(engine_lock);
    const auto c0 = thread_cpu_ns();
    const auto t0 = Clock::now();
    reg.set_at(0, {{"state", json::Value(i % 2 ? "running" : "awaiting_permission")}, {"turns", json::Value(i)}});
    holds.wall_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    holds.cpu_ns += thread_cpu_ns() - c0;
  }
}

void report(benchmark::State& state, Holds& holds) {
  const double events = static_cast<double>(state.iterations()) * EVENTS;
  state.SetItemsProcessed(static_cast<std::int64_t>(events));
  double sum = 0;
  for (double h : holds.wall_us) sum += h;
  std::sort(holds.wall_us.begin(), holds.wall_us.end());
  state.counters["lock_us_mean"] = sum / events;
  state.counters["lock_us_p50"] = holds.wall_us[holds.wall_us.size() / 2];
  state.counters["lock_us_p99"] = holds.wall_us[holds.wall_us.size() * 99 / 100];
  state.counters["lock_cpu_us"] = static_cast<double>(holds.cpu_ns) / 1000.0 / events;
}

// Each client is a thread taking texts from its queue, as the socket writer does.
void BM_FanOutToQueues(benchmark::State& state) {
  const auto n_clients = static_cast<int>(state.range(0));
  live::Live reg;
  reg.sessions.push_back(typical_session());
  std::atomic<std::int64_t> received{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < n_clients; ++c) {
    auto box = std::make_shared<ws::Outbox>();
    reg.senders.push_back(box);
    clients.emplace_back([box, &received] {
      while (box->next().kind == ws::Outbox::Item::Kind::text) received.fetch_add(1, std::memory_order_relaxed);
    });
  }
  std::mutex engine_lock;
  Holds holds;
  std::int64_t want = 0;
  for (auto _ : state) {
    emit_all(reg, engine_lock, holds);
    want += static_cast<std::int64_t>(EVENTS) * n_clients;
    while (received.load(std::memory_order_relaxed) < want) std::this_thread::yield();
  }
  for (auto& s : reg.senders) s->close();
  for (auto& t : clients) t.join();
  report(state, holds);
}
// 0 clients: the cost of making the event alone.
BENCHMARK(BM_FanOutToQueues)->Arg(0)->Arg(CLIENTS)->UseRealTime()->Unit(benchmark::kMillisecond);

// Server frames in a byte stream, counted as they arrive.
std::int64_t count_frames(std::string& buf) {
  std::int64_t n = 0;
  std::size_t pos = 0;
  for (;;) {
    if (buf.size() - pos < 2) break;
    std::uint64_t len = static_cast<unsigned char>(buf[pos + 1]) & 0x7F;
    std::size_t head = 2;
    if (len == 126 || len == 127) {
      std::size_t width = len == 126 ? 2 : 8;
      if (buf.size() - pos < 2 + width) break;
      len = 0;
      for (std::size_t i = 0; i < width; ++i) len = len << 8 | static_cast<unsigned char>(buf[pos + 2 + i]);
      head += width;
    }
    if (buf.size() - pos < head + len) break;
    pos += head + len;
    ++n;
  }
  buf.erase(0, pos);
  return n;
}

// The whole road: queue, socket writer, frames over a socket pair, a client reading them.
void BM_FanOutToSockets(benchmark::State& state) {
  live::Live reg;
  reg.sessions.push_back(typical_session());
  std::atomic<std::int64_t> received{0};
  std::vector<std::thread> servers, clients;
  std::vector<int> client_fds;
  for (int c = 0; c < CLIENTS; ++c) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    auto box = std::make_shared<ws::Outbox>();
    reg.senders.push_back(box);
    servers.emplace_back([fd = sv[0], box] { ws::serve(fd, {}, {}, box); });
    client_fds.push_back(sv[1]);
    clients.emplace_back([fd = sv[1], &received] {
      std::string buf;
      char chunk[65536];
      for (;;) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
        received.fetch_add(count_frames(buf), std::memory_order_relaxed);
      }
    });
  }
  std::mutex engine_lock;
  Holds holds;
  std::int64_t want = 0;
  for (auto _ : state) {
    emit_all(reg, engine_lock, holds);
    want += static_cast<std::int64_t>(EVENTS) * CLIENTS;
    while (received.load(std::memory_order_relaxed) < want) std::this_thread::yield();
  }
  for (auto& s : reg.senders) s->close();
  for (auto& t : servers) t.join();
  for (auto& t : clients) t.join();
  for (int fd : client_fds) ::close(fd);
  report(state, holds);
}
BENCHMARK(BM_FanOutToSockets)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same events with live.json rewritten after each one, as the registry does when it has
// a path: twenty sessions in the file.
void BM_EmitWithLiveJson(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / ("tev-live-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    live::Live reg((dir / "live.json").string());
    for (int i = 0; i < 20; ++i) {
      reg.sessions.push_back(typical_session());
      reg.sessions.back().set("key", "repo-1:" + std::to_string(i));
    }
    std::mutex engine_lock;
    Holds holds;
    for (auto _ : state) emit_all(reg, engine_lock, holds);
    report(state, holds);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_EmitWithLiveJson)->UseRealTime()->Unit(benchmark::kMillisecond);

// A client connecting with `since` 0 to a full ring: greeting, 500 replayed texts and the
// subscription, all under the engine lock.
void BM_ReplayUnderLock(benchmark::State& state) {
  live::Live reg;
  reg.sessions.push_back(typical_session());
  for (int i = 0; i < 700; ++i) reg.set_at(0, {{"turns", json::Value(i)}});
  std::mutex engine_lock;
  for (auto _ : state) {
    std::vector<ws::Text> first;
    {
      std::lock_guard lk(engine_lock);
      first = reg.subscribe(0, std::make_shared<ws::Outbox>());
    }
    if (first.size() != live::RING + 1) std::abort();
    benchmark::DoNotOptimize(first);
    state.PauseTiming();
    reg.senders.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(live::RING));
}
BENCHMARK(BM_ReplayUnderLock)->Unit(benchmark::kMicrosecond);

// The whole route for that client: access and origin checks, greeting, replay, subscription
// and the 101 reply.
void BM_LiveSocketAccept(benchmark::State& state) {
  {
    auto engine = sessions::ENGINE.lock();
    engine->emplace();
    auto& reg = (*engine)->live;
    reg.sessions.push_back(typical_session());
    for (int i = 0; i < 700; ++i) reg.set_at(0, {{"turns", json::Value(i)}});
  }
  auto ctx = std::make_shared<web::Ctx>();
  ctx->token = "bench-token";
  ctx->hosts = {"127.0.0.1"};
  http_server::Request req;
  req.method = "GET";
  req.target = "/api/ws?since=0";
  req.headers = {{"host", "127.0.0.1:8790"},     {"origin", "http://127.0.0.1:8790"},
                 {"x-tev-token", "bench-token"}, {"upgrade", "websocket"},
                 {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  for (auto _ : state) {
    auto res = routes::live_socket(ctx, "GET", "since=0", req);
    if (res.status != 101) std::abort();
    benchmark::DoNotOptimize(res);
    state.PauseTiming();
    sessions::ENGINE.lock()->value().live.senders.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LiveSocketAccept)->Unit(benchmark::kMicrosecond);

}  // namespace
