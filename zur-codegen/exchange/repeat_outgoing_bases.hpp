// Chooses, for the sends of each tile, the shard and offset that the tile's
// outgoing base follows across structured-repeat iterations: the pattern of
// per-iteration address change that carries more send weight than the sends
// whose addresses never change. Sends that follow the chosen pattern then
// need no per-iteration patch.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zur-codegen/exchange/pending_transfer.hpp"
#include "zur-codegen/exchange/physical_exchange_phase.hpp"
#include "zur-codegen/place/placement.hpp"

namespace zur_codegen::exchange {

// One send of a tile and what following its pattern saves.
struct SenderGroupEntry {
  // Never null; lives as long as the call.
  const PendingTransfer* transfer = nullptr;
  std::uint64_t weight = 0;
};

// One result per group, in group order: the winning pattern's representative
// as (its source shard, its first source address minus the shard's placed
// address); none when no pattern outweighs the unchanging sends, when a
// paired group's representative is not 8-byte aligned, when no
// representative reads at or below every other send in every iteration, or
// when the representative's shard is unplaced or placed above its address.
std::vector<std::optional<OutgoingBase>> repeat_outgoing_bases(std::span<const std::vector<SenderGroupEntry>> groups,
                                                               const place::Placement& placement);

}  // namespace zur_codegen::exchange
