// The latency of one message on its way to the agent: from the send (the user line built
// and written by the session's runner under a lock, as the engine does) until a reader
// thread holding the FIFO open, as the agent's shell does, has the whole line. Reports the
// median, p99 and worst case of the run in microseconds.
#include "engine/streams.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const std::string SID = "0b7c3f1e-5d2a-4c8b-9e6f-1a2b3c4d5e6f";

struct Folder {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("tev-streams-bench-" + std::to_string(::getpid()));
  Folder() { std::filesystem::create_directories(path / "stream"); }
  ~Folder() { std::filesystem::remove_all(path); }
};

// Reads the FIFO on its own thread and stamps the arrival of every complete line.
class Reader {
 public:
  explicit Reader(const std::string& fifo) {
    fd_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    thread_ = std::thread([this] { loop(); });
  }
  ~Reader() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  std::uint64_t lines() const { return lines_.load(std::memory_order_acquire); }
  Clock::time_point last() const { return Clock::time_point(Clock::duration(last_.load(std::memory_order_acquire))); }

 private:
  void loop() {
    char buf[65536];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) continue;
      const auto now = Clock::now();
      const auto count = static_cast<std::uint64_t>(std::count(buf, buf + n, '\n'));
      if (count == 0) continue;
      last_.store(now.time_since_epoch().count(), std::memory_order_release);
      lines_.fetch_add(count, std::memory_order_acq_rel);
    }
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> lines_{0};
  std::atomic<Clock::duration::rep> last_{0};
  std::thread thread_;
};

void BM_SendToFifo(benchmark::State& state) {
  Folder dir;
  const auto paths = streams::stream_paths(dir.path.string(), SID);
  if (::mkfifo(paths.fifo.c_str(), 0600) != 0) {
    state.SkipWithError("mkfifo failed");
    return;
  }
  Reader reader(paths.fifo);
  if (!reader.ok()) {
    state.SkipWithError("cannot open the FIFO");
    return;
  }
  streams::Run run(SID, ::getpid(), paths, 0, streams::Agent::claude(), false);
  std::mutex engine_lock;
  const std::string text(static_cast<std::size_t>(state.range(0)), 'x');
  std::vector<double> micros;
  std::uint64_t sent = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    {
      std::lock_guard lk(engine_lock);
      if (auto line = run.agent.user(text, std::nullopt)) run.write(*line);
    }
    ++sent;
    // Lines that did not fit go out at the next pump, 50 ms later in the core; here at once.
    while (reader.lines() < sent) {
      if (!run.queue.empty()) {
        std::lock_guard lk(engine_lock);
        run.drain();
      }
      std::this_thread::yield();
    }
    const double us = std::chrono::duration<double, std::micro>(reader.last() - t0).count();
    micros.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = micros.back();
  state.SetBytesProcessed(static_cast<std::int64_t>(sent * (text.size() + 100)));
}
BENCHMARK(BM_SendToFifo)->Arg(200)->Arg(16 << 10)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
