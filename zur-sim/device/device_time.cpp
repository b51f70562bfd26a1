/*
 * Adds up two separate amounts: host time spent waiting or stalled, guarded by the mutex, and
 * cycles worked, held in atomics so that tiles can report them without locking.
 */
#include "zur-sim/device/device_time.hpp"

#include <algorithm>

namespace zur_sim::device {

DeviceTime::DeviceTime() : waiting_since_(std::chrono::steady_clock::now()) {}

std::chrono::nanoseconds DeviceTime::stalled(std::chrono::steady_clock::time_point now) const {
  if (!working_ || in_phase_) return std::chrono::nanoseconds(0);
  // With the grace of 1 s, progress 3 s ago counts as a 2 s stall and progress 0.4 s ago as none.
  return std::max(std::chrono::nanoseconds(0), now - last_progress_ - std::chrono::nanoseconds(kStallGrace));
}

void DeviceTime::fold_stall(std::chrono::steady_clock::time_point now) {
  waited_ += stalled(now);
  last_progress_ = now;
}

void DeviceTime::set_working(bool working) {
  std::lock_guard lock(mutex_);
  if (working == working_) return;
  const auto now = std::chrono::steady_clock::now();
  // Must precede the change of working_, which stalled() reads; it also gives new work a full
  // grace.
  fold_stall(now);
  if (working) {
    waited_ += now - waiting_since_;
  } else {
    waiting_since_ = now;
  }
  working_ = working;
}

void DeviceTime::progress() {
  std::lock_guard lock(mutex_);
  fold_stall(std::chrono::steady_clock::now());
}

void DeviceTime::set_in_phase(bool in_phase) {
  std::lock_guard lock(mutex_);
  fold_stall(std::chrono::steady_clock::now());
  in_phase_ = in_phase;
}

void DeviceTime::reach(std::uint64_t cycle) {
  std::uint64_t seen = frontier_.load(std::memory_order_relaxed);
  while (cycle > seen) {
    // Only the thread that moves the frontier adds the difference, so from 100, reaching 150 and
    // 180 adds 80 in either order.
    if (frontier_.compare_exchange_weak(seen, cycle, std::memory_order_relaxed)) {
      worked_cycles_.fetch_add(cycle - seen, std::memory_order_relaxed);
      return;
    }
  }
}

void DeviceTime::restart_cycles() { frontier_.store(0, std::memory_order_relaxed); }

std::chrono::nanoseconds DeviceTime::elapsed() const {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  std::chrono::nanoseconds waited = waited_ + stalled(now);
  if (!working_) waited += now - waiting_since_;
  // Cycles to nanoseconds without overflow for any count a run reaches.
  const unsigned __int128 cycles = worked_cycles_.load(std::memory_order_relaxed);
  // 3,000,000,000 cycles at 1.5 GHz give 2 s; the product would pass 64 bits after about 12 s of
  // work.
  const auto worked = static_cast<std::int64_t>(cycles * 1'000'000'000u / kDeviceClockHz);
  return waited + std::chrono::nanoseconds(worked);
}

}  // namespace zur_sim::device
