/*
 * Decides whether a tiling gives each shard to exactly `replicas` tiles. One function recognises
 * the common nested stride pattern by arithmetic alone, the other counts the holders of each shard
 * tile by tile.
 */
#include "zur-codegen/mid/layout/tile_mapping.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "zur-common/checked.hpp"

namespace zur_codegen::mid::layout {

using zur_common::checked_mul;

// A false result does not mean the mapping is invalid. With 2 replicas, 4 partitions at stride 1
// and 2 at stride 8 leave a gap after stride 4, yet over 16 tiles each shard has two holders. The
// tile count itself is not examined here.
bool has_regular_tile_mapping(const TensorTiling& tiling, std::span<const std::uint32_t> strides) {
  struct Pair {
    std::uint32_t stride;
    std::uint32_t partitions;
    auto operator<=>(const Pair&) const = default;
  };
  // Tilings have a handful of axis tilings; keep the common case off the heap.
  constexpr std::size_t kInline = 16;
  std::array<Pair, kInline> inline_pairs{};
  std::vector<Pair> heap_pairs;
  const std::size_t paired = std::min(tiling.axes.size(), strides.size());
  Pair* pairs = inline_pairs.data();
  if (paired > kInline) {
    heap_pairs.resize(paired);
    pairs = heap_pairs.data();
  }
  std::size_t count = 0;
  for (std::size_t i = 0; i < paired; ++i) {
    // An axis with a single partition always has index 0, so its stride cannot matter.
    if (tiling.axes[i].partitions >= 2) pairs[count++] = Pair{strides[i], tiling.axes[i].partitions};
  }
  if (count == 0) return true;
  std::sort(pairs, pairs + count);

  std::uint32_t expected = pairs[0].stride;
  // The zero test must come before the modulo.
  if (expected == 0 || tiling.replicas % expected != 0) return false;
  for (std::size_t i = 0; i < count; ++i) {
    // Sorted by stride, each axis must start where the previous one's cycle ends: strides 2 and 6
    // fit partitions 3 and 4.
    if (pairs[i].stride != expected) return false;
    auto next = checked_mul(expected, pairs[i].partitions);
    if (!next) return false;
    expected = *next;
  }
  return true;
}

// Needs one nonzero stride per axis tiling, as axis_strides returns, and nonzero partitions, since
// both are used as divisors.
std::expected<void, LayoutError> check_tile_mapping(const TensorTiling& tiling,
                                                    std::span<const std::uint32_t> strides) {
  std::uint64_t combinations = 1;
  for (const AxisTiling& axis : tiling.axes) {
    auto next = checked_mul<std::uint64_t>(combinations, axis.partitions);
    if (!next) return std::unexpected(LayoutError{LayoutError::TileCountOverflow{}});
    combinations = *next;
  }
  std::vector<std::uint16_t> holders(combinations, 0);
  for (std::uint32_t tile = 0; tile < tiling.tile_count; ++tile) {
    std::uint64_t combination = 0;
    for (std::size_t i = 0; i < tiling.axes.size(); ++i) {
      const std::uint32_t partitions = tiling.axes[i].partitions;
      // Packs the partition indices into one number, last axis fastest. For partitions 2 and 3
      // with strides 1 and 2, tile 5 has indices 1 and 2, giving 1 × 3 + 2 = 5.
      combination = combination * partitions + (tile / strides[i]) % partitions;
    }
    if (holders[combination] == std::numeric_limits<std::uint16_t>::max()) {
      return std::unexpected(LayoutError{LayoutError::TileCountOverflow{}});
    }
    ++holders[combination];
  }
  for (std::uint16_t count : holders) {
    // An exact match rejects shards held too often as well as those held by too few tiles or none.
    if (count != tiling.replicas) return std::unexpected(LayoutError{LayoutError::InvalidTileMapping{}});
  }
  return {};
}

}  // namespace zur_codegen::mid::layout
