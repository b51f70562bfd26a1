#include "quorvel/thread_room.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace thread_room_test {

using quorvel::ThreadRoom;

// Every thread of the pool may be running a toolchain process (a kernel
// compiled for the kernel cache), which the pids limits count as a task too.
TEST(ThreadRoom, SplitsWhatThePidsLimitLeavesAndKeepsRoomForTheToolsTheExecutorAndBlas) {
  struct Case {
    std::optional<std::uint64_t> tasks_left;
    std::optional<ThreadRoom> room;
  };
  // Eight cores: unlimited, the pool's 7 workers, a tool beside each of the
  // pool's 8 threads, 8 beside threads and the 4 kept for the device's
  // executor and three BLAS threads take 27.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {27, std::nullopt},
      {100, std::nullopt},
      {26, ThreadRoom{.pool = 8, .beside = 4}},
      // Enough for the threads alone, not for the tools they run.
      {19, ThreadRoom{.pool = 6, .beside = 3}},
      {18, ThreadRoom{.pool = 6, .beside = 2}},
      // The test's cgroup of the cores and three more: main, 2 workers, 3 tools, 1 beside, 4 kept.
      {10, ThreadRoom{.pool = 3, .beside = 1}},
      {6, ThreadRoom{.pool = 1, .beside = 0}},
      {5, ThreadRoom{.pool = 1, .beside = 0}},
      {4, ThreadRoom{.pool = 1, .beside = 0}},
      {1, ThreadRoom{.pool = 1, .beside = 0}},
      {0, ThreadRoom{.pool = 1, .beside = 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tasks_left.value_or(~std::uint64_t{0}));
    const auto room = quorvel::thread_room(c.tasks_left, 8);
    EXPECT_EQ(room, c.room);
    if (!room || !c.tasks_left) continue;
    // What the split starts, with a tool on every thread of the pool, never
    // exceeds what is left, unless nothing is.
    if (*c.tasks_left >= 5) {
      EXPECT_LE(room->pool - 1 + room->pool + room->beside + 4, *c.tasks_left);
    }
  }
}

}  // namespace thread_room_test
