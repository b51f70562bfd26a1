// The fast engine of the exchange fabric: it plans a whole phase from the
// decoded rows (send intervals, control events, mux windows) instead of
// stepping cycles, then copies each delivery segment in bulk, every receiver
// in its own task writing only its own SRAM. It adds no semantics of its own:
// on the phases it takes it gives exactly the reference engine's memory,
// registers, counters and violations, and it hands every other phase back
// untouched.
//
// Modelling choices:
// - Eligible phases: every taking tile's row holds only plan words (and syncs)
//   up to its Return, and no tile receives a word in the cycle it sends it
//   (a race). A tile may start the phase on a call into its row, which is how
//   generated code reaches its rows after the Sync 3: the call takes no phase
//   cycles and its link register is written as the reference engine writes
//   it.
// - The plan is checked for every rule the reference engine enforces; a phase
//   that would raise any violation, an uncaptured word (V7) included, is
//   handed back so that violations are always reported as the reference
//   engine reports them. So are phases whose outcome hangs on an edge the
//   reference engine treats by cycle order alone (two writes into one tile in
//   one cycle, a receive into the element of a tile's own row, a paired item
//   whose partner returns before its write).
// - Sends read the memory as it stood before the phase and every receiver
//   copies its segments in its own task, except for the items a tile relays
//   (it sends bytes that landed earlier in the phase): only those are copied
//   one by one in the order they are read, each taking the bytes the latest
//   earlier write landed, so a relay carries what the reference engine's
//   cycle order gives it, chained relays included.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "zur-sim/device/fabric/exchange_phase.hpp"
#include "zur-sim/device/fabric/phase_observation.hpp"

namespace zur_sim::device::fabric {

// Why the fast engine handed a phase back; the tiles are untouched then.
struct FastPhaseRefusal {
  std::string reason;
};

std::expected<std::vector<Violation>, FastPhaseRefusal> run_fast_phase(std::span<const PhaseTile> tiles,
                                                                       PhaseObservation* observation);

}  // namespace zur_sim::device::fabric
