/*
 * Checks a layout against a concrete shape and turns it into per-dimension shard extents and tile
 * strides. Validation sits in padded_shape; resolve runs it first and leans on its guarantees, and
 * shard_extents lists tiles from what resolve returns. Linear tilings leave both early by a short
 * path that deals out the whole element count instead of cutting dimensions. Failures come back as
 * LayoutError values, and the first one found ends the work.
 */
#include "zur-codegen/mid/layout/layout.hpp"

#include <limits>
#include <optional>
#include <utility>

#include "zur-codegen/mid/layout/hasher.hpp"
#include "zur-codegen/mid/layout/tile_mapping.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/debug.hpp"

namespace zur_codegen::mid::layout {
namespace {

using resolved::ResolvedAxis;
using resolved::ResolvedLayout;

// Held in 64 bits so that the range checks on padded extents compare without narrowing.
constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

std::unexpected<LayoutError> fail(LayoutError error) { return std::unexpected(std::move(error)); }

// The dimension a TensorAxis names in a shape of rank `rank`.
std::expected<std::size_t, LayoutError> dimension_of(const TensorAxis& axis, std::size_t rank) {
  if (const auto* from_start = std::get_if<TensorAxis::FromStart>(&axis.value)) {
    if (from_start->index < rank) return from_start->index;
  } else if (const auto* from_end = std::get_if<TensorAxis::FromEnd>(&axis.value)) {
    // Counting from the end is one-based: in rank 4, index 1 names dimension 3 and index 4 names
    // dimension 0. Index 0 would give the rank itself, one past the last dimension, so it is
    // refused.
    if (from_end->index >= 1 && from_end->index <= rank) return rank - from_end->index;
  }
  return fail({LayoutError::AxisOutOfRange{axis, rank}});
}

}  // namespace

std::expected<std::vector<std::uint32_t>, LayoutError> Layout::padded_shape(const graph::TensorShape& shape) const {
  // Tested ahead of the linear branch, which never multiplies replicas with partitions and would
  // let a zero tile count through its own check.
  if (tiling.tile_count == 0 || tiling.replicas == 0) return fail({LayoutError::EmptyTileGroup{}});
  const std::size_t rank = shape.rank();

  // A linear tiling must split the elements into whole blocks, with at least one block per tile: a
  // 4 × 96 shape has 384 elements, so block 64 gives 6 blocks and serves up to 6 tiles. The
  // zero-block test precedes the divisions.
  if (tiling.is_linear()) {
    const std::uint64_t block = tiling.axes.front().block_size;
    std::optional<std::uint64_t> elements = 1;
    for (std::uint32_t d : shape.dims) {
      if (elements) elements = zur_common::checked_mul<std::uint64_t>(*elements, d);
    }
    // An element count beyond 64 bits cannot be dealt out either.
    if (rank == 0 || block == 0 || !elements || *elements / block < tiling.tile_count || *elements % block != 0) {
      return fail({LayoutError::EmptyAxisTiling{}});
    }
    return shape.dims;
  }

  std::vector<std::uint32_t> padded = shape.dims;
  std::vector<bool> tiled(rank, false);
  // Multiplied by each axis's partitions to give the tile count the tiling needs: 2 replicas with
  // 4 and 8 partitions imply 64 tiles. The 32-bit total lets a product beyond 16 bits be reported
  // as a mismatch.
  std::uint32_t implied = tiling.replicas;
  for (const AxisTiling& axis : tiling.axes) {
    // These values serve as divisors below and in the shard computation, so zeros must be refused
    // first.
    if (axis.partitions == 0 || axis.padding_groups == 0 || axis.block_size == 0 || axis.padding_multiple == 0 ||
        axis.shard_padding_multiple == 0) {
      return fail({LayoutError::EmptyAxisTiling{}});
    }
    auto next = zur_common::checked_mul<std::uint32_t>(implied, axis.partitions);
    if (!next) return fail({LayoutError::TileCountOverflow{}});
    implied = *next;
    auto dimension = dimension_of(axis.axis, rank);
    if (!dimension) return std::unexpected(std::move(dimension.error()));
    const std::size_t j = *dimension;
    // With duplicates refused, the extent read next is still the unpadded one, and resolve can map
    // each dimension to a single axis tiling.
    if (tiled[j]) return fail({LayoutError::DuplicateAxis{j}});
    tiled[j] = true;

    const std::uint32_t extent = padded[j];
    const std::uint32_t groups = axis.padding_groups;
    if (axis.partitions % groups != 0 || extent % groups != 0) {
      return fail({LayoutError::InvalidPaddingGroups{axis.padding_groups, axis.partitions, extent}});
    }
    // Padding applies to each group separately: extent 96 in 2 groups gives 48 per group, which a
    // padding multiple of 32 rounds to 64, so the padded extent becomes 128.
    std::uint32_t group = extent / groups;
    if (group % axis.padding_multiple != 0) {
      if (axis.padding == Padding::Reject) {
        return fail({LayoutError::IndivisibleAxis{j, group, axis.padding_multiple}});
      }
      // Rounding is done in 64 bits because the result may pass the 32-bit limit. Checking the
      // rounded group first also keeps its product with the group count within 64 bits.
      const std::uint64_t rounded =
          zur_common::div_ceil<std::uint64_t>(group, axis.padding_multiple) * axis.padding_multiple;
      if (rounded > kMaxU32 || rounded * groups > kMaxU32) {
        return fail({LayoutError::ExtentOverflow{j}});
      }
      group = static_cast<std::uint32_t>(rounded);
      padded[j] = static_cast<std::uint32_t>(rounded * groups);
    }
    // Tested after padding, so a group of 48 rounded up to 64 is accepted with block size 64.
    if (group % axis.block_size != 0) {
      return fail({LayoutError::IndivisibleAxis{j, group, axis.block_size}});
    }
  }
  if (tiling.tile_count != implied) {
    return fail({LayoutError::TileCountMismatch{tiling.tile_count, implied}});
  }

  auto strides = tiling.axis_strides();
  if (!strides) return std::unexpected(std::move(strides.error()));
  // Strides recognised as regular need no further test; others must pass the general mapping
  // check.
  if (has_regular_tile_mapping(tiling, *strides)) return padded;
  if (auto mapped = check_tile_mapping(tiling, *strides); !mapped) {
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
  // A linear result carries its block size and no axes, so callers must test for it before
  // indexing the axes.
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
    auto dimension = dimension_of(tiling.axes[k].axis, rank);
    // The lookup cannot fail here, since padded_shape has already accepted each axis tiling at
    // this rank.
    if (dimension && cut_by[*dimension] == kUncut) cut_by[*dimension] = k;
  }

  out.axes.reserve(rank);
  for (std::size_t j = 0; j < rank; ++j) {
    // Extents store the dimension index in 16 bits, so 65535 is the last index that fits.
    if (j == 65536) return fail({LayoutError::ExtentOverflow{65536}});
    const auto axis_index = static_cast<std::uint16_t>(j);
    ResolvedAxis axis;
    if (cut_by[j] == kUncut) {
      // An uncut dimension is one shard covering its full extent; padded_shape changes tiled
      // dimensions only, so the logical and physical ends are equal.
      axis.extents.push_back({axis_index, 0, shape.dims[j], (*padded)[j]});
      axis.stride = 1;
    } else {
      const AxisTiling& cut = tiling.axes[cut_by[j]];
      axis.extents.reserve(cut.partitions);
      for (std::uint32_t p = 0; p < cut.partitions; ++p) {
        // This can still fail after padded_shape has succeeded, so the error must be passed on.
        auto bounds = cut.shard_bounds((*padded)[j], shape.dims[j], static_cast<std::uint16_t>(p), j);
        if (!bounds) return std::unexpected(std::move(bounds.error()));
        axis.extents.push_back({axis_index, bounds->start, bounds->logical_end, bounds->physical_end});
      }
      // Strides are indexed by position in the axis tiling list, not by dimension.
      axis.stride = (*strides)[cut_by[j]];
    }
    out.axes.push_back(std::move(axis));
  }
  out.padded = std::move(*padded);
  return out;
}


std::expected<std::vector<resolved::TileExtents>, LayoutError> Layout::shard_extents(
    const graph::TensorShape& shape) const {
  auto resolved = resolve(shape);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return resolved->shard_extents();
}

// Nothing is checked here; a bad count or axis surfaces once the layout meets a shape.
Layout tiled_layout(ElementOrder order, MemoryClass memory_class, std::uint16_t tile_count, std::uint16_t replicas,
                    std::vector<AxisTiling> axes) {
  return Layout{.order = std::move(order),
                .tiling = TensorTiling{.tile_count = tile_count, .replicas = replicas, .axes = std::move(axes)},
                .memory_class = memory_class};
}

void write_debug(zur_common::DebugWriter& w, const Layout& layout) {
  w.record("Layout")
      .field("order", layout.order)
      .field("tiling", layout.tiling)
      .field("memory_class", layout.memory_class)
      .finish();
}

// Covers the same three fields as equality, so equal layouts hash alike.
void hash_append(Hasher& h, const Layout& layout) {
  hash_append(h, layout.order);
  hash_append(h, layout.tiling);
  hash_append(h, layout.memory_class);
}

}  // namespace zur_codegen::mid::layout

std::size_t std::hash<zur_codegen::mid::layout::Layout>::operator()(
    const zur_codegen::mid::layout::Layout& layout) const noexcept {
  return zur_codegen::mid::layout::hash_of(layout);
}
