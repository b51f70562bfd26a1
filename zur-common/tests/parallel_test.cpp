/*
 * Checks parallel_map, which is called with a container or with a plain index count and hands back
 * results in input order. Callbacks that return std::expected turn the whole result into one
 * expected, holding either the collected values or the error of the lowest failing index. The
 * tests make tasks take uneven time, and some repeat the same map with one and with eight threads,
 * so that an answer depending on scheduling would show up as a mismatch. Counters shared between
 * callbacks are atomic; other captured data is only read while a map runs.
 */
#include "zur-common/parallel.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <oneapi/tbb/task_arena.h>

namespace {

using zur_common::parallel_map;

// Runs `f` inside an arena of `threads` workers and returns its result.
template <class F>
auto in_arena(int threads, F&& f) {
  tbb::task_arena arena(threads);
  // execute returns only once f has finished, so f may capture the caller's locals by reference.
  // The thread count includes the calling thread, so 1 means no helpers.
  return arena.execute(std::forward<F>(f));
}

// Spends time proportional to `units` so that tasks finish out of order.
std::uint64_t busy(std::uint64_t units) {
  // volatile keeps the loop from being optimised away, since the callers ignore the result.
  volatile std::uint64_t x = 0;
  for (std::uint64_t i = 0; i < units * 50; ++i) x = x + i;
  return x;
}

// Without a default constructor, a vector of these cannot be sized first and filled in afterwards.
struct NoDefault {
  explicit NoDefault(int v) : value(v) {}
  int value;
};

TEST(ParallelMap, KeepsInputOrderForEveryResultShape) {
  std::vector<int> inputs(5000);
  for (int i = 0; i < 5000; ++i) inputs[static_cast<std::size_t>(i)] = i;

  std::vector<std::string> texts = parallel_map(inputs, [](const int& x) {
    // x stays below 5000, so the cast never sees a negative number; x = 0 gives 5000 % 7 = 2
    // units, or 100 loop turns.
    busy(static_cast<std::uint64_t>(5000 - x) % 7);
    return std::to_string(x * 3);
  });
  ASSERT_EQ(texts.size(), inputs.size());
  for (std::size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(texts[i], std::to_string(inputs[i] * 3));

  // Results without a default value, and bools (which must not share storage).
  std::vector<NoDefault> boxed = parallel_map(std::size_t{3000}, [](std::size_t i) { return NoDefault(static_cast<int>(i) + 1); });
  std::vector<bool> odd = parallel_map(std::size_t{3000}, [](std::size_t i) { return i % 2 == 1; });
  for (std::size_t i = 0; i < 3000; ++i) {
    ASSERT_EQ(boxed[i].value, static_cast<int>(i) + 1);
    ASSERT_EQ(odd[i], i % 2 == 1);
  }

  std::array<int, 4> fixed{4, 3, 2, 1};
  EXPECT_EQ(parallel_map(fixed, [](int x) { return x * x; }), (std::vector<int>{16, 9, 4, 1}));
  EXPECT_TRUE(parallel_map(std::vector<int>{}, [](int x) { return x; }).empty());

  std::atomic<std::size_t> visited{0};
  // A callback returning void is allowed too; the count is read straight afterwards, so the call
  // must not return before its tasks are done.
  parallel_map(std::size_t{777}, [&](std::size_t) { visited.fetch_add(1); });
  EXPECT_EQ(visited.load(), 777u);
}

TEST(ParallelMap, ReturnsTheLowestIndexErrorForAnyThreadCount) {
  using Out = std::expected<std::size_t, std::string>;
  // The fixed seed repeats the same trials on every run.
  std::mt19937 rng(7);
  for (int trial = 0; trial < 40; ++trial) {
    // n is 1 to 3000 with about one failure in 400, so a trial may have several failures or none.
    std::size_t n = 1 + rng() % 3000;
    std::vector<bool> fails(n);
    std::optional<std::size_t> lowest;
    for (std::size_t i = 0; i < n; ++i) {
      fails[i] = rng() % 400 == 0;
      if (fails[i] && !lowest) lowest = i;
    }
    // Captures the trial's data by reference, so both thread counts face identical failures.
    auto run = [&] {
      return parallel_map(n, [&](std::size_t i) -> Out {
        busy((n - i) % 5);  // low indices are slower, so high failures land first
        if (fails[i]) return std::unexpected("failed at " + std::to_string(i));
        return i * 2;
      });
    };
    auto one = in_arena(1, run);
    auto eight = in_arena(8, run);
    if (lowest) {
      // Must stop here on a value, because error() may only be called on a failed expected.
      ASSERT_FALSE(one.has_value());
      EXPECT_EQ(one.error(), "failed at " + std::to_string(*lowest));
      EXPECT_EQ(eight, one);
    } else {
      ASSERT_TRUE(one.has_value());
      EXPECT_EQ(eight, one);
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ((*one)[i], i * 2);
    }
  }

  // A failure-only map (no values) reports the same way.
  auto unit = parallel_map(std::size_t{100}, [](std::size_t i) -> std::expected<void, int> {
    if (i == 40 || i == 90) return std::unexpected(static_cast<int>(i));
    return {};
  });
  ASSERT_FALSE(unit.has_value());
  EXPECT_EQ(unit.error(), 40);
}

TEST(ParallelMap, SkipsWorkAboveAKnownFailure) {
  std::atomic<std::size_t> evaluated{0};
  auto result = in_arena(1, [&] {
    return parallel_map(std::size_t{10000}, [&](std::size_t i) -> std::expected<int, int> {
      evaluated.fetch_add(1);
      if (i == 0) return std::unexpected(0);
      return 1;
    });
  });
  ASSERT_FALSE(result.has_value());
  // The bound is looser than 1, leaving room for indices evaluated before the failure at 0 takes
  // effect.
  EXPECT_LT(evaluated.load(), 100u);
}

TEST(ParallelMap, NestsInsideItself) {
  auto sums = parallel_map(std::size_t{64}, [](std::size_t outer) {
    std::vector<std::size_t> inner = parallel_map(std::size_t{200}, [&](std::size_t j) { return outer * j; });
    std::size_t total = 0;
    for (std::size_t v : inner) total += v;
    return total;
  });
  // The inner values add up to outer * (0 + ... + 199), so outer = 3 gives 3 * 19900 = 59700.
  for (std::size_t i = 0; i < 64; ++i) ASSERT_EQ(sums[i], i * (199 * 200 / 2));

  // An inner error surfaces through the outer map, still the lowest one.
  auto nested = parallel_map(std::size_t{32}, [](std::size_t outer) -> std::expected<int, std::string> {
    auto inner = parallel_map(std::size_t{50}, [&](std::size_t j) -> std::expected<int, std::string> {
      // Outer indices 20 to 31 all fail, each at j = 7, so 20 must win.
      if (outer >= 20 && j == 7) return std::unexpected(std::to_string(outer) + "/" + std::to_string(j));
      return 1;
    });
    if (!inner) return std::unexpected(inner.error());
    return static_cast<int>(inner->size());
  });
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error(), "20/7");
}

// The lowest failure decides, so every index below it is evaluated, each
// index at most once, whatever the thread count.
TEST(ParallelMap, EvaluatesEveryIndexBelowTheLowestFailureOnce) {
  std::mt19937 rng(12345);
  for (int trial = 0; trial < 60; ++trial) {
    // n may be 0, in which case the map must succeed without a call.
    std::size_t n = rng() % 2500;
    std::vector<std::optional<int>> failure(n);
    // Between 1 and 500 failures per thousand, from sparse to about half of the indices.
    int density = 1 + static_cast<int>(rng() % 500);
    for (std::size_t i = 0; i < n; ++i) {
      if (static_cast<int>(rng() % 1000) < density) failure[i] = static_cast<int>(rng() % 1000);
    }
    std::optional<std::size_t> expected_index;
    for (std::size_t i = 0; i < n && !expected_index; ++i)
      if (failure[i]) expected_index = i;

    // Atomics cannot be copied or moved, so the vector gets its final size here and is reset in
    // place before each run.
    std::vector<std::atomic<int>> calls(n);
    auto map = [&] {
      return parallel_map(n, [&](std::size_t i) -> std::expected<void, int> {
        calls[i].fetch_add(1);
        busy((n - i) % 9);
        if (failure[i]) return std::unexpected(*failure[i]);
        return {};
      });
    };
    for (int threads : {1, 8}) {
      for (auto& c : calls) c.store(0);
      const std::expected<void, int> mapped = in_arena(threads, map);
      ASSERT_EQ(mapped.has_value(), !expected_index.has_value()) << "threads " << threads;
      if (!mapped) {
        EXPECT_EQ(mapped.error(), *failure[*expected_index]);
      }
      // With the lowest failure at 5, indices 0 to 5 need exactly one call and later ones at most
      // one; without a failure the limit is n, so every index needs its call.
      std::size_t limit = expected_index.value_or(n);
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_LE(calls[i].load(), 1) << "index " << i << " evaluated twice";
        if (i <= limit) {
          ASSERT_EQ(calls[i].load(), 1) << "index " << i << " below the answer was skipped";
        }
      }
    }
  }
}

}  // namespace
