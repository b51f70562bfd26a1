/*
 * Turns a tile's optional base, a shard plus an offset, into one absolute address per repeat
 * iteration. Each iteration's block is looked up in the placement and the offset is added with an
 * overflow check. The first failure ends the walk, so no partial list is returned.
 */
#include "zur-codegen/exchange/outgoing_iteration_bases.hpp"

#include "zur-common/checked.hpp"

namespace zur_codegen::exchange {

std::expected<std::vector<std::uint32_t>, ExchangeLoweringError> outgoing_iteration_bases(
    const std::optional<OutgoingBase>& base, const place::Placement& placement, const RepeatInputs& repeat_inputs) {
  if (!base) return std::vector<std::uint32_t>{};
  const auto& [shard, offset] = *base;
  const auto iterations = repeat_inputs.find(shard);
  // Without iterations the row would keep relative addresses that no
  // iteration resolves.
  if (iterations == repeat_inputs.end() || iterations->second.empty()) {
    return std::unexpected(ExchangeLoweringError::invariant("outgoing base shard has no repeat iterations"));
  }
  std::vector<std::uint32_t> bases;
  bases.reserve(iterations->second.size());
  for (const low::graph::BlockValueId block : iterations->second) {
    const auto placed = placement.addresses.find(block);
    if (placed == placement.addresses.end()) return std::unexpected(ExchangeLoweringError::unplaced_shard());
    const auto address = zur_common::checked_add(placed->second, offset);
    if (!address) return std::unexpected(ExchangeLoweringError::overflow());
    // Entries follow the order of the shard's iteration list, so entry i belongs to its i-th
    // block.
    bases.push_back(*address);
  }
  return bases;
}

}  // namespace zur_codegen::exchange
