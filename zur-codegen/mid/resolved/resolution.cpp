/*
 * Turns a tiling description into the exact range of elements each partition holds, or into a
 * `LayoutError`. `Layout::resolve` first calls `padded_shape`, which validates the tiling, pads
 * the dimensions and proves that tiles and partitions match up; only then does it take the strides
 * and ask `shard_bounds` for the partitions of each cut dimension. The proof has a quick form,
 * `has_regular_tile_mapping`, and an exhaustive one, `check_tile_mapping`, which runs when the
 * quick one fails. Linear layouts leave early, after a check of their element count.
 */
#include "zur-codegen/mid/resolved/resolution.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "zur-codegen/mid/layout/layout.hpp"
#include "zur-common/checked.hpp"

namespace zur_codegen::mid::resolved {
namespace {

using layout::AxisTiling;
using layout::LayoutError;
using layout::Padding;
using layout::ShardBounds;
using layout::TensorAxis;
using zur_common::checked_mul;

constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

std::unexpected<LayoutError> fail(LayoutError error) { return std::unexpected(std::move(error)); }

// The dimension a TensorAxis names in a shape of rank `rank`.
std::expected<std::size_t, LayoutError> dimension_of(const TensorAxis& axis, std::size_t rank) {
  if (const auto* from_start = std::get_if<TensorAxis::FromStart>(&axis.value)) {
    if (from_start->index < rank) return from_start->index;
  } else if (const auto* from_end = std::get_if<TensorAxis::FromEnd>(&axis.value)) {
    // Counting from the end starts at 1: in rank 3, 1 names dimension 2 and 3 names dimension 0,
    // while 0 is out of range.
    if (from_end->index >= 1 && from_end->index <= rank) return rank - from_end->index;
  }
  return fail({LayoutError::AxisOutOfRange{axis, rank}});
}

// The exact test behind an irregular mapping: every combination of one
// partition per axis tiling must be held by exactly `replicas` tiles.
std::expected<void, LayoutError> check_tile_mapping(const layout::TensorTiling& tiling,
                                                    std::span<const std::uint32_t> strides) {
  // `padded_shape` has already matched the tile count to replicas times partitions, so this
  // product, and the table sized by it, cannot exceed the number of tiles.
  std::uint64_t combinations = 1;
  for (const AxisTiling& axis : tiling.axes) {
    auto next = checked_mul<std::uint64_t>(combinations, axis.partitions);
    if (!next) return fail({LayoutError::TileCountOverflow{}});
    combinations = *next;
  }
  std::vector<std::uint16_t> holders(combinations, 0);
  for (std::uint32_t tile = 0; tile < tiling.tile_count; ++tile) {
    // Builds a mixed-radix number from the tile's partition on each axis. With partitions 2 and 3
    // on strides 1 and 2, tile 5 holds partitions 1 and 2, giving 1 * 3 + 2 = 5.
    std::uint64_t combination = 0;
    for (std::size_t i = 0; i < tiling.axes.size(); ++i) {
      const std::uint32_t partitions = tiling.axes[i].partitions;
      combination = combination * partitions + (tile / strides[i]) % partitions;
    }
    // Refused before the 16-bit counter could wrap round and land on the wanted replica count by
    // accident.
    if (holders[combination] == std::numeric_limits<std::uint16_t>::max()) {
      return fail({LayoutError::TileCountOverflow{}});
    }
    ++holders[combination];
  }
  for (std::uint16_t count : holders) {
    if (count != tiling.replicas) return fail({LayoutError::InvalidTileMapping{}});
  }
  return {};
}

}  // namespace

// Proves the common mapping without visiting tiles: sorted by stride, each axis must step by the
// previous stride times the previous partitions. With 2 replicas and pairs (2, 4) and (8, 3), the
// expected stride runs 2, 8, 24. True settles the matter, whereas false only means that the exact
// test has to decide.
bool has_regular_tile_mapping(const layout::TensorTiling& tiling, std::span<const std::uint32_t> strides) {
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
    // A single partition is index 0 on every tile whatever the stride, so such axes have no say.
    if (tiling.axes[i].partitions >= 2) pairs[count++] = Pair{strides[i], tiling.axes[i].partitions};
  }
  if (count == 0) return true;
  std::sort(pairs, pairs + count);

