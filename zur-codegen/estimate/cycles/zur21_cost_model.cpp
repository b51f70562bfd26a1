/*
 * Prices casts and layout conversions in cycles and leaves the expansion of operators to
 * implement. A conversion goes from the traffic between both layouts to an exchange share and an
 * on-tile share, which are added with saturation. A cast goes from the largest shard's bytes to
 * elements, a width and a row count for the primitive cast formula.
 */
#include "zur-codegen/estimate/cycles/zur21_cost_model.hpp"

#include <algorithm>
#include <variant>

#include "zur-codegen/estimate/cycles/conversion_traffic.hpp"
#include "zur-codegen/estimate/cycles/grid_fragments.hpp"
#include "zur-codegen/estimate/memory/tensor_memory.hpp"
#include "zur-codegen/estimate/primitive/cast_cycles.hpp"
#include "zur-codegen/mid/implementation/implement.hpp"
#include "zur-common/checked.hpp"

namespace zur_codegen::estimate::cycles {

namespace {

using zur_codegen::mid::layout::AmpOrder;
using zur_codegen::mid::layout::ElementOrder;
using zur_common::div_ceil;
using zur_common::saturating_add;
using zur_common::saturating_mul;

bool is_row_major(const zur_codegen::mid::layout::Layout& layout) {
  return std::holds_alternative<ElementOrder::RowMajor>(layout.order.value);
}

// The rows per 32-column panel the cast kernel walks for shards `width`
// elements wide holding `elements` elements in `order`.
std::uint64_t cast_rows(const ElementOrder& order, std::uint64_t elements, std::uint64_t width) {
  // Here and below, 0 stands for the flat form.
  if (std::holds_alternative<ElementOrder::RowMajor>(order.value)) return 0;
  if (const auto* block = std::get_if<ElementOrder::BlockMajor>(&order.value)) {
    return std::visit([](const auto& sub) -> std::uint64_t { return sub.column_block; }, block->order.value);
  }
  // A width of 0 would otherwise divide by zero below.
  const std::uint64_t w = std::max<std::uint64_t>(width, 1);
  switch (std::get<ElementOrder::Amp>(order.value).order) {
    case AmpOrder::Left: {
      // At width 32, 64 elements give 2 rows, while 32 elements give 1 row of whole panels and so
      // 0; 40 elements at width 40 stay at 1.
      const std::uint64_t rows = elements / w;
      // One row of whole panels takes the flat form.
      return rows == 1 && w % 32 == 0 ? 0 : rows;
    }
    case AmpOrder::TransposedLeft:
      return w;
    case AmpOrder::TransposedRight:
      return 16;
    case AmpOrder::Output:
    case AmpOrder::TransposedOutput:
      return 0;
  }
  return 0;
}

}  // namespace

std::shared_ptr<const zur_codegen::mid::MidProgram> Zur21CostModel::implementation(
    const zur_codegen::mid::op::OperatorPlan& plan, std::span<const zur_codegen::mid::layout::TensorType> inputs,
    const zur_codegen::mid::layout::TensorType& output) const {
  return zur_codegen::mid::implementation::implement(plan, inputs, output);
}

RearrangementCost Zur21CostModel::rearrangement_cost(const graph::TensorShape& shape,
                                                     const zur_codegen::mid::layout::Precision& precision,
                                                     zur_codegen::mid::op::ConversionStrategy strategy,
                                                     const zur_codegen::mid::layout::Layout& from,
                                                     const zur_codegen::mid::layout::Layout& to) const {
  using zur_codegen::mid::op::ConversionStrategy;
  // Staging passes through logical order, so at least one side has to be row-major already; this
  // is settled before any traffic is computed.
  if (strategy == ConversionStrategy::StageLogicalThenTransform && !is_row_major(from) && !is_row_major(to)) {
    return RearrangementCost::infeasible();
  }
  const auto traffic = conversion_traffic(shape, precision, from, to);
  if (!traffic) return RearrangementCost::infeasible();

  const std::uint64_t busiest = traffic->endpoints.busiest_bytes();
  std::uint64_t exchange = 0;
  // With no bytes to exchange there is no phase, and its fixed 600 cycles drop out too.
  if (busiest != 0) {
    exchange = saturating_add<std::uint64_t>(div_ceil<std::uint64_t>(busiest, 4), 600);
    if (strategy == ConversionStrategy::DirectRetile) {
      const zur_codegen::mid::layout::TensorType source{shape, {precision, from}};
      const zur_codegen::mid::layout::TensorType destination{shape, {precision, to}};
      // Fragments can only raise the figure: for 4000 bytes, 10 fragments cost 1600 cycles against
      // 1000 for the bytes, so the exchange rises from 1600 to 2200. Without a fragment count the
      // byte figure stands.
      if (auto fragments = grid_fragments(source, destination)) {
        const std::uint64_t fragment_cycles = saturating_mul<std::uint64_t>(160, std::max<std::uint64_t>(*fragments, 1));
        exchange = saturating_add<std::uint64_t>(std::max(div_ceil<std::uint64_t>(busiest, 4), fragment_cycles), 600);
      }
    }
  }

  const bool direct = strategy == ConversionStrategy::DirectRetile;
  // A direct retile pays for the local bytes and pieces only; the other strategies pay for twice
  // the largest destination bytes and for the destination pieces.
  const std::uint64_t local_bytes =
      direct ? traffic->maximum_local_bytes : saturating_mul<std::uint64_t>(2, traffic->maximum_destination_bytes);
  const std::uint64_t local_pieces = direct ? traffic->maximum_local_pieces : traffic->maximum_destination_pieces;
  // 800 local bytes in 3 pieces cost 100 + 864 = 964 cycles before the exchange. The total already
  // contains the exchange, so the two must not be added again.
  const std::uint64_t total = saturating_add(
      saturating_add(div_ceil<std::uint64_t>(local_bytes, 8), saturating_mul<std::uint64_t>(288, local_pieces)),
      exchange);
  return RearrangementCost{total, exchange};
}

std::uint64_t Zur21CostModel::cast_cycles(const zur_codegen::mid::layout::TensorType& tensor,
                                          const zur_codegen::mid::layout::Precision& target) const {
  const std::uint64_t bytes = memory::maximum_shard_bytes(tensor);
  const std::uint64_t elements = div_ceil<std::uint64_t>(bytes, tensor.format.precision.element_size());
  // A linear or unresolved layout has no last axis to measure, so the whole shard counts as one
  // row.
  std::uint64_t width = elements;
  if (auto resolved = tensor.format.layout.resolve(tensor.shape); resolved && !resolved->is_linear() &&
                                                                  !resolved->axes.empty()) {
    width = resolved->axes.back().maximum_extent();
  }
  const std::uint64_t rows = cast_rows(tensor.format.layout.order, elements, width);
  return primitive::cast_cycles(tensor.format.precision, target, elements, rows);
}

}  // namespace zur_codegen::estimate::cycles
