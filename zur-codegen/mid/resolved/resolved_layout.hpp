// A layout resolved against a concrete shape (built by Layout::resolve): per
// dimension, the extents of its partitions and the tile stride, from which
// every tile's shard follows. Tile t holds, along each dimension, extent
// (t / stride) mod (number of extents). A linear tiling keeps only its block
// size and deals the row-major elements out to the tiles in blocks.
// The per-tile queries allocate nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "zur-codegen/mid/layout/layout_error.hpp"
#include "zur-codegen/mid/layout/shard_extent.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::mid::resolved {

// One tile's shard (or, for a linear tiling, one row piece of it).
using TileExtents = std::pair<std::uint16_t, std::vector<layout::ShardExtent>>;

struct ResolvedAxis {
  // One per partition, in partition order; exactly one for an uncut dimension.
  std::vector<layout::ShardExtent> extents;
  // The tile stride of the dimension's axis tiling; 1 for an uncut dimension.
  std::uint32_t stride = 1;

  // The extent tile `tile` holds along this dimension.
  const layout::ShardExtent& tile_extent(std::uint32_t tile) const {
    return extents[(tile / stride) % extents.size()];
  }

  // Queries over the physical lengths (physical_end - start) of the extents.
  std::uint32_t maximum_extent() const;  // 0 without extents
  std::uint32_t minimum_extent() const;  // 0 without extents
  // Every length is a multiple of n (for n = 0: is 0); true without extents.
  bool extents_are_multiple_of(std::uint32_t n) const;
  // Every length but the last is a multiple of n (for n = 0: is 0); true for fewer than two extents.
  bool complete_panels_except_tail(std::uint32_t n) const;

  friend bool operator==(const ResolvedAxis&, const ResolvedAxis&) = default;
};

struct ResolvedLayout {
  std::vector<std::uint32_t> padded;
  std::vector<std::uint32_t> shape;
  // One per dimension, in dimension order; empty for a linear tiling.
  std::vector<ResolvedAxis> axes;
  // The block size of a linear tiling; absent otherwise.
  std::optional<std::uint32_t> linear_block;
  std::uint16_t tile_count = 0;
  std::uint16_t replicas = 0;

  bool is_linear() const { return linear_block.has_value(); }

  // For each tile in order, the extents it holds (replica tiles get equal
  // lists). A linear tiling gives one entry per row piece a tile holds, with
  // one-element extents on the leading dimensions.
  std::expected<std::vector<TileExtents>, layout::LayoutError> shard_extents() const;

  // Physical elements of one tile, padding included; 0 beyond the tile count.
  // Saturates at 2^64 - 1.
  std::uint64_t tile_elements(std::uint16_t tile) const;
  // The largest tile_elements of any tile, saturating at 2^64 - 1.
  std::uint64_t maximum_tile_elements() const;

  friend bool operator==(const ResolvedLayout&, const ResolvedLayout&) = default;
};

void write_debug(zur_common::DebugWriter& w, const ResolvedAxis& axis);
void write_debug(zur_common::DebugWriter& w, const ResolvedLayout& layout);

}  // namespace zur_codegen::mid::resolved
