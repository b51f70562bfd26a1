/*
 * Answers per-tile questions about an already resolved layout by one of two paths, chosen on
 * whether a linear block is set. A cut layout is read axis by axis, a tile's size being the
 * product of its physical lengths. A linear one has no axes to read, so LinearDeal derives from
 * the shape and tile count which run of blocks a tile gets, and that run is then measured or split
 * into rows.
 */
#include "zur-codegen/mid/resolved/resolved_layout.hpp"

#include <algorithm>
#include <limits>

#include "zur-common/checked.hpp"
#include "zur-common/debug.hpp"

namespace zur_codegen::mid::resolved {
namespace {

using layout::LayoutError;
using layout::ShardExtent;
using zur_common::saturating_mul;

bool is_multiple(std::uint32_t length, std::uint32_t n) { return n == 0 ? length == 0 : length % n == 0; }

// How a linear tiling deals its blocks: tile j takes `base` blocks, plus one
// when j < `extra`, starting at block base × j + min(j, extra).
struct LinearDeal {
  std::uint64_t block;
  std::uint64_t base;
  std::uint64_t extra;

  // With shape {4, 6}, block 4 and 4 tiles there are 24 / 4 = 6 blocks, so base = 1 and extra = 2:
  // the tiles start at blocks 0, 2, 4 and 5 and hold 2, 2, 1 and 1. A zero block or tile count
  // leaves base and extra at 0 instead of dividing by it. The layout must be linear, as the block
  // is read unchecked.
  explicit LinearDeal(const ResolvedLayout& layout)
      : block(*layout.linear_block), base(0), extra(0) {
    std::uint64_t elements = 1;
    for (std::uint32_t d : layout.shape) elements = saturating_mul<std::uint64_t>(elements, d);
    const std::uint64_t blocks = block == 0 ? 0 : elements / block;
    const std::uint64_t tiles = layout.tile_count;
    if (tiles != 0) {
      base = blocks / tiles;
      extra = blocks % tiles;
    }
  }
  std::uint64_t first_block(std::uint64_t tile) const { return base * tile + std::min(tile, extra); }
  std::uint64_t blocks_of(std::uint64_t tile) const { return base + (tile < extra ? 1 : 0); }
};

}  // namespace

std::uint32_t ResolvedAxis::maximum_extent() const {
  std::uint32_t longest = 0;
  for (const ShardExtent& e : extents) longest = std::max(longest, e.physical_length());
  return longest;
}

std::uint32_t ResolvedAxis::minimum_extent() const {
  if (extents.empty()) return 0;
  std::uint32_t shortest = std::numeric_limits<std::uint32_t>::max();
  for (const ShardExtent& e : extents) shortest = std::min(shortest, e.physical_length());
  return shortest;
}

bool ResolvedAxis::extents_are_multiple_of(std::uint32_t n) const {
  return std::all_of(extents.begin(), extents.end(),
                     [n](const ShardExtent& e) { return is_multiple(e.physical_length(), n); });
}

bool ResolvedAxis::complete_panels_except_tail(std::uint32_t n) const {
  // Also keeps end() - 1 valid, which it is not on an empty list.
  if (extents.size() < 2) return true;
  return std::all_of(extents.begin(), extents.end() - 1,
                     [n](const ShardExtent& e) { return is_multiple(e.physical_length(), n); });
}

std::expected<std::vector<TileExtents>, LayoutError> ResolvedLayout::shard_extents() const {
  std::vector<TileExtents> out;
  if (!is_linear()) {
    out.reserve(tile_count);
    for (std::uint32_t tile = 0; tile < tile_count; ++tile) {
      std::vector<ShardExtent> extents;
      extents.reserve(axes.size());
      for (const ResolvedAxis& axis : axes) extents.push_back(axis.tile_extent(tile));
      out.emplace_back(static_cast<std::uint16_t>(tile), std::move(extents));
    }
    return out;
  }

  const std::size_t rank = shape.size();
  if (rank == 0) return std::unexpected(LayoutError{LayoutError::EmptyAxisTiling{}});
  // Dimension indices are narrowed to 16 bits below, so the largest one allowed is 65535.
  if (rank > 65536) return std::unexpected(LayoutError{LayoutError::ExtentOverflow{rank}});
  const std::uint64_t width = shape.back();
  // Rows are found by dividing by the width. A zero among the leading dimensions needs no such
  // exit: it leaves no blocks to deal, so no row is visited.
  if (width == 0) return out;
  const LinearDeal deal(*this);
  std::vector<std::uint32_t> coordinate(rank - 1);
  for (std::uint32_t tile = 0; tile < tile_count; ++tile) {
    const std::uint64_t begin = deal.first_block(tile) * deal.block;
    const std::uint64_t end = begin + deal.blocks_of(tile) * deal.block;
    const std::uint64_t first_row = begin / width;
    // With shape {4, 6} and block 4, a tile holding blocks 2 and 3 covers elements 8 to 16, thus
    // rows 1 and 2: columns 2 to 6 of the first and 0 to 4 of the second.
    const std::uint64_t end_row = zur_common::div_ceil(end, width);
    for (std::uint64_t row = first_row; row < end_row; ++row) {
      // Row-major coordinate of `row` over the leading dimensions.
      std::uint64_t rest = row;
      // The last leading dimension varies fastest: with leading dimensions {2, 3}, row 5 gives 5 %
      // 3 = 2, then 5 / 3 = 1, so (1, 2).
      for (std::size_t k = rank - 1; k-- > 0;) {
        coordinate[k] = static_cast<std::uint32_t>(rest % shape[k]);
        rest /= shape[k];
      }
      std::vector<ShardExtent> extents;
      extents.reserve(rank);
      for (std::size_t k = 0; k + 1 < rank; ++k) {
        extents.push_back({static_cast<std::uint16_t>(k), coordinate[k], coordinate[k] + 1, coordinate[k] + 1});
      }
      const auto row_start = static_cast<std::uint32_t>(row == first_row ? begin % width : 0);
      // An end on a row boundary gives remainder 0 and must mean the full width.
      const auto row_end = static_cast<std::uint32_t>(row + 1 == end_row && end % width != 0 ? end % width : width);
      extents.push_back({static_cast<std::uint16_t>(rank - 1), row_start, row_end, row_end});
      out.emplace_back(static_cast<std::uint16_t>(tile), std::move(extents));
    }
  }
  return out;
}

std::uint64_t ResolvedLayout::tile_elements(std::uint16_t tile) const {
  if (tile >= tile_count) return 0;
  if (is_linear()) {
    const LinearDeal deal(*this);
    return saturating_mul(deal.block, deal.blocks_of(tile));
  }
  std::uint64_t elements = 1;
  for (const ResolvedAxis& axis : axes) {
    elements = saturating_mul<std::uint64_t>(elements, axis.tile_extent(tile).physical_length());
  }
  return elements;
}

std::uint64_t ResolvedLayout::maximum_tile_elements() const {
  if (is_linear()) {
    const LinearDeal deal(*this);
    return saturating_mul(deal.block, deal.base + (deal.extra != 0 ? 1 : 0));
  }
  std::uint64_t elements = 1;
  // Each axis contributes its longest extent independently, so the product is never below any
  // tile's size, and equals the largest when one tile holds all of those extents.
  for (const ResolvedAxis& axis : axes) elements = saturating_mul<std::uint64_t>(elements, axis.maximum_extent());
  return elements;
}

void write_debug(zur_common::DebugWriter& w, const ResolvedAxis& axis) {
  w.record("ResolvedAxis").field("extents", axis.extents).field("stride", axis.stride).finish();
}

void write_debug(zur_common::DebugWriter& w, const ResolvedLayout& layout) {
  w.record("ResolvedLayout")
      .field("padded", layout.padded)
      .field("shape", layout.shape)
      .field("axes", layout.axes)
      .field("linear_block", layout.linear_block)
      .field("tile_count", layout.tile_count)
      .field("replicas", layout.replicas)
      .finish();
}

}  // namespace zur_codegen::mid::resolved
