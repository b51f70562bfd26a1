// How one dimension is cut into partitions: it is first divided into equal
// padding groups, each padded and partitioned on its own; elements go to the
// partitions in whole blocks, the first partitions of a group taking one block
// more; shard lengths may be padded to a multiple as well.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>

#include "zur-codegen/mid/layout/layout_error.hpp"
#include "zur-codegen/mid/layout/tensor_axis.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::mid::layout {

class Hasher;

// What happens when an extent is not a multiple of a required size.
enum class Padding : std::uint8_t { Reject, Zero };

// One partition's range along its dimension: the logical elements are
// [start, logical_end); start + the physical length is physical_end.
struct ShardBounds {
  std::uint32_t start = 0;
  std::uint32_t logical_end = 0;
  std::uint32_t physical_end = 0;
  friend bool operator==(const ShardBounds&, const ShardBounds&) = default;
};

struct AxisTiling {
  TensorAxis axis;
  std::uint16_t partitions = 1;
  // Must divide both `partitions` and the dimension's extent.
  std::uint16_t padding_groups = 1;
  std::uint32_t block_size = 1;
  // Each group's extent must be, or is padded to, a multiple of this.
  std::uint32_t padding_multiple = 1;
  // Each shard's physical length must be, or is padded to, a multiple of this.
  std::uint32_t shard_padding_multiple = 1;
  Padding padding = Padding::Reject;
  // Step in tile numbers between consecutive partitions; absent means the implied stride.
  std::optional<std::uint16_t> tile_stride;

  // The range partition `partition` holds of a dimension with padded extent
  // `padded_extent` and logical extent `logical_extent`. `dimension` is the
  // dimension being resolved, named by the errors that carry an axis.
  std::expected<ShardBounds, LayoutError> shard_bounds(std::uint32_t padded_extent, std::uint32_t logical_extent,
                                                       std::uint16_t partition, std::uint64_t dimension) const;

  friend bool operator==(const AxisTiling&, const AxisTiling&) = default;
};

// The tiling every ready-made and catalogue layout uses: `axis` cut into
// `partitions` of whole `block`s, one padding group, a padding multiple equal
// to the block and no shard padding.
AxisTiling plain_axis_tiling(TensorAxis axis, std::uint16_t partitions, std::uint32_t block, Padding padding,
                             std::optional<std::uint16_t> tile_stride);

void write_debug(zur_common::DebugWriter& w, Padding padding);
void write_debug(zur_common::DebugWriter& w, const AxisTiling& tiling);
void hash_append(Hasher& h, const AxisTiling& tiling);

}  // namespace zur_codegen::mid::layout

template <>
struct std::hash<zur_codegen::mid::layout::AxisTiling> {
  std::size_t operator()(const zur_codegen::mid::layout::AxisTiling& tiling) const noexcept;
};
