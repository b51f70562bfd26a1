// Whether a plan can run on given operands. `validate` answers with the code
// of the first failing check; layout errors met on the way are absorbed into
// that code (or into `supports` answering false) and never reported. Each
// layout is resolved once per check, through a memo the caller may share.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "zur-codegen/mid/operator/operator_plan.hpp"
#include "zur-codegen/mid/resolved/resolution_memo.hpp"
#include "zur-common/checked.hpp"

namespace zur_codegen::mid::op {
namespace {

namespace code = validation;
using layout::AmpOrder;
using layout::BlockMajorOrder;
using layout::ElementOrder;
using layout::TensorAxis;
using layout::TensorType;
using resolved::ResolutionMemo;
using resolved::ResolvedLayout;

// Clearing the lowest set bit leaves 0 only for a power of two: 8 & 7 is 0, but 12 & 11 is 8. Zero
// is ruled out first because it would pass the bit test.
bool is_power_of_two(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// A shard is empty when its range on some axis starts where its logical end lies; one such extent
// on one axis is enough.
bool has_empty_shard(const ResolvedLayout& resolved) {
  return std::ranges::any_of(resolved.axes, [](const resolved::ResolvedAxis& axis) {
    return std::ranges::any_of(axis.extents, [](const layout::ShardExtent& e) { return e.start == e.logical_end; });
  });
}

bool is_amp(const ElementOrder& order, AmpOrder expected) {
  const auto* amp = std::get_if<ElementOrder::Amp>(&order.value);
  return amp != nullptr && amp->order == expected;
}

bool is_block_major_matrix(const ElementOrder& order) {
  const auto* block = std::get_if<ElementOrder::BlockMajor>(&order.value);
  return block != nullptr && std::holds_alternative<BlockMajorOrder::Matrix>(block->order.value);
}

bool is_block_major_transposed(const ElementOrder& order) {
  const auto* block = std::get_if<ElementOrder::BlockMajor>(&order.value);
  return block != nullptr && std::holds_alternative<BlockMajorOrder::TransposedMatrix>(block->order.value);
}

const ElementOrder& order_of(const TensorType& t) { return t.format.layout.order; }
std::uint16_t tiles_of(const TensorType& t) { return t.format.layout.tiling.tile_count; }

// Any dispatch other than `Pointwise` answers false without calling the predicate, so callers may
// test an arbitrary dispatch.
bool is_pointwise_kernel(const OperatorDispatch& dispatch, auto predicate) {
  const auto* pointwise = std::get_if<OperatorDispatch::Pointwise>(&dispatch.value);
  return pointwise != nullptr && predicate(pointwise->kernel);
}

template <class Kernel>
bool is_pointwise(const OperatorDispatch& dispatch) {
  return is_pointwise_kernel(dispatch,
                             [](const TileKernelSpec& k) { return std::holds_alternative<Kernel>(k.value); });
}

// Each input is compared with the output, so all of them must span the same number of tiles. An
// empty input list passes.
std::uint8_t tile_count_rule(std::span<const TensorType> inputs, const TensorType& output) {
  const bool same = std::ranges::all_of(inputs, [&](const TensorType& t) { return tiles_of(t) == tiles_of(output); });
  return same ? code::kValid : code::kTileCount;
}

// The dimension `back` places before the last of a tensor of rank `rank`
// (back = 0 is the last), or nothing when the rank is too small.
std::optional<std::size_t> from_back(std::size_t rank, std::size_t back) {
  // Refusing here keeps the unsigned subtraction from wrapping: rank 2 gives index 1 for back 0
  // and index 0 for back 1, and nothing for back 2.
  if (back >= rank) return std::nullopt;
  return rank - 1 - back;
}

// The first entry for the axis wins. The pointer refers into `tiling.axes`, so it must not outlive
// the tiling; null means the axis has no entry at all, which differs from an entry with one
// partition.
const layout::AxisTiling* first_axis_tiling(const layout::TensorTiling& tiling, TensorAxis axis) {
  const auto it = std::ranges::find_if(tiling.axes, [&](const layout::AxisTiling& a) { return a.axis == axis; });
  return it == tiling.axes.end() ? nullptr : &*it;
}

// Clamps instead of wrapping: 300 * 300 stays at 65535, where 16-bit wrapping would give 24464 and
// could match a real tile count by accident.
std::uint16_t saturating_product(std::uint16_t a, std::uint16_t b) {
  return zur_common::saturating_mul(a, b);
}

// Apart from a wrong operand count, every failure is reported as `kGeometry`, even a tile count
// mismatch. Tiles are compared in pairs, query with output and key with value, so the two pairs
// may use different counts.
std::uint8_t validate_attention(const MidOperator::FlashAttention& op, const OperatorDispatch::Attention& d,
                                std::span<const TensorType> inputs, const TensorType& output) {
  if (inputs.size() != 3) return code::kOperandCount;
  const TensorType& query = inputs[0];
  const TensorType& key = inputs[1];
  const TensorType& value = inputs[2];
  // `key_block_rows` needs its own zero test because 0 % 64 is 0. A block of 64 rows is accepted
  // as it is, 128 only when the dispatch is materialized, and 96 never, since it leaves a
  // remainder of 32.
  const bool ok = !op.options.causal && op.accumulate == AccumulationPrecision::F32 && d.key_block_rows != 0 &&
                  d.key_block_rows % 64 == 0 && (d.key_block_rows == 64 || d.materialized) &&
                  d.padded_query_dimension != 0 && d.padded_value_dimension != 0 &&
                  is_amp(order_of(query), AmpOrder::Left) && is_amp(order_of(key), AmpOrder::TransposedRight) &&
                  is_block_major_matrix(order_of(value)) &&
                  std::holds_alternative<ElementOrder::RowMajor>(order_of(output).value) &&
                  tiles_of(query) == tiles_of(output) && tiles_of(key) == tiles_of(value);
  return ok ? code::kValid : code::kGeometry;
}

// Checks run from cheap to costly: dispatch, operand count, tile count and orders first, then the
// reduction's partitions, and last the geometry that needs resolved layouts. The first failure
// fixes the returned code, so moving a check changes the answer for plans that break several
// rules.
std::uint8_t validate_gemm(const MidOperator::Gemm& op, const OperatorDispatch& dispatch,
                           std::span<const TensorType> inputs, const TensorType& output, ResolutionMemo& memo) {
  const auto* gemm = std::get_if<OperatorDispatch::BlockedGemm>(&dispatch.value);
  if (gemm == nullptr) return code::kDispatch;
  if (inputs.size() != 2) return code::kOperandCount;
  const auto* reduction = std::get_if<GemmDistribution::ParallelReduction>(&gemm->distribution.value);
  const bool swapped = gemm->orientation == GemmOrientation::Swapped;
  // Serves both as operand index and as dimension offset. Unswapped, o is 0: A is input 0, W is
  // input 1, and sizes are read on the last dimension. Swapped, o is 1: the operands trade places
  // and sizes are read on the second to last.
  const std::size_t o = swapped ? 1 : 0;

  // A parallel reduction may spread its output over another number of tiles than input 0; its
  // count is compared with the partition product further down.
  if (reduction == nullptr && tiles_of(inputs[0]) != tiles_of(output)) return code::kTileCount;

  const bool operands_ordered =
      swapped ? is_block_major_transposed(order_of(inputs[0])) && is_amp(order_of(inputs[1]), AmpOrder::TransposedLeft)
              : is_amp(order_of(inputs[0]), AmpOrder::Left) && is_block_major_matrix(order_of(inputs[1]));
  if (!operands_ordered) return code::kGemmOrders;

  const bool f32 = std::holds_alternative<layout::Precision::F32>(op.multiply.value);
  const bool f16 = std::holds_alternative<layout::Precision::F16>(op.multiply.value);
  // Only F32 asks for the output orders. Any other multiply precision must leave the result in the
  // same AMP order that operand A has in this orientation.
  const AmpOrder expected = swapped ? (f32 ? AmpOrder::TransposedOutput : AmpOrder::TransposedLeft)
                                    : (f32 ? AmpOrder::Output : AmpOrder::Left);
  const ElementOrder& result = order_of(output);
  // F16 has a second accepted result: a block-major order with an output group, whose
  // transposition is the opposite of the weight operand's. Unswapped weights are `Matrix`, so the
  // grouped result must be `TransposedMatrix`, and the reverse when swapped.
  const bool grouped = f16 && result.gemm_output_group().has_value() &&
                       (swapped ? is_block_major_matrix(result) : is_block_major_transposed(result));
  if (!(is_amp(result, expected) || grouped)) return code::kGemmOrders;
  if (op.options.transpose_left || op.options.transpose_right) return code::kGemmOrders;

  // Both block sizes serve as divisors below, so a zero has to be refused before any remainder is
  // taken.
  if (gemm->inner_block == 0 || gemm->output_column_block == 0 || inputs[0].shape.rank() < 2 ||
      output.shape.rank() < 2) {
    return code::kGeometry;
  }

  if (reduction != nullptr) {
    // With 4 row partitions split into 2 result rows, and 3 column partitions with 1 result
    // column, rp is 8, cp is 3 and the output must be tiled over 24 tiles.
    const std::uint16_t rp = saturating_product(reduction->row_partitions, reduction->result_row_partitions);
    const std::uint16_t cp = saturating_product(reduction->column_partitions, reduction->result_column_partitions);
    const std::uint16_t total = saturating_product(rp, cp);
    if (reduction->row_partitions == 0 || reduction->column_partitions == 0 ||
        reduction->result_column_partitions == 0 || reduction->result_row_partitions == 0) {
      return code::kGeometry;
    }
    if (reduction->inner_partitions < 2) return code::kGeometry;
    // The result pieces of one block may not outnumber the inner partitions: a 2 by 2 result split
    // needs at least 4 of them.
    if (saturating_product(reduction->result_row_partitions, reduction->result_column_partitions) >
        reduction->inner_partitions) {
      return code::kGeometry;
    }
    const layout::TensorTiling& tiling = output.format.layout.tiling;
    if (tiling.tile_count != total || tiling.axes.empty()) return code::kGeometry;
    // Rows are looked up at `FromEnd` 2 and columns at 1, and the two trade places when swapped.
    // Each axis needs an explicit entry, even where the expected partition count is 1.
    const auto* rows = first_axis_tiling(tiling, TensorAxis{TensorAxis::FromEnd{static_cast<std::uint16_t>(2 - o)}});
    if (rows == nullptr || rows->partitions != rp) return code::kGeometry;
    const auto* columns =
        first_axis_tiling(tiling, TensorAxis{TensorAxis::FromEnd{static_cast<std::uint16_t>(1 + o)}});
    if (columns == nullptr || columns->partitions != cp) return code::kGeometry;
  }

  // Geometry of the AMP operand A, the weight operand W and the output.
  const TensorType& a = inputs[o];
  const TensorType& w = inputs[1 - o];
  const auto& a_resolved = memo.resolve(a.format.layout, a.shape);
  if (!a_resolved) return code::kGeometry;
  const auto& out_resolved = memo.resolve(output.format.layout, output.shape);
  // The code below reads sizes axis by axis, so a linear output is refused before its axes are
  // indexed.
  if (!out_resolved || out_resolved->is_linear()) return code::kGeometry;
  const auto out_dim = from_back(output.shape.rank(), o);
  if (!out_dim || *out_dim >= out_resolved->axes.size()) return code::kGeometry;
  const std::uint32_t e_out = out_resolved->axes[*out_dim].maximum_extent();
  const auto& w_resolved = memo.resolve(w.format.layout, w.shape);
  if (!w_resolved || w_resolved->is_linear()) return code::kGeometry;
  // An operand too low in rank for the axis it is read on is refused rather than indexed.
  const auto w_dim = from_back(w.shape.rank(), o);
  if (!w_dim || *w_dim >= w_resolved->axes.size()) return code::kGeometry;
  const auto& w_axis = w_resolved->axes[*w_dim];
  // This picks which weight shard must hold a full column block. Without a reduction it is the
  // smallest, with one the largest: for shards of 64 and 48 and a block of 64, the first case
  // fails the later comparison and the second passes it.
  const std::uint32_t e_w = reduction != nullptr ? w_axis.maximum_extent() : w_axis.minimum_extent();

  const auto& in0_tiling = inputs[0].format.layout.tiling;
  const auto& in1_tiling = inputs[1].format.layout.tiling;
  // Looks at input 1 in either orientation, not at the weight operand.
  const bool shared_rows = std::ranges::any_of(in1_tiling.axes, [](const layout::AxisTiling& t) {
    return t.axis == TensorAxis{TensorAxis::FromEnd{2}} && t.partitions > 1;
  });
  // Empty operand shards are tolerated only while neither input is replicated and input 1 is not
  // split along that axis; otherwise one empty shard in any of the three layouts refuses the plan.
  if ((in0_tiling.replicas > 1 || in1_tiling.replicas > 1 || shared_rows) &&
      (has_empty_shard(*a_resolved) || has_empty_shard(*w_resolved) || has_empty_shard(*out_resolved))) {
    return code::kGeometry;
  }

  const auto a_dim = from_back(a.shape.rank(), o);
  if (!a_dim || *a_dim >= a_resolved->padded.size()) return code::kGeometry;
  // Operand A's padded size must divide evenly into inner blocks: 96 works with blocks of 32 but
  // not of 64.
  if (a_resolved->padded[*a_dim] % gemm->inner_block != 0) return code::kGeometry;
  // The granularity of the output is a full column block, or 16 under a reduction. With a column
  // block of 64, a largest output shard of 128 passes without a reduction and 96 does not. Under a
  // reduction 48 passes, 40 is no multiple of 16, and 80 exceeds the block.
  const std::uint32_t q = reduction != nullptr ? 16 : gemm->output_column_block;
  if (*out_dim >= out_resolved->padded.size() || out_resolved->padded[*out_dim] % q != 0) return code::kGeometry;
  if (e_w < gemm->output_column_block) return code::kGeometry;
  if (reduction != nullptr && e_out > gemm->output_column_block) return code::kGeometry;
  if (e_out % q != 0) return code::kGeometry;
  return code::kValid;
}

}  // namespace

std::pair<std::vector<TensorType>, TensorType> OperatorPlan::tensor_types(std::span<const TensorType> inputs,
                                                                          const graph::TensorShape& output) const {
  // Stopping at the shorter list keeps both index accesses in range when the counts differ;
  // `supports` has already refused that case before it calls this.
  const std::size_t n = std::min(inputs.size(), requirements.inputs.size());
  std::vector<TensorType> types;
  types.reserve(n);
  for (std::size_t i = 0; i < n; ++i) types.push_back(TensorType{inputs[i].shape, requirements.inputs[i].format});
  return {std::move(types), TensorType{output, requirements.output.format}};
}

bool OperatorPlan::supports(std::span<const TensorType> inputs, const graph::TensorShape& output) const {
  ResolutionMemo memo;
  return supports(inputs, output, memo);
}

bool OperatorPlan::supports(std::span<const TensorType> inputs, const graph::TensorShape& output,
                            ResolutionMemo& memo) const {
  // Must come first, since the loops below index `requirements.inputs` with positions taken from
  // `inputs`.
  if (inputs.size() != requirements.inputs.size()) return false;
  if (!is_power_of_two(requirements.output.alignment)) return false;
  if (!memo.resolve(requirements.output.format.layout, output)) return false;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const OperandRequirement& requirement = requirements.inputs[i];
    if (!is_power_of_two(requirement.alignment)) return false;
    if (!memo.resolve(requirement.format.layout, inputs[i].shape)) return false;
  }

