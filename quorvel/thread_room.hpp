// How many threads the program starts where a pids cgroup or RLIMIT_NPROC
// leaves it fewer than its cores would take. The task pool starts its workers
// as work arrives and the simulated device its executor at its first run; a
// thread the system refuses there ends the process, so the room is split at
// start: the executor and the host reference's BLAS threads are kept room
// for, and the rest goes to the pool and, a fifth of it, to the threads run
// beside it (`zur_common::BesideThread`), which the pool then cannot lack.
// Every thread of the pool may be running a tool of the toolchain (the
// kernel cache compiles each kernel it misses by running the compiler and
// the object tool, one process at a time on the thread that needs it, and
// the builds of a wave run side by side), and each such process is a task
// the limits count too: the pool is kept to what leaves each of its threads
// room for one. The threads beside the pool lower exchanges, which run no
// tool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "quorvel/arguments.hpp"

namespace quorvel {

struct ThreadRoom {
  // Threads of the task pool, the calling thread included (at least one).
  std::size_t pool = 1;
  // Threads beside the pool (0: every race runs in turn).
  std::size_t beside = 0;

  friend bool operator==(const ThreadRoom&, const ThreadRoom&) = default;
};

// The split of `tasks_left` tasks for a process of `cores` cores; none
// when nothing limits the tasks or the cores fit.
std::optional<ThreadRoom> thread_room(std::optional<std::uint64_t> tasks_left, std::size_t cores);

// `room` fitted to `heaps` C library heaps: the pool and the threads beside
// it together at most one a heap, the pool at least one thread.
ThreadRoom threads_for_heaps(const ThreadRoom& room, std::uint64_t heaps);

// Applies `thread_room` of what the process may start now, first thing in
// `main`, before any thread starts; the limit on the pool holds until exit.
// Keeps the number of threads the process then runs for `fit_heaps_to_run`.
void fit_threads_to_task_room();

// The address space a run of `arguments` maps beside its heaps once its
// threads run: the simulated device's tile memory when it runs on that
// device, and the host reference's first BLAS buffer when it runs on any.
std::uint64_t address_space_mapped_later(const Arguments& arguments);

// Starts the program again as `argv` with small C library heaps
// (`zur_common::restart_with_small_heaps`) where an address-space or data
// limit leaves the threads `fit_threads_to_task_room` kept more than one
// heap so (`zur_common::small_heaps_pay_off`), once `arguments` say what the
// run maps later; returns where not. Called before the run starts a thread
// or sets anything in its environment. Nothing in a process that did not fit
// its threads first.
void restart_for_small_heaps(const Arguments& arguments, std::span<const std::string> argv);

// Caps the C library's heaps for the threads `fit_threads_to_task_room`
// kept and what the limits leave once `arguments`' run has made its own
// mappings (`zur_common::cap_heap_arenas`), and fits the pool and the
// threads beside it to the heaps left (`threads_for_heaps`), once the
// command line is read and before the run starts a thread. Nothing in a
// process that did not fit its threads first (a test running the program's
// steps in its own process).
void fit_heaps_to_run(const Arguments& arguments);

}  // namespace quorvel
