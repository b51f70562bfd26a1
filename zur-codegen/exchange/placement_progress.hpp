// How far the placement of a phase's schedules has come, reported as the
// INFO event "placing exchange schedule" (`phase`, `placed`, `transfers`) at
// most once every ten seconds while a phase is being scheduled, so that a
// long phase is never silent. The lowering of a phase opens a
// `PlacementProgress` scope on its thread; placements made on that thread,
// or on a thread that entered the scope's `PlacementProgress::current()`,
// count towards it. Outside any scope nothing is reported. The scope also
// carries the stop request of the lowering that opened it, so that the
// placement loops of a candidate whose step was decided end early however
// deep they run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>

namespace zur_codegen::exchange {

class PlacementProgress {
 public:
  // The reporting state of one phase, shared by the threads that place its
  // schedules.
  struct Phase {
    std::uint32_t phase = 0;
    std::chrono::steady_clock::duration interval{};
    // Steady-clock ticks at which the next event is due.
    std::atomic<std::int64_t> next_due{0};
    std::stop_token stop;
  };

  // Opens the scope of `phase` on the calling thread; events are due every
  // `interval`, the first one `interval` after opening.
  explicit PlacementProgress(std::uint32_t phase,
                             std::chrono::steady_clock::duration interval = std::chrono::seconds(10),
                             std::stop_token stop = {});
  // The same with the first event due after the usual ten seconds.
  PlacementProgress(std::uint32_t phase, std::stop_token stop);
  // Enters the scope captured on another thread.
  explicit PlacementProgress(std::shared_ptr<Phase> captured);
  PlacementProgress(const PlacementProgress&) = delete;
  PlacementProgress& operator=(const PlacementProgress&) = delete;
  ~PlacementProgress();

  // The calling thread's scope, for a task to enter; null outside any.
  static std::shared_ptr<Phase> current();
  // Whether the lowering that opened the calling thread's scope was asked
  // to stop; a placement loop that sees it gives up with "placement stopped".
  static bool stop_requested();

 private:
  std::shared_ptr<Phase> phase_;
  std::shared_ptr<Phase> previous_;
};

// Called after every placement of a schedule with `placed` of its
// `transfers` placed: logs the event when the calling thread's phase is due.
void note_placement(std::size_t placed, std::size_t transfers);

}  // namespace zur_codegen::exchange
