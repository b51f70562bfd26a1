#include "quorvel/thread_room.hpp"

#include <tbb/global_control.h>

#include <algorithm>

#include "quorvel/diagnostic/blas_threads.hpp"
#include "quorvel/diagnostic/host_sgemm.hpp"
#include "quorvel/diagnostic/process_headroom.hpp"
#include "zur-common/beside_thread.hpp"
#include "zur-common/heap_policy.hpp"
#include "zur-common/log.hpp"
#include "zur-common/small_heaps.hpp"
#include "zur-driver/backend.hpp"

namespace quorvel {

namespace {

// Threads kept room for beyond the pool and the threads beside it: the
// simulated device's executor, and the BLAS threads beyond the caller's.
constexpr std::uint64_t kReservedThreads = 1 + (diagnostic::kMostBlasThreads - 1);

// The threads of the pool and beside it, once `fit_threads_to_task_room` knows
// them; both are called on `main` before any other thread starts.
std::optional<ThreadRoom> threads_run;

// Limits the pool to `pool` threads for the rest of the process. Never
// destroyed: lifting the limit at exit would have the pool start the
// workers it was kept from, which the system may refuse.
void limit_pool(std::size_t pool) {
  static_cast<void>(new tbb::global_control(tbb::global_control::max_allowed_parallelism, pool));
}

// The threads a run keeps, each of which may take a heap.
std::uint64_t threads_of(const ThreadRoom& room) { return room.pool + room.beside + kReservedThreads; }

}  // namespace

std::optional<ThreadRoom> thread_room(std::optional<std::uint64_t> tasks_left, std::size_t cores) {
  if (!tasks_left) return std::nullopt;
  // What a process of `cores` cores would start unlimited: the pool's
  // workers, a tool beside each of the pool's threads, as many threads
  // beside the pool as cores, and the reserved ones.
  if (*tasks_left >= 3 * cores - 1 + kReservedThreads) return std::nullopt;
  const std::uint64_t shared = *tasks_left > kReservedThreads ? *tasks_left - kReservedThreads : 0;
  const std::uint64_t beside = std::min<std::uint64_t>(cores, shared / 5);
  // The calling thread is the pool's first and is running already, so it
  // takes one task, for its tool; every other thread of the pool takes two.
  const std::uint64_t for_pool = shared - beside;
  const std::uint64_t pool = std::clamp<std::uint64_t>(for_pool == 0 ? 1 : (for_pool - 1) / 2 + 1, 1, cores);
  return ThreadRoom{static_cast<std::size_t>(pool), static_cast<std::size_t>(beside)};
}

void fit_threads_to_task_room() {
  const std::size_t cores = diagnostic::available_parallelism();
  const auto room = thread_room(diagnostic::tasks_left(), cores);
  if (room) {
    limit_pool(room->pool);
    zur_common::BesideThread::cap_allowance(room->beside);
  }
  threads_run = room.value_or(ThreadRoom{.pool = cores, .beside = zur_common::BesideThread::allowance()});
}

ThreadRoom threads_for_heaps(const ThreadRoom& room, std::uint64_t heaps) {
  if (room.pool + room.beside <= heaps) return room;
  const std::size_t pool = static_cast<std::size_t>(std::clamp<std::uint64_t>(heaps, 1, room.pool));
  const std::uint64_t beside = heaps > pool ? heaps - pool : 0;
  return ThreadRoom{.pool = pool, .beside = static_cast<std::size_t>(std::min<std::uint64_t>(room.beside, beside))};
}

std::uint64_t address_space_mapped_later(const Arguments& arguments) {
  if (arguments.inspect_exchanges) return 0;
  const std::uint64_t device =
      zur_driver::is_simulated_device_path(arguments.device) ? zur_driver::simulated_device_mapped_bytes() : 0;
  return device + diagnostic::kBlasBufferBytes;
}

void restart_for_small_heaps(const Arguments& arguments, std::span<const std::string> argv) {
  if (!threads_run) return;
  const auto small = zur_common::small_heaps_available();
  if (small && zur_common::small_heaps_pay_off(threads_of(*threads_run), address_space_mapped_later(arguments),
                                               small->heap_bytes)) {
    zur_common::restart_with_small_heaps(*small, argv);
  }
}

void fit_heaps_to_run(const Arguments& arguments) {
  if (!threads_run) return;
  const std::uint64_t threads = threads_of(*threads_run);
  const std::optional<std::uint64_t> heaps =
      zur_common::cap_heap_arenas(threads, address_space_mapped_later(arguments));
  if (!heaps) return;
  // Threads beyond the heaps' number only wait on their locks.
  const ThreadRoom fitted = threads_for_heaps(*threads_run, *heaps);
  if (fitted.pool < threads_run->pool) limit_pool(fitted.pool);
  if (fitted.beside < threads_run->beside) zur_common::BesideThread::cap_allowance(fitted.beside);
  ZUR_LOG(Debug, "quorvel::thread_room", "fitted the heaps and threads to the address-space limits",
          zur_common::log::field("heaps", *heaps),
          zur_common::log::field("heap_bytes", zur_common::heap_reservation_bytes()),
          zur_common::log::field("pool", fitted.pool), zur_common::log::field("beside", fitted.beside));
}

}  // namespace quorvel
