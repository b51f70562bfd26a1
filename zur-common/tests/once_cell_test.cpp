#include "zur-common/once_cell.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "zur-common/parallel.hpp"

namespace {

using zur_common::OnceCell;

TEST(OnceCell, RunsInitOnceAcrossThreads) {
  OnceCell<std::string> cell;
  EXPECT_EQ(cell.get(), nullptr);
  std::atomic<int> runs{0};
  std::atomic<bool> go{false};
  std::vector<const std::string*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      seen[t] = &cell.get_or_init([&] {
        runs.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return std::string("value");
      });
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  for (const std::string* p : seen) EXPECT_EQ(p, cell.get());
  EXPECT_EQ(*cell.get(), "value");
  // Later callers never run their function.
  EXPECT_EQ(cell.get_or_init([] { return std::string("other"); }), "value");
}

// Pool workers wait on the cell while the initialiser's own parallel work
// needs them. Each item of that work holds its thread until a second thread
// has joined in, which only happens if waiting workers help rather than block
// (a blocking once would sit out the deadline and see a single thread).
TEST(OnceCell, WaitersInsidePoolTasksHelpTheInitialiser) {
  for (int threads : {2, 8}) {
    tbb::task_arena arena(threads);
    if (arena.max_concurrency() < 2) GTEST_SKIP() << "needs two threads";
    OnceCell<long> cell;
    std::atomic<int> runs{0};
    std::atomic<long> total{0};
    std::mutex mutex;
    std::set<std::thread::id> workers;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    arena.execute([&] {
      tbb::parallel_for(0, 256, [&](int) {
        long v = cell.get_or_init([&] {
          runs.fetch_add(1);
          std::vector<long> parts = zur_common::parallel_map(std::size_t{64}, [&](std::size_t i) {
            {
              std::lock_guard lock(mutex);
              workers.insert(std::this_thread::get_id());
            }
            while (std::chrono::steady_clock::now() < deadline) {
              std::lock_guard lock(mutex);
              if (workers.size() >= 2) break;
            }
            return static_cast<long>(i);
          });
          long sum = 0;
          for (long p : parts) sum += p;
          return sum;
        });
        total.fetch_add(v);
      });
    });
    EXPECT_EQ(runs.load(), 1) << threads;
    EXPECT_EQ(total.load(), 256L * 2016L) << threads;
    EXPECT_GE(workers.size(), 2u) << threads;
  }
}

TEST(OnceCell, FailedInitIsNotKept) {
  OnceCell<int> cell;
  auto failing = [] { return std::expected<int, std::string>(std::unexpected("not yet")); };
  auto first = cell.get_or_try_init(failing);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), "not yet");
  EXPECT_EQ(cell.get(), nullptr);

  auto second = cell.get_or_try_init([] { return std::expected<int, std::string>(42); });
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(**second, 42);
  auto third = cell.get_or_try_init(failing);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(*third, cell.get());

  // Concurrent callers: the first few attempts fail, each failure reaches
  // only the caller that made it, and exactly one success is kept.
  OnceCell<int> shared;
  std::atomic<int> attempts{0};
  std::atomic<int> successes{0};
  std::atomic<int> failures{0};
  tbb::task_arena arena(8);
  arena.execute([&] {
    tbb::parallel_for(0, 64, [&](int) {
      auto r = shared.get_or_try_init([&]() -> std::expected<int, int> {
        int n = attempts.fetch_add(1);
        if (n < 3) return std::unexpected(n);
        successes.fetch_add(1);
        return 7;
      });
      if (r) {
        EXPECT_EQ(**r, 7);
      } else {
        failures.fetch_add(1);
        EXPECT_LT(r.error(), 3);
      }
    });
  });
  EXPECT_EQ(successes.load(), 1);
  EXPECT_EQ(failures.load(), 3);
  EXPECT_EQ(attempts.load(), 4);
  ASSERT_NE(shared.get(), nullptr);
  EXPECT_EQ(*shared.get(), 7);
}

}  // namespace
