// One exchange phase lowered for every tile of the program: the encoded rows
// as they run in repeat iteration 0, the words that change per iteration,
// the receive bases, cycles and busy intervals. Every per-tile list has one
// entry per tile, in logical tile order. The back end emits the rows;
// package assembly profiles the activities.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "zur-codegen/exchange/exchange_activity.hpp"
#include "zur-codegen/low/graph/ids.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::exchange {

// One word of a tile's row that changes from one repeat iteration to the next.
struct ExchangeRowPatch {
  // Index of the word in the row.
  std::uint32_t word = 0;
  // The whole instruction word per iteration, iteration 0 first: at least
  // two, not all equal, the first equal to the row's word.
  std::vector<std::uint32_t> values;

  friend bool operator==(const ExchangeRowPatch&, const ExchangeRowPatch&) = default;
};

// The shard, and byte offset in it, that a tile's send addresses follow
// across repeat iterations.
using OutgoingBase = std::pair<low::graph::BlockValueId, std::uint32_t>;

struct PhysicalExchangePhase {
  low::graph::ExchangePhaseId phase;
  // The encoded schedule's length in cycles: the largest of `tile_cycles`.
  std::uint32_t horizon = 0;
  // The encoded phase gave the tile a row of its own.
  std::vector<bool> active_tiles;
  // Plan words; an inactive tile holds `inactive_exchange_program()`. Send
  // addresses are relative to the tile's outgoing base when it has one.
  std::vector<std::vector<std::uint32_t>> rows;
  std::vector<std::uint32_t> receive_bases;
  // Cycle of the last event of the tile's exchange program.
  std::vector<std::uint32_t> tile_cycles;
  // Sorted by start, placement order among equal starts.
  std::vector<std::vector<ExchangeActivity>> activities;
  std::vector<std::vector<ExchangeRowPatch>> row_patches;
  // Absent where the tile's send addresses are absolute.
  std::vector<std::optional<OutgoingBase>> outgoing_bases;

  friend bool operator==(const PhysicalExchangePhase&, const PhysicalExchangePhase&) = default;
};

// The RETURN plan word alone: the row of a tile with nothing to do in a phase.
std::vector<std::uint32_t> inactive_exchange_program();

// Moves the encoder's per-tile rows into `phase`: a tile with a row takes
// part, a tile without one gets the inactive row.
void take_encoded_rows(std::vector<std::optional<std::vector<std::uint32_t>>>& rows, PhysicalExchangePhase& phase);

void write_debug(zur_common::DebugWriter& w, const ExchangeRowPatch& patch);
void write_debug(zur_common::DebugWriter& w, const PhysicalExchangePhase& phase);

}  // namespace zur_codegen::exchange
