/*
 * Places one transfer after another: each append notes which endpoint is free last, encodes the
 * transfer, searches for a hazard-free offset and commits it to the builder. It then writes the
 * timing into the memory histories, the activities, the ready cycles, the caller's last-transfer
 * list and the placement record. Later appends read those records, so every successful placement
 * has to update them all. Once the last transfer is placed, the horizon is taken from the builder
 * and the activities are put in time order.
 */
#include "zur-codegen/exchange/materialized_schedule.hpp"

#include <algorithm>
#include <limits>

#include "zur-codegen/exchange/memory_safe_transfer_offset.hpp"
#include "zur-codegen/exchange/placement_progress.hpp"
#include "zur-codegen/exchange/transfer_encoding.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::exchange {

namespace {

constexpr std::uint64_t kMinimumValidationBudget = 0x20000000;

// The tile a placement waited for, with the transfer that last used it in the same direction. The
// predecessor is empty when the tile has no earlier transfer in that direction.
struct CriticalEndpoint {
  std::uint16_t tile = 0;
  std::optional<std::size_t> predecessor;
};

// The endpoint that is free last (the smaller tile on ties); the source when
// `not_before` is later still.
CriticalEndpoint critical_endpoint(const PendingTransfer& t, std::span<const EndpointReady> ready,
                                   std::span<const LastTransfers> last, std::uint32_t not_before) {
  // The source's send side is the starting candidate; the partner competes with its send side,
  // each destination with its receive side. With source tile 5 ready at 100, destination tile 3
  // ready at 100 wins the tie, while at 99 it loses.
  std::uint16_t tile = t.source_tile;
  std::uint32_t cycle = ready[t.source_tile].send_ready;
  const auto consider = [&](std::uint16_t candidate, std::uint32_t at) {
    if (at > cycle || (at == cycle && candidate < tile)) {
      tile = candidate;
      cycle = at;
    }
  };
  if (t.paired_partner) consider(*t.paired_partner, ready[*t.paired_partner].send_ready);
  for (const TransferDestination& d : t.destinations) consider(d.tile, ready[d.tile].receive_ready);
  // Here every endpoint is already free and only the predecessors' end delays the transfer, so no
  // endpoint is to blame and the source stands in.
  if (not_before > cycle) tile = t.source_tile;
  const bool sends = tile == t.source_tile || (t.paired_partner && tile == *t.paired_partner);
  return CriticalEndpoint{tile, sends ? last[tile].last_send : last[tile].last_receive};
}

// The span must be sorted, as the binary search relies on it. One common element is enough, even
// when the address ranges themselves differ.
bool shares_element(std::span<const ExchangeMemoryElement> sorted, std::uint32_t address, std::uint32_t words) {
  const auto elements = word_range_elements(address, words);
  return std::any_of(elements.begin(), elements.end(), [&](const ExchangeMemoryElement& e) {
    return std::binary_search(sorted.begin(), sorted.end(), e);
  });
}

// Runs before encoding and before the builder is touched, so a refused payload leaves no trace in
// the schedule.
std::expected<void, ExchangeLoweringError> check_payload(const PendingTransfer& t) {
  if (t.source_elements.empty() || t.words == 0) return std::unexpected(ExchangeLoweringError::unaligned_payload());
  const auto loopback = [] {
    return std::unexpected(ExchangeLoweringError::invariant(
        "multicast loopback requires separate source and destination memory elements"));
  };
  // A sole destination equal to the source is refused whatever its address; with several
  // destinations the loop below refuses the source tile only if read and written elements meet.
  if (t.destinations.size() == 1 && t.destinations[0].tile == t.source_tile) return loopback();
  for (const TransferDestination& d : t.destinations) {
    if (d.tile == t.source_tile && shares_element(t.source_elements, d.address, t.words)) return loopback();
  }
  return {};
}

}  // namespace

