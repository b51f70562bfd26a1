#include "quorvel/thread_room.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace thread_room_test {

using quorvel::ThreadRoom;

TEST(ThreadRoom, SplitsWhatThePidsLimitLeavesAndKeepsRoomForTheExecutorAndBlas) {
  struct Case {
    std::optional<std::uint64_t> tasks_left;
    std::optional<ThreadRoom> room;
  };
  // Eight cores: unlimited, the pool's 7 workers, 8 beside threads and the 4
  // kept for the device's executor and three BLAS threads take 19.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {19, std::nullopt},
      {100, std::nullopt},
      {18, ThreadRoom{.pool = 8, .beside = 4}},
      // The test's cgroup of the cores and three more: main, 4 workers, 2 beside, 4 kept.
      {10, ThreadRoom{.pool = 5, .beside = 2}},
      {5, ThreadRoom{.pool = 2, .beside = 0}},
      {4, ThreadRoom{.pool = 1, .beside = 0}},
      {1, ThreadRoom{.pool = 1, .beside = 0}},
      {0, ThreadRoom{.pool = 1, .beside = 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tasks_left.value_or(~std::uint64_t{0}));
    const auto room = quorvel::thread_room(c.tasks_left, 8);
    EXPECT_EQ(room, c.room);
    if (!room || !c.tasks_left) continue;
    // What the split starts never exceeds what is left, unless nothing is.
    if (*c.tasks_left >= 4) {
      EXPECT_LE(room->pool - 1 + room->beside + 4, *c.tasks_left);
    }
  }
}

}  // namespace thread_room_test
