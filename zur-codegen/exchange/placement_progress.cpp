/*
 * Keeps a thread-local pointer to the shared state of the phase being placed, so that placement
 * loops deep in the call tree reach it without a parameter. A constructor installs the state and
 * the destructor puts back what it displaced, so scopes on one thread must close in reverse order,
 * on the thread that opened them. Placement calls find the pointer null outside any scope and then
 * do nothing. Threads that share one state compete for each report through its atomic deadline.
 */
#include "zur-codegen/exchange/placement_progress.hpp"

#include <string_view>
#include <utility>

#include "zur-common/log.hpp"

namespace zur_codegen::exchange {

namespace {

constexpr std::string_view kProgressTarget = "zur_codegen::exchange";
// Placements between two looks at the clock; a placement of a large phase
// takes microseconds, so the clock is read often enough and costs nothing.
constexpr std::size_t kPlacementsPerLook = 64;

// Shared ownership keeps the state alive for a thread that entered it even if the scope that
// created it has already closed.
thread_local std::shared_ptr<PlacementProgress::Phase> current_phase;

std::int64_t ticks(std::chrono::steady_clock::time_point at) { return at.time_since_epoch().count(); }

}  // namespace

PlacementProgress::PlacementProgress(std::uint32_t phase, std::chrono::steady_clock::duration interval,
                                     std::stop_token stop)
    : phase_(std::make_shared<Phase>()), previous_(std::move(current_phase)) {
  phase_->phase = phase;
  phase_->interval = interval;
  phase_->stop = std::move(stop);
  // The deadline only elects the reporting thread and publishes no other data, so relaxed order is
  // enough. The plain fields above are filled before `current_phase` exposes the state.
  phase_->next_due.store(ticks(std::chrono::steady_clock::now() + interval), std::memory_order_relaxed);
  current_phase = phase_;
}

PlacementProgress::PlacementProgress(std::uint32_t phase, std::stop_token stop)
    : PlacementProgress(phase, std::chrono::seconds(10), std::move(stop)) {}

PlacementProgress::PlacementProgress(std::shared_ptr<Phase> captured)
    : phase_(std::move(captured)), previous_(std::move(current_phase)) {
  current_phase = phase_;
}

PlacementProgress::~PlacementProgress() { current_phase = std::move(previous_); }

std::shared_ptr<PlacementProgress::Phase> PlacementProgress::current() { return current_phase; }

bool PlacementProgress::stop_requested() {
  const PlacementProgress::Phase* phase = current_phase.get();
  return phase != nullptr && phase->stop.stop_requested();
}

void note_placement(std::size_t placed, std::size_t transfers) {
  PlacementProgress::Phase* phase = current_phase.get();
  // A `placed` of 64 or 128 goes on to the clock, 130 returns without reading it.
  if (phase == nullptr || placed % kPlacementsPerLook != 0) return;
  const auto now = std::chrono::steady_clock::now();
  std::int64_t due = phase->next_due.load(std::memory_order_relaxed);
  // `due` is also the value the exchange below expects: if another thread has moved the deadline
  // since the load, the exchange fails and this thread stays silent. The next deadline counts from
  // now, so with a ten-second interval a report due at 10 but made at 25 is followed by one at 35,
  // not by a burst that catches up.
  if (ticks(now) < due) return;
  // One thread reports per interval, however many place for the phase.
  if (!phase->next_due.compare_exchange_strong(due, ticks(now + phase->interval), std::memory_order_relaxed)) return;
  using zur_common::log::field;
  ZUR_LOG(Info, kProgressTarget, "placing exchange schedule", field("phase", phase->phase),
          field("placed", std::uint64_t{placed}), field("transfers", std::uint64_t{transfers}));
}

}  // namespace zur_codegen::exchange
