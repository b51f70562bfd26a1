/*
 * Computes which stretch of a dimension one partition holds, and gives tilings their debug text
 * and hash. The bounds calculation narrows step by step: extents are split into groups, a group
 * into blocks, blocks into a partition's share, and that share is then clipped to the logical data
 * and padded to the shard multiple. Each stage relies on the divisibility checks before it, and a
 * failed check returns a layout error instead of bounds.
 */
#include "zur-codegen/mid/layout/axis_tiling.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "zur-codegen/mid/layout/hasher.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/debug.hpp"

namespace zur_codegen::mid::layout {
namespace {

constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

std::unexpected<LayoutError> fail(LayoutError error) { return std::unexpected(std::move(error)); }

}  // namespace

// With a shard multiple of 1 the remainder test in `shard_bounds` always passes, so a shard's
// physical length is exactly the blocks it holds.
AxisTiling plain_axis_tiling(TensorAxis axis, std::uint16_t partitions, std::uint32_t block, Padding padding,
                             std::optional<std::uint16_t> tile_stride) {
  return AxisTiling{.axis = axis,
                    .partitions = partitions,
                    .padding_groups = 1,
                    .block_size = block,
                    .padding_multiple = block,
                    .shard_padding_multiple = 1,
                    .padding = padding,
                    .tile_stride = tile_stride};
}

std::expected<ShardBounds, LayoutError> AxisTiling::shard_bounds(std::uint32_t padded_extent,
                                                                 std::uint32_t logical_extent, std::uint16_t partition,
                                                                 std::uint64_t dimension) const {
  const std::uint32_t groups = padding_groups;
  // The zero test must come first, since the remainders divide by `groups`. Passing `partition >=
  // partitions` also proves there is at least one partition, so `per_group` below is at least 1.
  if (groups == 0 || partition >= partitions || partitions % groups != 0 || padded_extent % groups != 0 ||
      logical_extent % groups != 0) {
    return fail({LayoutError::InvalidPaddingGroups{padding_groups, partitions, logical_extent}});
  }
  const std::uint64_t per_group = partitions / groups;
  const std::uint64_t padded_group = padded_extent / groups;
  const std::uint64_t logical_group = logical_extent / groups;
  const std::uint64_t group = partition / per_group;
  const std::uint64_t index = partition % per_group;
  // The caller passes an extent that is already padded: a remainder is an error here even under
  // `Padding::Zero`, and `padding_multiple` is not consulted.
  if (block_size == 0 || padded_group % block_size != 0) {
    return fail(
        {LayoutError::IndivisibleAxis{dimension, static_cast<std::uint32_t>(padded_group), block_size}});
  }

  // Blocks are dealt out as evenly as possible; the first `extra` partitions take one more.
  const std::uint64_t blocks = padded_group / block_size;
  const std::uint64_t base = blocks / per_group;
  const std::uint64_t extra = blocks % per_group;
  // Each earlier partition that took an extra block shifts this one by one. For 40 padded
  // elements, blocks of 4 and 4 partitions, there are 10 blocks, base 2 and extra 2: the
  // partitions hold 3, 3, 2 and 2 blocks and start at blocks 0, 3, 6 and 8.
  const std::uint64_t first_block = base * index + std::min(index, extra);
  const std::uint64_t held_blocks = base + (index < extra ? 1 : 0);
  const std::uint64_t offset = first_block * block_size;
  const std::uint64_t length = held_blocks * block_size;

  std::uint64_t physical = length;
  // Zero is tested before it is used as a divisor. A length of 12 with a multiple of 8 becomes 16
  // when padding is allowed, while an empty shard stays at 0.
  if (shard_padding_multiple == 0 || length % shard_padding_multiple != 0) {
    if (padding == Padding::Reject || shard_padding_multiple == 0) {
      return fail({LayoutError::IndivisibleShard{static_cast<std::uint32_t>(length), shard_padding_multiple}});
    }
    physical = zur_common::div_ceil<std::uint64_t>(length, shard_padding_multiple) * shard_padding_multiple;
  }

  // All arithmetic is in 64 bits; every intermediate is at most one of these results.
  const std::uint64_t group_start = group * logical_group;
  // Groups are placed by logical size: with 10 logical and 12 padded elements per group, group 1
  // starts at 10, not 12.
  const std::uint64_t start = group_start + offset;
  // The inner minimum cuts off padding and the outer maximum keeps the range from ending before it
  // starts. A shard at offset 32 of length 8 ends at 37 when the group has 37 logical elements,
  // but at 32, empty, when it has 30.
  const std::uint64_t logical_end = group_start + std::max(offset, std::min(logical_group, offset + length));
  const std::uint64_t physical_end = start + physical;
  // The casts below would silently wrap larger values, so they are refused first.
  if (start > kMaxU32 || logical_end > kMaxU32 || physical_end > kMaxU32) {
    return fail({LayoutError::ExtentOverflow{dimension}});
  }
  return ShardBounds{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(logical_end),
                     static_cast<std::uint32_t>(physical_end)};
}


void write_debug(zur_common::DebugWriter& w, Padding padding) { w.unit(padding == Padding::Reject ? "Reject" : "Zero"); }

void write_debug(zur_common::DebugWriter& w, const AxisTiling& tiling) {
  w.record("AxisTiling")
      .field("axis", tiling.axis)
      .field("partitions", tiling.partitions)
      .field("padding_groups", tiling.padding_groups)
      .field("block_size", tiling.block_size)
      .field("padding_multiple", tiling.padding_multiple)
      .field("shard_padding_multiple", tiling.shard_padding_multiple)
      .field("padding", tiling.padding)
      .field("tile_stride", tiling.tile_stride)
      .finish();
}

void hash_append(Hasher& h, const AxisTiling& tiling) {
  hash_append(h, tiling.axis);
  h.word(tiling.partitions);
  h.word(tiling.padding_groups);
  h.word(tiling.block_size);
  h.word(tiling.padding_multiple);
  h.word(tiling.shard_padding_multiple);
  h.word(static_cast<std::uint8_t>(tiling.padding));
  // Presence is hashed as its own word, so an absent stride and a stride of 0 feed different
  // sequences.
  h.word(tiling.tile_stride.has_value());
  if (tiling.tile_stride) h.word(*tiling.tile_stride);
}

}  // namespace zur_codegen::mid::layout

std::size_t std::hash<zur_codegen::mid::layout::AxisTiling>::operator()(
    const zur_codegen::mid::layout::AxisTiling& tiling) const noexcept {
  return zur_codegen::mid::layout::hash_of(tiling);
}
