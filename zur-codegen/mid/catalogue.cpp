/*
 * Builds the catalogue of operator templates that a tile count offers, each a complete plan with a
 * policy saying how its formats may be adapted. For one tile count it lists GEMMs on every
 * rectangular grid, GEMMs split by rows, then the add, layer norm, gelu and attention templates,
 * and last a parallel GEMM entry. The default catalogue repeats this for the full tile count and
 * for smaller powers of two, passing everything through one list that takes no repeats. Separate
 * helpers propose reduced tile counts that fit given shapes, and test whether a template
 * implements a graph operation.
 */
#include "zur-codegen/mid/catalogue.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <utility>

#include "zur-codegen/mid/unique_candidate_list.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/debug.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::mid::catalogue {
namespace {

using layout::AmpOrder;
using layout::AxisTiling;
using layout::ElementOrder;
using layout::from_end;
using layout::Layout;
using layout::MemoryClass;
using layout::Padding;
using layout::plain_axis_tiling;
using layout::Precision;
using layout::TensorFormat;
using layout::tiled_layout;
using op::AccumulationPrecision;
using op::GemmDistribution;
using op::GemmOrientation;
using op::MidOperator;
using op::OperandRequirement;
using op::OperatorDispatch;
using op::OperatorPlan;

// This one value sets the left operand's inner block, the weights' row block and the dispatch's
// inner block, which have to agree within a plan.
constexpr std::uint32_t kKBlock = 64;

// The axis tilings of catalogue layouts, all plain (plain_axis_tiling).
AxisTiling rows(std::uint16_t n, std::optional<std::uint16_t> stride = std::nullopt) {
  // Rows and heads use blocks of 1 and reject padding, while the inner and column axes below pad
  // with zeros up to their block.
  return plain_axis_tiling(from_end(2), n, 1, Padding::Reject, stride);
}
AxisTiling heads(std::uint16_t n) { return plain_axis_tiling(from_end(3), n, 1, Padding::Reject, std::nullopt); }
AxisTiling inner(std::uint32_t block) { return plain_axis_tiling(from_end(1), 1, block, Padding::Zero, std::nullopt); }
AxisTiling weight_inner(std::uint16_t k, std::uint32_t block) {
  return plain_axis_tiling(from_end(2), k, block, Padding::Zero, std::nullopt);
}
AxisTiling columns(std::uint16_t n, std::uint32_t block) {
  return plain_axis_tiling(from_end(1), n, block, Padding::Zero, 1);
}

ElementOrder amp(AmpOrder order) { return ElementOrder{ElementOrder::Amp{order}}; }
ElementOrder row_major() { return ElementOrder{ElementOrder::RowMajor{}}; }
// The row block is narrowed to 16 bits, so callers must pass a value that fits; the column block
// is fixed at 16.
ElementOrder weight_blocks(std::uint32_t row_block) {
  return ElementOrder{ElementOrder::BlockMajor{layout::BlockMajorOrder{
      layout::BlockMajorOrder::Matrix{.row_block = static_cast<std::uint16_t>(row_block), .column_block = 16}}}};
}

Precision f16() { return Precision{Precision::F16{}}; }
Precision f32() { return Precision{Precision::F32{}}; }
bool is_f32(const Precision& p) { return std::holds_alternative<Precision::F32>(p.value); }

TensorFormat row_split_f16(std::uint16_t tiles) {
  return {f16(), tiled_layout(row_major(), MemoryClass::Zur21Standard, tiles, 1, {rows(tiles)})};
}
TensorFormat head_split_f16(std::uint16_t tiles) {
  return {f16(), tiled_layout(row_major(), MemoryClass::Zur21Standard, tiles, 1, {heads(tiles)})};
}
Layout amp_rows(AmpOrder order, MemoryClass memory_class, std::uint16_t tiles) {
  return tiled_layout(amp(order), memory_class, tiles, 1, {rows(tiles), inner(kKBlock)});
}
// The columns are spread over all tiles and the inner axis stays whole, so each tile holds
// full-depth weights for its own columns.
Layout blocked_weights(std::uint16_t tiles) {
  return tiled_layout(weight_blocks(kKBlock), MemoryClass::Zur21Standard, tiles, 1,
                      {columns(tiles, 64), weight_inner(1, kKBlock)});
}

// The accumulation precision follows the multiply precision: F32 for an F32 product, F16 for
// anything else. The options stay at their defaults, so operator_matches pairs these templates
// only with GEMMs that have default options.
MidOperator gemm_operator(const Precision& multiply) {
  return MidOperator{MidOperator::Gemm{
      .options = {}, .multiply = multiply, .accumulate = is_f32(multiply) ? AccumulationPrecision::F32
                                                                          : AccumulationPrecision::F16}};
}

// The Normal orientation makes gemm_plan treat input 0, the left operand, as the dispatched one.
OperatorDispatch stationary_gemm(std::uint32_t inner_block, std::uint32_t output_column_block) {
  return OperatorDispatch{OperatorDispatch::BlockedGemm{.inner_block = inner_block,
                                                        .output_column_block = output_column_block,
                                                        .orientation = GemmOrientation::Normal,
                                                        .distribution = {GemmDistribution::OutputStationary{}}}};
}

// This and with_aliasing take the candidate by value and return the changed copy, so one base
// candidate can be reused for several catalogue entries.
ConcreteOperatorCandidate with_policy(ConcreteOperatorCandidate candidate, OperatorFormatPolicy policy) {
  candidate.format_policy = std::move(policy);
  return candidate;
}

ConcreteOperatorCandidate with_aliasing(ConcreteOperatorCandidate candidate, std::vector<std::uint16_t> inputs) {
  candidate.plan.requirements.output_aliasing = op::OutputAliasing{op::OutputAliasing::MayAliasInputs{std::move(inputs)}};
  return candidate;
}

// One choice of weight placement and precision for a grid. In the variants below, F16 goes with 16
// tail bytes and F32 with 32, and weight_inner_partitions must divide the number of grid rows.
struct GridVariant {
  std::uint32_t tail_bytes;
  bool f32;
  std::uint16_t weight_inner_partitions;
  bool interleaved;
};

// Expects grid_columns to divide tiles, as the caller's loop ensures; otherwise the grid would
// cover fewer tiles than the layouts claim. For 4 tiles and 1 column there are 4 grid rows and 7
// variants, which lead to 17 pushed candidates: 8 with unpartitioned weights, 7 with 4 partitions
// and 2 with 2 partitions.
void append_grid_gemms(UniqueCandidateList<ConcreteOperatorCandidate>& list, std::uint16_t tiles,
                       std::uint16_t grid_columns) {
  const auto grid_rows = static_cast<std::uint16_t>(tiles / grid_columns);
  std::vector<GridVariant> variants = {{16, false, 1, false}, {16, false, 1, true}, {32, true, 1, false}};
  // With a single grid row, a split into grid_rows partitions would be the same as the
  // unpartitioned variants above.
  if (grid_rows >= 2) {
    variants.push_back({16, false, grid_rows, false});
    variants.push_back({16, false, grid_rows, true});
    variants.push_back({32, true, grid_rows, false});
  }
  // Two partitions need an even number of rows. Exactly 2 rows are left out because the
  // interleaved grid_rows variant above already covers them.
  if (grid_rows % 2 == 0 && grid_rows != 2) variants.push_back({16, false, 2, true});

  for (const GridVariant& v : variants) {
    const std::vector<std::uint32_t> blocks = v.f32 ? std::vector<std::uint32_t>{64} : std::vector<std::uint32_t>{64, 128, 32};
    for (const std::uint32_t block : blocks) {
      // The 32-column block is tried only with interleaved, unpartitioned weights.
      if (block < 64 && !(v.weight_inner_partitions == 1 && v.interleaved)) continue;
      auto candidate = amp_grid_gemm_operator_candidate(v.f32 ? f32() : f16(), kKBlock, v.tail_bytes, block, tiles,
                                                        grid_rows, grid_columns, false, v.weight_inner_partitions,
                                                        v.interleaved);
      // F16 weights in standard memory are offered twice, with direct access and with MatchRemote
      // staging on input 1, the weights. The copy has to be made before the original is moved into
      // the list.
      if (!v.f32 && !v.interleaved) {
        auto remote = candidate;
        remote.plan.requirements.inputs[1].local_staging = op::LocalOperandStaging::MatchRemote;
        list.push(std::move(candidate));
        list.push(std::move(remote));
      } else {
        list.push(std::move(candidate));
      }
    }
  }
}

void append_blocked_gemms(UniqueCandidateList<ConcreteOperatorCandidate>& list, std::uint16_t tiles,
                          const Precision& multiply, std::vector<std::uint32_t> blocks) {
  const bool f32_product = is_f32(multiply);
  // An F16 product is written in the left-operand order, as in the grid GEMMs, while an F32
  // product keeps the output order.
  const Layout output = amp_rows(f32_product ? AmpOrder::Output : AmpOrder::Left, MemoryClass::Zur21Interleaved, tiles);
  for (const std::uint32_t block : blocks) {
    // Small blocks are skipped here, so the list of 64, 128 and 32 passed for F16 gives two
    // candidates.
    if (block < 64) continue;
    list.push(ConcreteOperatorCandidate{
        .plan = gemm_plan(gemm_operator(multiply), amp_rows(AmpOrder::Left, MemoryClass::Zur21Standard, tiles),
                          blocked_weights(tiles), output, f32_product ? 32 : 16, stationary_gemm(kKBlock, block)),
        .format_policy = {OperatorFormatPolicy::Concrete{}}});
  }
}

}  // namespace

