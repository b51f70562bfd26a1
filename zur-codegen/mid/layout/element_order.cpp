/*
 * Gives element orders their debug text and their hash. Both follow the nesting of the variants:
 * the outer order hands its active alternative on to the overload or branch for that alternative,
 * down to the block sizes or the operand role.
 */
#include "zur-codegen/mid/layout/element_order.hpp"

#include "zur-codegen/mid/layout/hasher.hpp"
#include "zur-common/debug.hpp"

namespace zur_codegen::mid::layout {

// The switch has no default, so a compiler that warns about unhandled enumerators will point here
// when one is added.
void write_debug(zur_common::DebugWriter& w, AmpOrder order) {
  switch (order) {
    case AmpOrder::Left: w.unit("Left"); return;
    case AmpOrder::TransposedLeft: w.unit("TransposedLeft"); return;
    case AmpOrder::TransposedRight: w.unit("TransposedRight"); return;
    case AmpOrder::Output: w.unit("Output"); return;
    case AmpOrder::TransposedOutput: w.unit("TransposedOutput"); return;
  }
}

void write_debug(zur_common::DebugWriter& w, const BlockMajorOrder::Matrix& order) {
  w.record("Matrix").field("row_block", order.row_block).field("column_block", order.column_block).finish();
}

void write_debug(zur_common::DebugWriter& w, const BlockMajorOrder::TransposedMatrix& order) {
  w.record("TransposedMatrix").field("row_block", order.row_block).field("column_block", order.column_block).finish();
}

// The active alternative is written without a wrapper of its own, giving `Matrix { .. }` directly.
void write_debug(zur_common::DebugWriter& w, const BlockMajorOrder& order) { w.value(order.value); }

void write_debug(zur_common::DebugWriter& w, const ElementOrder::RowMajor&) { w.unit("RowMajor"); }

void write_debug(zur_common::DebugWriter& w, const ElementOrder::BlockMajor& order) {
  w.tuple("BlockMajor").item(order.order).finish();
}

void write_debug(zur_common::DebugWriter& w, const ElementOrder::Amp& order) { w.tuple("Amp").item(order.order).finish(); }

void write_debug(zur_common::DebugWriter& w, const ElementOrder& order) { w.value(order.value); }

void hash_append(Hasher& h, const BlockMajorOrder& order) {
  // The variant index goes in first because both alternatives hold the same two numbers; without
  // it, 64 by 16 blocks would hash alike for the plain and the transposed matrix.
  h.word(order.value.index());
  std::visit(
      [&](const auto& blocks) {
        // One generic lambda serves both alternatives, so each must keep members with these names.
        h.word(blocks.row_block);
        h.word(blocks.column_block);
      },
      order.value);
}

void hash_append(Hasher& h, const ElementOrder& order) {
  h.word(order.value.index());
  if (const auto* block = std::get_if<ElementOrder::BlockMajor>(&order.value)) hash_append(h, block->order);
  // At most one of the two branches runs; row-major has no payload, so its index is its whole
  // hash.
  if (const auto* amp = std::get_if<ElementOrder::Amp>(&order.value)) h.word(static_cast<std::uint8_t>(amp->order));
}

}  // namespace zur_codegen::mid::layout

std::size_t std::hash<zur_codegen::mid::layout::ElementOrder>::operator()(
    const zur_codegen::mid::layout::ElementOrder& order) const noexcept {
  return zur_codegen::mid::layout::hash_of(order);
}
