/*
 * Breaks a shard's storage order into digits, outermost first, so that an element's byte offset is
 * the sum of its digit values times their strides. matrix_digits checks the block shape and lists
 * the axis, step and count of each digit; digits then fills in the strides from the inside out.
 * axis_digits regroups the list by axis for the code that splits index ranges.
 */
#include "zur-codegen/storage/traversal/digit.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "zur-common/debug.hpp"

namespace zur_codegen::storage::traversal {

using mid::layout::AmpOrder;
using mid::layout::BlockMajorOrder;
using mid::layout::ElementOrder;

namespace {

// Digits of a matrix order before strides are known: (axis, step, count).
struct Builder {
  std::vector<Digit> list;
  // Call order is storage order, outermost first; the stride stays 0 until digits computes it.
  void add(std::size_t axis, std::uint32_t step, std::uint32_t count) {
    list.push_back(Digit{.axis = axis, .step = step, .count = count, .stride = 0});
  }
};

// Whether an order stores the transposed matrix: the element order's first
// named axis (P) is then the last one.
bool transposed(const ElementOrder& order) {
  if (const auto* block = std::get_if<ElementOrder::BlockMajor>(&order.value)) {
    return std::holds_alternative<BlockMajorOrder::TransposedMatrix>(block->order.value);
  }
  // std::get would throw on a row-major order, but digits handles that order itself and does not
  // come here with it.
  const auto amp = std::get<ElementOrder::Amp>(order.value).order;
  return amp != AmpOrder::Left && amp != AmpOrder::Output;
}

std::expected<std::vector<Digit>, StorageError> matrix_digits(const ElementOrder& order, std::uint32_t g,
                                                              std::span<const std::uint32_t> d) {
  const std::size_t n = d.size();
  if (n < 2) return std::unexpected(StorageError::matrix_rank());
  const std::size_t p = transposed(order) ? n - 1 : n - 2;
  const std::size_t q = transposed(order) ? n - 2 : n - 1;
  const std::uint32_t l = d[p];
  const std::uint32_t m = d[q];
  Builder b;
  auto leading = [&] {
    for (std::size_t i = 0; i + 2 < n; ++i) b.add(i, 1, d[i]);
  };

  if (const auto* block = std::get_if<ElementOrder::BlockMajor>(&order.value)) {
    const auto [rb, cb] = std::visit(
        [](const auto& o) {
          return std::pair<std::uint32_t, std::uint32_t>{o.row_block, o.column_block};
        },
        block->order.value);
    // The zero tests come first since the remainders divide by these values. rb must also be a
    // multiple of g, because each block is split further into groups of g.
    if (rb == 0 || cb == 0 || l % rb != 0 || m % cb != 0 || rb % g != 0) {
      return std::unexpected(StorageError::block_major_block(block->order));
    }
    leading();
    b.add(p, rb, l / rb);
    b.add(q, cb, m / cb);
    // With rb = 16 and g = 8, index 27 is 1 * 16 + 1 * 8 + 3, one value for each digit of this
    // axis.
    b.add(p, g, rb / g);
    b.add(q, 1, cb);
    b.add(p, 1, g);
    return std::move(b.list);
  }

  const AmpOrder role = std::get<ElementOrder::Amp>(order.value).order;
  switch (role) {
    case AmpOrder::Left:
      if (m % g != 0) return std::unexpected(StorageError::amp_block(role));
      // With 2-byte elements (g = 16), 4 rows, 32 columns and no leading axes, the strides are
      // 128, 32 and 2, so row 3, column 21 lies at 128 + 96 + 10 = 234.
      b.add(q, g, m / g);
      leading();
      b.add(p, 1, l);
      b.add(q, 1, g);
      break;
    case AmpOrder::TransposedLeft:
      if (m % g != 0) return std::unexpected(StorageError::amp_block(role));
      leading();
      b.add(q, g, m / g);
      b.add(p, 1, l);
      b.add(q, 1, g);
      break;
    case AmpOrder::TransposedRight:
      if (l % g != 0 || m % 16 != 0) return std::unexpected(StorageError::invalid_view());
      leading();
      b.add(q, 16, m / 16);
      b.add(p, g, l / g);
      b.add(q, 1, 16);
      b.add(p, 1, g);
      break;
    case AmpOrder::Output:
    case AmpOrder::TransposedOutput:
      if (m % 16 != 0) return std::unexpected(StorageError::amp_block(role));
      // Output puts its column groups ahead of the leading axes.
      if (role == AmpOrder::TransposedOutput) leading();
      b.add(q, 16, m / 16);
      if (role == AmpOrder::Output) leading();
      b.add(p, 1, l);
      // A group of 16 is stored as 0, 1, 8, 9, 2, 3, 10, 11, ...
      b.add(q, 2, 4);
      // Column 10 of a group is 8 + 2: value 1 here skips 2 positions and value 1 of the step 2
      // digit skips 4, so it is stored at position 6.
      b.add(q, 8, 2);
      b.add(q, 1, 2);
      break;
  }
  return std::move(b.list);
}

}  // namespace

std::expected<std::vector<Digit>, StorageError> digits(const ShardStorage& shard) {
  std::vector<std::uint32_t> d;
  d.reserve(shard.extents.size());
  for (const auto& extent : shard.extents) {
    if (extent.physical_end < extent.start) return std::unexpected(StorageError::overflow());
    d.push_back(extent.physical_end - extent.start);
  }

  std::vector<Digit> list;
  const ElementOrder& order = shard.format.layout.order;
  if (std::holds_alternative<ElementOrder::RowMajor>(order.value)) {
    for (std::size_t i = 0; i < d.size(); ++i) list.push_back(Digit{.axis = i, .step = 1, .count = d[i], .stride = 0});
  } else {
    auto matrix = matrix_digits(order, amp_group_length(shard.format.precision), d);
    if (!matrix) return std::unexpected(matrix.error());
    list = std::move(*matrix);
  }

  // Innermost digit first: each stride is the product of the element size and
  // the counts of the digits inside it.
  std::uint64_t running = shard.format.precision.element_size();
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    it->stride = static_cast<std::uint32_t>(running);
    running *= it->count;
    // Testing after each factor keeps the next stride within 32 bits and the 64-bit product from
    // wrapping.
    if (running > 0xFFFFFFFFull) return std::unexpected(StorageError::overflow());
  }
  return list;
}

std::vector<std::vector<PlacedDigit>> axis_digits(std::span<const Digit> digits, std::size_t axes) {
  std::vector<std::vector<PlacedDigit>> out(axes);
  for (std::size_t k = 0; k < digits.size(); ++k) {
    // The position is kept through the regrouping because boxes are indexed by place in the full
    // list.
    if (digits[k].axis < axes) out[digits[k].axis].push_back(PlacedDigit{.position = k, .digit = digits[k]});
  }
  for (auto& list : out) {
    // Splitting a range needs the largest step first, while the output orders store their step 2
    // digit ahead of step 8.
    std::stable_sort(list.begin(), list.end(),
                     [](const PlacedDigit& a, const PlacedDigit& b) { return a.digit.step > b.digit.step; });
  }
  return out;
}

void write_debug(zur_common::DebugWriter& w, const Digit& digit) {
  w.record("Digit")
      .field("axis", digit.axis)
      .field("step", digit.step)
      .field("count", digit.count)
      .field("stride", digit.stride)
      .finish();
}

}  // namespace zur_codegen::storage::traversal