  if (const auto* may = std::get_if<OutputAliasing::MayAliasInputs>(&requirements.output_aliasing.value)) {
    // One listed input that matches the output in shape, precision and layout is enough. An index
    // out of range merely fails to match, and it is tested first so that the lookups after it stay
    // in bounds.
    const auto aliasable = [&](std::uint16_t k) {
      return k < inputs.size() && inputs[k].shape == output &&
             requirements.inputs[k].format.precision == requirements.output.format.precision &&
             requirements.inputs[k].format.layout == requirements.output.format.layout;
    };
    if (may->inputs.empty() || !std::ranges::any_of(may->inputs, aliasable)) return false;
  }

  // Each group needs at least two operands, input indices in range and no operand named twice.
  for (const auto& group : requirements.distinct_elements) {
    if (group.size() < 2) return false;
    for (std::size_t i = 0; i < group.size(); ++i) {
      const auto* input = std::get_if<MemoryOperand::Input>(&group[i].value);
      if (input != nullptr && input->index >= inputs.size()) return false;
      // Searches only the entries before i, so an operand is never compared with itself. In a
      // group of output, input 0, output, the third entry finds the first and the plan is refused.
      if (std::find(group.begin(), group.begin() + static_cast<std::ptrdiff_t>(i), group[i]) !=
          group.begin() + static_cast<std::ptrdiff_t>(i)) {
        return false;
      }
    }
  }

