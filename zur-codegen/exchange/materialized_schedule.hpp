// One phase's schedule while it is built: the phase builder, when every
// tile's sending and receiving side is next free, the per-tile memory
// histories that keep reads and writes of one memory element apart in time,
// the per-tile activities, and one placement record per transfer from which
// the critical chain can be followed. Every scheduling strategy places
// transfers only through `append`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "zur-codegen/exchange/exchange_activity.hpp"
#include "zur-codegen/exchange/exchange_lowering_error.hpp"
#include "zur-codegen/exchange/hazards/memory_history.hpp"
#include "zur-codegen/exchange/memory_safe_transfer_offset.hpp"
#include "zur-codegen/exchange/pending_transfer.hpp"
#include "zur-exchange/phase_program_builder.hpp"
#include "zur-exchange/topology.hpp"

namespace zur_codegen::exchange {

// Where a placed transfer landed and what held it back.
struct TransferPlacement {
  // The transfer that last occupied the critical endpoint in the same
  // direction; none when nothing did.
  std::optional<std::size_t> predecessor;
  // The sender's start cycle.
  std::uint32_t start = 0;
  // The end cycle `append` returned.
  std::uint32_t end = 0;
  std::uint16_t critical_tile = 0;

  friend bool operator==(const TransferPlacement&, const TransferPlacement&) = default;
};

struct EndpointReady {
  std::uint32_t send_ready = 0;
  std::uint32_t receive_ready = 0;
};

// Per tile, owned by the caller for the life of one schedule and passed to
// every `append` of it.
struct LastTransfers {
  // The last transfer that sent from the tile or used it as paired partner.
  std::optional<std::size_t> last_send;
  // The last transfer that received into the tile.
  std::optional<std::size_t> last_receive;
};

// The validation budget of a phase: per tile, with a its transfers sent and
// b its destination entries, (a + b)(a + 3b + 1), summed, times 4, all
// saturating, and never below 0x20000000.
std::uint64_t schedule_validation_budget(std::uint16_t tile_count, std::span<const PendingTransfer> transfers);

struct MaterializedSchedule {
  zur_exchange::PhaseProgramBuilder builder;
  std::vector<EndpointReady> endpoint_ready;
  std::vector<hazards::TileMemorySchedule> memory;
  std::vector<std::vector<ExchangeActivity>> activities;
  // Transfers in placement order.
  std::vector<std::size_t> order;
  // Per transfer; absent until placed.
  std::vector<std::optional<TransferPlacement>> placements;
  // 0 until `finish_horizon`.
  std::uint32_t horizon = 0;
  // Reused by every `append`; holds nothing of the schedule.
  PlacementScratch scratch;

  // An empty schedule; the transfers only size the budget and the lists.
  MaterializedSchedule(std::uint16_t tile_count, std::span<const PendingTransfer> transfers);

  // Places `transfer` at the earliest cycle not before `not_before` (the
  // latest end of its predecessors, all placed already) that the builder
  // accepts and that is free of memory hazards, and returns its end cycle.
  // With `incremental` every candidate is checked for encodability. On
  // error the schedule may hold part of the transfer and must be dropped.
  std::expected<std::uint32_t, ExchangeLoweringError> append(const zur_exchange::Topology& topology,
                                                             std::span<const PendingTransfer> transfers,
                                                             std::span<const std::uint32_t> receive_bases,
                                                             std::span<const std::uint64_t> receive_counts,
                                                             std::size_t transfer, std::uint32_t not_before,
                                                             bool incremental,
                                                             std::span<LastTransfers> last_transfers);

  // Sets the horizon to the builder's event cycles and sorts every tile's
  // activities by start, placement order among equal starts.
  void finish_horizon();
};

}  // namespace zur_codegen::exchange