// Turns three layouts and a blocked dispatch into a full plan. The operator must be a GEMM and the
// dispatch a BlockedGemm, or the assertions fail. Both inputs take the multiply precision, and the
// output is F32 only for an F32 multiply.
op::OperatorPlan gemm_plan(const MidOperator& gemm, const Layout& left, const Layout& right, const Layout& output,
                           std::uint32_t tail_bytes, const OperatorDispatch& dispatch) {
  const auto* op = std::get_if<MidOperator::Gemm>(&gemm.value);
  ZUR_ASSERT(op != nullptr, "GEMM operand contract requires a GEMM operator");
  const auto* blocked = std::get_if<OperatorDispatch::BlockedGemm>(&dispatch.value);
  ZUR_ASSERT(blocked != nullptr, "GEMM operand contract requires a GEMM dispatch");
  // The orientation decides which input the dispatch cuts into slices: the left one for Normal,
  // the right one otherwise.
  const std::uint16_t dispatched = blocked->orientation == GemmOrientation::Normal ? 0 : 1;

  const auto operand = [&](const Layout& layout, const Precision& precision) {
    return OperandRequirement{.format = {precision, layout},
                              .alignment = 32,
                              .access_tail_bytes = 0,
                              .local_staging = op::LocalOperandStaging::Direct,
                              .materialization = op::OperandMaterialization::Complete};
  };
  std::vector<OperandRequirement> inputs = {operand(left, op->multiply), operand(right, op->multiply)};
  // Only the dispatched input gets the tail bytes and is materialised slice by slice; the other
  // one stays complete. The same index returns in distinct_elements below, which pairs this input
  // with the output, so the three settings must move together.
  inputs[dispatched].access_tail_bytes = tail_bytes;
  inputs[dispatched].materialization = op::OperandMaterialization::DispatchSlices;
  return OperatorPlan{
      .op = gemm,
      .dispatch = dispatch,
      .requirements = {.inputs = std::move(inputs),
                       .output = operand(output, is_f32(op->multiply) ? f32() : f16()),
                       .output_aliasing = {op::OutputAliasing::Fresh{}},
                       .distinct_elements = {{op::MemoryOperand{op::MemoryOperand::Output{}},
                                              op::MemoryOperand{op::MemoryOperand::Input{dispatched}}}}},
      .deferred_output = std::nullopt};
}