  // `validate` sees the formats the plan requires, not those the caller's tensors have now.
  // Passing the same memo lets it reuse the layouts resolved above.
  const auto [input_types, output_type] = tensor_types(inputs, output);
  return validate(input_types, output_type, memo) == code::kValid;
}

std::uint8_t OperatorPlan::validate(std::span<const TensorType> inputs, const TensorType& output) const {
  ResolutionMemo memo;
  return validate(inputs, output, memo);
}

std::uint8_t OperatorPlan::validate(std::span<const TensorType> inputs, const TensorType& output,
                                    ResolutionMemo& memo) const {
  if (inputs.size() != requirements.inputs.size()) return code::kOperandCount;
  // Every dispatch but `Pointwise` needs an output layout that resolves and leaves no shard empty.
  // This runs before the operator is looked at, so `kOutputLayout` hides a wrong dispatch.
  if (!std::holds_alternative<OperatorDispatch::Pointwise>(dispatch.value)) {
    const auto& resolved = memo.resolve(output.format.layout, output.shape);
    if (!resolved || has_empty_shard(*resolved)) return code::kOutputLayout;
  }

  using M = MidOperator;
  if (std::holds_alternative<M::Gelu>(op.value)) {
    if (!is_pointwise<TileKernelSpec::Gelu>(dispatch)) return code::kDispatch;
    return tile_count_rule(inputs, output);
  }
  if (std::holds_alternative<M::Add>(op.value)) {
    if (!is_pointwise<TileKernelSpec::Add>(dispatch)) return code::kDispatch;
    return tile_count_rule(inputs, output);
  }
  // Two dispatches fit here, the dedicated one and the pointwise kernel, and both are held to the
  // same tile count rule.
  if (std::holds_alternative<M::LayerNorm>(op.value)) {
    if (!std::holds_alternative<OperatorDispatch::LayerNorm>(dispatch.value) &&
        !is_pointwise<TileKernelSpec::LayerNorm>(dispatch)) {
      return code::kDispatch;
    }
    return tile_count_rule(inputs, output);
  }
  if (std::holds_alternative<M::View>(op.value) || std::holds_alternative<M::Slice>(op.value)) {
    if (!std::holds_alternative<OperatorDispatch::View>(dispatch.value)) return code::kDispatch;
    if (inputs.size() != 1) return code::kOperandCount;
    // The operator derives the shape it would give from the input; having none, or one that
    // differs from the output's, is a geometry failure. Precision must stay the same, while
    // layouts and tile counts are not compared.
    const auto shape = std::holds_alternative<M::View>(op.value)
                           ? std::get<M::View>(op.value).view.output_shape(inputs[0].shape)
                           : std::get<M::Slice>(op.value).slice.output_shape(inputs[0].shape);
    if (!shape || *shape != output.shape) return code::kGeometry;
    if (inputs[0].format.precision != output.format.precision) return code::kGeometry;
    return code::kValid;
  }
  if (const auto* attention = std::get_if<M::FlashAttention>(&op.value)) {
    if (std::holds_alternative<OperatorDispatch::Pointwise>(dispatch.value)) {
      // The kernel carries its own copy of the options and the accumulation precision. Both must
      // equal the operator's, or the tiles would compute something other than what the plan
      // states.
      const bool same_kernel = is_pointwise_kernel(dispatch, [&](const TileKernelSpec& k) {
        const auto* flash = std::get_if<TileKernelSpec::FlashAttention>(&k.value);
        return flash != nullptr && flash->options == attention->options && flash->accumulate == attention->accumulate;
      });
      if (!same_kernel) return code::kDispatch;
      return tile_count_rule(inputs, output);
    }
    if (const auto* d = std::get_if<OperatorDispatch::Attention>(&dispatch.value)) {
      return validate_attention(*attention, *d, inputs, output);
    }
    return code::kDispatch;
  }
  // Gemm is the one alternative left here. `std::get` throws on any other, so a new operator needs
  // its own branch above.
  return validate_gemm(std::get<M::Gemm>(op.value), dispatch, inputs, output, memo);
}

}  // namespace zur_codegen::mid::op
