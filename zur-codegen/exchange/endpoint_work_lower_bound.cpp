/*
 * Adds up transfer cycles per tile in two tables, one for sending and one for receiving, and
 * returns the largest single entry. The two are never summed for a tile: 40 cycles of sends and 30
 * of receives count as 40.
 */
#include "zur-codegen/exchange/endpoint_work_lower_bound.hpp"

#include <algorithm>
#include <vector>

#include "zur-codegen/exchange/scheduling_problem.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::exchange {

std::uint32_t endpoint_work_lower_bound(std::span<const PendingTransfer> transfers, std::uint16_t tile_count) {
  std::vector<std::uint64_t> send(tile_count, 0);
  std::vector<std::uint64_t> receive(tile_count, 0);
  const auto charge = [](std::vector<std::uint64_t>& work, std::uint16_t tile, std::uint64_t cycles) {
    ZUR_ASSERT(tile < work.size(), "transfer tile inside the tile count");
    work[tile] = zur_common::saturating_add(work[tile], cycles);
  };
  for (const PendingTransfer& t : transfers) {
    const std::uint64_t c = transfer_cycles(t);
    charge(send, t.source_tile, c);
    // The partner is charged the full cycles of the transfer, not a share of them.
    if (t.paired_partner) charge(send, *t.paired_partner, c);
    for (const TransferDestination& d : t.destinations) charge(receive, d.tile, c);
  }
  // Starting from 0 makes the bound 0 without tiles or transfers.
  std::uint64_t bound = 0;
  for (std::size_t tile = 0; tile < send.size(); ++tile) bound = std::max({bound, send[tile], receive[tile]});
  return zur_common::saturating_cast<std::uint32_t>(bound);
}

}  // namespace zur_codegen::exchange