// Tiles outside the tile count are skipped rather than indexed, and a paired partner does not
// count as a send.
std::uint64_t schedule_validation_budget(std::uint16_t tile_count, std::span<const PendingTransfer> transfers) {
  std::vector<std::uint64_t> sends(tile_count, 0);
  std::vector<std::uint64_t> receives(tile_count, 0);
  for (const PendingTransfer& t : transfers) {
    if (t.source_tile < tile_count) ++sends[t.source_tile];
    for (const TransferDestination& d : t.destinations) {
      if (d.tile < tile_count) ++receives[d.tile];
    }
  }
  using zur_common::saturating_add;
  using zur_common::saturating_mul;
  std::uint64_t budget = 0;
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    const std::uint64_t a = sends[tile];
    const std::uint64_t b = receives[tile];
    // Saturation keeps an enormous phase at the largest budget; a wrapped sum could come out tiny.
    const std::uint64_t weight = saturating_add(saturating_add(a, saturating_mul<std::uint64_t>(3, b)), std::uint64_t{1});
    budget = saturating_add(budget, saturating_mul(saturating_add(a, b), weight));
  }
  // One transfer from tile 0 to tile 1 gives 1 * 2 for the sender and 1 * 4 for the receiver, so 6
  // * 4 = 24, which the minimum then replaces.
  return std::max(saturating_mul<std::uint64_t>(budget, 4), kMinimumValidationBudget);
}

// The budget has to be known when the builder is made, so the whole transfer list is needed here
// although nothing is placed yet. Placements are indexed by transfer, not by placement order, and
// start out empty.
MaterializedSchedule::MaterializedSchedule(std::uint16_t tile_count, std::span<const PendingTransfer> transfers)
    : builder(zur_exchange::PhaseProgramBuilder(tile_count)
                  .with_validation_budget(schedule_validation_budget(tile_count, transfers))),
      endpoint_ready(tile_count),
      memory(tile_count),
      activities(tile_count),
      placements(transfers.size()) {
  order.reserve(transfers.size());
  // Every transfer adds one activity to its source tile, its partner and
  // each destination tile: room for all of them up front.
  std::vector<std::size_t> counts(tile_count, 0);
  for (const PendingTransfer& t : transfers) {
    if (t.source_tile < tile_count) ++counts[t.source_tile];
    if (t.paired_partner && *t.paired_partner < tile_count) ++counts[*t.paired_partner];
    for (const TransferDestination& d : t.destinations) {
      if (d.tile < tile_count) ++counts[d.tile];
    }
  }
  for (std::size_t tile = 0; tile < tile_count; ++tile) activities[tile].reserve(counts[tile]);
}

