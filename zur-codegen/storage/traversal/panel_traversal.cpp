/*
 * Turns a view made of whole panels of one matrix into a byte traversal with a single root.
 * `panel_byte_traversal` first rebases the view to its shard and rejects shapes it cannot walk,
 * then sorts the shard's digits into a fixed offset, panel-index digits and in-panel digits. The
 * tree grows from the inside out: element, panel, column panels, row panels, then the fixed offset
 * on the root. `panel_shape` supplies the divisor for each matrix axis.
 */
#include "zur-codegen/storage/traversal/panel_traversal.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "zur-codegen/storage/traversal/axis_tree.hpp"
#include "zur-codegen/storage/traversal/digit.hpp"

namespace zur_codegen::storage::traversal {

using mid::layout::AmpOrder;
using mid::layout::BlockMajorOrder;
using mid::layout::ElementOrder;
using mid::layout::ShardExtent;

// F32 is answered before the group length is asked for, so its panels are 16 x 16 in every element
// order. For the other precisions the transposed left and right orders swap the two sides of their
// plain counterparts.
PanelShape panel_shape(const mid::layout::Precision& precision, const ElementOrder& order) {
  if (std::holds_alternative<mid::layout::Precision::F32>(precision.value)) return {16, 16};
  const std::uint32_t g = amp_group_length(precision);
  if (const auto* block = std::get_if<ElementOrder::BlockMajor>(&order.value)) {
    if (std::holds_alternative<BlockMajorOrder::Matrix>(block->order.value)) return {g, 16};
    return {16, g};
  }
  if (const auto* amp = std::get_if<ElementOrder::Amp>(&order.value)) {
    switch (amp->order) {
      case AmpOrder::Left:
      case AmpOrder::TransposedRight: return {16, g};
      case AmpOrder::TransposedLeft: return {g, 16};
      case AmpOrder::Output:
      case AmpOrder::TransposedOutput: return {16, 16};
    }
  }
  return {16, 16};
}

std::expected<ByteTraversal, StorageError> panel_byte_traversal(const ShardStorage& shard,
                                                                std::span<const ShardExtent> view) {
  if (auto valid = validate_view(shard, view); !valid) return std::unexpected(valid.error());
  const auto [pr, pc] = panel_shape(shard.format.precision, shard.format.layout.order);
  const std::size_t n = view.size();
  const auto invalid = [] { return std::unexpected(StorageError::invalid_view()); };

  if (n < 2) return invalid();
  std::vector<std::uint32_t> b(n);
  std::vector<std::uint32_t> c(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Bounds become relative to the shard's start. The subtractions rely on `validate_view` having
    // accepted the view, and the physical end is used, so padding counts towards whole panels.
    b[i] = view[i].start - shard.extents[i].start;
    c[i] = view[i].physical_end - shard.extents[i].start;
    if (b[i] == c[i]) return invalid();
  }
  // Leading axes must be one index wide because they contribute only a constant offset; no tree
  // level is built for them.
  for (std::size_t i = 0; i + 2 < n; ++i) {
    if (c[i] - b[i] != 1) return invalid();
  }
  const std::size_t row_axis = n - 2;
  const std::size_t column_axis = n - 1;
  if (b[row_axis] % pr != 0 || c[row_axis] % pr != 0) return invalid();
  if (b[column_axis] % pc != 0 || c[column_axis] % pc != 0) return invalid();

  if (auto bytes = storage_bytes(shard); !bytes) return std::unexpected(bytes.error());
  auto list = digits(shard);
  if (!list) return std::unexpected(list.error());

  // Split the digits into the fixed offset of the leading indices, the
  // panel-index digits of each matrix axis (steps in panels) and the digits
  // inside one panel.
  std::uint64_t fixed = 0;
  std::vector<Digit> row_panels;
  std::vector<Digit> column_panels;
  std::vector<Digit> in_panel;
  for (const Digit& d : *list) {
    if (d.axis < row_axis) {
      if (d.count == 0) return invalid();
      // The digit's value at the view's index: index 5 with step 2 and count 3 gives (5 / 2) % 3 =
      // 2, adding two strides.
      fixed += static_cast<std::uint64_t>((b[d.axis] / d.step) % d.count) * d.stride;
      continue;
    }
    const std::uint32_t p = d.axis == row_axis ? pr : pc;
    std::vector<Digit>& panels = d.axis == row_axis ? row_panels : column_panels;
    if (d.step >= p) {
      panels.push_back(Digit{.axis = d.axis, .step = d.step / p, .count = d.count, .stride = d.stride});
      continue;
    }
    // A digit finer than a panel may straddle its edge and is then split in two. With p = 16, step
    // 4 and count 8, q and g are 4: the panel keeps 4 values at the old stride, and a panel digit
    // of count 2 advances 4 strides. A count of 6 would not divide by 4 and is refused.
    const std::uint32_t q = p / d.step;
    const std::uint32_t g = std::min(d.count, q);
    if (g == 0 || d.count % g != 0) return invalid();
    if (q < d.count) {
      panels.push_back(Digit{.axis = d.axis, .step = 1, .count = d.count / g, .stride = g * d.stride});
    }
    in_panel.push_back(Digit{.axis = d.axis, .step = d.step, .count = g, .stride = d.stride});
  }

  // One panel's bytes in storage order.
  Node node{Node::Span{shard.format.precision.element_size()}, 0};
  for (auto it = in_panel.rbegin(); it != in_panel.rend(); ++it) {
    // Skipping single-valued digits keeps every repeat built here at two copies or more.
    if (it->count == 1) continue;
    const auto* span = std::get_if<Node::Span>(&node.kind);
    // Copies that lie end to end collapse into one longer span: a 4-byte span repeated 16 times at
    // stride 4 becomes 64 bytes. Once a gap has forced a repeat, the outer digits wrap it as
    // repeats too.
    if (span != nullptr && span->length == it->stride) {
      node = Node{Node::Span{it->count * it->stride}, node.offset};
    } else {
      node = Node{Node::Repeat{std::make_shared<const Node>(std::move(node)), it->count, it->stride}, 0};
    }
  }

  const auto by_step = [](const Digit& x, const Digit& y) { return x.step > y.step; };
  std::stable_sort(row_panels.begin(), row_panels.end(), by_step);
  std::stable_sort(column_panels.begin(), column_panels.end(), by_step);
  // Columns are wrapped before rows, which makes row panels the outermost level. Bounds are passed
  // in panels, matching the rescaled digit steps.
  node = axis_tree(column_panels, b[column_axis] / pc, c[column_axis] / pc, node);
  node = axis_tree(row_panels, b[row_axis] / pr, c[row_axis] / pr, node);
  add_offset(node, fixed);
  return ByteTraversal{{std::move(node)}};
}

}  // namespace zur_codegen::storage::traversal
