/*
 * Groups each tile's sends by how their source address moves from one iteration to the next, and
 * sums the weight behind each movement. Sends that never move are summed apart and set the weight
 * to beat. The heaviest movement that passes the alignment and lowest-address checks wins, and its
 * representative is turned into a shard and an offset. Groups are handled independently of each
 * other.
 */
#include "zur-codegen/exchange/repeat_outgoing_bases.hpp"

#include <algorithm>
#include <map>

#include "zur-common/checked.hpp"

namespace zur_codegen::exchange {
namespace {

using Deltas = std::vector<std::uint32_t>;

// Source address i, or the first one past the transfer's last iteration.
std::uint32_t address_at(const PendingTransfer& transfer, std::size_t i) {
  // Needs at least one source address. A send with a single address therefore counts as unmoving.
  return i < transfer.source_addresses.size() ? transfer.source_addresses[i] : transfer.source_addresses.front();
}

struct Pattern {
  std::uint64_t weight = 0;
  const PendingTransfer* representative = nullptr;
};

// The representative that every send of the group reads at or above.
bool lowest_everywhere(const PendingTransfer& representative, const std::vector<SenderGroupEntry>& group,
                       std::size_t iterations) {
  for (std::size_t i = 0; i < iterations; ++i) {
    const std::uint32_t own = address_at(representative, i);
    for (const SenderGroupEntry& entry : group) {
      if (own > address_at(*entry.transfer, i)) return false;
    }
  }
  return true;
}

std::optional<OutgoingBase> group_base(const std::vector<SenderGroupEntry>& group, const place::Placement& placement) {
  // The longest send sets the iteration count, so all delta lists of the group have equal length
  // and can be compared as map keys.
  std::size_t iterations = 1;
  for (const SenderGroupEntry& entry : group) {
    iterations = std::max(iterations, entry.transfer->source_addresses.size());
  }

  std::uint64_t stationary = 0;
  std::map<Deltas, Pattern> patterns;
  for (const SenderGroupEntry& entry : group) {
    const PendingTransfer& transfer = *entry.transfer;
    Deltas deltas(iterations);
    // Addresses 0x100 and 0x140 over three iterations give 0, 0x40, 0. A falling address wraps as
    // unsigned, which still yields the same key for the same movement.
    for (std::size_t i = 0; i < iterations; ++i) deltas[i] = address_at(transfer, i) - address_at(transfer, 0);
    if (std::ranges::all_of(deltas, [](std::uint32_t d) { return d == 0; })) {
      stationary = zur_common::saturating_add(stationary, entry.weight);
      continue;
    }
    Pattern& pattern = patterns[deltas];
    pattern.weight = zur_common::saturating_add(pattern.weight, entry.weight);
    // The lowest starting address represents the pattern; on a tie the send seen first stays.
    if (pattern.representative == nullptr ||
        transfer.source_addresses.front() < pattern.representative->source_addresses.front()) {
      pattern.representative = &transfer;
    }
  }

  const bool paired = std::ranges::any_of(
      group, [](const SenderGroupEntry& entry) { return entry.transfer->width == ExchangeItemWidth::Paired64; });
  const Pattern* winner = nullptr;
  for (const auto& [deltas, pattern] : patterns) {
    const std::uint32_t first = pattern.representative->source_addresses.front();
    // Equal weight is not enough: a pattern must strictly outweigh the unmoving sends.
    if (pattern.weight <= stationary) continue;
    if (paired && first % 8 != 0) continue;
    // The test covers the whole group, including unmoving sends and those of other patterns.
    if (!lowest_everywhere(*pattern.representative, group, iterations)) continue;
    // Ties go to the smaller address, then to the later pattern.
    if (winner == nullptr || pattern.weight > winner->weight ||
        (pattern.weight == winner->weight && first <= winner->representative->source_addresses.front())) {
      winner = &pattern;
    }
  }
  if (winner == nullptr) return std::nullopt;

  const PendingTransfer& representative = *winner->representative;
  const auto placed = placement.addresses.find(low::graph::BlockValueId{representative.source_shard});
  // Also keeps the unsigned subtraction below from wrapping.
  if (placed == placement.addresses.end() || representative.source_addresses.front() < placed->second) {
    return std::nullopt;
  }
  return OutgoingBase{low::graph::BlockValueId{representative.source_shard},
                      representative.source_addresses.front() - placed->second};
}

}  // namespace

std::vector<std::optional<OutgoingBase>> repeat_outgoing_bases(std::span<const std::vector<SenderGroupEntry>> groups,
                                                               const place::Placement& placement) {
  std::vector<std::optional<OutgoingBase>> bases;
  bases.reserve(groups.size());
  for (const std::vector<SenderGroupEntry>& group : groups) bases.push_back(group_base(group, placement));
  return bases;
}

}  // namespace zur_codegen::exchange