// Lays a GEMM over a grid of grid_rows by grid_columns tiles: rows of the left operand are split
// down the grid, columns of the weights across it. On a grid of 3 rows and 2 columns, the left
// operand has 3 row parts with stride 2, each held by 2 tiles. The column_major flag affects only
// the output layout.
ConcreteOperatorCandidate amp_grid_gemm_operator_candidate(const Precision& multiply, std::uint32_t k_block,
                                                           std::uint32_t tail_bytes, std::uint32_t output_column_block,
                                                           std::uint16_t tile_count, std::uint16_t grid_rows,
                                                           std::uint16_t grid_columns, bool column_major,
                                                           std::uint16_t weight_inner_partitions,
                                                           bool interleaved_weights) {
  // Leaving out the stride for a single column makes the left layout identical to what amp_rows
  // builds for the same number of tiles.
  const std::optional<std::uint16_t> row_stride =
      grid_columns == 1 ? std::nullopt : std::optional<std::uint16_t>(grid_columns);
  const Layout left = tiled_layout(amp(AmpOrder::Left), MemoryClass::Zur21Standard, tile_count, grid_columns,
                                   {rows(grid_rows, row_stride), inner(k_block)});

  Layout right;
  // This branch lists the inner axis before the columns, and the other one the columns first, so
  // the two describe different tile orders even when the partition counts are equal.
  if (weight_inner_partitions == 1 && !interleaved_weights) {
    right = tiled_layout(weight_blocks(k_block), MemoryClass::Zur21Standard, tile_count, grid_rows,
                         {weight_inner(1, k_block), columns(grid_columns, output_column_block)});
  } else {
    // The weights are repeated for the grid rows that partitioning does not use up. With 4 rows, 3
    // columns and 2 partitions there are 2 replicas and 3 * 2 * 2 = 12 tiles, the whole grid. If
    // the partitions did not divide the rows, some tiles would be left out; zero partitions would
    // divide by zero.
    const auto replicas = static_cast<std::uint16_t>(grid_rows / weight_inner_partitions);
    const auto tiles = zur_common::saturating_cast<std::uint16_t>(std::uint64_t{grid_columns} *
                                                                  weight_inner_partitions * replicas);
    right = tiled_layout(
        weight_blocks(k_block), interleaved_weights ? MemoryClass::Zur21Interleaved : MemoryClass::Zur21Standard, tiles,
        replicas, {columns(grid_columns, output_column_block), weight_inner(weight_inner_partitions, k_block)});
  }

  // An F16 result is laid out as a left operand so that it can feed the next GEMM.
  Layout output = Layout::amp_output_grid(output_column_block, tile_count, grid_rows, grid_columns, column_major);
  if (!is_f32(multiply)) output.order = amp(AmpOrder::Left);

  return ConcreteOperatorCandidate{
      .plan = gemm_plan(gemm_operator(multiply), left, right, output, tail_bytes,
                        stationary_gemm(k_block, output_column_block)),
      .format_policy = {OperatorFormatPolicy::Concrete{}}};
}

