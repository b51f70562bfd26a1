// The reference engine of the exchange fabric: it runs one exchange phase of
// a set of tiles cycle by cycle, from the release of their Sync 3 to the
// Return each executes, moving words from senders' SRAM to receivers' SRAM
// exactly as the rows time them, and stopping tiles that break the fabric's
// rules. It is deliberately plain: every cycle is stepped, so its results are
// the yardstick for any faster engine.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zur-common/debug.hpp"
#include "zur-sim/device/fabric/phase_observation.hpp"
#include "zur-sim/device/tile.hpp"

namespace zur_sim::device::fabric {

// One tile taking part: its physical id and its state. Its supervisor's PC is
// the word after the Sync 3 that released the phase and its counter is the
// release cycle.
struct PhaseTile {
  std::uint16_t id = 0;
  Tile* tile = nullptr;
};

enum class ViolationKind : std::uint8_t {
  BusClash = 1,              // V1: two senders on one bus
  MuxCapture = 2,            // V2: a capture finds no fitting word
  ReceiveWrite = 3,          // V3: a write without an armed pointer or after Return
  Address = 4,               // V4: a send read or receive write outside SRAM
  ExecutingElement = 5,      // V5: data in the element of the executing row
  Configuration = 6,         // V6: an invalid control or CSR value
  Uncaptured = 7,            // V7: a sent word nobody captured (no stop)
  Race = 8,                  // V8: one word read and written in the same cycle
  ReturnWhileReceiving = 9,  // V9: Return with the mux selecting or words in flight
};

struct Violation {
  std::uint16_t tile = 0;
  std::uint32_t phase_cycle = 0;
  std::uint32_t program_counter = 0;
  ViolationKind kind = ViolationKind::BusClash;
  std::string detail;

  bool operator==(const Violation&) const = default;
};

void write_debug(zur_common::DebugWriter& w, const Violation& v);

// Which engine runs a phase: the fast engine wherever it can give the
// reference engine's results exactly (the reference engine takes every other
// phase), or the reference engine always (device option "fabric=reference").
enum class FabricChoice : std::uint8_t { Fast, Reference };

// Runs the phase for `tiles` (all released at the same cycle). Tiles that
// return continue at the Return's target with their counter at release plus
// the phase horizon; tiles that break a rule stop with the matching exception
// and receive error and a tile fault. Returns every violation, V7 included.
// With `observation`, also records what each tile did and which engine ran.
std::vector<Violation> run_exchange_phase(std::span<const PhaseTile> tiles, FabricChoice choice = FabricChoice::Fast,
                                          PhaseObservation* observation = nullptr);

// The cycle-stepped engine alone.
std::vector<Violation> run_reference_phase(std::span<const PhaseTile> tiles, PhaseObservation* observation = nullptr);

}  // namespace zur_sim::device::fabric
