// How long tests wait for a helper process such as the page tests' browser. A
// busy machine may give a process a small share of a core for minutes, so no
// wait fails on a fixed wall-clock time alone: waits for an answer go on while
// the process makes progress (gains CPU time anywhere in its process tree),
// and time limits stretch with the machine's current slowness.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>

namespace zur_common::testing {

using PatienceClock = std::chrono::steady_clock;

// How many times slower than an idle machine this one runs a process now:
// the run queue per usable core, or a start-up that took longer than a
// nominal one; never below 1.
double machine_slowness(double load_average, unsigned usable_cpus, std::chrono::milliseconds startup,
                        std::chrono::milliseconds nominal_startup);
// The same from /proc/loadavg and the cores this process may run on.
double current_machine_slowness(std::chrono::milliseconds startup, std::chrono::milliseconds nominal_startup);

// `limit` stretched by `slowness`.
std::chrono::milliseconds stretched(std::chrono::milliseconds limit, double slowness);

// User and system CPU time, in clock ticks, of a process and every process
// descended from it; nothing once the process is gone.
std::optional<std::uint64_t> process_tree_cpu_ticks(pid_t root);

// Decides when waiting for a process is in vain: when its CPU time stood
// still for `idle_limit`, or when `ceiling` passed in all.
class ProgressWatch {
 public:
  ProgressWatch(PatienceClock::time_point start, std::uint64_t ticks, std::chrono::milliseconds idle_limit,
                std::chrono::milliseconds ceiling);

  // Takes the process's CPU time at `now`; true when the wait should end in failure.
  bool in_vain(PatienceClock::time_point now, std::uint64_t ticks);

  // How long the process has made no progress, as of the last observation.
  std::chrono::milliseconds idle() const { return idle_; }

 private:
  PatienceClock::time_point start_;
  PatienceClock::time_point last_progress_;
  std::uint64_t ticks_;
  std::chrono::milliseconds idle_limit_;
  std::chrono::milliseconds ceiling_;
  std::chrono::milliseconds idle_{0};
};

}  // namespace zur_common::testing