// Wraps given formats in a plan unchanged, with one requirement per input in order. The output is
// fresh and the policy concrete; callers that want aliasing or another policy add them with
// with_aliasing and with_policy.
ConcreteOperatorCandidate pointwise_operator_candidate(const MidOperator& op, std::span<const TensorFormat> inputs,
                                                       const TensorFormat& output) {
  const auto requirement = [](const TensorFormat& format) {
    return OperandRequirement{.format = format,
                              .alignment = 8,
                              .access_tail_bytes = 0,
                              .local_staging = op::LocalOperandStaging::Direct,
                              .materialization = op::OperandMaterialization::Complete};
  };
  const auto pointwise = [](op::TileKernelSpec kernel) {
    return OperatorDispatch{OperatorDispatch::Pointwise{std::move(kernel)}};
  };
  // The kernel is chosen from the operator's kind, and kinds without a branch become a View
  // dispatch. A GEMM gets 64 by 64 blocks here but none of the tail bytes or sliced
  // materialisation that gemm_plan sets.
  const auto dispatch = [&]() -> OperatorDispatch {
    if (std::holds_alternative<MidOperator::Gemm>(op.value)) return stationary_gemm(64, 64);
    if (std::holds_alternative<MidOperator::Gelu>(op.value)) return pointwise({op::TileKernelSpec::Gelu{}});
    if (std::holds_alternative<MidOperator::LayerNorm>(op.value)) return pointwise({op::TileKernelSpec::LayerNorm{}});
    if (std::holds_alternative<MidOperator::Add>(op.value)) return pointwise({op::TileKernelSpec::Add{}});
    if (const auto* attention = std::get_if<MidOperator::FlashAttention>(&op.value)) {
      return pointwise({op::TileKernelSpec::FlashAttention{attention->options, attention->accumulate}});
    }
    return OperatorDispatch{OperatorDispatch::View{}};
  }();

  std::vector<OperandRequirement> input_requirements;
  input_requirements.reserve(inputs.size());
  for (const auto& format : inputs) input_requirements.push_back(requirement(format));
  return ConcreteOperatorCandidate{.plan = OperatorPlan{.op = op,
                                                        .dispatch = dispatch,
                                                        .requirements = {.inputs = std::move(input_requirements),
                                                                         .output = requirement(output),
                                                                         .output_aliasing = {op::OutputAliasing::Fresh{}},
                                                                         .distinct_elements = {}},
                                                        .deferred_output = std::nullopt},
                                   .format_policy = {OperatorFormatPolicy::Concrete{}}};
}

