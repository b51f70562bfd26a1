// How good one phase's exchange schedule is, for the engineers tuning the
// scheduler: every placed transfer is recorded in placement order, then one
// INFO event "exchange scheduler diagnostics" reports the load totals, a
// word-based lower bound and the schedule's excess over it, waiting and
// final padding, the critical dependency chain and the busiest tiles.
// Built only when exchange diagnostics are switched on; nothing else reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zur-codegen/exchange/materialized_schedule.hpp"
#include "zur-codegen/exchange/pending_transfer.hpp"
#include "zur-codegen/low/graph/work_provenance.hpp"
#include "zur-exchange/phase_program_builder.hpp"

namespace zur_codegen::exchange::diagnostic {

// The load one tile carries in the phase.
struct TilePressure {
  // The latest chunk that had the tile as source or as a destination.
  std::optional<std::size_t> last_chunk;
  std::uint64_t send_words = 0;
  // Once per destination entry naming the tile.
  std::uint64_t receive_words = 0;
  std::uint32_t sends = 0;
  std::uint32_t receives = 0;

  friend bool operator==(const TilePressure&, const TilePressure&) = default;
};

// One recorded transfer; its index is its position in the recording order.
struct ScheduledChunk {
  // The critical tile's latest chunk when this one was recorded: the link
  // the critical chain follows backwards.
  std::optional<std::size_t> previous;
  std::vector<TransferDestination> destinations;
  // The first source address.
  std::uint32_t source_address = 0;
  std::uint32_t words = 0;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint16_t source = 0;
  // The tile whose readiness decided the start.
  std::uint16_t critical_tile = 0;

  friend bool operator==(const ScheduledChunk&, const ScheduledChunk&) = default;
};

struct PhaseDiagnostics {
  // One per tile of the program.
  std::vector<TilePressure> tiles;
  // In recording order.
  std::vector<ScheduledChunk> chunks;
  std::uint64_t source_words = 0;
  // Words times destination entries, summed over chunks.
  std::uint64_t destination_words = 0;
  // Chunks with at least two destination entries.
  std::uint64_t multicast_chunks = 0;
  std::uint64_t maximum_fanout = 0;
  // The most endpoint roles any tile plays in the phase's transfer list:
  // one per transfer sourced on it, one per transfer it is paired partner
  // of, one per destination entry naming it. Fixed at creation.
  std::uint64_t maximum_endpoint_roles = 0;

  // Zeroed pressure for `tile_count` tiles and no chunks, with the endpoint
  // roles counted over the phase's scheduled `transfers`, every tile of
  // which lies below `tile_count`.
  PhaseDiagnostics(std::uint16_t tile_count, std::span<const PendingTransfer> transfers);

  // Records a placed transfer; called once per transfer in placement order.
  // The partner tile of a paired transfer is left untouched. Every tile
  // named lies below the tile count.
  void record(std::uint16_t source, std::uint32_t source_address, std::span<const TransferDestination> destinations,
              std::uint32_t words, std::uint32_t start, std::uint32_t end, std::uint16_t critical_tile);

  // Logs the event for the finished schedule: its `horizon`, the per-tile
  // free cycles `ready` (an entry for every tile) and its `builder`, whose
  // tile schedules give each tile's end cycle.
  void emit(std::uint32_t phase, const low::graph::WorkProvenance& provenance, std::uint32_t horizon,
            std::span<const EndpointReady> ready, const zur_exchange::PhaseProgramBuilder& builder) &&;
};

}  // namespace zur_codegen::exchange::diagnostic
