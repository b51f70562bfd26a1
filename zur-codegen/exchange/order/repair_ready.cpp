/*
 * Builds the records by which a repair ranks transfers. The static key depends on the best order
 * alone and stays the same throughout, while the live record adds what the current tile state says
 * about start, load and address continuation.
 */
#include "zur-codegen/exchange/order/repair_ready.hpp"

#include <algorithm>
#include <cmath>

#include "zur-common/checked.hpp"

namespace zur_codegen::exchange::order {

std::uint64_t repair_square_root(std::uint64_t v) {
  // The floating-point root can be off by rounding, so the loops step it to the exact floor, 3 for
  // 10. Capping it at the 32-bit maximum keeps the squares from overflowing.
  auto r = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(v)));
  while (r > 0 && (r > UINT32_MAX || r * r > v)) --r;
  while (r < UINT32_MAX && (r + 1) * (r + 1) <= v) ++r;
  return r;
}

RepairReady repair_static_key(std::size_t transfer, const RepairState& state) {
  const std::uint64_t position = state.positions[transfer];
  // With a bucket width of 4, position 9 falls in bucket 2; the width must not be zero.
  const std::uint64_t bucket = position / state.bucket_width;
  RepairReady key;
  key.group_key = bucket;
  key.bucket = bucket;
  key.critical = state.neighborhood[transfer];
  key.position = position;
  key.transfer = transfer;
  return key;
}

RepairReady repair_ready(std::size_t transfer, const RepairState& state) {
  const PendingTransfer& t = state.transfers[transfer];
  RepairReady record = repair_static_key(transfer, state);
  const RepairTile& source = state.tiles[t.source_tile];
  record.start = source.send_free;
  record.endpoint_load = source.remaining_load;
  if (t.paired_partner) {
    const RepairTile& partner = state.tiles[*t.paired_partner];
    record.start = std::max(record.start, partner.send_free);
    record.endpoint_load = zur_common::saturating_add(record.endpoint_load, partner.remaining_load);
  }
  for (const TransferDestination& d : t.destinations) {
    const RepairTile& tile = state.tiles[d.tile];
    // The start is the latest free time among all endpoints: a source free at 10 and a receiver
    // free at 14 give 14.
    record.start = std::max(record.start, tile.receive_free);
    record.endpoint_load = zur_common::saturating_add(record.endpoint_load, tile.remaining_load);
    if (tile.next_receive == d.address) ++record.continuations;
  }
  return record;
}

}  // namespace zur_codegen::exchange::order
