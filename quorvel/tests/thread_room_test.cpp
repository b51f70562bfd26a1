#include "quorvel/thread_room.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "quorvel/diagnostic/blas_threads.hpp"
#include "quorvel/diagnostic/host_sgemm.hpp"
#include "zur-common/beside_thread.hpp"
#include "zur-common/process_memory.hpp"
#include "zur-driver/backend.hpp"
#include "zur-sim/device/simulated_device.hpp"
#include "zur-sim/device/tile_memory.hpp"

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

// Under an address-space limit that leaves room for few heaps, threads
// beyond them only wait on the heaps' locks: the attention smoke test at 64
// tiles, one heap left, took four times as long on eight threads as on one.
TEST(ThreadRoom, FitsThePoolAndTheThreadsBesideItToTheHeaps) {
  struct Case {
    ThreadRoom room;
    std::uint64_t heaps;
    ThreadRoom fitted;
  };
  const Case cases[] = {
      // Heaps enough for every thread: nothing changes.
      {{.pool = 8, .beside = 8}, 16, {.pool = 8, .beside = 8}},
      {{.pool = 8, .beside = 8}, 20, {.pool = 8, .beside = 8}},
      // The pool first, then the threads beside it.
      {{.pool = 8, .beside = 8}, 12, {.pool = 8, .beside = 4}},
      {{.pool = 8, .beside = 8}, 8, {.pool = 8, .beside = 0}},
      {{.pool = 8, .beside = 8}, 3, {.pool = 3, .beside = 0}},
      {{.pool = 3, .beside = 1}, 2, {.pool = 2, .beside = 0}},
      // Always one thread to run on.
      {{.pool = 8, .beside = 8}, 1, {.pool = 1, .beside = 0}},
      {{.pool = 8, .beside = 8}, 0, {.pool = 1, .beside = 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quorvel::threads_for_heaps(c.room, c.heaps), c.fitted)
        << c.room.pool << "+" << c.room.beside << " on " << c.heaps << " heaps";
  }
}

// The fit is applied: with 300 MiB of address space left, the heaps are
// capped at three (two reservations of 64 MiB take at most half of it),
// and the pool and the threads beside it are lowered to three together.
TEST(ThreadRoom, UnderAnAddressSpaceLimitTheProgramRunsNoMoreThreadsThanHeaps) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::size_t cores = quorvel::diagnostic::available_parallelism();
  const std::size_t pool = std::min<std::size_t>(cores, 3);
  const int expected = static_cast<int>(pool * 16 + std::min<std::size_t>(cores, 3 - pool));
  EXPECT_EXIT(
      {
        ::unsetenv("GLIBC_TUNABLES");
        const auto mapped = zur_common::kibibyte_field(zur_common::small_file_text("/proc/self/status"), "VmSize:");
        rlimit limit{};
        if (!mapped || ::getrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(255);
        limit.rlim_cur = *mapped + 300 * (std::uint64_t{1} << 20);
        if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(255);
        quorvel::fit_threads_to_task_room();
        quorvel::Arguments arguments;
        arguments.inspect_exchanges = true;
        quorvel::fit_heaps_to_run(arguments);
        const std::size_t running = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
        std::_Exit(static_cast<int>(running * 16 + zur_common::BesideThread::allowance()));
      },
      ::testing::ExitedWithCode(expected), "");
}

// The heaps are sized before the simulated device maps the tile memory of
// the Z600's 1,472 tiles and the host reference its BLAS buffer: a run that
// reaches the device leaves both out of what the heaps may take.
TEST(AddressSpaceMappedLater, CountsTheSimulatedDevicesTileMemoryAndTheReferenceBuffer) {
  zur_sim::device::register_simulated_backend();
  const std::uint64_t tile_memory = 1472 * std::uint64_t{zur_sim::device::TileMemory::kBytes};
  const std::uint64_t blas = quorvel::diagnostic::kBlasBufferBytes;
  struct Case {
    const char* device;
    bool inspect_exchanges;
    std::uint64_t bytes;
  };
  const Case cases[] = {
      {"sim:z600", false, tile_memory + blas},
      {"sim:z600,executing", false, tile_memory + blas},
      {"/dev/zur0", false, blas},
      {"sim:z6000", false, blas},
      {"sim:z600", true, 0},
  };
  for (const Case& c : cases) {
    quorvel::Arguments arguments;
    arguments.device = c.device;
    arguments.inspect_exchanges = c.inspect_exchanges;
    EXPECT_EQ(quorvel::address_space_mapped_later(arguments), c.bytes) << c.device << " " << c.inspect_exchanges;
  }
  zur_driver::register_simulated_backend(nullptr);
  quorvel::Arguments simulated;
  simulated.device = "sim:z600";
  EXPECT_EQ(quorvel::address_space_mapped_later(simulated), blas) << "no simulated device registered";
  zur_sim::device::register_simulated_backend();
}

}  // namespace thread_room_test
