// The simulated device's own time, which the host's waits on it measure.
// While the device waits for the host (no tile can run and no barrier can
// release) it passes with the host's clock, as a real device's idle time
// does; while the device works it passes only as the tiles' cycle counters
// advance, at the device's clock rate, however long the host takes to
// simulate those cycles. A busy host therefore slows the simulated device
// down without making a wait time out that passes on a quiet host, while a
// device left waiting on the host still times out. A working device that
// goes longer than a grace of the host's time without progress (no tile
// reaching a barrier, completing or stopping, no barrier released) spends the
// host's time beyond the grace too, so a tile that loops for ever is
// reported in the host's time, not only in its slowly simulated cycles;
// an exchange phase always ends and counts as progress while it runs. Every member may be called from any
// thread, and reading the time never waits for the device's work.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace zur_sim::device {

// The rate at which the modelled device's cycles pass.
inline constexpr std::uint64_t kDeviceClockHz = 1'500'000'000;
// How long a working device may go without progress before the host's time counts.
inline constexpr std::chrono::seconds kStallGrace{1};

class DeviceTime {
 public:
  // Starts waiting (idle) at 0.
  DeviceTime();

  // The device starts (true) or stops (false) working; a repeated state changes nothing.
  void set_working(bool working);
  // A tile of the current run reached `cycle`: the time's cycles advance to the
  // latest cycle any tile of the run reached.
  void reach(std::uint64_t cycle);
  // The tiles start a new run with their counters at 0; the time keeps what passed.
  void restart_cycles();
  // The working device made progress.
  void progress();
  // An exchange phase starts (true) or ends (false).
  void set_in_phase(bool in_phase);

  std::chrono::nanoseconds elapsed() const;

 private:
  mutable std::mutex mutex_;
  // Host time of a stall beyond the grace, as of `now`.
  std::chrono::nanoseconds stalled(std::chrono::steady_clock::time_point now) const;
  // Adds the stall so far to what the device waited and starts a new one.
  void fold_stall(std::chrono::steady_clock::time_point now);

  bool working_ = false;
  bool in_phase_ = false;
  std::chrono::steady_clock::time_point last_progress_;
  // Since when the device waits, and what it waited before.
  std::chrono::steady_clock::time_point waiting_since_;
  std::chrono::nanoseconds waited_{0};
  // The latest cycle of the current run, and every cycle the device worked.
  std::atomic<std::uint64_t> frontier_{0};
  std::atomic<std::uint64_t> worked_cycles_{0};
};

}  // namespace zur_sim::device
