// The blocking pool: every handler and every long wait runs here, never on an I/O thread.
// It grows on demand up to 512 threads; a thread idle for about 10 seconds retires.
#pragma once

#include <functional>
#include <future>
#include <type_traits>

namespace pool {

inline constexpr int MAX_THREADS = 512;

// Queues a task; it runs as soon as a thread is free (a new one is started when none is
// idle and the bound allows). Exceptions escaping the task are caught and logged.
void spawn(std::function<void()> task);

// Runs `fn` on the pool and gives its result (or exception) through a future.
template <class F>
auto submit(F fn) -> std::future<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  auto fut = task->get_future();
  spawn([task] { (*task)(); });
  return fut;
}

// Threads alive and idle now (for tests and the monitor).
int threads();
int idle();

}  // namespace pool
