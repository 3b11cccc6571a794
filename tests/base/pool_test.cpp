#include "base/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <vector>

namespace {

TEST(Pool, GrowsSoThatBlockedTasksNeverStarveOthers) {
  // 64 tasks that all wait for each other finish only if 64 threads run at once.
  constexpr int N = 64;
  std::latch all(N);
  std::vector<std::future<int>> results;
  for (int i = 0; i < N; ++i)
    results.push_back(pool::submit([&all, i] {
      all.arrive_and_wait();
      return i;
    }));
  int sum = 0;
  for (auto& r : results) sum += r.get();
  EXPECT_EQ(sum, N * (N - 1) / 2);
  EXPECT_GE(pool::threads(), N);
}

TEST(Pool, ExceptionsReachTheFuture) {
  auto f = pool::submit([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_THROW(f.get(), std::runtime_error);
}

}  // namespace
