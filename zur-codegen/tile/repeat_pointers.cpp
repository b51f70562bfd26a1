/*
 * Looks up where the blocks of an iterated binding were placed, takes a stride from the first two
 * and then tests the whole series against it. The helpers handle one binding, while the public
 * function walks the run's bindings in order, so a binding's index doubles as its pointer number.
 * The first failure ends the walk and the pointers gathered so far are dropped.
 */
#include "zur-codegen/tile/repeat_pointers.hpp"

#include <optional>

#include "zur-common/checked.hpp"

namespace zur_codegen::tile {
namespace {

using low::graph::BlockValueId;
using Placed = std::map<BlockValueId, std::uint32_t>;

std::optional<std::uint32_t> placed_address(const Placed& placed, BlockValueId shard) {
  const auto it = placed.find(shard);
  if (it == placed.end()) return std::nullopt;
  return it->second;
}

// The pointer (base, stride) that reaches every block of `binding` in order.
std::expected<std::pair<std::uint32_t, std::uint32_t>, TileLoweringError> binding_pointer(
    const low::graph::RepeatIterated& binding, const Placed& placed) {
  const auto& blocks = binding.blocks;
  if (blocks.empty()) return std::unexpected(TileLoweringError::invalid_repeat());
  const auto first = placed_address(placed, blocks.front());
  if (!first) return std::unexpected(TileLoweringError::invalid_repeat());
  std::uint32_t stride = binding.stride;
  if (blocks.size() >= 2) {
    const auto second = placed_address(placed, blocks[1]);
    // Tested before the subtraction, whose unsigned result would wrap for a descending pair. Equal
    // addresses pass and give stride 0.
    if (!second || *second < *first) return std::unexpected(TileLoweringError::invalid_repeat());
    stride = *second - *first;
  }
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    // Computed in 64 bits so that the range check sees the true sum. Blocks at 100, 108 and 116
    // give stride 8, and k = 2 yields 116; a third block at 120 would be refused.
    const auto expected = zur_common::checked_cast<std::uint32_t>(*first + std::uint64_t{k} * stride);
    if (!expected) return std::unexpected(TileLoweringError::overflow());
    // An unplaced block yields an empty optional, which differs from the computed address, so it
    // is refused here too.
    if (placed_address(placed, blocks[k]) != expected) return std::unexpected(TileLoweringError::invalid_repeat());
  }
  return std::pair{*first, stride};
}

}  // namespace

std::expected<RepeatPointers, TileLoweringError> repeat_pointers(const low::RepeatRun& run, const Placed& placed) {
  RepeatPointers result;
  result.pointers.reserve(run.iterated.size());
  for (std::size_t i = 0; i < run.iterated.size(); ++i) {
    const low::graph::RepeatIterated& binding = run.iterated[i];
    auto pointer = binding_pointer(binding, placed);
    if (!pointer) return std::unexpected(pointer.error());
    // Pointer numbers are 16 bits wide in the code.
    if (i > 0xFFFF) return std::unexpected(TileLoweringError::overflow());
    if (pointer->second % 4 != 0) return std::unexpected(TileLoweringError::invalid_repeat());
    // If two bindings share an argument, the later pointer takes over its address, while both
    // pointers stay in the list.
    result.addresses.insert_or_assign(binding.argument, TileAddress::relative(static_cast<std::uint16_t>(i), 0));
    result.pointers.push_back(*pointer);
  }
  return result;
}

}  // namespace zur_codegen::tile
