/*
 * Blocks the device's exchange phase hook on a condition variable until the test calls open; both
 * sides share one mutex-guarded state whose flags never return to false.
 */
#include "zur-sim/device/tests/phase_gate.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zur_sim::device::testing {
namespace {

// Longer than any pause a test makes on purpose: only a broken device waits this long.
constexpr auto kPatience = std::chrono::seconds(60);

}  // namespace

struct PhaseGate::State {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool opened = false;
  bool timed_out = false;

  // The wait releases the mutex so open can take it; once opened is set, later phases pass without
  // blocking.
  void hold() {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    if (!changed.wait_for(lock, kPatience, [&] { return opened; })) timed_out = true;
  }
};

PhaseGate::PhaseGate(SimulatedDevice& device) : device_(device), state_(std::make_shared<State>()) {
  device_.set_exchange_phase_hook([state = state_] { state->hold(); });
}

// Opening comes first because clearing the hook does not wake a phase already waiting in hold.
PhaseGate::~PhaseGate() {
  open();
  device_.set_exchange_phase_hook({});
}

bool PhaseGate::wait_entered() {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, kPatience, [&] { return state_->entered; });
}

void PhaseGate::open() {
  std::lock_guard lock(state_->mutex);
  state_->opened = true;
  state_->changed.notify_all();
}

// False until open is called; a timeout still counts when open comes afterwards.
bool PhaseGate::opened_in_time() const {
  std::lock_guard lock(state_->mutex);
  return state_->opened && !state_->timed_out;
}

}  // namespace zur_sim::device::testing
