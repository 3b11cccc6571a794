/*
 * Runs queued tasks on detached worker threads that share one mutex-guarded queue and the threads
 * and idle counts. spawn either wakes a waiting worker or starts another one, up to MAX_THREADS. A
 * worker runs tasks in queue order outside the lock and exits after 10 seconds with nothing to do.
 */
#include "base/pool.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace pool {

namespace {

struct Pool {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  int threads = 0;
  int idle = 0;
};

Pool& the_pool() {
  // Never destroyed: worker threads may outlive static destruction at exit.
  static Pool* p = new Pool;
  return *p;
}

void worker() {
  Pool& p = the_pool();
  std::unique_lock lk(p.mu);
  for (;;) {
    while (p.queue.empty()) {
      ++p.idle;
      // This returns false only after 10 seconds with the queue still empty; the thread then takes
      // itself out of the count and exits.
      bool woke = p.cv.wait_for(lk, std::chrono::seconds(10), [&] { return !p.queue.empty(); });
      --p.idle;
      if (!woke) {
        --p.threads;
        return;
      }
    }
    auto task = std::move(p.queue.front());
    p.queue.pop_front();
    lk.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tev-server: background task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "tev-server: background task failed\n");
    }
    task = nullptr;
    lk.lock();
  }
}

}  // namespace

void spawn(std::function<void()> task) {
  Pool& p = the_pool();
  std::unique_lock lk(p.mu);
  p.queue.push_back(std::move(task));
  // With 1 idle worker and 2 queued tasks, a new thread is started; at the cap the task just waits
  // in the queue for a free worker.
  if (p.idle >= static_cast<int>(p.queue.size()) || p.threads >= MAX_THREADS) {
    p.cv.notify_one();
    return;
  }
  ++p.threads;
  lk.unlock();
  try {
    std::thread(worker).detach();
  } catch (...) {
    lk.lock();
    --p.threads;
    p.cv.notify_one();
  }
}

int threads() {
  std::lock_guard lk(the_pool().mu);
  return the_pool().threads;
}

int idle() {
  std::lock_guard lk(the_pool().mu);
  return the_pool().idle;
}

}  // namespace pool
