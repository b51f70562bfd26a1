// Holds the exchange phases of a simulated device open until a test lets
// them go, so that a test can act on the device while a phase runs. The gate
// never holds a phase longer than a patience no working device needs, so a
// device that waits for the phase to end fails its test instead of hanging it.
#pragma once

#include <memory>

#include "zur-sim/device/simulated_device.hpp"

namespace zur_sim::device::testing {

class PhaseGate {
 public:
  // Becomes the exchange phase hook of `device`, until the gate is destroyed.
  explicit PhaseGate(SimulatedDevice& device);
  // Lets every phase go and leaves the device without a hook.
  ~PhaseGate();
  PhaseGate(const PhaseGate&) = delete;
  PhaseGate& operator=(const PhaseGate&) = delete;

  // Whether a phase began within the patience.
  bool wait_entered();
  // Lets the held phase and every later one go.
  void open();
  // Whether every held phase was let go by `open` rather than by the patience running out.
  bool opened_in_time() const;

 private:
  struct State;

  SimulatedDevice& device_;
  // Shared with the hook, which a phase in flight may still run after the gate is gone.
  std::shared_ptr<State> state_;
};

}  // namespace zur_sim::device::testing
