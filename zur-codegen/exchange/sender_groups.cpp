/*
 * Sorts transfers into buckets by source tile in one pass, which keeps transfer order inside each
 * bucket. Tiles that send nothing keep an empty list, so the result can be indexed by tile.
 */
#include "zur-codegen/exchange/sender_groups.hpp"

#include "zur-common/error.hpp"

namespace zur_codegen::exchange {

std::vector<std::vector<SenderGroupEntry>> sender_groups(std::span<const PendingTransfer> transfers,
                                                         std::span<const std::uint64_t> weights,
                                                         std::uint16_t tile_count) {
  ZUR_ASSERT(weights.size() == transfers.size(), "one group weight per transfer");
  std::vector<std::vector<SenderGroupEntry>> groups(tile_count);
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    ZUR_ASSERT(transfers[i].source_tile < tile_count, "source tile inside the phase");
    // Stores the element's address, not a copy, so reallocating the caller's list would leave the
    // entry dangling.
    groups[transfers[i].source_tile].push_back(SenderGroupEntry{&transfers[i], weights[i]});
  }
  return groups;
}

}  // namespace zur_codegen::exchange