// Input and output share one format, which is what lets the result alias input 0 and follow that
// input's layout.
ConcreteOperatorCandidate format_preserving_unary_candidate(const MidOperator& op, const TensorFormat& format) {
  const std::array<TensorFormat, 1> inputs = {format};
  return with_policy(with_aliasing(pointwise_operator_candidate(op, inputs, format), {0}),
                     {OperatorFormatPolicy::PreserveInputLayout{0}});
}

std::vector<OperatorCandidate> operator_candidates_for_tile_count(std::uint16_t tiles) {
  UniqueCandidateList<ConcreteOperatorCandidate> list;
  // Visits the divisors of the tile count from widest grid to narrowest: for 6 tiles, 6, 3, 2 and
  // 1 columns with 1, 2, 3 and 6 rows. The unsigned counter ends the loop on reaching 0, and a
  // tile count of 0 gives no grids.
  for (std::uint16_t columns = tiles; columns >= 1; --columns) {
    if (tiles % columns == 0) append_grid_gemms(list, tiles, columns);
  }
  append_blocked_gemms(list, tiles, f16(), {64, 128, 32});
  append_blocked_gemms(list, tiles, f32(), {64});

  const TensorFormat rows_f16 = row_split_f16(tiles);
  const std::array<TensorFormat, 2> two_rows = {rows_f16, rows_f16};
  const std::array<TensorFormat, 3> three_rows = {rows_f16, rows_f16, rows_f16};
  const MidOperator add{MidOperator::Add{}};
  const MidOperator layer_norm{MidOperator::LayerNorm{}};
  const MidOperator gelu{MidOperator::Gelu{}};
  // One add template serves four entries: follow the layout of input 0, follow that of input 1,
  // use a row-major grid, or, pushed last, take the formats exactly as given. In all four the
  // result may alias either input.
  const auto aliasing_add = with_aliasing(pointwise_operator_candidate(add, two_rows, rows_f16), {0, 1});
  list.push(with_policy(aliasing_add, {OperatorFormatPolicy::PreserveInputLayout{0}}));
  list.push(with_policy(aliasing_add, {OperatorFormatPolicy::PreserveInputLayout{1}}));
  list.push(with_policy(aliasing_add, {OperatorFormatPolicy::RowMajorGrid{}}));
  const auto norm = pointwise_operator_candidate(layer_norm, three_rows, rows_f16);
  list.push(with_policy(norm, {OperatorFormatPolicy::RowMajorRows{}}));
  list.push(norm);
  // This is the format append_blocked_gemms gives its F16 results, so a gelu can follow such a
  // GEMM without a layout change.
  list.push(format_preserving_unary_candidate(
      gelu, TensorFormat{f16(), amp_rows(AmpOrder::Left, MemoryClass::Zur21Interleaved, tiles)}));
  list.push(format_preserving_unary_candidate(gelu, rows_f16));
  list.push(aliasing_add);
  const TensorFormat heads_f16 = head_split_f16(tiles);
  const std::array<TensorFormat, 3> three_heads = {heads_f16, heads_f16, heads_f16};
  // Because operator_matches compares the options, this template fits only non-causal attention
  // with this scale.
  const MidOperator attention{MidOperator::FlashAttention{
      .options = {.causal = false, .scale = {graph::AttentionScale::InverseSqrtQueryWidth{}}},
      .accumulate = AccumulationPrecision::F32}};
  list.push(pointwise_operator_candidate(attention, three_heads, heads_f16));

  std::vector<OperatorCandidate> candidates;
  for (auto& candidate : std::move(list).take()) candidates.push_back(OperatorCandidate{std::move(candidate)});
  // The parallel GEMM is a different alternative of OperatorCandidate, so it joins after the
  // concrete ones are wrapped, once per tile count.
  candidates.push_back(OperatorCandidate{OperatorCandidate::ParallelGemm{
      .tile_count = tiles, .multiply = f16(), .options = {}, .accumulate = AccumulationPrecision::F16}});
  return candidates;
}