  std::uint32_t expected = pairs[0].stride;
  // The pattern is even only if the smallest stride divides the replicas. With 3 replicas, stride
  // 2 and 2 partitions, the 6 tiles hold 0, 0, 1, 1, 0, 0: four against two.
  if (expected == 0 || tiling.replicas % expected != 0) return false;
  for (std::size_t i = 0; i < count; ++i) {
    if (pairs[i].stride != expected) return false;
    auto next = checked_mul(expected, pairs[i].partitions);
    if (!next) return false;
    expected = *next;
  }
  return true;
}

}  // namespace zur_codegen::mid::resolved

namespace zur_codegen::mid::layout {

using resolved::has_regular_tile_mapping;
using resolved::ResolvedAxis;
using resolved::ResolvedLayout;

// By default an axis steps by the replicas times the partitions of the axes listed before it, so
// the first axis varies fastest: 2 replicas with partitions 4 and 3 give strides 2 and 8. An
// explicit stride replaces the axis's own value but does not shift the defaults after it.
std::expected<std::vector<std::uint32_t>, LayoutError> TensorTiling::axis_strides() const {
  std::vector<std::uint32_t> strides;
  strides.reserve(axes.size());
  std::uint32_t running = replicas;
  for (const AxisTiling& axis : axes) {
    auto next = zur_common::checked_mul<std::uint32_t>(running, axis.partitions);
    if (!next) return resolved::fail({LayoutError::TileCountOverflow{}});
    const std::uint32_t stride = axis.tile_stride ? *axis.tile_stride : running;
    // `check_tile_mapping` divides by the stride.
    if (stride == 0) return resolved::fail({LayoutError::EmptyAxisTiling{}});
    strides.push_back(stride);
    running = *next;
  }
  return strides;
}

// Works within one padding group at a time: a group has its own run of partitions and its own
// padding, and the result is then shifted to the group's place in the whole dimension.
std::expected<ShardBounds, LayoutError> AxisTiling::shard_bounds(std::uint32_t padded_extent,
                                                                 std::uint32_t logical_extent, std::uint16_t partition,
                                                                 std::uint64_t dimension) const {
  const std::uint32_t groups = padding_groups;
  if (groups == 0 || partition >= partitions || partitions % groups != 0 || padded_extent % groups != 0 ||
      logical_extent % groups != 0) {
    return resolved::fail({LayoutError::InvalidPaddingGroups{padding_groups, partitions, logical_extent}});
  }
  const std::uint64_t per_group = partitions / groups;
  const std::uint64_t padded_group = padded_extent / groups;
  const std::uint64_t logical_group = logical_extent / groups;
  const std::uint64_t group = partition / per_group;
  const std::uint64_t index = partition % per_group;
  if (block_size == 0 || padded_group % block_size != 0) {
    return resolved::fail(
        {LayoutError::IndivisibleAxis{dimension, static_cast<std::uint32_t>(padded_group), block_size}});
  }

  // Blocks are dealt out as evenly as possible; the first `extra` partitions take one more.
  const std::uint64_t blocks = padded_group / block_size;
  // Five blocks over 3 partitions give base 1 and extra 2: the partitions start at blocks 0, 2 and
  // 4 and hold 2, 2 and 1.
  const std::uint64_t base = blocks / per_group;
  const std::uint64_t extra = blocks % per_group;
  const std::uint64_t first_block = base * index + std::min(index, extra);
  const std::uint64_t held_blocks = base + (index < extra ? 1 : 0);
  const std::uint64_t offset = first_block * block_size;
  const std::uint64_t length = held_blocks * block_size;

  // Shard padding enlarges only the storage end: a length of 6 with multiple 4 occupies 8, while
  // the next shard still starts 6 further on.
  std::uint64_t physical = length;
  if (shard_padding_multiple == 0 || length % shard_padding_multiple != 0) {
    if (padding == Padding::Reject || shard_padding_multiple == 0) {
      return resolved::fail({LayoutError::IndivisibleShard{static_cast<std::uint32_t>(length), shard_padding_multiple}});
    }
    physical = zur_common::div_ceil<std::uint64_t>(length, shard_padding_multiple) * shard_padding_multiple;
  }

  // All arithmetic is in 64 bits; every intermediate is at most one of these results.
  const std::uint64_t group_start = group * logical_group;
  const std::uint64_t start = group_start + offset;
  // A shard wholly inside the padding comes out empty instead of ending before its start: logical
  // group 5, offset 6 and length 2 give min 5, then max 6.
  const std::uint64_t logical_end = group_start + std::max(offset, std::min(logical_group, offset + length));
  const std::uint64_t physical_end = start + physical;
  if (start > resolved::kMaxU32 || logical_end > resolved::kMaxU32 || physical_end > resolved::kMaxU32) {
    return resolved::fail({LayoutError::ExtentOverflow{dimension}});
  }
  return ShardBounds{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(logical_end),
                     static_cast<std::uint32_t>(physical_end)};
}

std::expected<std::vector<std::uint32_t>, LayoutError> Layout::padded_shape(const graph::TensorShape& shape) const {
  if (tiling.tile_count == 0 || tiling.replicas == 0) return resolved::fail({LayoutError::EmptyTileGroup{}});
  const std::size_t rank = shape.rank();

  if (tiling.is_linear()) {
    // Linear layouts deal out whole blocks without padding, at least one per tile: 96 elements in
    // blocks of 8 serve up to 12 tiles.
    const std::uint64_t block = tiling.axes.front().block_size;
    std::optional<std::uint64_t> elements = 1;
    for (std::uint32_t d : shape.dims) {
      if (elements) elements = zur_common::checked_mul<std::uint64_t>(*elements, d);
    }
    // An element count beyond 64 bits cannot be dealt out either.
    if (rank == 0 || block == 0 || !elements || *elements / block < tiling.tile_count || *elements % block != 0) {
      return resolved::fail({LayoutError::EmptyAxisTiling{}});
    }
    return shape.dims;
  }

  std::vector<std::uint32_t> padded = shape.dims;
  std::vector<bool> tiled(rank, false);
  std::uint32_t implied = tiling.replicas;
  for (const AxisTiling& axis : tiling.axes) {
    if (axis.partitions == 0 || axis.padding_groups == 0 || axis.block_size == 0 || axis.padding_multiple == 0 ||
        axis.shard_padding_multiple == 0) {
      return resolved::fail({LayoutError::EmptyAxisTiling{}});
    }
    auto next = zur_common::checked_mul<std::uint32_t>(implied, axis.partitions);
    if (!next) return resolved::fail({LayoutError::TileCountOverflow{}});
    implied = *next;
    auto dimension = resolved::dimension_of(axis.axis, rank);
    if (!dimension) return std::unexpected(std::move(dimension.error()));
    const std::size_t j = *dimension;
    // Compared after resolving, so a dimension named once from the start and once from the end is
    // caught too.
    if (tiled[j]) return resolved::fail({LayoutError::DuplicateAxis{j}});
    tiled[j] = true;

    const std::uint32_t extent = padded[j];
    const std::uint32_t groups = axis.padding_groups;
    if (axis.partitions % groups != 0 || extent % groups != 0) {
      return resolved::fail({LayoutError::InvalidPaddingGroups{axis.padding_groups, axis.partitions, extent}});
    }
    std::uint32_t group = extent / groups;
    // Each group is padded by itself: extent 10 in 2 groups with multiple 4 goes from 5 to 8 per
    // group, 16 in all.
    if (group % axis.padding_multiple != 0) {
      if (axis.padding == Padding::Reject) {
        return resolved::fail({LayoutError::IndivisibleAxis{j, group, axis.padding_multiple}});
      }
      const std::uint64_t rounded =
          zur_common::div_ceil<std::uint64_t>(group, axis.padding_multiple) * axis.padding_multiple;
      // The first test bounds `rounded`, which keeps the product in the second within 64 bits.
      if (rounded > resolved::kMaxU32 || rounded * groups > resolved::kMaxU32) {
        return resolved::fail({LayoutError::ExtentOverflow{j}});
      }
      group = static_cast<std::uint32_t>(rounded);
      padded[j] = static_cast<std::uint32_t>(rounded * groups);
    }
    if (group % axis.block_size != 0) {
      return resolved::fail({LayoutError::IndivisibleAxis{j, group, axis.block_size}});
    }
  }
  if (tiling.tile_count != implied) {
    return resolved::fail({LayoutError::TileCountMismatch{tiling.tile_count, implied}});
  }

  auto strides = tiling.axis_strides();
  if (!strides) return std::unexpected(std::move(strides.error()));
  if (has_regular_tile_mapping(tiling, *strides)) return padded;
  if (auto mapped = resolved::check_tile_mapping(tiling, *strides); !mapped) {
    return std::unexpected(std::move(mapped.error()));
  }
  return padded;
}

std::expected<ResolvedLayout, LayoutError> Layout::resolve(const graph::TensorShape& shape) const {
  auto padded = padded_shape(shape);
  if (!padded) return std::unexpected(std::move(padded.error()));
  ResolvedLayout out;
  out.shape = shape.dims;
  out.tile_count = tiling.tile_count;
  out.replicas = tiling.replicas;
  if (tiling.is_linear()) {
    out.padded = std::move(*padded);
    out.linear_block = tiling.axes.front().block_size;
    return out;
  }

  auto strides = tiling.axis_strides();
  if (!strides) return std::unexpected(std::move(strides.error()));
  const std::size_t rank = shape.rank();
  // The first axis tiling naming each dimension (padded_shape has refused duplicates).
  constexpr std::size_t kUncut = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> cut_by(rank, kUncut);
  for (std::size_t k = 0; k < tiling.axes.size(); ++k) {
    auto dimension = resolved::dimension_of(tiling.axes[k].axis, rank);
    if (dimension && cut_by[*dimension] == kUncut) cut_by[*dimension] = k;
  }

  out.axes.reserve(rank);
  for (std::size_t j = 0; j < rank; ++j) {
    if (j == 65536) return resolved::fail({LayoutError::ExtentOverflow{65536}});
    const auto axis_index = static_cast<std::uint16_t>(j);
    ResolvedAxis axis;
    if (cut_by[j] == kUncut) {
      // An uncut dimension is one shard held by each tile; it was never padded, so both ends are
      // equal.
      axis.extents.push_back({axis_index, 0, shape.dims[j], (*padded)[j]});
      axis.stride = 1;
    } else {
      const AxisTiling& cut = tiling.axes[cut_by[j]];
      axis.extents.reserve(cut.partitions);
      for (std::uint32_t p = 0; p < cut.partitions; ++p) {
        auto bounds = cut.shard_bounds((*padded)[j], shape.dims[j], static_cast<std::uint16_t>(p), j);
        if (!bounds) return std::unexpected(std::move(bounds.error()));
        axis.extents.push_back({axis_index, bounds->start, bounds->logical_end, bounds->physical_end});
      }
      axis.stride = (*strides)[cut_by[j]];
    }
    out.axes.push_back(std::move(axis));
  }
  // Moved last because the loop above still reads the padded extents.
  out.padded = std::move(*padded);
  return out;
}

}  // namespace zur_codegen::mid::layout