// Up to the builder's append the records are only read and just the scratch is written; from there
// on the transfer is partly in, which is why a later error spoils the schedule.
std::expected<std::uint32_t, ExchangeLoweringError> MaterializedSchedule::append(
    const zur_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    std::span<const std::uint32_t> receive_bases, std::span<const std::uint64_t> receive_counts, std::size_t index,
    std::uint32_t not_before, bool incremental, std::span<LastTransfers> last_transfers) {
  ZUR_ASSERT(index < transfers.size(), "transfer index inside the transfer list");
  const PendingTransfer& t = transfers[index];
  ZUR_ASSERT(!t.source_addresses.empty(), "transfer has a source address");
  // Must come before the updates at the end, which overwrite the ready cycles and last transfers;
  // afterwards the transfer would name itself as its predecessor.
  const CriticalEndpoint critical = critical_endpoint(t, endpoint_ready, last_transfers, not_before);
  if (auto ok = check_payload(t); !ok) return std::unexpected(ok.error());
  auto encoded = encode_transfer(topology, t, receive_bases, receive_counts);
  if (!encoded) return std::unexpected(encoded.error());

  const auto offset = memory_safe_transfer_offset(builder, memory, t, *encoded, not_before, incremental, scratch);
  if (!offset) return std::unexpected(offset.error());
  // The search left the timing at the offset found, on the schedules as they still are.
  const zur_exchange::PhaseTransferTiming& timing = scratch.timing;
  if (auto ok = builder.append_timed_transfer_at(t.source_tile, encoded->companions, encoded->receivers,
                                                 encoded->prepared, *offset, encoded->items, timing);
      !ok) {
    return std::unexpected(ExchangeLoweringError::exchange(ok.error()));
  }
  // The transfer ends when its last side does: a sender row ending at 120 with receivers ending at
  // 118 and 131 gives 131.
  std::uint32_t end = timing.sender_row_end;
  for (std::uint32_t ready : timing.receiver_ends) end = std::max(end, ready);

  // The hazard search compares later writes on this tile with these reads, so the interval
  // recorded is the same one it tests for the source.
  memory[t.source_tile].reads.record(t.source_elements, timing.sender_start, timing.sender_end);
  // Bounded by the shortest list, as in the hazard search, so that all three can be indexed
  // together.
  const std::size_t written =
      std::min({t.destinations.size(), timing.receiver_pointers.size(), timing.receiver_pointer_ends.size()});
  for (std::size_t i = 0; i < written; ++i) {
    const TransferDestination& d = t.destinations[i];
    assign_word_range_elements(d.address, t.words, scratch.elements);
    memory[d.tile].writes.record(scratch.elements, timing.receiver_pointers[i], timing.receiver_pointer_ends[i]);
  }

  const auto transfer_id = zur_common::checked_cast<std::uint32_t>(index);
  if (!transfer_id) return std::unexpected(ExchangeLoweringError::overflow());
  // One object is refilled for all activities of the transfer. The partner's entry inherits start,
  // end and address from the send, so it has to be written before the receive loop overwrites
  // them.
  ExchangeActivity activity;
  activity.transfer = *transfer_id;
  activity.words = t.words;
  activity.destinations = zur_common::saturating_cast<std::uint16_t>(t.destinations.size());
  activity.paired = t.width == ExchangeItemWidth::Paired64;
  activity.address = t.source_addresses.front();
  activity.start = timing.sender_start;
  activity.ready = timing.sender_row_end;
  activity.end = timing.sender_end;
  activity.kind = ExchangeActivityKind::Send;
  activities[t.source_tile].push_back(activity);
  if (t.paired_partner) {
    activity.ready = timing.sender_end;
    activity.kind = ExchangeActivityKind::PartnerBusy;
    activities[*t.paired_partner].push_back(activity);
  }
  const std::size_t received = std::min(written, timing.receiver_ends.size());
  activity.kind = ExchangeActivityKind::Receive;
  for (std::size_t i = 0; i < received; ++i) {
    activity.start = timing.receiver_pointers[i];
    activity.ready = timing.receiver_ends[i];
    activity.end = timing.receiver_pointer_ends[i];
    activity.address = t.destinations[i].address;
    activities[t.destinations[i].tile].push_back(activity);
  }

  // The source can send again from the end of its row, the partner only from the sender's end;
  // these are the same cycles the activities carry as ready.
  endpoint_ready[t.source_tile].send_ready = timing.sender_row_end;
  if (t.paired_partner) endpoint_ready[*t.paired_partner].send_ready = timing.sender_end;
  const std::size_t readied = std::min(t.destinations.size(), timing.receiver_ends.size());
  for (std::size_t i = 0; i < readied; ++i) endpoint_ready[t.destinations[i].tile].receive_ready = timing.receiver_ends[i];

  if (t.paired_partner) last_transfers[*t.paired_partner].last_send = index;
  last_transfers[t.source_tile].last_send = index;
  for (const TransferDestination& d : t.destinations) last_transfers[d.tile].last_receive = index;

  order.push_back(index);
  // The start is the sender's start cycle from the timing, not the offset that was searched for.
  placements[index] = TransferPlacement{critical.predecessor, timing.sender_start, end, critical.tile};
  note_placement(order.size(), placements.size());
  return end;
}

// Call it after the last append, since a further one would leave the horizon stale and the lists
// unsorted. Sorting is needed because placement order need not be time order: a tile may get a
// receive at cycle 40 first and a send at cycle 10 later.
void MaterializedSchedule::finish_horizon() {
  horizon = builder.event_cycles();
  for (std::vector<ExchangeActivity>& list : activities) {
    std::stable_sort(list.begin(), list.end(),
                     [](const ExchangeActivity& a, const ExchangeActivity& b) { return a.start < b.start; });
  }
}

}  // namespace zur_codegen::exchange