// The full tile count comes first, then the powers of two up to it in falling order: 12 tiles give
// 12, 8, 4, 2 and 1. A tile count of 0 yields the entries for 0 alone.
std::vector<OperatorCandidate> default_operator_candidates(std::uint16_t tile_count) {
  std::vector<std::uint16_t> counts = {tile_count};
  if (tile_count != 0) {
    std::uint16_t power = 1;
    while (2 * power <= tile_count && power < 32768) power = static_cast<std::uint16_t>(power * 2);
    for (; power >= 1; power /= 2) {
      // When the tile count is itself a power of two it is already at the front, so 8 gives 8, 4,
      // 2 and 1.
      if (std::ranges::find(counts, power) == counts.end()) counts.push_back(power);
    }
  }
  // A single list spans all counts, so templates are compared across tile counts as well as within
  // one.
  UniqueCandidateList<OperatorCandidate> list;
  for (const std::uint16_t count : counts) {
    for (auto& candidate : operator_candidates_for_tile_count(count)) list.push(std::move(candidate));
  }
  return std::move(list).take();
}

// Proposes using slightly fewer tiles so that a dimension divides the count evenly. With 10 tiles,
// a dimension of 3 gives 9 and one of 4 gives 8, while 5 gives nothing because it already divides
// 10. Each count is at least half of the tiles and below the full number, and the result is empty
// when no dimension helps.
std::vector<std::uint16_t> shape_aware_active_tile_counts(std::uint16_t tile_count,
                                                          std::span<const graph::TensorShape> shapes) {
  const std::uint32_t tiles = tile_count;
  const std::uint32_t lower = tiles - tiles / 2;
  std::vector<std::uint16_t> counts;
  for (const auto& shape : shapes) {
    for (const std::uint32_t d : shape.dims) {
      // Skipping dimensions below 2 also keeps 0 out of the remainder below, and a dimension above
      // the tile count would have no multiple but 0.
      if (d < 2 || d > 65535 || d > tiles) continue;
      const std::uint32_t c = tiles - tiles % d;
      if (c >= lower && c < tiles) counts.push_back(static_cast<std::uint16_t>(c));
    }
  }
  // std::ranges::unique removes only neighbouring repeats, so the sort has to come first; it also
  // puts the largest counts in front.
  std::ranges::sort(counts, std::greater<>{});
  const auto [first, last] = std::ranges::unique(counts);
  counts.erase(first, last);
  return counts;
}

