/*
 * Builds formats and extents for storage tests and computes where an element lands in storage by
 * direct arithmetic. The small factories wrap a precision or an element order in its variant, and
 * a format pairs one of each with fixed tiling. The position formulas first ask which of the last
 * two axes acts as rows, then choose the formula by the variant held in the order. Nothing here
 * keeps state, so calls can come in any order.
 */
#include "zur-codegen/tests/storage_test_support.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "zur-codegen/mid/layout/tensor_format.hpp"
#include "zur-codegen/storage/byte_span.hpp"

namespace storage_test {

Precision f8(std::int8_t scale) { return Precision{Precision::F8F143{scale}}; }

Precision f16() { return Precision{Precision::F16{}}; }

Precision f32() { return Precision{Precision::F32{}}; }

ElementOrder row_major() { return ElementOrder{ElementOrder::RowMajor{}}; }

ElementOrder amp(AmpOrder role) { return ElementOrder{ElementOrder::Amp{role}}; }

ElementOrder block_major(std::uint16_t row_block, std::uint16_t column_block) {
  return ElementOrder{ElementOrder::BlockMajor{BlockMajorOrder{BlockMajorOrder::Matrix{row_block, column_block}}}};
}

ElementOrder transposed_block_major(std::uint16_t row_block, std::uint16_t column_block) {
  return ElementOrder{
      ElementOrder::BlockMajor{BlockMajorOrder{BlockMajorOrder::TransposedMatrix{row_block, column_block}}}};
}

TensorFormat format(Precision precision, ElementOrder order) {
  return TensorFormat{.precision = precision,
                      .layout = Layout{.order = order,
                                       .tiling = TensorTiling{.tile_count = 1, .replicas = 1, .axes = {}},
                                       .memory_class = MemoryClass::Zur21Standard}};
}

Extents box(std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges) {
  Extents out;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // The axis number is the position in the list, and the end is passed twice so that the
    // physical end equals the logical one.
    out.push_back(ShardExtent{static_cast<std::uint16_t>(i), ranges[i].first, ranges[i].second, ranges[i].second});
  }
  return out;
}

std::vector<ByteSpan> merge_bytes(const std::vector<std::uint32_t>& bytes) {
  std::vector<ByteSpan> out;
  for (std::uint32_t b : bytes) {
    // Only a byte that directly follows the last span extends it: 4, 5, 6, 9 gives {4, 3} and {9,
    // 1}. A repeated or falling offset starts a new span, so the order of the input stays visible.
    // The empty check must come first because back() needs an element.
    if (!out.empty() && out.back().offset + out.back().length == b) {
      ++out.back().length;
    } else {
      out.push_back(ByteSpan{b, 1});
    }
  }
  return out;
}

bool is_transposed(const ElementOrder& order) {
  if (const auto* block = std::get_if<ElementOrder::BlockMajor>(&order.value)) {
    return std::holds_alternative<BlockMajorOrder::TransposedMatrix>(block->order.value);
  }
  if (const auto* a = std::get_if<ElementOrder::Amp>(&order.value)) {
    // The remaining AMP orders are the transposed ones; row-major order falls through to false.
    return a->order != AmpOrder::Left && a->order != AmpOrder::Output;
  }
  return false;
}

std::uint64_t output_slot(std::uint64_t column) {
  // Pairs from columns 0 to 7 take every other pair of slots, and those from 8 to 15 fill the
  // gaps. Column 8 gives 0 + 2 + 0 = 2 and column 10 gives 4 + 2 + 0 = 6.
  return 4 * ((column % 8) / 2) + 2 * (column / 8) + column % 2;
}

std::uint64_t element_position(const ElementOrder& order, std::uint32_t g, const std::vector<std::uint32_t>& d,
                               const std::vector<std::uint32_t>& x) {
  const std::size_t n = d.size();
  if (std::holds_alternative<ElementOrder::RowMajor>(order.value)) {
    std::uint64_t p = 0;
    // Each step scales by the axis size before adding: d = {2, 3}, x = {1, 2} gives 1, then 1 * 3
    // + 2 = 5.
    for (std::size_t i = 0; i < n; ++i) p = p * d[i] + x[i];
    return p;
  }
  std::uint64_t lead = 0;
  std::uint64_t leads = 1;
  // Folds all axes but the last two into one index. With rank two the loop is skipped, leaving
  // lead 0 and leads 1. The orders handled from here on need at least two axes, or the
  // subtractions below wrap.
  for (std::size_t i = 0; i + 2 < n; ++i) {
    lead = lead * d[i] + x[i];
    leads *= d[i];
  }
  // Transposition only swaps which axis plays p and which plays q, so the formulas below need no
  // separate index handling for it.
  const std::size_t pa = is_transposed(order) ? n - 1 : n - 2;
  const std::size_t qa = is_transposed(order) ? n - 2 : n - 1;
  const std::uint64_t l = d[pa], m = d[qa], xp = x[pa], xq = x[qa];
  if (const auto* block = std::get_if<ElementOrder::BlockMajor>(&order.value)) {
    const auto [rb, cb] = std::visit(
        [](const auto& o) {
          return std::pair<std::uint64_t, std::uint64_t>{o.row_block, o.column_block};
        },
        block->order.value);
    // From the outside in: leading axes, row of blocks, block, group of g rows, column, row within
    // the group. With d = {8, 4}, x = {5, 3}, g = 2 and 4 by 2 blocks this is 16 + 8 + 0 + 2 + 1 =
    // 27. It needs g to divide the row block, since the last term takes xp % g directly.
    return lead * l * m + (xp / rb) * rb * m + (xq / cb) * rb * cb + ((xp % rb) / g) * g * cb + (xq % cb) * g + xp % g;
  }
  switch (std::get<ElementOrder::Amp>(order.value).order) {
    // Column groups lie outside the leading axes here, hence the factor leads. With d = {2, 3, 8},
    // x = {1, 2, 5}, g = 4 this is 24 + 12 + 8 + 1 = 45. The transposed cases put the leading axes
    // outermost instead.
    case AmpOrder::Left: return (xq / g) * leads * l * g + lead * l * g + xp * g + xq % g;
    case AmpOrder::TransposedLeft: return lead * m * l + (xq / g) * l * g + xp * g + xq % g;
    case AmpOrder::TransposedRight:
      return lead * l * m + (xq / 16) * 16 * l + (xp / g) * 16 * g + (xq % 16) * g + xp % g;
    // Output orders group by a fixed 16 columns whatever g is, and permute the columns inside a
    // group.
    case AmpOrder::Output: return (xq / 16) * leads * l * 16 + lead * l * 16 + xp * 16 + output_slot(xq % 16);
    case AmpOrder::TransposedOutput: return lead * m * l + (xq / 16) * 16 * l + xp * 16 + output_slot(xq % 16);
  }
  return 0;
}

}  // namespace storage_test
