/*
 * Prices one operation by the kind it holds. Conversions and copies share one path, which charges
 * the exchange between tiles and then either a cast or a copy, with a rewrite of the shard where
 * the element orders demand it. Sums are priced in batches of partials, and compute steps as one
 * kernel block times its number of runs. Value ids index the value table unchecked, so they must
 * belong to it. The dispatcher makes sure that a result exists before it hands over, and the
 * helpers read the first result on the strength of that.
 */
#include "zur-codegen/estimate/mid/operation_cost.hpp"

#include <algorithm>
#include <variant>
#include <vector>

#include "zur-codegen/estimate/cycles/geometry.hpp"
#include "zur-codegen/estimate/cycles/grid_fragments.hpp"
#include "zur-codegen/estimate/cycles/pack_geometry_cycles.hpp"
#include "zur-codegen/estimate/cycles/zur21_cost_model.hpp"
#include "zur-codegen/estimate/memory/tensor_memory.hpp"
#include "zur-codegen/estimate/mid/local_tensor.hpp"
#include "zur-codegen/estimate/primitive/kernel_cycles.hpp"
#include "zur-codegen/mid/implementation/distribution.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/debug.hpp"

namespace zur_codegen::estimate::mid {

namespace {

namespace layout = zur_codegen::mid::layout;
namespace op = zur_codegen::mid::op;
namespace prim = zur_codegen::mid::primitive;
using zur_codegen::mid::MidOperation;
using zur_codegen::mid::MidRepeat;
using zur_codegen::mid::MidValue;
using zur_codegen::mid::OperatorOperation;
using u64 = std::uint64_t;

// Costs stick at the largest 64-bit value instead of wrapping, so a huge operation cannot come out
// cheap.
u64 add(u64 a, u64 b) { return zur_common::saturating_add(a, b); }
u64 mul(u64 a, u64 b) { return zur_common::saturating_mul(a, b); }
u64 ceil_div(u64 a, u64 b) { return zur_common::div_ceil(a, b); }

// `FromStart`(a) is a when a < rank; `FromEnd`(a) is rank - a when 1 <= a <= rank.
std::optional<std::size_t> axis_index(const layout::TensorAxis& axis, std::size_t rank) {
  if (const auto* start = std::get_if<layout::TensorAxis::FromStart>(&axis.value)) {
    if (start->index < rank) return start->index;
    return std::nullopt;
  }
  if (const auto* end = std::get_if<layout::TensorAxis::FromEnd>(&axis.value)) {
    // An index of 0 from the end would name the axis one past the last, so it is refused like one
    // beyond the rank.
    if (end->index >= 1 && end->index <= rank) return rank - end->index;
  }
  return std::nullopt;
}

// Prices a kernel on the local shapes of its operands. `local` and the kernel are copies, which
// lets the GEMM branch shrink them to one block without touching the program.
std::optional<OperationCost> compute_cost(const MidOperation& operation, const prim::Primitive::Compute& compute,
                                          std::span<const MidValue> values, layout::TensorType local) {
  // Inputs without a matching operand description, and descriptions without an input, are left out
  // of the price.
  const std::size_t operand_count = std::min(operation.inputs.size(), compute.operands.size());
  std::vector<layout::TensorType> inputs;
  inputs.reserve(operand_count);
  for (std::size_t i = 0; i < operand_count; ++i) {
    auto input = local_tensor(values[operation.inputs[i].index].tensor_type);
    if (!input) return std::nullopt;
    for (const prim::WindowRange& range : compute.operands[i].ranges) {
      // Windows apply to the local shape. A linear input has only one dimension there, so a window
      // on any axis but 0 ends in failure.
      if (range.end < range.start || range.axis >= input->shape.rank()) return std::nullopt;
      std::uint32_t& dim = input->shape.dims[range.axis];
      // The window's length caps the dimension, wherever the window starts: a range from 8 to 24
      // turns a local length of 100 into 16, and leaves a length of 10 alone.
      dim = std::min(dim, range.end - range.start);
    }
    inputs.push_back(std::move(*input));
  }

  op::TileKernelSpec kernel = compute.kernel;
  u64 runs = 1;
  if (compute.product) {
    const prim::ProductAxes& product = *compute.product;
    if (inputs.size() < 2) return std::nullopt;
    const auto left = axis_index(product.left_inner, inputs[0].shape.rank());
    const auto right = axis_index(product.right_inner, inputs[1].shape.rank());
    const auto column = axis_index(product.output_column, local.shape.rank());
    // All three axes have to resolve for any product, though only a GEMM kernel goes on to use
    // them.
    if (!left || !right || !column) return std::nullopt;
    if (auto* gemm = std::get_if<op::TileKernelSpec::Gemm>(&kernel.value)) {
      if (gemm->inner_block == 0 || gemm->output_columns == 0) return std::nullopt;
      if (auto group = local.format.layout.order.gemm_output_group()) {
        gemm->output_columns = std::min<std::uint32_t>(gemm->output_columns, *group);
      }
      const std::uint32_t inner = inputs[0].shape.dims[*left];
      const std::uint32_t columns = local.shape.dims[*column];
      // Runs are counted with the full block sizes, before these are cut to the shard. An inner
      // length of 100 in blocks of 32 and 20 columns in groups of 16 give 4 * 2 = 8 runs. Cutting
      // first would divide by zero on an empty shard; as it is, such a shard has 0 runs and costs
      // nothing.
      runs = mul(ceil_div(inner, gemm->inner_block), ceil_div(columns, gemm->output_columns));
      gemm->inner_block = std::min(inner, gemm->inner_block);
      gemm->output_columns = std::min(columns, gemm->output_columns);
      // The tensors must shrink together with the kernel, since the price below is for a single
      // run. The last, partly filled block is charged like a full one.
      inputs[0].shape.dims[*left] = gemm->inner_block;
      inputs[1].shape.dims[*right] = gemm->inner_block;
      local.shape.dims[*column] = gemm->output_columns;
    }
  }

  std::vector<std::optional<cycles::Geometry>> geometries;
  geometries.reserve(inputs.size());
  for (const layout::TensorType& input : inputs) geometries.emplace_back(cycles::Geometry::of_tensor(input));
  const u64 per_run = estimate::primitive::kernel_cycles(kernel, geometries, cycles::Geometry::of_tensor(local));
  OperationCost cost;
  cost.cycles = mul(per_run, runs);
  return cost;
}


// Adding up n partials takes n - 1 additions, done in batches of a width set by the staging. With
// 10 partials and a batch count of 4 there are 9 additions: two batches of 4 and one of 1.
std::optional<OperationCost> sum_cost(const MidOperation& operation, const prim::Primitive::Sum& sum,
                                      std::span<const MidValue> values) {
  if (operation.inputs.empty()) return std::nullopt;
  const layout::TensorType& input = values[operation.inputs[0].index].tensor_type;
  const layout::TensorType& result = values[operation.results[0].index].tensor_type;
  if (sum.axis >= input.shape.rank()) return std::nullopt;
  const u64 partials = input.shape.dims[sum.axis];
  // Without this case an axis of length 0 would wrap around to a huge number of additions.
  const u64 u = partials == 0 ? 0 : partials - 1;
  // By default one batch takes all additions. The lower bound of 1 keeps the divisions below valid
  // when there is nothing to add.
  u64 v = std::max<u64>(u, 1);
  if (const auto* batched = std::get_if<op::ReductionStaging::Batched>(&sum.staging.value)) {
    v = std::min<u64>(v, batched->count());
  } else if (std::holds_alternative<op::ReductionStaging::Streamed>(sum.staging.value)) {
    v = 1;
  }
  const u64 q = u / v;
  const u64 p = u % v;
  const u64 batches = q + (p > 0 ? 1 : 0);
  const u64 t = memory::maximum_shard_bytes(result);
  const u64 moved = mul(t, u);

  OperationCost cost;
  // Room for a full batch plus two more result shards, so a width of 4 needs 6 shards. It is
  // charged even when there is nothing to add.
  cost.scratch.standard = mul(t, v + 2);
  if (batches != 0 && moved != 0) {
    // At least one fragment per batch. For 9 additions of 1024 bytes in 3 batches, 9216 bytes make
    // 36 fragments; the exchange costs 1800 + max(2304, 5760) = 7560 cycles and 4 * (324 + 3) =
    // 1308 rows.
    const u64 f = std::max(ceil_div(moved, 256), batches);
    cost.exchange_cycles = add(mul(600, batches), std::max(ceil_div(moved, 4), mul(160, f)));
    cost.exchange_rows = mul(4, add(mul(9, f), batches));
  }
  cost.cycles = cost.exchange_cycles;
  const u64 e = ceil_div(t, result.format.precision.element_size());
  if (e > 0) {
    // Continuing with 1024 bytes of 4-byte elements: 256 elements give a = 36, so a batch of 4
    // costs 36 * 19 + 282 = 966 cycles and the remaining batch of 1 costs 750.
    const u64 a = mul(6, ceil_div(e, 48));
    const auto batch_cycles = [a](u64 width) { return add(mul(a, add(mul(2, width), 11)), 282); };
    cost.cycles = add(cost.cycles, mul(q, batch_cycles(v)));
    if (p > 0) cost.cycles = add(cost.cycles, batch_cycles(p));
  }
  return cost;
}

// Which way a panel order runs; none for orders without panels.
std::optional<int> orientation(const layout::ElementOrder& order) {
  // The values 0 and 1 only serve for comparison: a block-major matrix order and a transposed left
  // AMP order count as running the same way.
  if (const auto* block = std::get_if<layout::ElementOrder::BlockMajor>(&order.value)) {
    return std::holds_alternative<layout::BlockMajorOrder::Matrix>(block->order.value) ? 1 : 0;
  }
  if (const auto* amp = std::get_if<layout::ElementOrder::Amp>(&order.value)) {
    switch (amp->order) {
      case layout::AmpOrder::TransposedLeft:
        return 1;
      case layout::AmpOrder::Left:
      case layout::AmpOrder::TransposedRight:
        return 0;
      case layout::AmpOrder::Output:
      case layout::AmpOrder::TransposedOutput:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

// Whether moving between these orders at one precision rewrites the shard.
bool needs_rearrangement(const layout::ElementOrder& from, const layout::ElementOrder& to,
                         const layout::Precision& precision) {
  if (from == to) return false;
  if (std::holds_alternative<layout::Precision::F32>(precision.value)) return true;
  const auto a = orientation(from);
  const auto b = orientation(to);
  // An order without an orientation never matches, so a move from Output to Left rewrites, while
  // one from Left to TransposedRight does not.
  return !(a && b && *a == *b);
}

bool is_amp(const layout::ElementOrder& order, layout::AmpOrder which) {
  const auto* amp = std::get_if<layout::ElementOrder::Amp>(&order.value);
  return amp != nullptr && amp->order == which;
}

// The bytes one exchange fragment carries when the grids cannot be counted.
u64 fragment_size(const layout::TensorType& source, const layout::TensorType& result) {
  const layout::TensorTiling& from = source.format.layout.tiling;
  const layout::TensorTiling& to = result.format.layout.tiling;
  // The smaller AMP units below matter only when the tilings differ and at least one of them is
  // linear.
  if (from == to || (!from.is_linear() && !to.is_linear())) return 256;
  const layout::ElementOrder& source_order = source.format.layout.order;
  const layout::ElementOrder& result_order = result.format.layout.order;
  const u64 result_output = 16 * u64{result.format.precision.element_size()};
  u64 size = 256;
  if (is_amp(source_order, layout::AmpOrder::Left) || is_amp(source_order, layout::AmpOrder::Output)) {
    // When both ends have a unit, the smaller one wins: a source in Output order with 4-byte
    // elements has 64, which a result in Left order cuts to 32.
    size = is_amp(source_order, layout::AmpOrder::Left) ? 32 : 16 * u64{source.format.precision.element_size()};
    if (is_amp(result_order, layout::AmpOrder::Left)) size = std::min<u64>(size, 32);
    if (is_amp(result_order, layout::AmpOrder::Output)) size = std::min(size, result_output);
    return size;
  }
  if (is_amp(result_order, layout::AmpOrder::Left)) return 32;
  if (is_amp(result_order, layout::AmpOrder::Output)) return result_output;
  return size;
}

// A copy (`copy` set) or a conversion (`conversion` set) of input 0 into the result.
std::optional<OperationCost> move_cost(const MidOperation& operation, const prim::Primitive::Copy* copy,
                                       const op::ConversionPlan* conversion, std::span<const MidValue> values,
                                       const layout::TensorType& local) {
  if (operation.inputs.empty()) return std::nullopt;
  const MidValue& source_value = values[operation.inputs[0].index];
  const MidValue& result_value = values[operation.results[0].index];
  const layout::TensorType& source = source_value.tensor_type;
  const layout::TensorType& result = result_value.tensor_type;
  const u64 source_bytes = memory::maximum_shard_bytes(source);
  const u64 result_bytes = memory::maximum_shard_bytes(result);

  const bool local_kernel = conversion != nullptr && conversion->strategy == op::ConversionStrategy::LocalKernel;
  // The copy may be read only when there is no conversion, because exactly one of the two pointers
  // is set.
  const bool without_view = conversion != nullptr || !copy->mapping.view.has_value();
  // Data stays on its tiles for a local kernel conversion, or when no view intervenes and both
  // tile offset and distribution agree. Such a move pays no exchange but still pays for the local
  // work.
  const bool stays = local_kernel || (without_view && source_value.tile_offset == result_value.tile_offset &&
                                      zur_codegen::mid::implementation::same_distribution(source, result));
  u64 exchange = 0;
  u64 rows = 0;
  if (!stays) {
    const u64 source_tiles = std::max<u64>(source.format.layout.tiling.tile_count, 1);
    const u64 spread = ceil_div(mul(result_bytes, result.format.layout.tiling.tile_count), source_tiles);
    // The busiest tile may be a sender. With one source tile of 400 bytes feeding four result
    // tiles of 100 bytes each, the spread is 400, and that outweighs the 100 bytes a receiver
    // takes in. A sender is never charged for more than its own shard.
    const u64 volume = std::max(result_bytes, std::min(source_bytes, spread));
    const bool identity = conversion != nullptr || (copy->mapping.offsets.empty() && !copy->mapping.view);
    std::optional<u64> fragments;
    // Fragments are counted from the two grids only when elements keep their positions; offsets or
    // a view fall back to dividing the volume by a fragment size.
    if (identity) fragments = cycles::grid_fragments(source, result);
    if (!fragments) fragments = ceil_div(volume, fragment_size(source, result));
    if (volume != 0) {
      const u64 f = std::max<u64>(*fragments, 1);
      // Continuing with 400 bytes in fragments of 256: 2 fragments cost max(100, 320) + 600 = 920
      // cycles and 4 * (18 + 1) = 76 rows.
      exchange = add(std::max(ceil_div(volume, 4), mul(160, f)), 600);
      rows = mul(4, add(mul(9, f), 1));
    }
  }

  OperationCost cost;
  cost.exchange_cycles = exchange;
  cost.exchange_rows = rows;
  if (source.format.precision != result.format.precision) {
    // Priced on the result's shards with the source element size.
    const layout::TensorType on_target{source.shape, {source.format.precision, result.format.layout}};
    cost.cycles = add(exchange, cycles::Zur21CostModel{}.cast_cycles(on_target, result.format.precision));
    // A cast replaces the copy and rewrite charges below and leaves the scratch at zero.
    return cost;
  }
  // A shard of 1024 bytes that stays on its tile costs 128 + 288 = 416 cycles. Rewriting it to
  // row-major order with 4-byte elements adds 2560.
  cost.cycles = add(add(ceil_div(result_bytes, 8), exchange), 288);
  if (needs_rearrangement(source.format.layout.order, result.format.layout.order, result.format.precision)) {
    const u64 units = ceil_div(result_bytes, result.format.precision.element_size());
    const bool row_major = std::holds_alternative<layout::ElementOrder::RowMajor>(result.format.layout.order.value);
    cost.cycles = add(cost.cycles, row_major ? mul(10, units)
                                             : cycles::pack_geometry_cycles(cycles::Geometry::of_tensor(local), units));
    // A rewrite needs a second buffer as large as the result's shard.
    cost.scratch.standard = result_bytes;
  }
  return cost;
}

}  // namespace

// Repeats are answered first, so one without results is free rather than a failure. After
// conversions and unplanned operators are dealt with, the kind must be a primitive.
std::optional<OperationCost> operation_cost(const MidOperation& operation, std::span<const MidValue> values) {
  if (std::holds_alternative<MidRepeat>(operation.kind.value)) return OperationCost{};
  if (operation.results.empty()) return std::nullopt;
  auto local = local_tensor(values[operation.results[0].index].tensor_type);
  if (!local) return std::nullopt;
  if (std::holds_alternative<OperatorOperation>(operation.kind.value)) return std::nullopt;
  if (const auto* conversion = std::get_if<op::ConversionPlan>(&operation.kind.value)) {
    return move_cost(operation, nullptr, conversion, values, *local);
  }
  const prim::Primitive& step = std::get<prim::Primitive>(operation.kind.value);
  if (const auto* compute = std::get_if<prim::Primitive::Compute>(&step.value)) {
    return compute_cost(operation, *compute, values, std::move(*local));
  }
  if (const auto* sum = std::get_if<prim::Primitive::Sum>(&step.value)) return sum_cost(operation, *sum, values);
  return move_cost(operation, &std::get<prim::Primitive::Copy>(step.value), nullptr, values, *local);
}

// The exchange cycles are already contained in the cycles, so the two printed figures must not be
// added up.
void write_debug(zur_common::DebugWriter& w, const OperationCost& cost) {
  w.record("OperationCost")
      .field("cycles", cost.cycles)
      .field("exchange_cycles", cost.exchange_cycles)
      .field("scratch", cost.scratch)
      .field("exchange_rows", cost.exchange_rows)
      .finish();
}

}  // namespace zur_codegen::estimate::mid