// Tests whether a template implements a graph operation. GEMMs, views, slices and attention must
// also agree in their parameters, while gelu, layer norm and add need only the same kind.
// Precisions are not compared, so F16 and F32 templates can both match one GEMM. A graph kind
// without a branch matches nothing.
bool operator_matches(const graph::OperationKind& kind, const MidOperator& op) {
  if (const auto* options = std::get_if<graph::GemmOptions>(&kind.value)) {
    const auto* gemm = std::get_if<MidOperator::Gemm>(&op.value);
    return gemm != nullptr && gemm->options == *options;
  }
  if (std::holds_alternative<graph::Gelu>(kind.value)) return std::holds_alternative<MidOperator::Gelu>(op.value);
  if (std::holds_alternative<graph::LayerNorm>(kind.value)) {
    return std::holds_alternative<MidOperator::LayerNorm>(op.value);
  }
  if (std::holds_alternative<graph::Add>(kind.value)) return std::holds_alternative<MidOperator::Add>(op.value);
  if (const auto* view = std::get_if<graph::view::AxisFactorView>(&kind.value)) {
    const auto* v = std::get_if<MidOperator::View>(&op.value);
    return v != nullptr && v->view == *view;
  }
  if (const auto* slice = std::get_if<graph::AxisSlice>(&kind.value)) {
    const auto* s = std::get_if<MidOperator::Slice>(&op.value);
    return s != nullptr && s->slice == *slice;
  }
  if (const auto* options = std::get_if<graph::AttentionOptions>(&kind.value)) {
    const auto* a = std::get_if<MidOperator::FlashAttention>(&op.value);
    return a != nullptr && a->options == *options;
  }
  return false;
}

// Each alternative needs its own branch: one added to the policy without a branch would compile
// and print nothing.
void write_debug(zur_common::DebugWriter& w, const OperatorFormatPolicy& policy) {
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, OperatorFormatPolicy::Concrete>) w.unit("Concrete");
        if constexpr (std::is_same_v<P, OperatorFormatPolicy::RowMajorGrid>) w.unit("RowMajorGrid");
        if constexpr (std::is_same_v<P, OperatorFormatPolicy::RowMajorRows>) w.unit("RowMajorRows");
        if constexpr (std::is_same_v<P, OperatorFormatPolicy::PreserveInputLayout>) {
          w.tuple("PreserveInputLayout").item(p.input).finish();
        }
      },
      policy.value);
}

void write_debug(zur_common::DebugWriter& w, const ConcreteOperatorCandidate& candidate) {
  w.record("ConcreteOperatorCandidate")
      .field("plan", candidate.plan)
      .field("format_policy", candidate.format_policy)
      .finish();
}

void write_debug(zur_common::DebugWriter& w, const OperatorCandidate& candidate) {
  if (const auto* concrete = std::get_if<ConcreteOperatorCandidate>(&candidate.value)) {
    w.tuple("Concrete").item(*concrete).finish();
    return;
  }
  // With two alternatives, what is not concrete must be a parallel GEMM; std::get would throw for
  // a third one.
  const auto& p = std::get<OperatorCandidate::ParallelGemm>(candidate.value);
  w.record("ParallelGemm")
      .field("tile_count", p.tile_count)
      .field("multiply", p.multiply)
      .field("options", p.options)
      .field("accumulate", p.accumulate)
      .finish();
}

}  // namespace zur_codegen::mid::catalogue
