// The partial-sum tensor of a parallel-reduction GEMM: the result's shape and
// precision laid out as the grid of partial products, keeping the result's
// blocking of the column axis so that partials and result line up.
#include <algorithm>
#include <cstddef>
#include <optional>

#include "zur-codegen/mid/operator/operator_dispatch.hpp"
#include "zur-common/checked.hpp"

namespace zur_codegen::mid::op {
namespace {

using layout::AmpOrder;
using layout::ElementOrder;
using layout::Layout;
using layout::TensorAxis;

// The dimension an axis tiling of a tensor of rank `rank` cuts, if any.
std::optional<std::size_t> denoted_dimension(const TensorAxis& axis, std::size_t rank) {
  // A start index counts from 0 and has to lie below the rank: in rank 2, index 1 gives dimension
  // 1 and index 2 gives none.
  if (const auto* s = std::get_if<TensorAxis::FromStart>(&axis.value)) {
    if (s->index < rank) return s->index;
    return std::nullopt;
  }
  if (const auto* e = std::get_if<TensorAxis::FromEnd>(&axis.value)) {
    // An end index counts from 1, so index 1 in rank 3 gives dimension 2. Index 0 would give the
    // rank itself and an index above the rank would wrap the unsigned subtraction, hence both
    // bounds.
    if (e->index >= 1 && e->index <= rank) return rank - e->index;
    return std::nullopt;
  }
  return std::nullopt;
}

// A tiling that denotes no dimension yields an empty optional, which never equals `dimension`, so
// it is skipped. The pointer is const or mutable as `axes` is, so one helper serves both reading
// the result and editing the partial.
template <class Axes>
auto* first_on_dimension(Axes& axes, std::size_t dimension, std::size_t rank) {
  const auto it = std::ranges::find_if(
      axes, [&](const layout::AxisTiling& a) { return denoted_dimension(a.axis, rank) == dimension; });
  return it == axes.end() ? nullptr : &*it;
}

bool is_amp(const ElementOrder& order, AmpOrder expected) {
  const auto* amp = std::get_if<ElementOrder::Amp>(&order.value);
  return amp != nullptr && amp->order == expected;
}

}  // namespace

layout::TensorType OperatorDispatch::gemm_partial_tensor(const layout::TensorType& output) const {
  const auto* gemm = std::get_if<BlockedGemm>(&value);
  if (gemm == nullptr) return output;
  const auto* reduction = std::get_if<GemmDistribution::ParallelReduction>(&gemm->distribution.value);
  if (reduction == nullptr) return output;

  const bool swapped = gemm->orientation == GemmOrientation::Swapped;
  const ElementOrder& order = output.format.layout.order;
  const auto factory = swapped ? (is_amp(order, AmpOrder::TransposedLeft) ? &Layout::amp_transposed_left_result_grid
                                                                          : &Layout::amp_transposed_output_grid)
                               : (is_amp(order, AmpOrder::Left) ? &Layout::amp_left_result_grid
                                                                : &Layout::amp_output_grid);
  // Saturating keeps an oversized grid at the 16-bit maximum: 300 by 300 is 90000, which would
  // otherwise wrap past 65535.
  const std::uint16_t tiles = zur_common::saturating_mul(reduction->row_partitions, reduction->column_partitions);
  Layout partial = factory(gemm->output_column_block, tiles, reduction->row_partitions, reduction->column_partitions,
                           false);
  if (order.gemm_output_group()) partial.order = order;

  const std::size_t rank = output.shape.rank();
  // The column is the last dimension, or the one before it for a swapped product: rank 3 gives 2
  // or 1. A rank too small to have that dimension skips the adjustment, which also avoids an
  // unsigned wrap.
  const std::size_t o = swapped ? 1 : 0;
  if (rank > o) {
    const std::size_t column = rank - 1 - o;
    const layout::AxisTiling* source = first_on_dimension(output.format.layout.tiling.axes, column, rank);
    layout::AxisTiling* target = first_on_dimension(partial.tiling.axes, column, rank);
    if (source != nullptr && target != nullptr) {
      target->block_size = source->block_size;
      target->padding_multiple = source->block_size;
      // The result's own paddings carry over only when both split the column equally often;
      // otherwise the partial pads just to whole blocks and keeps the shard padding its factory
      // set.
      if (source->partitions == reduction->column_partitions) {
        target->padding_multiple = source->padding_multiple;
        target->shard_padding_multiple = source->shard_padding_multiple;
      }
    }
  }
  return layout::TensorType{output.shape, layout::TensorFormat{output.format.precision, std::move(partial)}};
}

}  // namespace zur_codegen::mid::op
