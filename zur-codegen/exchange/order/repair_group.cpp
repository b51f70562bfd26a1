/*
 * Finds a group's strongest ready member without scoring them all: it scores the head, then only
 * those members that would continue an address range at one of the head's destinations.
 */
#include "zur-codegen/exchange/order/repair_group.hpp"

namespace zur_codegen::exchange::order {

namespace {

RepairReady live_group_record(std::size_t transfer, const RepairState& state) {
  RepairReady record = repair_ready(transfer, state);
  // Only the group key is cleared; the bucket stays, because the search below compares it.
  if (!state.local) record.group_key = 0;
  return record;
}

}  // namespace

std::optional<RepairReady> RepairGroup::best(const RepairState& state) const {
  if (ready.empty()) return std::nullopt;
  const std::size_t head = ready.rbegin()->transfer;
  RepairReady current = live_group_record(head, state);
  for (const TransferDestination& d : state.transfers[head].destinations) {
    const std::optional<std::uint32_t>& next = state.tiles[d.tile].next_receive;
    if (!next) continue;
    const auto writers = by_destination.find(TransferDestination{d.tile, *next});
    if (writers == by_destination.end()) continue;
    for (const std::size_t member : writers->second) {
      const RepairReady key = repair_static_key(member, state);
      // Recomputing the static key reproduces the stored one exactly, so this lookup tells whether
      // the member is ready.
      if (key.bucket != current.bucket || !ready.contains(key)) continue;
      const RepairReady candidate = live_group_record(member, state);
      if (!(candidate < current)) current = candidate;
    }
  }
  return current;
}

}  // namespace zur_codegen::exchange::order
