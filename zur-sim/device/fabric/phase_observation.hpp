// What an exchange phase did on each tile, as seen from outside the fabric:
// the receive controls that took effect, the receive writes and the Return.
// Tests compare it with the encoder's timing and between the two engines;
// the device never asks for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zur-sim/device/fabric/plan_word.hpp"

namespace zur_sim::device::fabric {

enum class EngineKind : std::uint8_t { Reference, Fast };

struct ObservedControl {
  std::uint32_t cycle = 0;
  ReceiveControl control;

  bool operator==(const ObservedControl& o) const {
    return cycle == o.cycle && control.xpic == o.control.xpic && control.value == o.control.value;
  }
};

// Items written on consecutive cycles from `first_cycle` to consecutive
// addresses from `address`.
struct ObservedWrites {
  std::uint32_t first_cycle = 0;
  std::uint32_t address = 0;
  std::uint32_t items = 0;
  std::uint32_t item_bytes = 4;

  bool operator==(const ObservedWrites&) const = default;
};

struct TileObservation {
  std::uint16_t tile = 0;
  std::vector<ObservedControl> controls;
  std::vector<ObservedWrites> writes;
  std::optional<std::uint32_t> return_cycle;

  bool operator==(const TileObservation&) const = default;
};

struct PhaseObservation {
  EngineKind engine = EngineKind::Reference;
  // Why the fast engine handed the phase on; empty when it ran it or was not asked.
  std::string fallback_reason;
  // In the order of the phase's tiles.
  std::vector<TileObservation> tiles;
};

// Appends one write, joining it to the run it continues.
void observe_write(TileObservation& tile, std::uint32_t cycle, std::uint32_t address, std::uint32_t items,
                   std::uint32_t item_bytes);

}  // namespace zur_sim::device::fabric
