// The threads the plan search sizes and reports its work by: the pool's,
// capped by the process-wide limit of its parallelism that the program sets
// under a pids cgroup or process limit, which the arena's own concurrency
// does not show.
#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstddef>

#include "zur-codegen/package/local/pool_threads.hpp"

namespace package_pool_threads_test {

namespace {

using zur_codegen::package::local::pool_threads;

TEST(PoolThreads, FollowTheLimitOfThePoolsParallelism) {
  const auto arena = static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
  EXPECT_EQ(pool_threads(), std::min(arena, tbb::global_control::active_value(
                                                tbb::global_control::max_allowed_parallelism)));
  {
    const tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    EXPECT_EQ(pool_threads(), 1u);
  }
  if (arena < 3) GTEST_SKIP() << "a limit of two threads needs an arena of three";
  const tbb::global_control two(tbb::global_control::max_allowed_parallelism, 2);
  EXPECT_EQ(pool_threads(), 2u);
  // A smaller arena is not widened by a looser limit.
  tbb::task_arena small(1);
  EXPECT_EQ(small.execute([] { return pool_threads(); }), 1u);
}

}  // namespace

}  // namespace package_pool_threads_test
